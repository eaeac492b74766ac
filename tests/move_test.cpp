// The offer to move into the Applications folder, on a simulated desktop
// whose file system below its root is real: the dialogs, the copy with its
// links, modes and attributes, replacing an installed copy without ever
// losing it, the launch of the copy and the quit.

#include "app/entry/startup/mac_startup.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>

#include <set>

#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// The attribute is dropped from the copy and from the running bundle, while the bundle's other
// attributes are kept.
const std::string kQuarantine = "com.apple.quarantine";
// Start of the start-up log line; counting it tells how many runs got past the offer into the main
// start-up.
const std::string kStarted = "Orvane " + std::string(kAppVersion) + " started {";

class Move : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Everything the simulated system sees lives under root, with the running bundle on a mounted
    // volume.
    root = home / "root";
    fs::create_directories(root / "Applications");
    system().set_disk_root(root.string());
    source = root / "Volumes" / "Orvane" / "Orvane.app";
    make_bundle(source, "this");
    system().run_from((source / "Contents/MacOS/orvane").string());
  }

  ov::os::sim::SimSystem& system() { return desktop->system(); }

  // A bundle with an executable, a quarantined resource, a private file and
  // framework-style links.
  void make_bundle(const fs::path& at, const std::string& marker) {
    const auto s = [&](const fs::path& p) { return p.string(); };
    // The bundle directory itself carries the quarantine attribute.
    system().add_directory(s(at), {kQuarantine});
    system().add_file(s(at / "Contents/MacOS/orvane"));
    write(at / "Contents/MacOS/orvane", "#!/bin/sh\necho " + marker + "\n", 0755);
    system().add_file(s(at / "Contents/Resources/notes.txt"), {kQuarantine, "com.orvane.kept"});
    write(at / "Contents/Resources/notes.txt", marker, 0644);
    system().add_file(s(at / "Contents/Resources/private.txt"));
    write(at / "Contents/Resources/private.txt", "private", 0600);
    system().add_directory(s(at / "Contents/Frameworks/Kit.framework/Versions/A"));
    system().add_file(s(at / "Contents/Frameworks/Kit.framework/Versions/A/Kit"));
    // Relative links, which the copy must keep as links with the same targets.
    system().add_symlink(s(at / "Contents/Frameworks/Kit.framework/Versions/Current"), "A");
    system().add_symlink(s(at / "Contents/Frameworks/Kit.framework/Kit"), "Versions/Current/Kit");
  }
  static void write(const fs::path& p, const std::string& text, mode_t mode) {
    // Rewrites in place, keeping the file and its attributes.
    FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr) << p;
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ::chmod(p.c_str(), mode);
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // lstat, so a link reports its own mode rather than its target's. The 07777 mask keeps the
    // permission and special bits.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::set<std::string> names_in(const fs::path& folder) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }
  std::vector<std::string> box_titles() const {
    std::vector<std::string> out;
    for (const auto& box : backend->message_boxes()) out.push_back(box.title);
    return out;
  }
  fs::path destination() const { return root / "Applications" / "Orvane.app"; }
  // Ready for another run in the same home, on a fresh backend.
  void next_run() {
    // Clears the previous run's finish state and handle, under the same mutex the fixture uses.
    finished = false;
    exit_code = -1;
    {
      std::lock_guard lock(handle_mutex);
      handle_.reset();
    }
    // A fresh backend starts with no queued answers and no recorded message boxes.
    backend = std::make_shared<ov::webview::HeadlessBackend>();
  }
  // Start-up went on past the offer.
  void expect_start_up_goes_on() {
    wait_for_startup_record();
    EXPECT_EQ(log_count("Quitting"), 0u);
    // No launch of a copy was started.
    EXPECT_TRUE(desktop->started_processes().empty());
  }

  fs::path root, source;
};

