/*
 * Tests SessionStore end to end against a simulated keychain, a temporary data directory and
 * captured logs. Each test sets up keychain failures or a fallback file, then calls save and load
 * through one lazily made store. It checks the keychain contents, the file on disk and its
 * permissions, the keychain_in_use flag and the exact log lines, including that no token reaches a
 * log. The last tests cover keychain_error_kind and the fallback file's text form directly.
 */
#include "ov-backend/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "ov-backend/testing/sim_secret_store.h"
#include "ov-core/files.h"
#include "ov-core/runtime/clock.h"
#include "ov-core/testing/eventually.h"
#include "ov-core/testing/log_capture.h"
#include "ov-core/testing/not_the_file.h"
#include "ov-core/testing/temp_dir.h"
#include "ov-os/sim/sim_keychain.h"

namespace ov::backend {
namespace {

namespace fs = std::filesystem;
using os::KeychainError;
using os::sim::SimKeychain;
using Op = SimKeychain::Operation;

constexpr const char* kAccount = "orvane.supabase.auth.token.prod";

Session sample_session() {
  return Session{"access \"1\"", "refresh-1", 1700000000, User{"user-1", "a@b.c", "2024-01-01", "2024-01-01"}};
}

// Returns permission bits only, and 0 when stat fails, so a missing path never matches an expected
// mode.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A missing file reads as "<missing>", which no expected text equals.
std::string read_text(const fs::path& p) { return core::read_file(p).value_or("<missing>"); }

void write_text(const fs::path& p, std::string_view text) { ASSERT_TRUE(core::write_file_atomically(p, text)); }

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { data_dir = tmp.path() / "orvane"; }

  // Made on first use and then reused, so every call in a test shares one keychain_in_use flag.
  SessionStore& store() {
    if (!store_) {
      store_ =
          std::make_unique<SessionStore>(runtime, data_dir, std::make_shared<testing::SimSecretStore>(keychain));
    }
    return *store_;
  }
  // Spelled out rather than taken from fallback_path, so a change to the file name on disk fails
  // these tests.
  fs::path fallback() const { return data_dir / "supabase-session-v1.json"; }
  // True when the simulated keychain recorded a Find since its call log was last cleared.
  bool keychain_was_read() const {
    for (const auto& c : keychain->calls()) {
      if (c.op == Op::Find) return true;
    }
    return false;
  }

