/*
 * Tests UUID normalisation, new version-4 identities, and how load_or_create_device_id treats
 * valid, invalid, oversized, missing, unreadable, non-regular and unwritable paths. Each
 * DeviceIdTest gets its own temporary directory and log capture. Each test checks the identity it
 * gets back and which warnings were logged. Most tests then read the file back to see whether it
 * was kept, rewritten or left alone.
 */
#include "ov-backend/device_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ov-core/files.h"
#include "ov-core/testing/eventually.h"
#include "ov-core/testing/log_capture.h"
#include "ov-core/testing/not_the_file.h"
#include "ov-core/testing/temp_dir.h"
#include "ov-core/uuid.h"

namespace ov::backend {
namespace {

namespace fs = std::filesystem;
constexpr const char* kLower = "0d4c5d1e-8a7b-4c3d-9e2f-112233445566";

// Lower-case hyphenated, version nibble 4, variant bits 10.
bool is_v4(const std::string& id) {
  // Index 14 starts the third group and index 19 the fourth; normalize_uuid returning the text
  // unchanged shows it was already lower case with hyphens.
  return normalize_uuid(id) == id && id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(NormalizeUuid, AcceptsTheStandardFormsOnly) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: refused
  };
  // The refused cases are a hyphen one place off and a non-hex digit, both 36 long but failing in
  // parse_hyphenated, then an unclosed brace of 37 characters and empty text, which match no
  // accepted length.
  const Case cases[] = {
      {"0d4c5d1e-8a7b-4c3d-9e2f-112233445566", kLower},
      {"0D4C5D1E-8A7B-4C3D-9E2F-112233445566", kLower},
      {"0d4c5d1e8a7b4c3d9e2f112233445566", kLower},
      {"{0D4C5D1E-8A7B-4C3D-9E2F-112233445566}", kLower},
      {"urn:uuid:0d4c5d1e-8a7b-4c3d-9e2f-112233445566", kLower},
      {"0d4c5d1e8-a7b-4c3d-9e2f-112233445566", nullptr},
      {"0d4c5d1e-8a7b-4c3d-9e2f-11223344556g", nullptr},
      {"{0d4c5d1e-8a7b-4c3d-9e2f-112233445566", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalize_uuid(c.text);
    if (c.expected)
      EXPECT_EQ(r, c.expected) << c.text;
    else
      EXPECT_EQ(r, std::nullopt) << c.text;
  }
}

TEST(NewUuid, IsARandomVersion4InLowerCase) {
  const std::string a = core::new_uuid_v4();
  EXPECT_TRUE(is_v4(a)) << a;
  // Two calls giving different texts shows the value is not fixed.
  EXPECT_NE(a, core::new_uuid_v4());
}

class DeviceIdTest : public ::testing::Test {
 protected:
  fs::path file() const { return tmp.path() / "device-id"; }
  void put(std::string_view text) { ASSERT_TRUE(core::write_file_atomically(file(), text)); }
  ov::core::testing::TempDir tmp;
  core::testing::LogCapture logs;
};

TEST_F(DeviceIdTest, ReadsAnyStandardFormAndLeavesTheFileAlone) {
  // The braces, upper case and trailing newline make the file differ from kLower, so the second
  // check proves the reader normalised it without rewriting the file.
  const std::string content = "{0D4C5D1E-8A7B-4C3D-9E2F-112233445566}\n";
  put(content);
  EXPECT_EQ(load_or_create_device_id(tmp.path()), kLower);
  EXPECT_EQ(core::read_file(file()).value(), content);
}

TEST_F(DeviceIdTest, ReplacesContentThatIsNoUuidAndKeepsTheNewOne) {
  // The first three are a misplaced hyphen, plain text and an empty file, none of them a UUID.
  std::vector<std::string> contents = {"0d4c5d1e8-a7b-4c3d-9e2f-112233445566", "hello", ""};
  // Too large to be read whole: replaced like any other text.
  contents.emplace_back(64 * 1024, ' ');
  // 64 KiB of spaces before a valid identity is larger than kReadLimit, so it is replaced even
  // though trimming would have left kLower.
  contents.back().append(std::string_view(kLower));
  for (const std::string& content : contents) {
    put(content);
    auto id = load_or_create_device_id(tmp.path());
    ASSERT_TRUE(id) << content.size();
    EXPECT_TRUE(is_v4(*id));
    EXPECT_EQ(core::read_file(file()).value(), *id) << "lower case, hyphens, no newline";
    // Getting kLower here would mean the padded identity had been read after all.
    EXPECT_NE(*id, kLower);
    EXPECT_EQ(load_or_create_device_id(tmp.path()), id) << "the next start reads the same identity";
  }
  // Replacing content that is no UUID is silent: none of these files produces a warning.
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(DeviceIdTest, MissingFileGetsANewIdentity) {
  auto id = load_or_create_device_id(tmp.path());
  ASSERT_TRUE(id);
  EXPECT_EQ(core::read_file(file()).value(), *id);
}

TEST_F(DeviceIdTest, AnUnreadablePathIsLeftAloneWithoutIdentity) {
  // A directory at the file's path fails the read with an error other than a missing file, so no
  // identity is made and the directory stays.
  fs::create_directory(file());
  EXPECT_EQ(load_or_create_device_id(tmp.path()), std::nullopt);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_TRUE(logs.records()[0].message.starts_with("Could not read the device id: "));
  EXPECT_EQ(logs.records()[0].target, "ov_backend::device_id");
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(DeviceIdTest, ALinkOrAFifoInThePlaceOfTheFileIsNeitherFollowedNorWaitedOn) {
  const fs::path notes = tmp.path() / "notes.txt";
  // Each case puts something that is not a regular file at the identity path, with the notes file
  // handed to put_not_the_file. The loader must fail with that case's reason, leave the notes
  // untouched and write no regular file.
  for (const auto& c : core::testing::kNotTheFile) {
    SCOPED_TRACE(c.name);
    logs.clear();
    core::write_file_atomically(notes, "the user's notes").value();
    core::testing::put_not_the_file(c, file(), notes);
    // Kept in a shared_ptr so the lambda's target stays alive even if returns_within stops
    // waiting; it starts as kLower so only a finished call can make it nullopt.
    auto id = std::make_shared<std::optional<std::string>>(kLower);
    ASSERT_TRUE(core::testing::returns_within([id, dir = tmp.path()] { *id = load_or_create_device_id(dir); }));
    EXPECT_EQ(*id, std::nullopt);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{std::string("Could not read the device id: ") + c.reason});
    EXPECT_EQ(core::read_file(notes).value(), "the user's notes");
    EXPECT_NE(fs::symlink_status(file()).type(), fs::file_type::regular) << "nothing was written in its place";
    // Removed so the next case starts with nothing at the path.
    fs::remove(file());
  }
}

TEST_F(DeviceIdTest, AnUnwritableDirectoryGivesNoIdentity) {
  // A missing parent makes the write fail for any user, root included.
  EXPECT_EQ(load_or_create_device_id(tmp.path() / "missing"), std::nullopt);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_TRUE(logs.records()[0].message.starts_with("Could not save the device id: "));
}

}  // namespace
}  // namespace ov::backend
