/*
 * Exercises install_bundle and recover_interrupted_install in a fresh temporary folder per test,
 * with an Applications folder inside it. The writing Filler builds a three-file bundle whose files
 * all hold one text, and whole reads it back, so a mix of two installations shows up as "mixed".
 * Crashes are simulated by forking a child that kills itself at a chosen InstallStep through the
 * at_step hook. Flush order is checked by recording the device and inode of every descriptor
 * passed to the synced hook. make_unremovable makes a removal fail, either through the immutable
 * flag or through a read-only parent folder.
 */
#include "app/bundle/bundle.h"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <set>

#include "ov-core/files.h"
#include "ov-core/testing/log_capture.h"

namespace orvane::bundle {
namespace {

namespace fs = std::filesystem;

// Writes `text` at `path` (components below the staging root) through the writer.
std::expected<void, BundleError> put(ov::core::TreeWriter& staging, std::vector<std::string> path,
                                     std::string_view text) {
  // Any failure to create, write or finish the file yields a Fill error with io_error; the file is
  // given mode 0644.
  auto file = staging.create_file(path);
  if (file && ov::core::write_all(file->get(), text) && staging.finish_file(std::move(*file), 0644)) return {};
  return std::unexpected(BundleError{BundleError::Step::Fill, std::make_error_code(std::errc::io_error), "put"});
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ov-bundle-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, which is why pattern is passed as writable
    // data and then read back.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    fs::create_directories(dir / "Applications");
  }
  void TearDown() override { fs::remove_all(dir); }

  static void write(const fs::path& p, std::string_view text) {
    ASSERT_TRUE(ov::core::write_file_atomically(p, text).has_value()) << p;
  }
  std::set<std::string> names_in(const fs::path& folder) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }
  // A bundle of three files, each holding `text`.
  static Filler writing(std::string text, bool fail_after_first = false) {
    return [text, fail_after_first](ov::core::TreeWriter& staging) -> std::expected<void, BundleError> {
      if (auto ok = put(staging, {"Contents", "version.txt"}, text); !ok) return ok;
      // Stops after the first file with no_space_on_device, so a test can check that the Filler's
      // own code reaches the caller and that a half-filled sibling never replaces the installed
      // bundle.
      if (fail_after_first) {
        return std::unexpected(BundleError{BundleError::Step::Fill, std::make_error_code(std::errc::no_space_on_device),
                                           "no space"});
      }
      if (auto ok = put(staging, {"Contents", "MacOS", "orvane"}, text); !ok) return ok;
      return put(staging, {"Contents", "Resources", "notes.txt"}, text);
    };
  }
  // Which whole bundle stands at `bundle`: its text when all three files
  // hold the same one, else "mixed" or "missing".
  static std::string whole(const fs::path& bundle) {
    std::set<std::string> texts;
    for (const char* f : {"Contents/version.txt", "Contents/MacOS/orvane", "Contents/Resources/notes.txt"}) {
      texts.insert(ov::core::read_file(bundle / f).value_or("missing"));
    }
    // Example: if all three files read "new", the set is {"new"}; if one is missing, the set is
    // {"new", "missing"}, giving "mixed"; if all are missing, the result is "missing".
    return texts.size() == 1 ? *texts.begin() : "mixed";
  }

  fs::path dir;
};

TEST_F(BundleTest, InstallsFreshOrInPlaceOfTheOldBundleAndLeavesNoSibling) {
  const auto target = dir / "Applications" / "Orvane.app";
  ASSERT_TRUE(install_bundle(target, writing("first")));
  EXPECT_EQ(whole(target), "first");
  // A file that only the old bundle has; its absence afterwards shows that the old tree was
  // replaced, not written over.
  write(target / "Contents" / "only-in-old", "x");

  // The second install takes the exchange path and the third the two renames, both over an
  // existing bundle, while the first went onto an empty destination.
  for (bool without_exchange : {false, true}) {
    ASSERT_TRUE(install_bundle(target, writing("second"), InstallHooks{.without_exchange = without_exchange}));
    EXPECT_EQ(whole(target), "second");
    EXPECT_FALSE(fs::exists(target / "Contents" / "only-in-old")) << "the old bundle is gone, not merged";
    EXPECT_EQ(names_in(dir / "Applications"), std::set<std::string>{"Orvane.app"});
  }
}

