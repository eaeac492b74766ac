/*
 * Runs clean_previous_version_files against a throwaway tree whose data, caches and launch-agents
 * folders stand in for a home, and checks the leftover table, what is removed and kept, how links
 * are treated, how failures are reported and that missing bases are skipped. Each test gets its
 * own root named by a random UUID; SetUp creates the three bases and TearDown restores the data
 * folder's permissions before removing everything. Captured log records are filtered to the
 * cleanup target's info lines so the summary line can be compared exactly, while warnings are
 * counted by substring.
 */
#include "app/install/cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ov-core/testing/log_capture.h"
#include "ov-core/uuid.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(caches);
    fs::create_directories(agents);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overloads keep teardown from throwing when a path is already gone; restoring
    // owner permissions lets remove_all descend into a folder a test made read-only.
    fs::permissions(data, fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  static void touch(const fs::path& path) { std::ofstream(path) << "x"; }
  void run() { clean_previous_version_files(data, caches, agents); }
  std::vector<std::string> infos() const {
    std::vector<std::string> lines;
    for (const auto& r : capture.records()) {
      // Only info lines of the cleanup target count, so warnings and other targets' lines never
      // enter the comparison.
      if (r.target == "orvane_lib::cleanup" && r.level == ov::core::log::Level::Info) lines.push_back(r.message);
    }
    return lines;
  }

  // A fresh UUID per fixture keeps repeated or parallel runs from sharing or inheriting a tree.
  fs::path root = fs::temp_directory_path() / ("ov-cleanup-" + ov::core::new_uuid_v4());
  fs::path data = root / "data";
  fs::path caches = root / "Library" / "Caches";
  fs::path agents = root / "Library" / "LaunchAgents";
  ov::core::testing::LogCapture capture;
};

TEST_F(CleanupTest, TheTableHoldsFortyThreeEntriesInItsOrder) {
  EXPECT_EQ(kPreviousVersionLeftovers.front().name, ".updaterId");
  EXPECT_EQ(kPreviousVersionLeftovers[38].name, "SingletonSocket");
  EXPECT_EQ(kPreviousVersionLeftovers[39].base, LeftoverBase::Caches);
  EXPECT_EQ(kPreviousVersionLeftovers[40].name, "com.orvane.app.ShipIt");
  EXPECT_EQ(kPreviousVersionLeftovers[41].name, "macos-version-state.json");
  EXPECT_EQ(kPreviousVersionLeftovers[42].base, LeftoverBase::LaunchAgents);
  size_t in_data = 0;
  for (const auto& e : kPreviousVersionLeftovers) in_data += e.base == LeftoverBase::DataDir;
  // Forty of the 43 entries live in the data directory; the other three are split between caches
  // and launch agents, as indices 39 and 42 show.
  EXPECT_EQ(in_data, 40u);
}

TEST_F(CleanupTest, RemovesLeftoversInTableOrderAndKeepsEverythingElse) {
  fs::create_directories(data / "Cache" / "deep" / "er");
  touch(data / "Cache" / "deep" / "er" / "blob");
  touch(data / "Cookies");
  touch(caches / "orvane-updater");
  touch(agents / "Orvane.plist");
  fs::create_directories(data / "Local Storage" / "leveldb");
  touch(data / "Local Storage" / "leveldb" / "000003.log");
  touch(data / "config.json");

  run();
  EXPECT_FALSE(fs::exists(data / "Cache"));
  EXPECT_FALSE(fs::exists(data / "Cookies"));
  EXPECT_FALSE(fs::exists(caches / "orvane-updater"));
  EXPECT_FALSE(fs::exists(agents / "Orvane.plist"));
  EXPECT_TRUE(fs::exists(data / "Local Storage" / "leveldb" / "000003.log"));
  EXPECT_TRUE(fs::exists(data / "config.json"));
  // The summary lists top-level entries in table order, Cache before Cookies and then the caches
  // and agents entries, and counts 4: the blob inside Cache is not counted on its own.
  EXPECT_EQ(infos(),
            (std::vector<std::string>{"Cleaned up 4 files from a previous version: " + (data / "Cache").string() +
                                      ", " + (data / "Cookies").string() + ", " + (caches / "orvane-updater").string() +
                                      ", " + (agents / "Orvane.plist").string()}));

  capture.clear();
  run();
  // Everything was removed on the first run, so the second finds nothing and must log nothing at
  // all.
  EXPECT_TRUE(capture.records().empty()) << "a second run finds nothing and says nothing";
}