  ov::core::testing::TempDir tmp;
  fs::path data_dir;
  std::shared_ptr<core::runtime::Runtime> runtime =
      std::make_shared<core::runtime::Runtime>(std::make_shared<core::runtime::ManualClock>(), 1, 4);
  std::shared_ptr<SimKeychain> keychain = std::make_shared<SimKeychain>();
  core::testing::LogCapture logs;
  std::unique_ptr<SessionStore> store_;
};

// With a working keychain the whole round trip logs nothing, and the data directory is never
// created because only the fallback write creates it.
TEST_F(SessionStoreTest, WorkingKeychainHoldsTheSessionAndNoFileAppears) {
  store().save(kAccount, sample_session());
  EXPECT_EQ(keychain->password("Orvane", kAccount), session_to_text(sample_session()));
  EXPECT_EQ(store().load(kAccount), session_to_text(sample_session()));
  EXPECT_TRUE(store().keychain_in_use());

  store().save(kAccount, std::nullopt);
  store().save(kAccount, std::nullopt);  // removing a missing item is fine too
  EXPECT_EQ(keychain->item_count(), 0u);
  EXPECT_EQ(store().load(kAccount), std::nullopt);
  EXPECT_FALSE(fs::exists(fallback()));
  EXPECT_FALSE(fs::exists(data_dir)) << "nothing needed the data directory";
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(SessionStoreTest, FailingKeychainFallsBackToAPrivateFileThatMovesInOnRecovery) {
  // A Platform error without "locked" in its message is reported as unavailable.
  keychain->fail(Op::Set, KeychainError{KeychainError::Kind::Platform, "service not running"});
  store().save(kAccount, sample_session());

  EXPECT_TRUE(
      logs.contains("Could not save sign-in to the system keyring (unavailable); using fallback storage [E-AUTH-08]"));
  EXPECT_FALSE(store().keychain_in_use());
  ASSERT_TRUE(fs::exists(fallback()));
  EXPECT_EQ(mode_of(fallback()), 0600u);
  EXPECT_EQ(mode_of(data_dir), 0700u);
  // The session text is stored as a JSON string inside the file's object, so its quotes are
  // escaped a second time. The token's quote therefore appears as three backslashes and a quote in
  // the raw literal.
  EXPECT_EQ(read_text(fallback()),
            R"({"orvane.supabase.auth.token.prod":"{\"access_token\":\"access \\\"1\\\"\",\"refresh_token\":)"
            R"(\"refresh-1\",\"expires_at\":1700000000,\"user\":{\"id\":\"user-1\",\"email\":\"a@b.c\",)"
            R"(\"created_at\":\"2024-01-01\",\"updated_at\":\"2024-01-01\"}}"})");
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("refresh-1"), std::string::npos) << "token logged: " << m;

  // After recovery the next load migrates first, so the answer already comes from the keychain and
  // the migration message is the only log line.
  keychain->recover();
  logs.clear();
  EXPECT_EQ(store().load(kAccount), session_to_text(sample_session()));
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"Moved fallback sign-in storage into the system keyring (1 saved, 0 signed out)"});
  EXPECT_FALSE(fs::exists(fallback()));
  EXPECT_EQ(keychain->password("Orvane", kAccount), session_to_text(sample_session()));
  EXPECT_TRUE(store().keychain_in_use());
}

TEST_F(SessionStoreTest, MigrationCountsSavedAndSignedOutEntries) {
  // The file's null entry must remove this existing keychain item, while "x":5 is neither text nor
  // null and is not counted.
  keychain->put("Orvane", "orvane.supabase.auth.token.dev", "old");
  write_text(fallback(), R"({"orvane.supabase.auth.token.prod":"text","orvane.supabase.auth.token.dev":null,"x":5})");
  EXPECT_EQ(store().load(kAccount), "text");
  EXPECT_TRUE(logs.contains("Moved fallback sign-in storage into the system keyring (1 saved, 1 signed out)"));
  EXPECT_EQ(keychain->password("Orvane", "orvane.supabase.auth.token.dev"), std::nullopt);
  EXPECT_FALSE(fs::exists(fallback()));
}

TEST_F(SessionStoreTest, FilesWithoutEntriesOrNotJsonAreDropped) {
  struct Case {
    const char* content;
    std::vector<std::string> logged;
  };
  // A non-object, or an object holding only other types, reads as an empty store and is removed
  // after a migration with zero counts. Text that is not JSON is reported as corrupt and removed.
  // Either way the keychain answers afterwards.
  const Case cases[] = {
      {"[1,2]", {"Moved fallback sign-in storage into the system keyring (0 saved, 0 signed out)"}},
      {R"({"a":1,"b":{}})", {"Moved fallback sign-in storage into the system keyring (0 saved, 0 signed out)"}},
      {"{not json", {"Fallback sign-in storage is corrupt; ignoring it [E-AUTH-14]"}},
  };
  for (const auto& c : cases) {
    write_text(fallback(), c.content);
    keychain->put("Orvane", kAccount, "kept");
    logs.clear();
    EXPECT_EQ(store().load(kAccount), "kept") << c.content << ": the keychain is used afterwards";
    EXPECT_EQ(logs.messages(), c.logged) << c.content;
    EXPECT_FALSE(fs::exists(fallback())) << c.content;
  }
}