TEST_F(BundleTest, AFillThatFailsHalfWayLeavesTheInstalledBundleWhole) {
  const auto target = dir / "Applications" / "Orvane.app";
  ASSERT_TRUE(install_bundle(target, writing("installed")));

  auto failed = install_bundle(target, writing("broken", /*fail_after_first=*/true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, BundleError::Step::Fill);
  EXPECT_EQ(failed.error().code, std::errc::no_space_on_device);
  EXPECT_EQ(whole(target), "installed");
  EXPECT_EQ(names_in(dir / "Applications"), std::set<std::string>{"Orvane.app"}) << "no hidden sibling is left";
}

TEST_F(BundleTest, ALinkInTheBundlesPlaceIsReplacedAndItsTargetKept) {
  const auto elsewhere = dir / "Elsewhere.app";
  write(elsewhere / "Contents" / "version.txt", "elsewhere");
  const auto target = dir / "Applications" / "Orvane.app";
  fs::create_directory_symlink(elsewhere, target);

  ASSERT_TRUE(install_bundle(target, writing("new")));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(whole(target), "new");
  EXPECT_EQ(ov::core::read_file(elsewhere / "Contents/version.txt").value_or(""), "elsewhere")
      << "removing the old entry never follows the link";
}

TEST_F(BundleTest, NamesThatAreNotOneFolderAreRefusedBeforeAnythingIsMade) {
  // The filenames "", "." and ".." in turn; the empty one comes from the trailing separator.
  for (const fs::path& target : {dir / "Applications" / "", dir / "Applications" / ".", dir / "Applications" / ".."}) {
    auto result = install_bundle(target, writing("x"));
    ASSERT_FALSE(result) << target;
    EXPECT_EQ(result.error().step, BundleError::Step::Name);
  }
  // Nothing, not even a staging sibling, was created for any refused name.
  EXPECT_TRUE(fs::is_empty(dir / "Applications"));
  EXPECT_FALSE(valid_bundle_name("a/b"));
  EXPECT_TRUE(valid_bundle_name("Orvane.app"));
}

// Runs an installation of "new" in a child process that is killed at
// `step`, as a crash or a power cut would stop it; false when the child did
// not die there within the deadline.
bool install_killed_at(const fs::path& target, InstallStep step, bool without_exchange) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  // The child kills itself with SIGKILL on reaching the step, so no cleanup in install_bundle
  // runs, as after a crash. If the step is never reached, _exit ends the child without running
  // exit handlers inherited from the test process.
  if (child == 0) {
    InstallHooks hooks;
    hooks.without_exchange = without_exchange;
    hooks.at_step = [step](InstallStep at) {
      if (at == step) ::kill(::getpid(), SIGKILL);
    };
    (void)install_bundle(target, [](ov::core::TreeWriter& staging) -> std::expected<void, BundleError> {
      for (auto path : {std::vector<std::string>{"Contents", "version.txt"}, {"Contents", "MacOS", "orvane"},
                        {"Contents", "Resources", "notes.txt"}}) {
        if (auto ok = put(staging, path, "new"); !ok) return ok;
      }
      return {};
    }, hooks);
    ::_exit(0);
  }
  // A pidfd becomes readable when the child ends, which gives poll a 30 second deadline; if
  // pidfd_open fails, the child counts as not ended.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  pollfd ready{pidfd, POLLIN, 0};
  const bool ended = pidfd >= 0 && ::poll(&ready, 1, 30'000) == 1;
  // A child that outlived the deadline is killed, so the waitpid below cannot block.
  if (!ended) ::kill(child, SIGKILL);
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  ::waitpid(child, &status, 0);
  // True only for death by SIGKILL; a child that never reached the step exits with status 0 and so
  // counts as false.
  return ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(BundleTest, AnInstallationKilledAtAnyStepLeavesOneWholeBundleAfterTheNextStart) {
  struct Case {
    InstallStep step;
    bool without_exchange;
    const char* after;  // the bundle that stands once recovered
  };
  // The exchange path has no OldAside step. Stopped at Swapped, the new bundle already stands and
  // the leftover holding the old one is removed. Stopped at OldAside, nothing stands and the old
  // bundle is put back, which is the only case with restored set.
  const Case cases[] = {
      {InstallStep::Staged, false, "old"},   {InstallStep::Filled, false, "old"},
      {InstallStep::Swapped, false, "new"},  {InstallStep::Staged, true, "old"},
      {InstallStep::Filled, true, "old"},    {InstallStep::OldAside, true, "old"},
      {InstallStep::Swapped, true, "new"},
  };
  const auto target = dir / "Applications" / "Orvane.app";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(c.step)
                                      << (c.without_exchange ? " without exchange" : " with exchange"));
    fs::remove_all(dir / "Applications");
    fs::create_directories(dir / "Applications");
    ASSERT_TRUE(install_bundle(target, writing("old")));
    // A neighbouring bundle, and a name with the install prefix but a suffix that is not eight hex
    // digits, must both survive recovery.
    write(dir / "Applications" / "Other.app" / "kept", "a neighbour");
    write(dir / "Applications" / ".Orvane.app.install-notours", "not a name installations make");

    ASSERT_TRUE(install_killed_at(target, c.step, c.without_exchange));
    // Other.app, the decoy, the bundle or its hidden old copy, and at least one sibling from the
    // crash make four or more entries.
    EXPECT_GT(names_in(dir / "Applications").size(), 3u) << "the crash left something beside the bundle";

    const auto recovery = recover_interrupted_install(target);
    EXPECT_TRUE(recovery.failures.empty());
    EXPECT_EQ(recovery.restored.has_value(), c.step == InstallStep::OldAside);
    EXPECT_EQ(whole(target), c.after);
    EXPECT_EQ(names_in(dir / "Applications"),
              (std::set<std::string>{"Orvane.app", "Other.app", ".Orvane.app.install-notours"}));
    EXPECT_EQ(ov::core::read_file(dir / "Applications" / "Other.app" / "kept").value_or(""), "a neighbour");
  }
}