TEST_F(Move, FromADiskImageOneDialogACopyTheLaunchAndTheQuit) {
  // The single answer accepts the move; with no installed copy there is no replace dialog to
  // answer.
  backend->queue_dialog_answer(true);
  start();
  EXPECT_EQ(finish(), 0);

  ASSERT_EQ(box_titles(), std::vector<std::string>{"Move to Applications folder"});
  const auto box = backend->message_boxes()[0];
  EXPECT_EQ(box.kind, ov::webview::MessageKind::Warning);
  EXPECT_EQ(box.text,
            "Move Orvane to your Applications folder?\n\nRunning from the disk image causes macOS to ask for "
            "Accessibility permission on every launch. Moving to Applications makes the permission persistent.");
  EXPECT_EQ(box.ok_label, "Move to Applications");
  EXPECT_EQ(box.cancel_label, "Not now");
  EXPECT_EQ(log_count("Move to Applications accepted"), 1u);
  EXPECT_EQ(log_count("Quitting (moved to Applications)"), 1u);
  EXPECT_EQ(log_count(kStarted), 0u) << "nothing else of start-up runs";
  // The copy is opened as a new instance, and then this instance quits.
  EXPECT_EQ(desktop->started_processes(),
            (std::vector<ov::os::sim::SimDesktop::StartedProcess>{{"/usr/bin/open", {"-n", destination().string()}}}));

  // The copy: contents, modes, links as links, attributes less the quarantine.
  const auto d = destination();
  EXPECT_EQ(ov::core::read_file(d / "Contents/MacOS/orvane").value_or(""), "#!/bin/sh\necho this\n");
  EXPECT_EQ(mode_of(d / "Contents/MacOS/orvane"), 0755u);
  EXPECT_EQ(mode_of(d / "Contents/Resources/private.txt"), 0600u);
  ASSERT_TRUE(fs::is_symlink(d / "Contents/Frameworks/Kit.framework/Kit"));
  EXPECT_EQ(fs::read_symlink(d / "Contents/Frameworks/Kit.framework/Kit"), "Versions/Current/Kit");
  EXPECT_EQ(fs::read_symlink(d / "Contents/Frameworks/Kit.framework/Versions/Current"), "A");
  EXPECT_EQ(system().attributes_of((d / "Contents/Resources/notes.txt").string()),
            std::set<std::string>{"com.orvane.kept"});
  // The running bundle loses its quarantine too, at every start.
  EXPECT_TRUE(system().attributes_of(source.string()).empty());
  // Only the bundle remains, with no temporary sibling beside it.
  EXPECT_EQ(names_in(root / "Applications"), std::set<std::string>{"Orvane.app"});
}

TEST_F(Move, ATranslocatedCopyIsOfferedTheMoveAndDecliningGoesOn) {
  // A translocated path gets the same offer as a disk image.
  system().set_executable_path("/private/var/folders/xy/T/AppTranslocation/1A2B/d/Orvane.app/Contents/MacOS/orvane");
  backend->queue_dialog_answer(false);
  start();
  expect_start_up_goes_on();
  EXPECT_EQ(box_titles(), std::vector<std::string>{"Move to Applications folder"});
  EXPECT_EQ(log_count("Move to Applications declined"), 1u);
  EXPECT_TRUE(fs::is_empty(root / "Applications"));
}

TEST_F(Move, WithACopyInstalledCancelLeavesBothAndReplaceSwapsItWhole) {
  make_bundle(destination(), "installed");
  // A file that only the installed copy has, used later to tell a replacement from a merge.
  ASSERT_TRUE(ov::core::write_file_atomically(destination() / "Contents/only-in-installed", "x"));
  backend->queue_dialog_answer(true);
  // Answers are used in order: accept the move, then refuse the replace.
  backend->queue_dialog_answer(false);
  start();
  expect_start_up_goes_on();
  EXPECT_EQ(box_titles(), (std::vector<std::string>{"Move to Applications folder", "Replace existing Orvane?"}));
  const auto box = backend->message_boxes()[1];
  EXPECT_EQ(box.text, "Orvane already exists in your Applications folder.\n\nReplace the existing version with this one?");
  EXPECT_EQ(box.ok_label, "Replace");
  EXPECT_EQ(box.cancel_label, "Cancel");
  EXPECT_EQ(log_count("Move to Applications: replacing the existing copy declined"), 1u);
  EXPECT_EQ(ov::core::read_file(destination() / "Contents/MacOS/orvane").value_or(""), "#!/bin/sh\necho installed\n");
  EXPECT_TRUE(fs::exists(source / "Contents/MacOS/orvane"));

  // The same start with "Replace": the new copy stands in place of the old.
  app()->quit("menu");
  EXPECT_EQ(finish(), 0);
  // A second run in the same home, so the installed copy from the first run is still there.
  next_run();
  backend->queue_dialog_answer(true);
  backend->queue_dialog_answer(true);
  start();
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(ov::core::read_file(destination() / "Contents/MacOS/orvane").value_or(""), "#!/bin/sh\necho this\n");
  EXPECT_FALSE(fs::exists(destination() / "Contents/only-in-installed")) << "replaced, not merged";
  EXPECT_EQ(names_in(root / "Applications"), std::set<std::string>{"Orvane.app"});
}

