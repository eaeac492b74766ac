/*
 * Drives LaunchAtLogin against the simulated login items and checks both the calls it makes and
 * the lines it logs under its target. The service route is covered by a table of status and wanted
 * state. A product version below 13 forces the session-list route. Failures are checked by
 * breaking one step at a time, and the version read is checked for caching and trimming.
 */
#include "app/install/autostart.h"

#include <gtest/gtest.h>

#include "ov-core/testing/log_capture.h"
#include "ov-os/sim/sim_login_items.h"

namespace orvane {
namespace {

using ov::os::sim::SimLoginItems;
using Calls = std::vector<std::string>;

// Kept as a separate copy, so a change to the production suffix makes the expected line differ.
constexpr std::string_view kApproval = " (needs approval in System Settings, Login Items)";

// Keeps only the messages logged under the launch-at-login target, so other logging cannot disturb
// the comparisons.
std::vector<std::string> autostart_lines(const ov::core::testing::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) {
    if (r.target == "orvane_lib::autostart") lines.push_back(r.message);
  }
  return lines;
}

TEST(LaunchAtLogin, EachServiceStatusGivesItsCallsAndLine) {
  struct Case {
    int64_t status;
    bool enabled;
    Calls calls;
    std::string line;
  };
  // kLoginItemNotFound reaches the default branch of through_service, so it behaves like
  // NotRegistered: it registers when enabling and does nothing when disabling. Only Enabled and
  // RequiresApproval lead to unregister.
  const std::vector<Case> cases = {
      {ov::os::kLoginItemNotRegistered, true, {"register"}, "Launch at login: on"},
      {ov::os::kLoginItemNotRegistered, false, {}, "Launch at login: off"},
      {ov::os::kLoginItemEnabled, true, {}, "Launch at login: on"},
      {ov::os::kLoginItemEnabled, false, {"unregister"}, "Launch at login: off"},
      {ov::os::kLoginItemRequiresApproval, true, {}, "Launch at login: on" + std::string(kApproval)},
      {ov::os::kLoginItemRequiresApproval, false, {"unregister"}, "Launch at login: off"},
      {ov::os::kLoginItemNotFound, true, {"register"}, "Launch at login: on"},
      {ov::os::kLoginItemNotFound, false, {}, "Launch at login: off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "status " << c.status << (c.enabled ? " on" : " off"));
    // A fresh simulator per case keeps the previous case's recorded calls out of the comparison.
    auto items = std::make_shared<SimLoginItems>();
    items->set_main_app_status(c.status);
    ov::core::testing::LogCapture capture;
    LaunchAtLogin(items).set_launch_at_login(c.enabled);
    EXPECT_EQ(items->calls(), c.calls);
    EXPECT_EQ(autostart_lines(capture), Calls{c.line});
  }
}

TEST(LaunchAtLogin, AFailedServiceCallIsLoggedWithItsDescription) {
  auto items = std::make_shared<SimLoginItems>();
  ov::core::testing::LogCapture capture;
  LaunchAtLogin launch(items);
  // The first attempt uses the simulator's default status and expects enabling to reach a service
  // call, which fails with the given description.
  items->fail_next_service_call(std::optional<std::string>("Operation not permitted"));
  launch.set_launch_at_login(true);
  items->set_main_app_status(ov::os::kLoginItemEnabled);
  // An empty description makes service_error substitute the generic system text seen in the second
  // expected line.
  items->fail_next_service_call(std::optional<std::string>());
  launch.set_launch_at_login(false);
  EXPECT_EQ(autostart_lines(capture),
            (Calls{"Launch at login could not be turned on (Operation not permitted) [E-SYS-03]",
                   "Launch at login could not be turned off (The operation couldn't be completed.) [E-SYS-03]"}));
}

TEST(LaunchAtLogin, OnMacOS12TheSessionListHoldsOneEntryForTheBundle) {
  auto items = std::make_shared<SimLoginItems>();
  // Parses to major 12, below 13, so the session-list route runs.
  items->set_product_version("12.7.4");
  ov::core::testing::LogCapture capture;
  LaunchAtLogin launch(items);
  launch.set_launch_at_login(true);
  // The second enable finds the bundle's entry already listed and inserts nothing, so the call log
  // holds one insert.
  launch.set_launch_at_login(true);
  ASSERT_EQ(items->session_items().size(), 1u) << "enabling twice adds no duplicate";
  EXPECT_EQ(items->calls(), Calls{"insert /Applications/Orvane.app hidden"});

  const auto other = items->add_session_item("/Applications/Other.app");
  // This path is spelled differently but has the same components, so same_path counts it as the
  // bundle's. The entry added with no path has nothing to compare and stays.
  items->add_session_item("/Applications//Orvane.app/");
  items->add_session_item(std::nullopt);
  launch.set_launch_at_login(false);
  auto left = items->session_items();
  ASSERT_EQ(left.size(), 2u) << "every entry of the bundle goes";
  EXPECT_EQ(left[0].id, other);
  EXPECT_EQ(autostart_lines(capture), (Calls{"Launch at login: on", "Launch at login: on", "Launch at login: off"}));
}

TEST(LaunchAtLogin, SessionListFailuresAreNamed) {
  struct Case {
    std::function<void(SimLoginItems&)> scene;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](SimLoginItems& s) { s.set_bundle_location(std::unexpected(ov::os::BundleLocationError::NoBundle)); },
       "no app bundle"},
      {[](SimLoginItems& s) { s.set_bundle_location(std::unexpected(ov::os::BundleLocationError::NoPath)); },
       "no app bundle path"},
      {[](SimLoginItems& s) { s.set_session_list_available(false); }, "could not open the login items"},
      {[](SimLoginItems& s) { s.set_session_list_available(true, false); }, "could not read the login items"},
      {[](SimLoginItems& s) { s.set_insert_refused(true); }, "could not add the login item"},
  };
  for (const auto& c : cases) {
    auto items = std::make_shared<SimLoginItems>();
    // Major 12 forces the session-list route. Each scene breaks one of its steps, and the logged
    // text names that step.
    items->set_product_version("12.0");
    c.scene(*items);
    ov::core::testing::LogCapture capture;
    LaunchAtLogin(items).set_launch_at_login(true);
    EXPECT_EQ(autostart_lines(capture), Calls{"Launch at login could not be turned on (" + c.text + ") [E-SYS-03]"});
  }
}