TEST_F(BundleTest, RecoveryPutsTheOldBundleBackOnlyWhereNothingStands) {
  const auto apps = dir / "Applications";
  const auto target = apps / "Orvane.app";
  ov::core::testing::LogCapture capture;
  // With nothing at Orvane.app, the old sibling is renamed back and the partial install sibling is
  // removed.
  write(apps / ".Orvane.app.old-0123abcd" / "Contents" / "version.txt", "old");
  write(apps / ".Orvane.app.install-89abcdef" / "Contents" / "version.txt", "partial");
  auto recovery = recover_interrupted_install(target);
  ASSERT_TRUE(recovery.restored);
  EXPECT_EQ(ov::core::read_file(target / "Contents/version.txt").value_or(""), "old");
  EXPECT_EQ(names_in(apps), std::set<std::string>{"Orvane.app"});
  EXPECT_EQ(capture.count_containing("Restored " + target.string() + " that an interrupted installation had set aside "
                                     "as .Orvane.app.old-0123abcd"),
            1u);
  EXPECT_EQ(capture.count_containing("Removed " + (apps / ".Orvane.app.install-89abcdef").string() +
                                     " left by an interrupted installation"),
            1u);

  // With the bundle in place, nothing is put back over it: old siblings go,
  // and so does nothing else.
  write(apps / ".Orvane.app.old-0000000d" / "Contents" / "version.txt", "stale");
  write(apps / ".Orvane.app.old-0000000" / "x", "one digit short");
  write(apps / ".Other.app.install-00000000" / "x", "another bundle's");
  // "0000000d" is eight hex digits and is removed; "0000000" has only seven, and
  // ".Other.app.install-" is another bundle's prefix, so both stay.
  recovery = recover_interrupted_install(target);
  EXPECT_FALSE(recovery.restored);
  EXPECT_EQ(recovery.removed, std::vector<fs::path>{apps / ".Orvane.app.old-0000000d"});
  EXPECT_EQ(ov::core::read_file(target / "Contents/version.txt").value_or(""), "old");
  EXPECT_EQ(names_in(apps),
            (std::set<std::string>{"Orvane.app", ".Orvane.app.old-0000000", ".Other.app.install-00000000"}));
}