TEST_F(Move, ACopyThatMeetsAFifoOrASocketLeavesTheInstalledCopyWhole) {
  make_bundle(destination(), "installed");
  const auto special = source / "Contents/Resources/zz-special";
  size_t failures = 0;
  // Each kind is a full run whose copy fails, and afterwards the installed copy is checked.
  for (const char* kind : {"socket", "fifo"}) {
    SCOPED_TRACE(kind);
    int fd = -1;
    if (std::string_view(kind) == "socket") {
      fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", special.c_str());
      // Binding creates a socket file at the path inside the bundle.
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << special;
    } else {
      // Opened, a FIFO without a writer would hold the copy for ever.
      ASSERT_EQ(::mkfifo(special.c_str(), 0644), 0);
    }
    backend->queue_dialog_answer(true);
    backend->queue_dialog_answer(true);
    start();
    ++failures;
    // `failures` counts the runs so far, so each run is awaited by its own start-up line.
    ASSERT_TRUE(eventually([&] { return log_count(kStarted) == failures; })) << log_text();
    EXPECT_TRUE(desktop->started_processes().empty());
    // Removed before the next iteration, so the next kind meets only its own special file.
    if (fd >= 0) ::close(fd);
    fs::remove(special);
    // The log accumulates across runs, so the count grows by one for each kind.
    EXPECT_EQ(log_count("Move to Applications failed (Operation not supported) [E-MAC-02]"), failures) << log_text();
    EXPECT_EQ(ov::core::read_file(destination() / "Contents/MacOS/orvane").value_or(""),
              "#!/bin/sh\necho installed\n");
    EXPECT_EQ(ov::core::read_file(destination() / "Contents/Resources/notes.txt").value_or(""), "installed");
    EXPECT_EQ(names_in(root / "Applications"), std::set<std::string>{"Orvane.app"}) << "no hidden sibling is left";
    app()->quit("menu");
    EXPECT_EQ(finish(), 0);
    next_run();
  }
}

TEST_F(Move, AtStartAnInterruptedInstallationIsUndoneBeforeTheOffer) {
  // A move stopped between its renames: no copy in place, the old one hidden
  // beside the half-built new one. The running bundle has a leftover too.
  make_bundle(root / "Applications" / ".Orvane.app.old-1234abcd", "installed");
  fs::create_directories(root / "Applications" / ".Orvane.app.install-5678abcd" / "Contents");
  fs::create_directories(source.parent_path() / ".Orvane.app.install-0000ffff");
  backend->queue_dialog_answer(false);
  start();
  expect_start_up_goes_on();
  // The hidden old copy is renamed back into place, and the half-built folder is gone.
  EXPECT_EQ(names_in(root / "Applications"), std::set<std::string>{"Orvane.app"});
  EXPECT_EQ(ov::core::read_file(destination() / "Contents/MacOS/orvane").value_or(""), "#!/bin/sh\necho installed\n");
  EXPECT_EQ(names_in(source.parent_path()), std::set<std::string>{"Orvane.app"});
  const auto log = log_text();
  const size_t restored = log.find("Restored " + destination().string());
  ASSERT_NE(restored, std::string::npos) << log;
  // The restore line comes before the declined line, so the repair runs before the dialog is
  // shown.
  EXPECT_LT(restored, log.find("Move to Applications declined")) << "undone before the offer";
  EXPECT_EQ(log_count("left by an interrupted installation"), 2u);
}

TEST_F(Move, ACopyThatCannotBeOpenedStaysAndThisInstanceGoesOn) {
  // Starting the copy fails, so this instance carries on instead of quitting.
  desktop->set_process_start_error("No such file or directory");
  backend->queue_dialog_answer(true);
  start();
  wait_for_startup_record();
  EXPECT_EQ(log_count("Could not reopen the app from Applications (No such file or directory) [E-MAC-03]"), 1u);
  EXPECT_EQ(log_count("Quitting"), 0u);
  // The copied bundle is left in Applications.
  EXPECT_TRUE(fs::exists(destination() / "Contents/MacOS/orvane"));
}

TEST_F(Move, NoOfferInAnApplicationsFolderAndNoneForANamelessBundle) {
  struct Case {
    const char* name;
    std::function<void()> place;
    bool asked;
  };
  // Bundles already in an Applications folder get no dialog. The ".." and trailing-slash bundles
  // get the dialog but, even when it is accepted, copy nothing and launch nothing.
  const Case cases[] = {
      {"in /Applications", [&] { system().run_from((root / "Applications/Orvane.app/Contents/MacOS/orvane").string()); },
       false},
      {"in the user's Applications",
       [&] { system().run_from((root / "Users/user/Applications/Orvane.app/Contents/MacOS/orvane").string()); }, false},
      {"a bundle named \"..\"", [&] { system().set_main_bundle_path((root / "Volumes/Orvane/..").string()); }, true},
      {"a bundle path ending in /", [&] { system().set_main_bundle_path((root / "Volumes/Orvane/").string()); }, true},
  };
  size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the disk-image location before its own placement.
    system().run_from((source / "Contents/MacOS/orvane").string());
    c.place();
    backend->queue_dialog_answer(true);
    start();
    ++runs;
    // `runs` counts the starts so far, so each case waits for its own start-up line.
    ASSERT_TRUE(eventually([&] { return log_count(kStarted) == runs; }));
    EXPECT_EQ(box_titles().size(), c.asked ? 1u : 0u);
    EXPECT_TRUE(fs::is_empty(root / "Applications"));
    EXPECT_TRUE(desktop->started_processes().empty());
    app()->quit("menu");
    EXPECT_EQ(finish(), 0);
    next_run();
  }
}

}  // namespace
}  // namespace orvane::testing
