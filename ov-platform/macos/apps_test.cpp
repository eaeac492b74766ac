/*
 * Tests of the frontmost-target and activation functions, reached through the platform that
 * make_platform builds over a simulated desktop. Desktop and platform share one manual clock, so
 * launch delays and the activation wait advance virtual time that the tests measure exactly. Each
 * table lists inputs with the target, error text or activations they should produce.
 */
#include "ov-platform/macos/apps.h"

#include <gtest/gtest.h>

#include "ov-os/sim/sim_desktop.h"
#include "ov-platform/macos/mod.h"
#include "ov-platform/testing/drive_clock.h"

namespace ov::platform::macos {
namespace {

using namespace std::chrono_literals;
using ov::core::runtime::ManualClock;
using ov::os::sim::LaunchAnswer;
using ov::os::sim::SimDesktop;

TEST(TargetIdFromName, KeepsAsciiLettersAndDigitsSeparatedByDashes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Visual Studio Code", "visual-studio-code"},
      {"Café Notes!", "caf-notes"},
      {"!!!", "unknown-application"},
      {"", "unknown-application"},
      {"  Mail -- 2 ", "mail-2"},
      {"日本語 Editor", "editor"},
      // Full lower-casing: İ becomes i followed by a combining dot, the Kelvin sign k.
      {"İzmir", "i-zmir"},
      {"\xE2\x84\xAA"
       "ey",
       "key"},
  };
  for (const auto& [name, id] : cases) {
    EXPECT_EQ(target_id_from_name(name), id) << name;
  }
}

class AppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Passing the same clock to desktop and platform lets a test drive the time that the
    // activation wait reads.
    desktop = SimDesktop::create({.clock = clock});
    platform = make_platform(desktop->services(), clock);
  }

  int32_t front(ov::os::sim::SimApp app) {
    const int32_t pid = desktop->launch_app(std::move(app));
    desktop->set_frontmost(pid);
    return pid;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SimDesktop> desktop;
  std::shared_ptr<Platform> platform;
};

TEST_F(AppsTest, FrontmostAppNamesTheTarget) {
  struct Case {
    std::optional<std::string> bundle_id;
    std::optional<std::string> name;
    std::string id;
    std::string shown_name;
    std::optional<std::string> target_id;  // "pid" stands for "pid:<its pid>"
  };
  // The id is the trimmed, lower-cased bundle id, but the target id is the bundle id exactly as
  // given. Without a bundle id the target id falls back to pid:<n>, and a blank or missing name
  // gives the placeholder name and id.
  const Case cases[] = {
      {"Com.Example.Editor", "Editor", "com.example.editor", "Editor", "Com.Example.Editor"},
      {std::nullopt, "Visual Studio Code", "visual-studio-code", "Visual Studio Code", "pid"},
      {std::nullopt, "Café Notes!", "caf-notes", "Café Notes!", "pid"},
      {std::nullopt, "  ", "unknown-application", "Unknown application", "pid"},
      {std::nullopt, std::nullopt, "unknown-application", "Unknown application", "pid"},
      {" com.example.padded ", " Padded ", "com.example.padded", "Padded", " com.example.padded "},
  };
  for (const auto& c : cases) {
    const int32_t pid = front({.bundle_id = c.bundle_id, .name = c.name});
    const auto app = platform->frontmost_app();
    ASSERT_TRUE(app);
    EXPECT_EQ(*app, (TargetApp{c.id, c.shown_name, c.bundle_id, pid}));
    EXPECT_EQ(platform->frontmost_target_id(), c.target_id == "pid" ? fmt::format("pid:{}", pid) : c.target_id);
  }
}

TEST_F(AppsTest, ThisApplicationIsNeverATarget) {
  desktop->set_frontmost_is_self();
  EXPECT_EQ(platform->frontmost_app(), std::nullopt);
  EXPECT_EQ(platform->frontmost_target_id(), std::nullopt);

  // Another process that carries this application's bundle id, in any case.
  front({.bundle_id = "COM.Orvane.App", .name = "Orvane helper"});
  EXPECT_EQ(platform->frontmost_app(), std::nullopt);

  desktop->set_frontmost(std::nullopt);
  EXPECT_EQ(platform->frontmost_app(), std::nullopt);
}

