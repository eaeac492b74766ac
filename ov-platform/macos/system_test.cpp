/*
 * Tests the system services through a Platform over a simulated desktop. Its SimSystem lets each
 * test set audio availability, microphone status and prompt answer, bundle and executable paths,
 * and a file tree with attributes and injected failures. The cases check status clamping, the
 * answer to a permission request, the blocking wait, install-location and transient decisions, and
 * the quarantine walk.
 */
#include "ov-platform/macos/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ov-core/runtime/thread.h"
#include "ov-os/sim/sim_desktop.h"
#include "ov-platform/macos/mod.h"

namespace ov::platform::macos {
namespace {

using ov::os::sim::MicrophonePromptAnswer;
using ov::os::sim::SimDesktop;
using ov::os::sim::SimSystem;

class SystemTest : public ::testing::Test {
 protected:
  SimSystem& system() { return desktop->system(); }

  std::shared_ptr<SimDesktop> desktop = SimDesktop::create();
  std::shared_ptr<Platform> platform = make_platform(desktop->services());
};

TEST_F(SystemTest, MicrophoneStatusReadsOnlyTheFourKnownValues) {
  // Each case is audio availability, the raw status and the expected reading; unavailable audio
  // reads 0 even with status 3.
  const std::tuple<bool, int64_t, int> cases[] = {
      {true, 0, 0}, {true, 1, 1}, {true, 2, 2}, {true, 3, 3}, {true, 4, 0}, {true, -1, 0}, {false, 3, 0},
  };
  for (const auto& [available, raw, expected] : cases) {
    system().set_audio_media_type_available(available);
    system().set_microphone_status(raw);
    EXPECT_EQ(platform->microphone_authorization_status(), expected) << available << " " << raw;
  }
}

TEST_F(SystemTest, MicrophoneRequestGivesTheUsersAnswer) {
  struct Case {
    std::string name;
    bool available;
    int64_t status;
    MicrophonePromptAnswer answer;
    bool granted;
    int prompts;
    int status_after;
  };
  // An existing status of 3 or 2 answers without a prompt; a dropped completion answers false and
  // leaves the status at 0.
  const Case cases[] = {
      {"granted at the prompt", true, 0, MicrophonePromptAnswer::Grant, true, 1, 3},
      {"denied at the prompt", true, 0, MicrophonePromptAnswer::Deny, false, 1, 2},
      {"completion dropped", true, 0, MicrophonePromptAnswer::Drop, false, 1, 0},
      {"authorised before", true, 3, MicrophonePromptAnswer::Deny, true, 0, 3},
      {"denied before", true, 2, MicrophonePromptAnswer::Grant, false, 0, 2},
      {"no audio media type", false, 0, MicrophonePromptAnswer::Grant, false, 0, 0},
  };
  for (const auto& c : cases) {
    // A fresh desktop per case keeps prompt counts and status from earlier cases out.
    auto fresh = SimDesktop::create();
    auto p = make_platform(fresh->services());
    fresh->system().set_audio_media_type_available(c.available);
    fresh->system().set_microphone_status(c.status);
    fresh->system().set_microphone_prompt_answer(c.answer);
    EXPECT_EQ(p->request_microphone_permission(), c.granted) << c.name;
    EXPECT_EQ(fresh->system().microphone_prompts(), c.prompts) << c.name;
    EXPECT_EQ(p->microphone_authorization_status(), c.status_after) << c.name;
  }
}

TEST_F(SystemTest, MicrophoneRequestWaitsForThePromptToBeAnswered) {
  // Hold keeps the prompt open until the test answers it, so the request must block.
  system().set_microphone_prompt_answer(MicrophonePromptAnswer::Hold);
  std::atomic<int> result{-1};
  auto worker = ov::core::runtime::spawn_thread(
      "mic-request", [&] { result.store(platform->request_microphone_permission() ? 1 : 0); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to ten seconds until the request reaches the simulated system; after that, a
  // result of -1 shows the worker is still waiting.
  while (system().waiting_microphone_requests() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(result.load(), -1) << "answered before the user chose";
  // Granting releases the worker, which then reads true, and the status becomes 3.
  ASSERT_TRUE(system().answer_microphone_prompt(true));
  worker.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(platform->microphone_authorization_status(), 3);
}

TEST_F(SystemTest, InstallLocationAndWhetherItIsTransient) {
  // The four Applications folders passed as application directories in most cases.
  const std::vector<std::string> domains = {"/Users/user/Applications", "/Applications", "/Network/Applications",
                                            "/System/Applications"};
  struct Case {
    std::string name;
    std::string bundle;
    std::vector<std::string> directories;
    bool in_applications;
    bool transient;
    bool executable_readable = true;
  };
  // "Applications on another disk" matches only through the component rule. "disk image" and
  // "translocated" are outside Applications with transient paths. With "/Volumes/Applications" as
  // the folder, "/Volumes/Applications-old/Orvane.app" is lexically outside and has no
  // "Applications" component, yet it is transient from its /Volumes/ prefix. The unreadable case
  // has an empty executable path and so is not transient.
  const Case cases[] = {
      {"system Applications", "/Applications/Orvane.app", domains, true, false},
      {"subfolder of Applications", "/Applications/Tools/Orvane.app", domains, true, false},
      {"user's own Applications", "/Users/user/Applications/Orvane.app", domains, true, false},
      {"Applications on another disk", "/Volumes/Backup/Applications/Orvane.app", domains, true, false},
      {"disk image", "/Volumes/Orvane/Orvane.app", domains, false, true},
      {"translocated", "/private/var/folders/x/T/AppTranslocation/A1B2/d/Orvane.app", domains, false, true},
      {"downloads", "/Users/user/Downloads/Orvane.app", domains, false, false},
      {"empty Applications folder entries are ignored", "/Users/user/Downloads/Orvane.app", {""}, false, false},
      {"Applications is only a name part", "/Users/user/MyApplications/Orvane.app", {}, false, false},
      // An Applications folder's path is a prefix of these as text, not as folders.
      {"a sibling of Applications", "/Applications-old/Orvane.app", domains, false, false},
      {"a disk image named like Applications", "/Volumes/Applications-old/Orvane.app",
       {"/Volumes/Applications"}, false, true},
      {"an Applications folder spelt with a trailing slash", "/Apps/Orvane.app", {"/Apps/"}, true, false},
      {"unreadable executable path", "/Volumes/Orvane/Orvane.app", domains, false, false, false},
  };
  for (const auto& c : cases) {
    system().set_main_bundle_path(c.bundle);
    system().set_application_directories(c.directories);
    // The executable sits inside the bundle, so its path starts with the bundle's and the
    // transient test sees the same prefix.
    system().set_executable_path(c.executable_readable ? std::optional(c.bundle + "/Contents/MacOS/Orvane")
                                                       : std::nullopt);
    const auto location = platform->is_in_applications_folder();
    EXPECT_EQ(location.in_applications, c.in_applications) << c.name;
    EXPECT_EQ(is_transient_location(location), c.transient) << c.name;
    // main_bundle_path gives back the bundle path exactly as set.
    EXPECT_EQ(platform->main_bundle_path(), c.bundle) << c.name;
  }
  // The last case left the executable path unreadable, which reads as empty.
  EXPECT_EQ(platform->is_in_applications_folder().executable_path, "");
  // A path that is not UTF-8 is read with replacement characters.
  system().set_executable_path("/Volumes/Or\xffvane/Orvane.app/Contents/MacOS/Orvane");
  // The byte 0xFF is not valid UTF-8 and becomes the three-byte UTF-8 encoding of U+FFFD.
  EXPECT_EQ(platform->is_in_applications_folder().executable_path,
            "/Volumes/Or\xEF\xBF\xBDvane/Orvane.app/Contents/MacOS/Orvane");
}

TEST(TransientLocationTest, OnlyADiskImageOrATranslocatedCopyOutsideApplications) {
  // Each case is the executable path, whether it is in Applications, and the expected answer.
  // Being in Applications wins over "/Volumes/", which must begin the path, while
  // "/AppTranslocation/" must appear as a whole segment.
  const std::tuple<std::string, bool, bool> cases[] = {
      {"/Volumes/Orvane/Orvane.app/Contents/MacOS/Orvane", false, true},
      {"/Volumes/Orvane/Orvane.app/Contents/MacOS/Orvane", true, false},
      {"/private/var/folders/x/AppTranslocation/1/d/Orvane.app/Contents/MacOS/Orvane", false, true},
      {"/VolumesX/Orvane.app/Contents/MacOS/Orvane", false, false},
      {"/Users/user/Volumes/Orvane.app/Contents/MacOS/Orvane", false, false},
      {"/Users/user/AppTranslocationX/Orvane.app/Contents/MacOS/Orvane", false, false},
      {"", false, false},
  };
  for (const auto& [path, in_applications, transient] : cases) {
    EXPECT_EQ(is_transient_location(InstallLocation{path, in_applications}), transient) << path;
  }
}

TEST_F(SystemTest, QuarantineIsClearedFromTheWholeBundleWithoutFollowingLinks) {
  // Only the quarantine attribute should go; the second attribute shows that others survive.
  const std::set<std::string> quarantined = {"com.apple.quarantine", "com.apple.lastuseddate"};
  const std::string app = "/Volumes/Orvane/Orvane.app";
  // A file outside the bundle that the link to "/" would reach if the walk followed it.
  system().add_file("/etc/hosts", quarantined);
  system().add_directory(app, quarantined);
  system().add_file(app + "/Contents/Info.plist", quarantined);
  system().add_file(app + "/Contents/MacOS/Orvane", quarantined);
  system().add_directory(app + "/Contents/Frameworks/Kit.framework/Versions/A", quarantined);
  // A relative link to a sibling directory and an absolute link to the root: each has its own
  // attribute cleared but is not entered.
  system().add_symlink(app + "/Contents/Frameworks/Kit.framework/Versions/Current", "A", quarantined);
  system().add_symlink(app + "/Contents/Resources", "/", quarantined);
  system().add_file(app + "/Contents/Locked", quarantined);
  // Protected attributes make the removal fail, which the walk ignores.
  system().protect_attributes(app + "/Contents/Locked", true);
  system().add_directory(app + "/Contents/Partial");
  system().add_file(app + "/Contents/Partial/read", quarantined);
  system().add_file(app + "/Contents/Partial/unread", quarantined);
  // Listing fails after one entry, so only the first file is reached.
  system().fail_listing_after(app + "/Contents/Partial", 1);
  system().add_directory(app + "/Contents/Opaque", quarantined);
  system().add_file(app + "/Contents/Opaque/inside", quarantined);
  // Its type cannot be read, so it is not treated as a directory, yet its own attribute is removed
  // before the type is read.
  system().fail_metadata(app + "/Contents/Opaque", true);

  platform->remove_quarantine_recursive(app);

  const std::set<std::string> cleared = {"com.apple.lastuseddate"};
  // The empty relative path stands for the bundle directory itself.
  for (const std::string rel :
       {"", "/Contents/Info.plist", "/Contents/MacOS/Orvane", "/Contents/Frameworks/Kit.framework/Versions/A",
        "/Contents/Frameworks/Kit.framework/Versions/Current", "/Contents/Resources", "/Contents/Partial/read",
        "/Contents/Opaque"}) {
    EXPECT_EQ(system().attributes_of(app + rel), cleared) << rel;
  }
  // Skipped: a protected file, what a failed listing did not reach, and the
  // inside of a folder whose type could not be read.
  for (const std::string rel : {"/Contents/Locked", "/Contents/Partial/unread", "/Contents/Opaque/inside"}) {
    EXPECT_EQ(system().attributes_of(app + rel), quarantined) << rel;
  }
  // The link to "/" is cleared itself but never entered.
  EXPECT_EQ(system().attributes_of("/etc/hosts"), quarantined);
  // No removal listed by the simulator may lie below either link.
  for (const auto& path : system().attribute_removals()) {
    EXPECT_FALSE(path.starts_with(app + "/Contents/Resources/")) << path;
    EXPECT_FALSE(path.starts_with(app + "/Contents/Frameworks/Kit.framework/Versions/Current/")) << path;
  }

  // A single file, a trailing "/" and a missing path are all fine.
  system().add_file("/Users/user/Downloads/notes.txt", quarantined);
  platform->remove_quarantine_recursive("/Users/user/Downloads/notes.txt");
  EXPECT_EQ(system().attributes_of("/Users/user/Downloads/notes.txt"), cleared);
  system().add_file("/Users/user/Downloads/more/file", quarantined);
  // The trailing slash is not doubled when joining, giving ".../more/file".
  platform->remove_quarantine_recursive("/Users/user/Downloads/more/");
  EXPECT_EQ(system().attributes_of("/Users/user/Downloads/more/file"), cleared);
  // A missing path must simply return.
  platform->remove_quarantine_recursive("/nowhere");
}

}  // namespace
}  // namespace ov::platform::macos