TEST_F(BundleTest, TheNewBundleIsFlushedBeforeTheSwapAndItsFolderAfter) {
  const auto target = dir / "Applications" / "Orvane.app";
  ASSERT_TRUE(install_bundle(target, writing("old")));
  for (bool without_exchange : {false, true}) {
    SCOPED_TRACE(without_exchange ? "without exchange" : "with exchange");
    // Flushed descriptors are identified by device and inode, since the renames change paths but
    // not inodes.
    std::vector<std::pair<dev_t, ino_t>> flushed;
    std::optional<size_t> flushed_before_swap;
    InstallHooks hooks;
    hooks.without_exchange = without_exchange;
    hooks.synced = [&](int fd) {
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      flushed.emplace_back(st.st_dev, st.st_ino);
    };
    hooks.at_step = [&](InstallStep step) {
      // The count at the Swapped step marks which flushes came before the new bundle stood in
      // place.
      if (step == InstallStep::Swapped) flushed_before_swap = flushed.size();
    };
    ASSERT_TRUE(install_bundle(target, writing("new"), hooks));
    ASSERT_TRUE(flushed_before_swap);
    const std::set<std::pair<dev_t, ino_t>> before(flushed.begin(), flushed.begin() + *flushed_before_swap);
    const auto id = [](const fs::path& p) {
      struct stat st {};
      EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
      return std::pair{st.st_dev, st.st_ino};
    };
    // Every folder and file of the new bundle, its root included, must be among the flushes before
    // the swap.
    for (const char* p : {"", "Contents", "Contents/MacOS", "Contents/Resources", "Contents/version.txt",
                          "Contents/MacOS/orvane", "Contents/Resources/notes.txt"}) {
      EXPECT_TRUE(before.contains(id(target / p))) << p << " was not flushed before the swap";
    }
    // Exactly one flush follows the swap, and it is of the Applications folder that holds the
    // bundle.
    ASSERT_EQ(flushed.size(), *flushed_before_swap + 1);
    EXPECT_EQ(flushed.back(), id(dir / "Applications")) << "the folder holding the bundle is flushed after it";
  }
}

// Makes `path` impossible to remove for this process: immutable for the
// superuser, a folder without write permission for anyone else.
bool make_unremovable(const fs::path& path, bool on) {
  // Without root, a read-only parent folder forbids unlinking its entries; root ignores that
  // permission, so the immutable flag is set instead.
  if (::geteuid() != 0) return ::chmod(path.parent_path().c_str(), on ? 0555 : 0755) == 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // The current flags are read first, so that only FS_IMMUTABLE_FL changes.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

TEST_F(BundleTest, AnOldBundleThatCannotBeRemovedIsLoggedAndGoesAtTheNextStart) {
  const auto target = dir / "Applications" / "Orvane.app";
  for (bool without_exchange : {false, true}) {
    SCOPED_TRACE(without_exchange ? "without exchange" : "with exchange");
    ASSERT_TRUE(install_bundle(target, writing("old")));
    const auto stuck = target / "Contents" / "Resources" / "notes.txt";
    // Skipped where neither way of blocking removal could be applied.
    if (!make_unremovable(stuck, true)) GTEST_SKIP() << "this file system cannot make a file unremovable";
    ov::core::testing::LogCapture capture;
    ASSERT_TRUE(install_bundle(target, writing("new"), InstallHooks{.without_exchange = without_exchange}));
    EXPECT_EQ(whole(target), "new");
    const auto records = capture.records();
    const auto warned = std::find_if(records.begin(), records.end(), [](const auto& r) {
      return r.message.starts_with("Could not remove the previous bundle ");
    });
    ASSERT_NE(warned, records.end()) << "the failed removal says nothing";
    EXPECT_EQ(warned->level, ov::core::log::Level::Warn);
    EXPECT_EQ(warned->target, "orvane_lib::bundle");

    // The old copy waits hidden until a start can remove it.
    std::vector<fs::path> hidden;
    // The one hidden entry is the staging name after an exchange, or the old sibling otherwise;
    // either way it holds the stuck old bundle.
    for (const auto& e : fs::directory_iterator(dir / "Applications")) {
      if (e.path() != target) hidden.push_back(e.path());
    }
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_NE(warned->message.find(hidden[0].string()), std::string::npos) << warned->message;
    // With the file removable again, the next recovery deletes exactly that leftover and nothing
    // else.
    ASSERT_TRUE(make_unremovable(hidden[0] / "Contents" / "Resources" / "notes.txt", false));
    EXPECT_EQ(recover_interrupted_install(target).removed, hidden);
    EXPECT_EQ(names_in(dir / "Applications"), std::set<std::string>{"Orvane.app"});
  }
}

}  // namespace
}  // namespace orvane::bundle