TEST_F(AppsTest, ActivationByProcessId) {
  const int32_t pid = desktop->launch_app({.bundle_id = "com.example.editor", .name = "Editor"});
  const int32_t stubborn = desktop->launch_app({.name = "Stubborn"});
  desktop->refuse_activation(stubborn, true);
  struct Case {
    std::string target;
    std::optional<std::string> error;
    std::vector<int32_t> activations;
  };
  // Targets that cannot name a process, including a pid beyond int32 range, succeed and activate
  // nothing. Only a parsable positive pid reaches the workspace, where a missing process or a
  // refusal is an error.
  const Case cases[] = {
      {"pid:0", std::nullopt, {}},
      {"pid:-3", std::nullopt, {}},
      {"pid:abc", std::nullopt, {}},
      {"pid:", std::nullopt, {}},
      {"pid:12x", std::nullopt, {}},
      {"pid:99999999999", std::nullopt, {}},
      {"   ", std::nullopt, {}},
      {"pid:99999", "no running app with pid 99999", {}},
      {fmt::format("pid:{}", stubborn), fmt::format("could not activate pid {}", stubborn), {}},
      {fmt::format(" pid:+{} ", pid), std::nullopt, {pid}},
  };
  for (const auto& c : cases) {
    const auto before = desktop->activations().size();
    const auto result = platform->activate_app(c.target);
    // A success maps to nullopt, so the result and the expected error compare as one optional
    // text.
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error().text), c.error) << c.target;
    const auto all = desktop->activations();
    // Only the activations added by this case are compared, counted from the size taken before it.
    EXPECT_EQ(std::vector<int32_t>(all.begin() + static_cast<long>(before), all.end()), c.activations) << c.target;
  }
  // Of all the cases, only the last one activated Editor.
  EXPECT_EQ(desktop->frontmost_pid(), pid);
}

TEST_F(AppsTest, ActivationByBundleIdWaitsForTheSystemsAnswer) {
  struct Case {
    LaunchAnswer answer;
    std::chrono::milliseconds delay;
    std::optional<std::string> error;
    std::chrono::milliseconds waited;
  };
  // The clock advances by the simulated delay when an answer comes, not at all for a dropped
  // completion, and by the full wait when no answer comes. A failure reports the generic text, not
  // "launch refused".
  const Case cases[] = {
      {LaunchAnswer::Success, 0ms, std::nullopt, 0ms},
      {LaunchAnswer::Success, 200ms, std::nullopt, 200ms},
      {LaunchAnswer::Failure, 100ms, "could not activate com.example.editor", 100ms},
      {LaunchAnswer::Dropped, 0ms, "could not activate com.example.editor", 0ms},
      // No answer within 1.5 s counts as success.
      {LaunchAnswer::Never, 0ms, std::nullopt, 1500ms},
  };
  desktop->install_app("com.example.editor", "Editor");
  for (const auto& c : cases) {
    desktop->set_launch_answer("com.example.editor", c.answer, "launch refused", c.delay);
    const auto start = clock->now();
    // The call runs while the manual clock is driven, so the elapsed time checked below is exact
    // virtual time.
    const auto result = ov::platform::testing::run_on_manual_clock(
        *clock, [&] { return platform->activate_app("com.example.editor"); });
    EXPECT_EQ(result ? std::nullopt : std::optional(result.error().text), c.error);
    EXPECT_EQ(clock->now() - start, c.waited);
  }
  const auto missing = platform->activate_app("com.example.missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "no app with bundle id com.example.missing");
}

TEST_F(AppsTest, OpeningAppBringsItToTheFront) {
  desktop->install_app("com.example.editor", "Editor");
  ASSERT_TRUE(platform->activate_app("com.example.editor"));
  const auto app = platform->frontmost_app();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundle_id, "com.example.editor");
}

TEST_F(AppsTest, SystemServicesGoThroughThePlatform) {
  // A URL the desktop can open is recorded; text that is not a URL returns false and is not
  // recorded.
  EXPECT_TRUE(platform->open_url("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"));
  EXPECT_FALSE(platform->open_url("not a url"));
  EXPECT_EQ(desktop->opened_urls(),
            std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"});

  desktop->set_accessibility_trusted(false);
  EXPECT_FALSE(platform->accessibility_trusted(AccessibilityPrompt::No));
  EXPECT_EQ(desktop->accessibility_prompts(), 0);
  // A prompt appears only when one is asked for while the app is untrusted.
  EXPECT_FALSE(platform->accessibility_trusted(AccessibilityPrompt::Yes));
  EXPECT_EQ(desktop->accessibility_prompts(), 1);
  desktop->set_accessibility_trusted(true);
  EXPECT_TRUE(platform->accessibility_trusted(AccessibilityPrompt::Yes));
  EXPECT_EQ(desktop->accessibility_prompts(), 1);  // no prompt once trusted

  EXPECT_EQ(platform->paste_kind_for_target(std::nullopt), InsertMode::Paste);
  EXPECT_EQ(platform->paste_kind_for_target(TargetApp{"x", "X", std::nullopt, 7}), InsertMode::Paste);
}

}  // namespace
}  // namespace ov::platform::macos
