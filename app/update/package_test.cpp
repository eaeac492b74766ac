/*
 * Tests unpack_package by building packages in memory with the testing builder, unpacking them
 * through a TreeWriter into a fresh "staging" folder under a temporary directory, and inspecting
 * the tree that results. The fixture's unpack helper finishes the writer only after a successful
 * unpack, so a refused package must leave the staging folder empty; the refusal tests check
 * exactly that. Cases cover modes and links for gzip and plain archives, every rule a package can
 * break, the 1024-byte limit on paths and link targets, and that each file and folder passes
 * through the sync observer. The last test calls link_stays_inside directly.
 */
#include "app/update/package.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "app/testing/package_builder.h"
#include "ov-core/files.h"

namespace orvane::update {
namespace {

namespace fs = std::filesystem;
using orvane::testing::bundle_items;
using orvane::testing::make_package;
using Item = orvane::testing::PackageItem;
using K = Item::Kind;

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place, so the pattern must be a writable buffer,
    // which pattern.data() gives.
    std::string pattern = (fs::temp_directory_path() / "ov-package-XXXXXX").string();
    // An ASSERT in SetUp ends the test before any path under a folder that was never made is used.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // into is the root the writer opens; every test expects it to exist and start empty.
    into = dir / "staging";
    fs::create_directory(into);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Unpacks into the staging folder and finishes the writer, as an
  // installation does.
  std::expected<PackageListing, PackageError> unpack(std::string_view bytes, ov::core::SyncObserver synced = {}) {
    auto file = orvane::testing::package_file(bytes);
    // The observer is handed to the writer; the flush test passes one that records each synced
    // descriptor.
    auto writer = ov::core::TreeWriter::open(into, std::move(synced));
    // EXPECT_TRUE rather than ASSERT_TRUE, since gtest's ASSERT macros only work in functions that
    // return void.
    EXPECT_TRUE(file && writer);
    auto unpacked = unpack_package(file.get(), *writer);
    if (unpacked) {
      // finish runs only when unpacking succeeded, and its failure is reported as a File-kind
      // PackageError for the step "finish".
      if (auto finished = writer->finish(); !finished) {
        return std::unexpected(PackageError{PackageError::Kind::File, "finish", finished.error()});
      }
    }
    return unpacked;
  }

  uint32_t mode_of(const fs::path& p) const {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
    // bits; lstat gives a link's own mode, not its target's.
    return st.st_mode & 07777;
  }