TEST_F(CleanupTest, LinksAreRemovedThemselvesAndNeverFollowed) {
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  touch(outside / "keep");
  // A dangling link: exists() would report false for it, which is why the checks below use
  // symlink_status.
  fs::create_symlink(root / "nowhere", data / "SingletonLock");  // dangling
  fs::create_directory_symlink(outside, data / "GPUCache");      // a link to a folder
  fs::create_directories(data / "IndexedDB");
  // Removing IndexedDB must delete this link, not the folder it points to, so outside/keep has to
  // survive.
  fs::create_directory_symlink(outside, data / "IndexedDB" / "escape");  // a link inside a removed folder

  run();
  EXPECT_EQ(fs::symlink_status(data / "SingletonLock").type(), fs::file_type::not_found);
  EXPECT_EQ(fs::symlink_status(data / "GPUCache").type(), fs::file_type::not_found);
  EXPECT_FALSE(fs::exists(data / "IndexedDB"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // Three entries: SingletonLock, GPUCache and IndexedDB; the link inside IndexedDB goes with its
  // folder and is not counted.
  EXPECT_EQ(capture.count_containing("Cleaned up 3 files"), 1u);
}

TEST_F(CleanupTest, AnEntryThatCannotBeRemovedIsReportedAndTheRestGoesOn) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "needs a user whose removals permissions can refuse (root removes anything); "
                    "AnUnreadableEntryIsReportedAndTheOtherBasesAreStillCleaned covers a failure as root";
  fs::create_directories(data / "Network" / "locked");
  touch(data / "Network" / "locked" / "file");
  // Without write permission on locked its file cannot be deleted, so removing Network fails part
  // way through.
  fs::permissions(data / "Network" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  touch(data / "Preferences");

  run();
  // Restored right after the run because TearDown only resets the data folder's permissions, and
  // remove_all would otherwise stop at locked.
  fs::permissions(data / "Network" / "locked", fs::perms::owner_all);
  EXPECT_EQ(capture.count_containing("Could not remove " + (data / "Network").string() + " from a previous version: "),
            1u);
  EXPECT_EQ(capture.count_containing("[E-START-06]"), 1u);
  // Network is only warned about, so the summary names Preferences alone, with a count of 1.
  EXPECT_EQ(infos(), (std::vector<std::string>{"Cleaned up 1 files from a previous version: " +
                                               (data / "Preferences").string()}));
}

TEST_F(CleanupTest, AnUnreadableEntryIsReportedAndTheOtherBasesAreStillCleaned) {
  // A data directory below a plain file: reading an entry fails with an error
  // other than "not found", for any user.
  touch(root / "plain");
  touch(caches / "orvane-updater");
  clean_previous_version_files(root / "plain" / "data", caches, agents);
  // A data directory below a plain file makes each of the 40 data entries fail with "Not a
  // directory", yet the caches entry is still removed.
  EXPECT_EQ(capture.count_containing("[E-START-06]"), 40u);
  EXPECT_EQ(capture.count_containing("Could not remove " + (root / "plain" / "data" / "Cache").string() +
                                     " from a previous version: Not a directory [E-START-06]"),
            1u);
  EXPECT_EQ(infos(), (std::vector<std::string>{"Cleaned up 1 files from a previous version: " +
                                               (caches / "orvane-updater").string()}));
}

TEST_F(CleanupTest, WithoutAHomeOnlyTheDataDirectoryIsCleaned) {
  touch(data / "DIPS");
  touch(caches / "com.orvane.app.ShipIt");
  // With both optional bases absent their entries are skipped, so the ShipIt file in caches stays.
  clean_previous_version_files(data, std::nullopt, std::nullopt);
  EXPECT_FALSE(fs::exists(data / "DIPS"));
  EXPECT_TRUE(fs::exists(caches / "com.orvane.app.ShipIt"));
}

}  // namespace
}  // namespace orvane
