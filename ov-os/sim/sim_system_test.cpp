/*
 * Tests of the simulated system services: the microphone prompt and its statuses, the file-system
 * view with its links and failure switches, the real files below a disk root, and the simulated
 * desktop that hands these services out and records the processes it starts. Each test builds its
 * own SimSystem or SimDesktop, so no state carries over from one test to the next.
 */
#include "ov-os/sim/sim_system.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "ov-os/sim/sim_desktop.h"

namespace ov::os::sim {
namespace {

constexpr std::string_view kQuarantine = "com.apple.quarantine";

// Each request's answer: nullopt while unanswered or when dropped.
struct Answers {
  std::vector<std::optional<bool>> got;
  AccessCompletion next() {
    const size_t i = got.size();
    got.emplace_back();
    // The completion stores the slot's index, not a reference, because later next() calls may grow
    // the vector and move its elements. It also captures this, so the Answers must outlive every
    // completion it handed out.
    return [this, i](bool granted) { got[i] = granted; };
  }
};

TEST(SimSystemTest, MicrophonePromptIsShownOnlyWhileTheStatusIsUndetermined) {
  struct Case {
    std::string name;
    int64_t status;
    MicrophonePromptAnswer answer;
    std::optional<bool> heard;
    int prompts;
    int64_t status_after;
  };
  // Only status 0 shows a prompt; its answer then sets the status to 3 on grant or 2 on deny. A
  // dropped completion leaves the slot nullopt and the status at 0. A settled status answers at
  // once, with true only for 3, and ignores the configured answer.
  const Case cases[] = {
      {"user grants", 0, MicrophonePromptAnswer::Grant, true, 1, 3},
      {"user denies", 0, MicrophonePromptAnswer::Deny, false, 1, 2},
      {"completion dropped", 0, MicrophonePromptAnswer::Drop, std::nullopt, 1, 0},
      {"already authorised", 3, MicrophonePromptAnswer::Deny, true, 0, 3},
      {"already denied", 2, MicrophonePromptAnswer::Grant, false, 0, 2},
      {"restricted", 1, MicrophonePromptAnswer::Grant, false, 0, 1},
  };
  for (const auto& c : cases) {
    SimSystem system;
    system.set_microphone_status(c.status);
    system.set_microphone_prompt_answer(c.answer);
    Answers answers;
    system.request_access(answers.next());
    EXPECT_EQ(answers.got[0], c.heard) << c.name;
    EXPECT_EQ(system.microphone_prompts(), c.prompts) << c.name;
    EXPECT_EQ(system.authorization_status(), c.status_after) << c.name;
  }
}

TEST(SimSystemTest, AnOpenPromptAnswersEveryRequestWaitingOnIt) {
  SimSystem system;
  system.set_microphone_prompt_answer(MicrophonePromptAnswer::Hold);
  Answers answers;
  system.request_access(answers.next());
  // With Hold, the first request opens the prompt and the second joins it, so one prompt is
  // counted and both requests wait.
  system.request_access(answers.next());
  EXPECT_EQ(system.microphone_prompts(), 1);
  EXPECT_EQ(system.waiting_microphone_requests(), 2u);
  EXPECT_EQ(answers.got, (std::vector<std::optional<bool>>{std::nullopt, std::nullopt}));
  ASSERT_TRUE(system.answer_microphone_prompt(true));
  EXPECT_EQ(answers.got, (std::vector<std::optional<bool>>{true, true}));
  EXPECT_EQ(system.authorization_status(), 3);
  // The first answer closed the prompt, so there is nothing left to answer.
  EXPECT_FALSE(system.answer_microphone_prompt(false));
}

TEST(SimSystemTest, FileViewTreatsSymbolicLinksLikeTheSystem) {
  SimSystem system;
  system.add_file("/etc/hosts", {"com.apple.quarantine"});
  system.add_directory("/Volumes/Orvane/Orvane.app", {"com.apple.quarantine"});
  system.add_symlink("/Volumes/Orvane/Orvane.app/root", "/", {"com.apple.quarantine", "other"});
  // The relative target is resolved from the link's folder: three steps up from
  // /Volumes/Orvane/Orvane.app reach /, which gives /etc/hosts.
  system.add_symlink("/Volumes/Orvane/Orvane.app/hosts", "../../../etc/hosts");
  // A link that points to itself; the test expects any path through it to give nullopt.
  system.add_symlink("/Volumes/Orvane/loop", "loop");
  const std::string app = "/Volumes/Orvane/Orvane.app";

  // Types are the paths' own; a listing and parent components follow links.
  EXPECT_EQ(system.kind(app + "/root"), FileKind::SymbolicLink);
  EXPECT_EQ(system.kind(app + "/root/etc"), FileKind::Directory);
  EXPECT_EQ(system.kind(app + "/hosts"), FileKind::SymbolicLink);
  // The parent component resolves to the file /etc/hosts, which has no entries, so the path does
  // not exist.
  EXPECT_EQ(system.kind(app + "/hosts/x"), std::nullopt);
  EXPECT_EQ(system.kind("/Volumes/Orvane/loop/x"), std::nullopt);
  EXPECT_EQ(system.kind("/missing"), std::nullopt);
  EXPECT_EQ(system.directory_entries(app), (std::vector<std::string>{"root", "hosts"}));
  // Entries come in insertion order: the constructor made /Applications before /etc and /Volumes
  // were added above.
  EXPECT_EQ(system.directory_entries(app + "/root"), (std::vector<std::string>{"Applications", "etc", "Volumes"}));

  // Removing from a link clears the link's own attribute, never its target's.
  EXPECT_TRUE(system.remove_attribute(app + "/root", kQuarantine));
  EXPECT_EQ(system.attributes_of(app + "/root"), (std::set<std::string>{"other"}));
  EXPECT_EQ(system.attributes_of("/etc/hosts"), (std::set<std::string>{"com.apple.quarantine"}));
  EXPECT_FALSE(system.remove_attribute(app + "/root", kQuarantine));
  // Through a link in a parent component the target's entry is reached.
  EXPECT_TRUE(system.remove_attribute(app + "/root/etc/hosts", kQuarantine));
  EXPECT_TRUE(system.attributes_of("/etc/hosts").empty());

  system.protect_attributes(app, true);
  EXPECT_FALSE(system.remove_attribute(app, kQuarantine));
  EXPECT_EQ(system.attributes_of(app), (std::set<std::string>{"com.apple.quarantine"}));
  system.fail_metadata(app, true);
  EXPECT_EQ(system.kind(app), std::nullopt);
  system.fail_listing_after("/", 1);
  EXPECT_EQ(system.directory_entries("/"), (std::vector<std::string>{"Applications"}));
  EXPECT_THROW(system.add_file("relative/path"), std::invalid_argument);
  EXPECT_THROW(system.attributes_of("/nowhere"), std::invalid_argument);
}

TEST(SimSystemTest, BelowTheDiskRootTheViewIsTheRealFiles) {
  // mkdtemp replaces XXXXXX with a unique suffix and creates the folder, so separate runs never
  // share a root.
  std::string pattern = (std::filesystem::temp_directory_path() / "ov-sim-root-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string root = pattern;
  SimSystem system;
  // Even though the root is given with a trailing slash, the expected folders below have a single
  // separator.
  system.set_disk_root(root + "/");
  EXPECT_EQ(system.applications_folder(), root + "/Applications");
  EXPECT_EQ(system.application_directories()[1], root + "/Applications");

  const std::string app = root + "/Volumes/Orvane/Orvane.app";
  // Below the root these calls create real folders, files and a link, with attributes in the user.
  // namespace; the std::filesystem checks then read the disk directly.
  system.add_directory(app, {std::string(kQuarantine)});
  system.add_file(app + "/Contents/MacOS/orvane", {std::string(kQuarantine), "other"});
  system.add_symlink(app + "/Contents/Current", "MacOS");
  EXPECT_TRUE(std::filesystem::is_regular_file(app + "/Contents/MacOS/orvane"));
  EXPECT_TRUE(std::filesystem::is_symlink(app + "/Contents/Current"));
  EXPECT_EQ(system.kind(app + "/Contents/Current"), FileKind::SymbolicLink);
  EXPECT_EQ(system.directory_entries(app + "/Contents/Current"), std::vector<std::string>{"orvane"});
  EXPECT_TRUE(system.remove_attribute(app + "/Contents/MacOS/orvane", kQuarantine));
  EXPECT_FALSE(system.remove_attribute(app + "/Contents/MacOS/orvane", kQuarantine));
  EXPECT_EQ(system.attributes_of(app + "/Contents/MacOS/orvane"), std::set<std::string>{"other"});
  EXPECT_EQ(system.attributes_of(app), std::set<std::string>{std::string(kQuarantine)});
  // Paths beside the root stay in the simulated view.
  EXPECT_EQ(system.kind("/Applications/Orvane.app/Contents/Info.plist"), FileKind::File);

  // Run from a disk image: the bundle is where its files are, the executable
  // as the system sees it from the root.
  system.run_from(app + "/Contents/MacOS/orvane");
  EXPECT_EQ(system.main_bundle_path(), app);
  // The reported executable path drops the root prefix and so reads as a path on a mounted volume,
  // while the bundle path keeps the real location.
  EXPECT_EQ(system.executable_path(), "/Volumes/Orvane/Orvane.app/Contents/MacOS/orvane");
  system.run_from("/opt/build/orvane");
  // This executable is outside the root and outside any app bundle, so the bundle is its folder
  // and its path is reported unchanged.
  EXPECT_EQ(system.main_bundle_path(), "/opt/build");
  EXPECT_EQ(system.executable_path(), "/opt/build/orvane");
  // Only the ASSERT at the start can end this test early; failed EXPECTs let it continue, so the
  // temporary tree is still removed.
  std::filesystem::remove_all(root);
}

TEST(SimSystemTest, TheDesktopRecordsTheProcessesItStarts) {
  auto desktop = SimDesktop::create();
  auto workspace = desktop->services().workspace;
  ASSERT_TRUE(workspace->start_process("/usr/bin/open", {"-n", "/Applications/Orvane.app"}));
  desktop->set_process_start_error("No such file or directory");
  // Once a start error is set, starts fail with that text and are not recorded, so only the first
  // start is listed below.
  auto failed = workspace->start_process("/usr/bin/open", {"-n", "x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory");
  EXPECT_EQ(desktop->started_processes(),
            (std::vector<SimDesktop::StartedProcess>{{"/usr/bin/open", {"-n", "/Applications/Orvane.app"}}}));
}

TEST(SimSystemTest, DesktopHandsOutItsSystemServices) {
  auto desktop = SimDesktop::create();
  const auto services = desktop->services();
  ASSERT_TRUE(services.microphone_access && services.bundle && services.file_attributes);
  EXPECT_EQ(services.bundle->main_bundle_path(), "/Applications/Orvane.app");
  EXPECT_EQ(services.file_attributes->kind("/Applications/Orvane.app/Contents/MacOS/Orvane"), FileKind::File);
  // The services share the desktop's SimSystem, so a status set through system() shows up in
  // microphone_access.
  desktop->system().set_microphone_status(3);
  EXPECT_EQ(services.microphone_access->authorization_status(), 3);
}

}  // namespace
}  // namespace ov::os::sim