  fs::path dir, into;
};

TEST_F(PackageTest, UnpacksTheBundlesContentsWithTheirModesAndLinks) {
  // The same checks run once for a gzip-compressed package and once for a plain one, with staging
  // cleared before each round.
  for (bool gzip : {true, false}) {
    fs::remove_all(into);
    fs::create_directory(into);
    auto items = bundle_items("Orvane.app", "orvane", "1.2.3");
    // A listed folder with mode 0555 checks that a mode forbidding writes is still applied as
    // given.
    items.push_back({K::Directory, "Orvane.app/Contents/Locked", "", 0555});
    // Implied and deep are never listed, only needed on the way to the file; the check below
    // expects them to get 0755.
    items.push_back({K::File, "Orvane.app/Contents/Implied/deep/file", "x", 0600});
    auto unpacked = unpack(make_package(items, gzip));
    ASSERT_TRUE(unpacked) << unpacked.error().text;
    EXPECT_EQ(unpacked->bundle_name, "Orvane.app");
    // The "Orvane.app/" prefix of each archive path is dropped: the bundle folder becomes the
    // staging root itself.
    EXPECT_EQ(ov::core::read_file(into / "Contents/MacOS/orvane").value_or(""), "#!/bin/sh\necho 1.2.3\n");
    EXPECT_EQ(mode_of(into / "Contents/MacOS/orvane"), 0755u);
    EXPECT_EQ(mode_of(into / "Contents/Resources/version.txt"), 0644u);
    EXPECT_EQ(mode_of(into / "Contents/Locked"), 0555u);
    EXPECT_EQ(mode_of(into / "Contents/Implied"), 0755u) << "a folder only implied gets the usual bits";
    EXPECT_EQ(mode_of(into), 0755u);
    ASSERT_TRUE(fs::is_symlink(into / "Contents/Current"));
    EXPECT_EQ(fs::read_symlink(into / "Contents/Current"), "Resources");
    ::chmod((into / "Contents/Locked").c_str(), 0755);
  }
}

// Each case breaks one rule; every one must fail with Kind::Invalid, an error text containing the
// case's reason, and nothing written.
TEST_F(PackageTest, RefusesEveryPackageThatBreaksARuleAndWritesNothing) {
  const std::string app = "Orvane.app";
  // with appends the offending items to a valid bundle, so such a case differs from an accepted
  // package only in them.
  const auto with = [&](std::vector<Item> extra) {
    auto items = bundle_items();
    items.insert(items.end(), extra.begin(), extra.end());
    return make_package(items);
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  // Reasons are matched as substrings, so the error text may carry more detail around them.
  const Case cases[] = {
      {"not an archive", std::string(4000, 'z'), "not a readable archive"},
      {"empty archive", make_package({}), "empty"},
      {"no bundle folder", make_package({{K::File, "orvane", "x"}}), "no .app folder"},
      {"two top folders", with({{K::File, "Other.app/x", "x"}}), "outside the bundle"},
      {"dot dot", with({{K::File, app + "/Contents/../../evil", "x"}}), "\"..\""},
      {"absolute", make_package({{K::Directory, "/Orvane.app"}}), "absolute"},
      {"link out", with({{K::Link, app + "/Contents/out", "../../.."}}), "points outside"},
      {"absolute link", with({{K::Link, app + "/Contents/etc", "/etc"}}), "points outside"},
      {"climb after a name", with({{K::Link, app + "/Contents/x", "Current/../.."}}), "points outside"},
      {"write through a link", with({{K::File, app + "/Contents/Current/x", "x"}}), "inside a link"},
      {"hard link", with({{K::HardLink, app + "/Contents/copy", app + "/Contents/MacOS/orvane"}}), "hard link"},
      {"fifo", with({{K::Fifo, app + "/Contents/pipe"}}), "not a folder, file or link"},
      {"named twice", with({{K::File, app + "/Contents/Resources/version.txt", "again"}}), "named twice"},
      {"file as a folder", with({{K::File, app + "/Contents/Resources/version.txt/x", "x"}}), "inside a file"},
      {"bundle is a file", make_package({{K::File, app, "x"}}), "not a folder"},
  };
  // into is not cleared between cases, so anything a case wrote would also show in the later
  // cases' emptiness checks.
  for (const auto& c : cases) {
    auto result = unpack(c.bytes);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, PackageError::Kind::Invalid) << c.name;
    EXPECT_NE(result.error().text.find(c.reason), std::string::npos) << c.name << ": " << result.error().text;
    EXPECT_TRUE(fs::is_empty(into)) << c.name << " wrote something";
  }
}

// Exactly 1024 bytes is accepted and 1025 refused, for both a file's path and a link's target.
TEST_F(PackageTest, PathsAndLinkTargetsAreBoundedByTheMacsPathLimit) {
  // "Orvane.app/" and then folders down to a file: `length` bytes in all.
  const auto deep = [](size_t length, std::string_view folder = "folder-nr/") {
    std::string path = "Orvane.app/";
    while (path.size() + folder.size() < length) path += folder;
    // Example: deep(30) starts from "Orvane.app/" (11 bytes), adds "folder-nr/" to reach 21, stops
    // because 31 is not below 30, then pads to "Orvane.app/folder-nr/fffffffff" of 30 bytes.
    path.resize(length, 'f');
    return path;
  };
  struct Case {
    const char* name;
    std::vector<Item> extra;
    bool accepted;
  };
  // 6011 bytes of "a/" give 2,999 nested folders plus "ff"; that depth must fail with the same
  // length message.
  const Case cases[] = {
      {"path of 1024 bytes", {{K::File, deep(1024), "x"}}, true},
      {"path of 1025 bytes", {{K::File, deep(1025), "x"}}, false},
      {"3,000 folders in a few kilobytes", {{K::File, deep(6011, "a/"), "x"}}, false},
      {"link target of 1024 bytes", {{K::Link, "Orvane.app/Contents/long", std::string(1024, 'n')}}, true},
      {"link target of 1025 bytes", {{K::Link, "Orvane.app/Contents/long", std::string(1025, 'n')}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(into);
    fs::create_directory(into);
    auto items = bundle_items();
    items.insert(items.end(), c.extra.begin(), c.extra.end());
    auto result = unpack(make_package(items));
    // Acceptance must match exactly; the error text is printed only when there is one.
    ASSERT_EQ(result.has_value(), c.accepted) << (result ? "" : result.error().text);
    if (!c.accepted) {
      EXPECT_EQ(result.error().kind, PackageError::Kind::Invalid);
      EXPECT_NE(result.error().text.find("longer than 1024 bytes"), std::string::npos) << result.error().text;
      EXPECT_TRUE(fs::is_empty(into)) << "refused in the first pass, before anything is written";
    } else if (c.extra[0].kind == K::File) {
      EXPECT_EQ(ov::core::read_file(into / c.extra[0].path.substr(std::string("Orvane.app/").size())).value_or(""),
                "x");
    }
  }
}

// Records the device and inode of every descriptor given to the sync observer, then requires each
// entry of the unpacked tree that is not a link to be among them.
TEST_F(PackageTest, EveryUnpackedFileAndFolderIsFlushedBeforeTheWriterFinishes) {
  auto items = bundle_items();
  items.push_back({K::File, "Orvane.app/Contents/Implied/deep/file", "x", 0600});
  items.push_back({K::Directory, "Orvane.app/Contents/Locked", "", 0555});
  std::set<std::pair<dev_t, ino_t>> flushed;
  auto unpacked = unpack(make_package(items), [&](int fd) {
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    flushed.emplace(st.st_dev, st.st_ino);
  });
  ASSERT_TRUE(unpacked) << unpacked.error().text;
  ::chmod((into / "Contents/Locked").c_str(), 0755);
  size_t checked = 0;
  // The loop goes one step past the iterator's end with p set to into, so the staging root itself
  // is checked last before the break.
  for (auto it = fs::recursive_directory_iterator(into);; ++it) {
    const fs::path p = it == fs::recursive_directory_iterator() ? into : it->path();
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Links are left out: only folders and files count toward the total.
    if (!S_ISLNK(st.st_mode)) {
      EXPECT_TRUE(flushed.contains({st.st_dev, st.st_ino})) << p << " was not flushed";
      ++checked;
    }
    if (p == into) break;
  }
  EXPECT_EQ(checked, 10u) << "the staging folder, 6 folders and 3 files";
}

// link_stays_inside takes the link's folder as components below the bundle root and the target
// text; a target may climb with ".." only at its start and only as deep as the folder lies.
TEST(PackageLinks, TargetsMayClimbOnlyFirstAndOnlyAsFarAsTheirFolder) {
  struct Case {
    std::vector<std::string> dir;
    const char* target;
    bool inside;
  };
  // In Contents/Frameworks, "../../Contents/./MacOS" climbs two levels to the root and descends,
  // so it is inside; from Contents, "Resources/.." is refused because it climbs after a name, and
  // empty or absolute targets are refused too.
  const Case cases[] = {
      {{}, "Contents", true},
      {{"Contents"}, "..", true},
      {{"Contents"}, "../..", false},
      {{"Contents", "Frameworks"}, "../../Contents/./MacOS", true},
      {{"Contents"}, "Resources/..", false},
      {{"Contents"}, "./../Contents", true},
      {{"Contents"}, "", false},
      {{"Contents"}, "/Applications", false},
  };
  for (const auto& c : cases) EXPECT_EQ(link_stays_inside(c.dir, c.target), c.inside) << c.target;
}

}  // namespace
}  // namespace orvane::update