TEST(LaunchAtLogin, TheVersionIsReadOnceAndTrimmedForTheRecord) {
  auto items = std::make_shared<SimLoginItems>();
  items->set_product_version("13.1");
  LaunchAtLogin launch(items);
  EXPECT_EQ(launch.os_major_version(), 13);
  // Changing the simulated version after the first read has no effect, because call_once has
  // already run.
  items->set_product_version("12.0");
  EXPECT_EQ(launch.os_major_version(), 13) << "cached for the process";

  items->set_product_version(std::string("15.5\0\0", 6));
  EXPECT_EQ(product_version_text(*items), "15.5");
  items->set_product_version("15\xff");
  // The invalid byte 0xFF becomes the UTF-8 encoding of the replacement character U+FFFD.
  EXPECT_EQ(product_version_text(*items), "15\xEF\xBF\xBD");
  items->set_product_version(std::string(31, '1'));
  EXPECT_EQ(product_version_text(*items), std::string(31, '1'));
  // 31 characters pass unchanged while 32 give empty text, which pins where the size check starts
  // refusing a value.
  items->set_product_version(std::string(32, '1'));
  EXPECT_EQ(product_version_text(*items), "") << "a value that needs more than 32 bytes";
  items->set_product_version(std::nullopt);
  EXPECT_EQ(product_version_text(*items), "");
}

}  // namespace
}  // namespace orvane