TEST_F(SessionStoreTest, ReadBackMismatchKeepsTheFileInUse) {
  write_text(fallback(), R"({"orvane.supabase.auth.token.prod":"from-file"})");
  // The simulated keychain gives back something other than what was written, so the migration
  // stops before deleting the file and the load is served from it.
  keychain->set_read_back_mismatch(true);
  EXPECT_EQ(store().load(kAccount), "from-file");
  EXPECT_TRUE(logs.contains(
      "Could not move fallback sign-in storage into the system keyring (did not read back); keeping it [E-AUTH-20]"));
  EXPECT_TRUE(fs::exists(fallback()));
  EXPECT_FALSE(store().keychain_in_use());
}

TEST_F(SessionStoreTest, FallbackInUseAnswersLoadsFromTheFileAlone) {
  // Set fails with NoAccess, so each load retries the migration, which fails at the first entry's
  // set before any read-back, and then answers from the file.
  keychain->fail(Op::Set, KeychainError{KeychainError::Kind::NoAccess, "denied"});
  write_text(fallback(), R"({"a":"text-a","b":null})");
  struct Case {
    const char* account;
    std::optional<std::string> expected;
  };
  for (const Case& c : {Case{"a", "text-a"}, Case{"b", std::nullopt}, Case{"c", std::nullopt}}) {
    keychain->clear_calls();
    EXPECT_EQ(store().load(c.account), c.expected) << c.account;
    EXPECT_FALSE(keychain_was_read()) << "only the migration may touch the keychain";
  }
  // One migration warning per load, three in all.
  EXPECT_EQ(logs.count_containing("(no access); keeping it [E-AUTH-20]"), 3u);
}

// Each kNotTheFile case is placed at the fallback path. The load must return in bounded time and
// answer none rather than the planted session. It must also log one read failure with the case's
// kind and leave the other file untouched.
TEST_F(SessionStoreTest, ALinkOrAFifoInPlaceOfTheFileIsNeitherFollowedNorWaitedOn) {
  const fs::path elsewhere = tmp.path() / "elsewhere.json";
  const std::string planted = std::string(R"({")") + kAccount + R"(":"planted"})";
  ASSERT_TRUE(core::create_private_dir(data_dir));
  for (const auto& c : core::testing::kNotTheFile) {
    SCOPED_TRACE(c.name);
    logs.clear();
    write_text(elsewhere, planted);
    core::testing::put_not_the_file(c, fallback(), elsewhere);
    // Starts as a value load never returns, so a load that did not run is not mistaken for none.
    auto loaded = std::make_shared<std::optional<std::string>>("not answered");
    ASSERT_TRUE(core::testing::returns_within([loaded, s = &store()] { *loaded = s->load(kAccount); }));
    EXPECT_EQ(*loaded, std::nullopt);
    // Exactly one, because the migration's failed read is not logged and only the load's own
    // fallback read is.
    EXPECT_EQ(logs.count_containing(fmt::format("Could not read fallback sign-in storage ({}) [E-AUTH-13]", c.kind)),
              1u);
    EXPECT_EQ(read_text(elsewhere), planted);
    fs::remove(fallback());
  }
}

TEST_F(SessionStoreTest, RemoveWithFailingKeychainMarksTheAccountSignedOut) {
  // The match on "locked" ignores case.
  keychain->fail(Op::Delete, KeychainError{KeychainError::Kind::Platform, "Keychain LOCKED"});
  store().save(kAccount, std::nullopt);
  EXPECT_TRUE(logs.contains(
      "Could not remove sign-in from the system keyring (locked); marked signed out in fallback storage [E-AUTH-11]"));
  EXPECT_EQ(read_text(fallback()), R"({"orvane.supabase.auth.token.prod":null})");
}

TEST_F(SessionStoreTest, WhenBothStoragesFailNothingIsStoredAndAllIsLogged) {
  keychain->fail_all(KeychainError{KeychainError::Kind::Other, "bad"});
  // A directory where the temporary file must go makes every write fail.
  fs::create_directories(data_dir / "supabase-session-v1.json.tmp");
  store().save(kAccount, sample_session());
  std::vector<std::string> expected = {
      "Could not save sign-in to the system keyring (other); using fallback storage [E-AUTH-08]",
      "Could not write fallback sign-in storage (is a directory) [E-AUTH-15]",
      "Could not save sign-in to any storage (keyring available: true) [E-AUTH-09]",
  };
  auto messages = logs.messages();
  ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0], expected[0]);
  EXPECT_TRUE(messages[1].starts_with("Could not write fallback sign-in storage (")) << messages[1];
  EXPECT_EQ(messages[2], expected[2]);
  EXPECT_FALSE(fs::exists(fallback()));

  // With the fallback in use the flag shows the keychain was not tried.
  fs::remove(data_dir / "supabase-session-v1.json.tmp");
  // The file holds an entry the failing keychain cannot take, so the migration keeps it and save
  // reports the keychain as not available.
  write_text(fallback(), R"({"other":"t"})");
  fs::create_directories(data_dir / "supabase-session-v1.json.tmp");
  logs.clear();
  store().save(kAccount, sample_session());
  EXPECT_TRUE(logs.contains("Could not save sign-in to any storage (keyring available: false) [E-AUTH-09]"));
  EXPECT_EQ(read_text(fallback()), R"({"other":"t"})") << "the old file stays unchanged";
}

