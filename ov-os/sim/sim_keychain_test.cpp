/*
 * Tests SimKeychain in two groups. One uses a fixture that gives each test its own temporary home
 * and covers the file-backed keychain: persistence across instances, file and folder modes, writes
 * that fail, and damaged or unreadable files. The other uses in-memory keychains and covers the
 * file text's round trip and rejections, replace and delete by (service, account), counted and
 * global injected failures, the lock, and read-back mismatch. The recorded calls let a test check
 * the order of operations and which of them failed.
 */
#include "ov-os/sim/sim_keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ov-core/files.h"
#include "ov-core/testing/temp_dir.h"

namespace ov::os::sim {
namespace {

namespace fs = std::filesystem;
using Op = SimKeychain::Operation;

// A home folder of its own for each test.
class SimKeychainFile : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for every TEST_F, so each test gets a fresh home where the
  // keychain file does not exist yet. `file` is computed from `home`, so `home` must be declared
  // before it.
  ov::core::testing::TempDir home{"ov-keychain"};
  fs::path file = keychain_file_in(home.path());
};

TEST_F(SimKeychainFile, ALaterKeychainOfTheSameHomeFindsWhatAnEarlierOneStored) {
  // The explicit length keeps the leading NUL from ending the string. With 0xff and a quote among
  // the bytes, the base64 file form has to preserve arbitrary bytes.
  const std::string binary("\0\xff\x01 \"bytes\"", 10);
  {
    // The scope ends before `later` is made, so every change `first` made (each one rewrites the
    // file) is on disk before it is read back.
    SimKeychain first(file);
    ASSERT_TRUE(first.set_generic_password("Orvane", "session", "old"));
    // This replaces "old" under the same key, so only the binary value may come back.
    ASSERT_TRUE(first.set_generic_password("Orvane", "session", binary));
    ASSERT_TRUE(first.set_generic_password("Orvane", "gone", "x"));
    ASSERT_TRUE(first.delete_generic_password("Orvane", "gone"));
    // put bypasses the lock and injected failures but still writes the file, so an empty password
    // must persist too.
    first.put("Other", "acct", "");
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The 0777 mask drops the file-type bits, leaving only the permission bits to compare: 0600 for
  // the file and 0700 for its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A new instance loads the file in its constructor. A count of 2 shows that the deleted "gone"
  // item was not written back.
  SimKeychain later(file);
  EXPECT_EQ(later.find_generic_password("Orvane", "session").value(), std::optional<std::string>(binary));
  EXPECT_EQ(later.find_generic_password("Other", "acct").value(), std::optional<std::string>(""));
  EXPECT_EQ(later.find_generic_password("Orvane", "gone").value(), std::nullopt);
  EXPECT_EQ(later.item_count(), 2u);
}

TEST_F(SimKeychainFile, AChangeTheFileCannotTakeFailsAndLeavesTheItemsAsTheyWere) {
  SimKeychain kc(file);
  ASSERT_TRUE(kc.set_generic_password("S", "a", "kept"));
  // A file where the keychain's folder was: no write can succeed, even as root.
  fs::remove_all(file.parent_path());
  // This puts a regular file where the keychain's folder was, so the keychain file's parent is not
  // a directory and any replacement of the file fails.
  ASSERT_TRUE(ov::core::write_file_atomically(file.parent_path(), "in the way"));

  using Change = std::expected<void, KeychainError> (*)(SimKeychain&);
  for (Change change : {+[](SimKeychain& k) { return k.set_generic_password("S", "a", "new"); },
                        +[](SimKeychain& k) { return k.delete_generic_password("S", "a"); }}) {
    auto r = change(kc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KeychainError::Kind::Platform);
    // The items are unchanged after each failure, because a commit writes the file before it
    // adopts the new items.
    EXPECT_EQ(kc.password("S", "a"), "kept");
  }
  // put reports a failed write by throwing, not by returning an error. The item count stays at 1.
  EXPECT_THROW(kc.put("S", "b", "x"), std::runtime_error);
  EXPECT_EQ(kc.item_count(), 1u);
}

TEST_F(SimKeychainFile, AFileThatIsNoKeychainIsSetAsideAndOneThatCannotBeReadFailsEverything) {
  // This is valid JSON, but the item lacks account and password, so parse_keychain_file rejects it
  // and the file is treated as not a keychain.
  const std::string damaged = R"({"items": [{"service": "S"}]})";
  ASSERT_TRUE(ov::core::write_file_atomically(file, damaged));
  {
    SimKeychain kc(file);
    EXPECT_EQ(kc.item_count(), 0u);
    // value_or("") makes a missing set-aside file compare unequal to the damaged text, so the
    // check fails unless the bytes were moved intact.
    EXPECT_EQ(ov::core::read_file(file.string() + ".unreadable").value_or(""), damaged);
    // After the file is set aside the keychain starts empty and accepts writes; the next instance
    // reads the new file.
    ASSERT_TRUE(kc.set_generic_password("S", "a", "fresh"));
  }
  EXPECT_EQ(SimKeychain(file).password("S", "a"), "fresh");

  fs::remove(file);
  fs::create_directory(file);  // reading fails: a folder
  SimKeychain kc(file);
  // Even a find fails here rather than reporting nullopt, because the read error applies to every
  // operation.
  EXPECT_FALSE(kc.find_generic_password("S", "a"));
  auto r = kc.set_generic_password("S", "a", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, KeychainError::Kind::Platform);
  EXPECT_FALSE(kc.delete_generic_password("S", "a"));
  EXPECT_TRUE(fs::is_directory(file)) << "what could not be read is never replaced";
}

// The round trip covers a JSON-looking password, an empty account and non-UTF-8 bytes. The bad
// list then covers each rejection in turn: empty input, non-JSON, a non-object, items missing or
// not an array, extra or repeated members, missing or mistyped item members, non-canonical base64,
// invalid UTF-8 and a repeated item.
TEST(SimKeychainFileText, ReadsBackWhatItWritesAndRefusesAnythingElse) {
  const KeychainItems items{{{"Orvane", "orvane.supabase.auth.token.local"}, R"({"a":1})"},
                            {{"S", ""}, std::string("\0\x80", 2)}};
  EXPECT_EQ(parse_keychain_file(keychain_file_text(items)).value(), items);
  EXPECT_EQ(parse_keychain_file(keychain_file_text({})).value(), KeychainItems{});

  const std::string item = R"({"service":"S","account":"a","password":"eA=="})";
  // "eA==" is the canonical encoding of "x". Below, "eA" (no padding) and "eB==" (unused bits set)
  // are refused.
  EXPECT_EQ(parse_keychain_file(R"({"items":[)" + item + "]}").value(), (KeychainItems{{{"S", "a"}, "x"}}));
  for (const std::string& bad : std::vector<std::string>{
           "",
           "not json",
           "[]",
           R"({})",
           R"({"items":{}})",
           R"({"items":[],"more":1})",
           R"({"items":[],"items":[]})",
           R"({"items":[{"service":"S","account":"a"}]})",
           R"({"items":[{"service":"S","account":"a","password":"eA==","note":""}]})",
           R"({"items":[{"service":"S","account":1,"password":"eA=="}]})",
           R"({"items":[{"service":"S","account":"a","password":"eA"}]})",
           R"({"items":[{"service":"S","account":"a","password":"eB=="}]})",
           R"({"items":[{"service":"S","account":"a","account":"b","password":"eA=="}]})",
           "{\"items\":[{\"service\":\"\xff\",\"account\":\"a\",\"password\":\"eA==\"}]}",
           R"({"items":[)" + item + "," + item + "]}",
       }) {
    // Streaming `bad` into the failure message names the input that was accepted.
    EXPECT_FALSE(parse_keychain_file(bad)) << bad;
  }
}

TEST(SimKeychain, StoresReplacesAndDeletesByServiceAndAccount) {
  SimKeychain kc;
  ASSERT_TRUE(kc.set_generic_password("Svc", "acct", "one"));
  // A second set on the same key replaces the first, so three sets leave two items.
  ASSERT_TRUE(kc.set_generic_password("Svc", "acct", "two"));
  ASSERT_TRUE(kc.set_generic_password("Other", "acct", "three"));

  EXPECT_EQ(kc.find_generic_password("Svc", "acct").value(), std::optional<std::string>("two"));
  EXPECT_EQ(kc.find_generic_password("Other", "acct").value(), std::optional<std::string>("three"));
  EXPECT_EQ(kc.find_generic_password("Svc", "missing").value(), std::nullopt);
  EXPECT_EQ(kc.item_count(), 2u);

  EXPECT_TRUE(kc.delete_generic_password("Svc", "acct"));
  EXPECT_TRUE(kc.delete_generic_password("Svc", "acct")) << "deleting a missing item succeeds";
  EXPECT_EQ(kc.password("Svc", "acct"), std::nullopt);
  EXPECT_EQ(kc.password("Other", "acct"), "three");
}

TEST(SimKeychain, InjectedFailuresHitOnlyTheirOperationAndCount) {
  SimKeychain kc;
  kc.put("S", "a", "secret");
  // Only Set is affected, and only for two calls; each failing call uses up one.
  kc.fail(Op::Set, {KeychainError::Kind::NoAccess, "no access"}, 2);

  for (int i = 0; i < 2; ++i) {
    auto r = kc.set_generic_password("S", "a", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KeychainError::Kind::NoAccess);
  }
  // A find between the failures is unaffected, and the stored value is still "secret", so the
  // failed sets changed nothing.
  EXPECT_EQ(kc.find_generic_password("S", "a").value(), std::optional<std::string>("secret"));
  EXPECT_TRUE(kc.set_generic_password("S", "a", "new")) << "the third call passes";
  EXPECT_EQ(kc.password("S", "a"), "new");

  auto calls = kc.calls();
  // put is not recorded, so the four calls are the two failed sets, the find and the set that
  // passed.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].failed);
  EXPECT_TRUE(calls[1].failed);
  EXPECT_EQ(calls[2].op, Op::Find);
  EXPECT_FALSE(calls[3].failed);
}

TEST(SimKeychain, FailAllAndLockLastUntilLifted) {
  SimKeychain kc;
  // fail_all covers all three operations until recover().
  kc.fail_all({KeychainError::Kind::Other, "broken"});
  EXPECT_FALSE(kc.find_generic_password("S", "a"));
  EXPECT_FALSE(kc.set_generic_password("S", "a", "x"));
  EXPECT_FALSE(kc.delete_generic_password("S", "a"));
  kc.recover();
  EXPECT_TRUE(kc.set_generic_password("S", "a", "x"));

  kc.set_locked(true);
  kc.recover();  // a lock is not an injected failure
  auto r = kc.find_generic_password("S", "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, KeychainError::Kind::Platform);
  // A lock fails with Platform and a message containing "locked"; set_locked(false) lifts it.
  EXPECT_NE(r.error().message.find("locked"), std::string::npos);
  kc.set_locked(false);
  EXPECT_TRUE(kc.find_generic_password("S", "a"));
}

TEST(SimKeychain, ReadBackMismatchChangesWhatFindReturnsNotWhatIsStored) {
  SimKeychain kc;
  kc.put("S", "a", "abc");
  kc.put("S", "empty", "");
  kc.set_read_back_mismatch(true);
  EXPECT_NE(kc.find_generic_password("S", "a").value(), std::optional<std::string>("abc"));
  // An empty password also comes back changed (as one byte), so the mismatch shows even for empty
  // values.
  EXPECT_NE(kc.find_generic_password("S", "empty").value(), std::optional<std::string>(""));
  // A missing item is still nullopt: the mismatch touches only found bytes.
  EXPECT_EQ(kc.find_generic_password("S", "none").value(), std::nullopt);
  // password() reads the stored bytes directly, past the mismatch.
  EXPECT_EQ(kc.password("S", "a"), "abc");
  kc.set_read_back_mismatch(false);
  EXPECT_EQ(kc.find_generic_password("S", "a").value(), std::optional<std::string>("abc"));
}

}  // namespace
}  // namespace ov::os::sim
