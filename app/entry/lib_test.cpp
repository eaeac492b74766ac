/*
 * Checks the entry helpers, which are pure, against fixed expected values. Each table test builds
 * its cases from a local struct, loops over them and streams the case's input into the failure
 * message so that a mismatch names the case. The helpers get no backend, clock or real
 * environment.
 */
#include "app/entry/lib.h"

#include <gtest/gtest.h>

#include <map>

#include "app/ui/main_window.h"
#include "app/entry/startup.h"
#include "app/ui/window.h"

namespace orvane {
namespace {

TEST(ContentSecurityPolicy, ConnectSourcesEndWithTheApiOrigin) {
  const std::string fixed =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data:; media-src "
      "'self' blob:; frame-src 'self'; font-src 'self' data:; object-src 'none'; base-uri 'self'; form-action "
      "'self'; connect-src ";
  // With the length check, an edit to the expected directives fails here once, instead of as a
  // mismatch in every case below.
  ASSERT_EQ(fixed.size(), 228u);
  struct Case {
    std::string_view api_base;
    std::string_view tail;
  };
  // A default port (443) and any path or query are left out of the origin. "not a url" does not
  // parse, so nothing is appended. A mailto URL parses but its origin is "null", which is appended
  // as is.
  for (const auto& c : std::vector<Case>{
           {"https://api.orvane.app", " https://api.orvane.app"},
           {"https://api.orvane.app:443/", " https://api.orvane.app"},
           {"https://api.orvane.app:8443/v1/x?q", " https://api.orvane.app:8443"},
           {"http://127.0.0.1:8787", " http://127.0.0.1:8787"},
           {"not a url", ""},
           {"mailto:x@y", " null"},
       }) {
    EXPECT_EQ(content_security_policy(c.api_base),
              fixed + "'self' ipc: http://ipc.localhost" + std::string(c.tail))
        << c.api_base;
  }
}

TEST(Windows, OpenOnlyWithADisplayAndNeverWhenHeadlessIsAsked) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool windows;
  };
  // Only an exact "--headless" or the "--headless-script=" prefix suppresses windows, so
  // "--headless-ish" still opens them. An empty DISPLAY or WAYLAND_DISPLAY counts as unset.
  for (const auto& c : std::vector<Case>{
           {{"orvane"}, {{"DISPLAY", ":0"}}, true},
           {{"orvane"}, {{"WAYLAND_DISPLAY", "wayland-0"}}, true},
           {{"orvane"}, {}, false},
           {{"orvane"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},
           {{"orvane", "--headless"}, {{"DISPLAY", ":0"}}, false},
           {{"orvane", "--headless-script=/tmp/s.json"}, {{"DISPLAY", ":0"}}, false},
           {{"orvane", "--headless-ish"}, {{"DISPLAY", ":0"}}, true},
       }) {
    // Returns nullptr for names not in the case's map, as getenv does for unset variables.
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(wants_windows(c.args, lookup), c.windows) << c.args.back();
  }
}

TEST(RunMarker, HoldsVersionStartedAndPidCompactly) {
  // Five milliseconds past the hour shows that the marker keeps milliseconds and writes UTC with a
  // trailing Z.
  const auto started = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} + std::chrono::hours{18} +
                       std::chrono::milliseconds{5};
  EXPECT_EQ(run_marker_text("1.6.5", started, 4242),
            R"({"version":"1.6.5","started":"2026-12-13T18:00:00.005Z","pid":4242})");
}

TEST(MainWindowHeight, FollowsTheWorkAreaWithinItsLimits) {
  auto screen = [](uint32_t work_height, double scale) {
    return std::optional<ov::webview::Monitor>(
        ov::webview::Monitor{.work_size = {1000, work_height}, .scale_factor = scale});
  };
  EXPECT_EQ(default_main_window_height(screen(1080, 1)), 846);
  EXPECT_EQ(default_main_window_height(screen(600, 1)), 580);
  // A work height of 1890 at scale 2 gives the same 846 as 1080 at scale 1, so the limit applies
  // after the scale factor. Without a monitor the height is also 846.
  EXPECT_EQ(default_main_window_height(screen(1890, 2)), 846);
  EXPECT_EQ(default_main_window_height(screen(1400, 2)), 676);
  EXPECT_EQ(default_main_window_height(std::nullopt), 846);
}

TEST(DictationOutcome, HasItsFixedTexts) {
  EXPECT_EQ(dictation_outcome_text(DictationOutcome::Landed), "landed");
  EXPECT_EQ(dictation_outcome_text(DictationOutcome::Silent), "silent");
  EXPECT_EQ(dictation_outcome_text(DictationOutcome::Unreachable), "unreachable");
  EXPECT_EQ(dictation_outcome_text(DictationOutcome::Failed), "failed");
  EXPECT_EQ(dictation_outcome_text(DictationOutcome::Cancelled), "cancelled");
}

}  // namespace
}  // namespace orvane