// Throws from every method to reach the catch in run_storage_blocking.
class ThrowingSecrets final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, SecretStoreError> get(std::string_view) override { throw 1; }
  std::expected<void, SecretStoreError> set(std::string_view, std::string_view) override { throw 1; }
  std::expected<void, SecretStoreError> remove(std::string_view) override { throw 1; }
};

// Without a file, save and load each reach the keychain and crash once. With a file, the migration
// crashes, which counts as the file still in use, so the load is answered from the file.
TEST_F(SessionStoreTest, ACrashedWorkerIsLoggedAndTheOperationGoesOn) {
  SessionStore crashing(runtime, data_dir, std::make_shared<ThrowingSecrets>());
  crashing.save(kAccount, sample_session());
  EXPECT_EQ(crashing.load(kAccount), std::nullopt);
  EXPECT_EQ(logs.count_containing("Sign-in storage operation crashed [E-AUTH-12]"), 2u);

  // A crashed migration leaves the file in use.
  write_text(fallback(), R"({"orvane.supabase.auth.token.prod":"file"})");
  logs.clear();
  EXPECT_EQ(crashing.load(kAccount), "file");
  EXPECT_EQ(logs.count_containing("[E-AUTH-12]"), 1u);
}

// Other never looks at the message, even when it says locked.
TEST(KeychainErrorKind, ChoosesFromKindAndMessage) {
  using K = SecretStoreError::Kind;
  struct Case {
    K kind;
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {K::Platform, "The keychain is Locked.", "locked"},
      {K::Platform, "no daemon", "unavailable"},
      {K::NoAccess, "LOCKED store", "locked"},
      {K::NoAccess, "denied", "no access"},
      {K::Other, "locked", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(keychain_error_kind({c.kind, c.message}), c.expected) << c.message;
}

TEST(FallbackStoreText, IsCompactSortedByBytesAndEscaped) {
  // Map order is byte order: "B" (0x42) comes before "a" and "b", and the two-byte UTF-8 name
  // comes last since its first byte is 0xC3. That name's bytes are written unescaped.
  FallbackStore store{{"b", "x\"\n"}, {"a", std::nullopt}, {"\xc3\xa9", "e"}, {"B", "y"}};
  EXPECT_EQ(serialize_fallback_store(store), "{\"B\":\"y\",\"a\":null,\"b\":\"x\\\"\\n\",\"\xc3\xa9\":\"e\"}");
  EXPECT_EQ(parse_fallback_store(serialize_fallback_store(store)), store);
}

}  // namespace
}  // namespace ov::backend
