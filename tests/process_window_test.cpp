// The `orvane` executable in real windows: a scenario dictation on the
// simulated desktop while the pages run in WebKit on a virtual X server, with
// pictures of each window taken along the way.
#include "tests/process_support.h"
#include "tests/window_support.h"

namespace orvane::process_testing {
namespace {

using window_testing::colours;
using window_testing::read_png;

auto* const desktop_session = ::testing::AddGlobalTestEnvironment(new window_testing::DesktopEnvironment);

constexpr std::string_view kSentence = "Windows are drawn for real.";

Json step(std::string kind, Json members = Json::object()) {
  members["do"] = std::move(kind);
  return members;
}

class ProcessWindows : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    windows = true;
  }
};

TEST_F(ProcessWindows, AScenarioDictationShowsTheIndicatorRecordingAndThePicturesSayIt) {
  ASSERT_TRUE(make_speech(std::string(kSentence), "speech.wav")) << "espeak-ng and sox make the speech fixture";
  start_service({std::string(kSentence)});
  const auto shots = dir / "shots";
  const Json scenario{
      {"timeoutSeconds", 120},
      {"steps", Json::array({
                    step("microphone", {{"uid", "mic"}, {"name", "Studio Mic"}}),
                    step("speakers", {{"uid", "speakers"}}),
                    step("microphonePermission", {{"status", "authorized"}}),
                    step("signIn", {{"email", "windows@example.com"}}),
                    // The first launch's setup walk takes the dictation as its practice; the
                    // indicator shows it all the same.
                    step("launchApp", {{"app", "editor"}, {"bundleId", "com.apple.TextEdit"}, {"name", "TextEdit"}}),
                    step("focus", {{"app", "editor"}}),
                    step("waitFor", {{"ready", "indicator"}, {"timeoutMs", 60000}}),
                    // The page's own transitions after the sign-in settle first.
                    step("wait", {{"ms", 1000}}),
                    step("screenshot", {{"window", "main"}}),
                    step("playWav", {{"microphone", "mic"}, {"file", "speech.wav"}}),
                    step("tap", {{"keys", "Control+Space"}}),
                    step("waitFor", {{"event", "recording-started"}, {"timeoutMs", 30000}}),
                    // The page says when it has painted the pill; its entrance takes a moment more.
                    step("waitFor", {{"called", "visual_state_painted"}, {"timeoutMs", 30000}}),
                    step("wait", {{"ms", 1000}}),
                    step("screenshot", {{"window", "indicator"}, {"name", "recording"}}),
                    step("tap", {{"keys", "Control+Space"}}),
                    step("waitFor", {{"event", "recording-stopped"}, {"timeoutMs", 30000}}),
                    step("wait", {{"ms", 1500}}),
                    step("screenshot", {{"window", "indicator"}, {"name", "idle"}}),
                    step("quit"),
                })}};
  auto argv = orvane_args(write_scenario(scenario), {"--shots=" + shots.string()});
  auto child = std::make_unique<Child>(argv, [&] {
    auto env = orvane_env();
    env["ORVANE_FORCE_SHOW"] = "1";
    return env;
  }(), dir / "orvane.out");
  const auto status = child->wait(150s);
  ASSERT_EQ(status, 0) << output() << read_text(transcript_path());

  const auto lines = transcript();
  EXPECT_TRUE(of_kind(lines, "step-failed").empty()) << read_text(transcript_path());
  // Both pages ran and reported ready themselves.
  std::set<std::string> ready;
  for (const auto& line : of_kind(lines, "page-ready")) ready.insert(line.value("window", ""));
  EXPECT_EQ(ready, (std::set<std::string>{"main", "indicator"}));
  // The engine refused nothing of either page.
  EXPECT_EQ(count(log_text(), "content-security policy of window"), 0u) << log_text();
  // The indicator was told it is recording.
  bool told_recording = false;
  for (const auto& line : of_kind(lines, "event")) {
    if (line.value("window", "") == "indicator" && line.value("event", "") == "visual-state" &&
        line["payload"].value("kind", "") == "recording") {
      told_recording = true;
    }
  }
  EXPECT_TRUE(told_recording);

  std::map<std::string, std::filesystem::path> files;
  std::vector<std::string> hidden;
  for (const auto& line : of_kind(lines, "screenshot")) {
    if (line.value("hidden", false)) {
      hidden.push_back(line.value("name", ""));
      continue;
    }
    ASSERT_TRUE(line.contains("file")) << line.dump();
    files[std::filesystem::path(line.value("file", "")).stem().string().substr(3)] = line.value("file", "");
  }
  ASSERT_EQ(files.size(), 2u) << read_text(transcript_path());
  auto main = read_png(files["main"]);
  auto recording = read_png(files["recording"]);
  ASSERT_TRUE(main && recording);
  EXPECT_GT(colours(*main), 20u) << "the main window is blank";
  EXPECT_GT(colours(*recording), 10u) << "the recording indicator is blank";
  // Idle, the indicator is hidden: it gets no picture, and the run says so.
  EXPECT_EQ(hidden, std::vector<std::string>{"idle"}) << read_text(transcript_path());

  // Kept beside the build for people to look at.
  std::error_code ec;
  std::filesystem::create_directories(window_testing::shots_dir(), ec);
  for (const auto& [name, file] : files) {
    std::filesystem::copy_file(file, window_testing::shots_dir() / ("dictation-" + name + ".png"),
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
}

}  // namespace
}  // namespace orvane::process_testing
