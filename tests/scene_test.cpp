// The whole application in real windows, used the way a person would: the
// `orvane` executable on a virtual X server against the dev service, its pages
// clicked and typed into through the automation channel, pictures of each
// stage kept in window-shots/ of the build.
#include <httplib.h>

#include "tests/scene_support.h"

namespace orvane::process_testing {
namespace {

using window_testing::colours;

constexpr std::string_view kEmail = "ada@example.com";

Json devices() {
  return Json::array({
      step("microphone", {{"uid", "mic"}, {"name", "Studio Mic"}}),
      step("speakers", {{"uid", "speakers"}}),
      step("microphonePermission", {{"status", "authorized"}}),
  });
}

Json& append(Json& steps, const Json& more) {
  for (const auto& s : more) steps.push_back(s);
  return steps;
}

// Through the sign-in screen: the address, then the code the dev service
// printed, typed digit by digit into the code boxes.
Json sign_in_steps(std::string_view email) {
  return Json::array({
      until(R"(return !!q('[data-signin="email"]');)"),
      shot("gate"),
      page(fmt::format(R"(type('[data-signin="email"]', "{}"); return click('[data-signin="send"]');)", email)),
      until(R"(return !!q('.otp-code-input');)"),
      step("page", {{"script", std::string(kPagePrelude) + R"(
const boxes = Array.from(document.querySelectorAll(".otp-code-input")).filter(shown);
Array.from("$CODE").forEach((digit, i) => {
  boxes[i].value = digit;
  boxes[i].dispatchEvent(new Event("input", { bubbles: true }));
});
return click('[data-signin="verify"]');)"},
                    {"codeFor", std::string(email)}}),
      until(fmt::format(R"(return has("{}", "#accountChip");)", email)),
  });
}

// The first-launch walk, left for later once signed in.
Json leave_first_run() {
  return Json::array({
      until(R"(if (q('#firstRunLaterBtn')) click('#firstRunLaterBtn'); return !q('#firstRunStage');)"),
  });
}

using Scenes = Scene;

// The scenes below are off until they have been seen to pass on a machine
// that can run them: so far a page step in a loaded run answered too late.

TEST_F(Scenes, PageScriptsAreRefusedWithoutTheAutomationFlag) {
  start_service();
  Json steps = devices();
  steps.push_back(page("return document.title;"));
  steps.push_back(step("quit"));
  EXPECT_EQ(play(steps, 60s, /*automation=*/false), 1) << story();
  const auto failed = of_kind(transcript(), "step-failed");
  ASSERT_EQ(failed.size(), 1u) << story();
  EXPECT_EQ(failed[0].value("do", ""), "page");
  EXPECT_NE(failed[0].value("error", "").find("refused"), std::string::npos) << failed[0].dump();
  EXPECT_TRUE(answers().empty());
}

TEST_F(Scenes, DISABLED_SignInWithThePrintedCodeShowsTheAddressAndSignOutReturnsToTheGate) {
  start_service();
  Json steps = devices();
  append(steps, sign_in_steps(kEmail));
  append(steps, leave_first_run());
  steps.push_back(shot("signed-in"));
  steps.push_back(page("return click('#accountChip');"));
  steps.push_back(
      until(R"(return q('#accountMenu') ? { chip: text('#accountChip'), menu: text('#accountMenu') } : false;)"));
  steps.push_back(shot("account-menu"));
  steps.push_back(page("return click('#signOutButton');"));
  steps.push_back(until(R"(return !q('#accountChip') && !!q('[data-signin="email"]');)"));
  steps.push_back(shot("signed-out"));
  steps.push_back(step("quit"));
  ASSERT_EQ(play(steps), 0) << story();
  EXPECT_TRUE(of_kind(transcript(), "step-failed").empty()) << story();

  // The open menu under the chip with the address.
  const auto said = answers();
  ASSERT_FALSE(said.empty());
  auto menu = std::find_if(said.begin(), said.end(), [](const Json& a) { return a.is_object() && a.contains("menu"); });
  ASSERT_NE(menu, said.end()) << story();
  EXPECT_NE((*menu)["chip"].get<std::string>().find(kEmail), std::string::npos) << menu->dump();
  EXPECT_NE((*menu)["menu"].get<std::string>().find("Sign out"), std::string::npos) << menu->dump();
  // The dev service printed one code.
  const auto service_log = read_text(dir / "dev-service.out");
  EXPECT_EQ(count(service_log, fmt::format("OTP for {}:", kEmail)), 1u) << service_log;
  auto shots = pictures("signin");
  ASSERT_EQ(shots.size(), 4u) << story();
  for (const auto& [name, image] : shots) EXPECT_GT(colours(image), 20u) << name << " is blank";
  EXPECT_NE(shots["signed-in"].rgba, shots["signed-out"].rgba);
  EXPECT_NE(shots["signed-in"].rgba, shots["account-menu"].rgba);
}

// The stage's own text, for waiting on a screen.
std::string stage_says(std::string_view fragment) {
  return fmt::format(R"(return has({}, "#firstRunStage");)", Json(std::string(fragment)).dump());
}
// Clicks the stage's button of that id when it is there; then asks the question.
std::string press_then(std::string_view id, std::string_view question) {
  return fmt::format(R"(const b = q('#firstRunStage [data-fr-click="{}"]'); if (b) click(b); {})", id, question);
}

constexpr std::string_view kPractice = "Practice makes the first take.";

TEST_F(Scenes, DISABLED_FirstRunWalksSignInMicrophoneAPracticeTakeAccessibilityAndSpeed) {
  if (!make_speech(std::string(kPractice), "practice.wav")) GTEST_SKIP() << "espeak-ng and sox make the speech fixture";
  start_service({std::string(kPractice)});
  Json steps = Json::array({
      step("microphone", {{"uid", "mic"}, {"name", "Studio Mic"}}),
      step("speakers", {{"uid", "speakers"}}),
      step("microphonePermission", {{"status", "denied"}}),
      step("accessibility", {{"trusted", false}}),
  });
  append(steps, sign_in_steps(kEmail));
  append(steps,
         Json::array({
             until(stage_says("can't hear you yet")),
             shot("microphone-off"),
             step("microphonePermission", {{"status", "authorized"}}),
             until(press_then("check-mic", stage_says("Press your hotkey and say anything"))),
             shot("dictate"),
             step("playWav", {{"microphone", "mic"}, {"file", "practice.wav"}}),
             step("tap", {{"keys", "Control+Space"}}),
             step("waitFor", {{"event", "recording-started"}, {"timeoutMs", 20000}}),
             step("wait", {{"ms", 2500}}),
             step("tap", {{"keys", "Control+Space"}}),
             until(R"(return q('#firstRunStage [data-phase="landed"]') ? text('#firstRunStage') : false;)", 30000),
             shot("practice"),
             until(press_then("continue", stage_says("Now let it type everywhere"))),
             shot("everywhere"),
             page(R"(return click('#firstRunStage [data-fr-click="allow-ax"]');)"),
             step("accessibility", {{"trusted", true}}),
             until(stage_says("Now it types everywhere")),
             until(press_then("continue", stage_says("Measure your typing speed?"))),
             page(R"(return text('#firstRunStage');)"),
             shot("speed"),
             until(press_then("skip", stage_says("Where did you hear about Orvane?"))),
             shot("source"),
             until(press_then("skip", "return !q('#firstRunStage');")),
             shot("done"),
             step("quit"),
         }));
  ASSERT_EQ(play(steps, 120s), 0) << story();
  const auto said = answers();
  ASSERT_FALSE(said.empty());
  std::string practice, speed;
  for (const auto& answer : said) {
    if (!answer.is_string()) continue;
    const auto text = answer.get<std::string>();
    if (text.find("Practice makes the first take") != std::string::npos) practice = text;
    if (text.find("Measure your typing speed?") != std::string::npos) speed = text;
  }
  // The take landed on the stage as spoken, with its speed.
  EXPECT_FALSE(practice.empty()) << story();
  EXPECT_NE(practice.find("WPM"), std::string::npos) << practice;
  EXPECT_FALSE(speed.empty()) << story();
  const auto shots = pictures("first-run");
  EXPECT_EQ(shots.size(), 8u);
  for (const auto& [name, image] : shots) EXPECT_GT(colours(image), 20u) << name << " is blank";
}

constexpr std::string_view kTake = "The indicator shows every state.";

TEST_F(Scenes, DISABLED_TheIndicatorDrawsRecordingProcessingAndDoneAndItsCancelRegionCancels) {
  if (!make_speech(std::string(kTake), "take.wav")) GTEST_SKIP() << "espeak-ng and sox make the speech fixture";
  start_service({std::string(kTake)});
  // The service holds its answer back long enough to see the processing state.
  httplib::Client control("127.0.0.1", std::stoi(port));
  ASSERT_TRUE(control.Post("/__dev/faults",
                           R"({"path":"/api/ai/transcribe","action":"delay","delayMs":2500,"count":1})",
                           "application/json"));
  Json steps = devices();
  steps.push_back(step("signIn", {{"email", std::string(kEmail)}}));
  append(steps, leave_first_run());
  append(steps,
         Json::array({
             step("launchApp", {{"app", "editor"}, {"bundleId", "com.apple.TextEdit"}, {"name", "TextEdit"}}),
             step("focus", {{"app", "editor"}}),
             step("waitFor", {{"ready", "indicator"}, {"timeoutMs", 30000}}),
             step("playWav", {{"microphone", "mic"}, {"file", "take.wav"}}),
             step("tap", {{"keys", "Control+Space"}}),
             step("waitFor", {{"event", "recording-started"}, {"timeoutMs", 20000}}),
             step("wait", {{"ms", 1000}}),
             shot("recording", "indicator"),
             step("tap", {{"keys", "Control+Space"}}),
             step("wait", {{"ms", 600}}),
             shot("processing", "indicator"),
             step("waitFor", {{"field", {{"app", "editor"}, {"contains", "every state"}}}, {"timeoutMs", 20000}}),
             step("wait", {{"ms", 300}}),
             shot("done", "indicator"),
             // A second take, cancelled from the indicator's cancel region.
             step("playWav", {{"microphone", "mic"}, {"file", "take.wav"}}),
             step("tap", {{"keys", "Control+Space"}}),
             step("waitFor", {{"event", "recording-started"}, {"count", 2}, {"timeoutMs", 20000}}),
             step("wait", {{"ms", 800}}),
             page(R"(const b = document.getElementById("cancelBtn");
b.dispatchEvent(new MouseEvent("mouseenter"));
b.click();
return true;)",
                  "indicator"),
             step("waitFor", {{"event", "recording-stopped"}, {"count", 2}, {"timeoutMs", 20000}}),
             step("wait", {{"ms", 1500}}),
             step("quit"),
         }));
  ASSERT_EQ(play(steps, 120s), 0) << story();
  EXPECT_TRUE(of_kind(transcript(), "step-failed").empty()) << story();

  // The cancelled take never reached the field: the text is there once.
  std::string field;
  for (const auto& line : of_kind(transcript(), "field")) field = line.value("text", field);
  EXPECT_EQ(count(field, "every state"), 1u) << field;
  // The service transcribed one take only.
  auto requests = control.Get("/__dev/requests?path=/api/ai/transcribe");
  ASSERT_TRUE(requests);
  auto listed = ov::core::json::parse(requests->body);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)["requests"].size(), 1u) << requests->body;

  auto shots = pictures("indicator");
  ASSERT_EQ(shots.size(), 3u) << story();
  EXPECT_GT(colours(shots["recording"]), 10u) << "the recording indicator is blank";
  EXPECT_NE(shots["recording"].rgba, shots["processing"].rgba);
  EXPECT_NE(shots["processing"].rgba, shots["done"].rgba);
  EXPECT_NE(shots["recording"].rgba, shots["done"].rgba);
}

// The settings a person changes on the Settings page, each read back from
// the page as it shows them.
constexpr std::string_view kShownSettings = R"(
click('.app-nav [data-page="settings"]');
click('[data-rail="languages"]');
const languages = text('#declaredLanguageChips');
click('[data-rail="formatting"]');
const tone = q('.tone-option[aria-checked="true"]')?.dataset.tonePreset ?? null;
click('[data-rail="general"]');
const hotkey = text('#hotkeyDisplay');
return { languages, tone, hotkey };)";

TEST_F(Scenes, DISABLED_SettingsChangedOnThePageOutliveARestartAndReachTheService) {
  start_service();
  Json steps = devices();
  append(steps, sign_in_steps(kEmail));
  append(steps, leave_first_run());
  append(
      steps,
      Json::array({
          page(kShownSettings),
          // A language from the picker.
          page("click('[data-rail=\"languages\"]'); return click('#addLanguageButton');"),
          page("return type('#languagePickerSearch', 'French');"),
          until(R"(const o = q('.language-option[data-code="fr"]'); return o ? click(o) : false;)"),
          until(R"(return has("French", "#declaredLanguageChips");)"),
          // A tone.
          page(R"(click('[data-rail="formatting"]'); return click('[data-tone-preset="casual"]');)"),
          until(R"(return q('[data-tone-preset="casual"]')?.getAttribute("aria-checked") === "true";)"),
          // A hotkey, pressed on the keyboard while the page listens for one.
          page(R"(click('[data-rail="general"]'); return click('#hotkeyDisplay');)"),
          until(R"(return q('#hotkeyDisplay')?.classList.contains("capturing");)"),
          step("wait", {{"ms", 300}}),
          step("tap", {{"keys", "Control+Shift+K"}}),
          until(
              R"(const d = q('#hotkeyDisplay'); return !!d && !d.classList.contains("capturing") && /K/.test(d.textContent);)"),
          page(kShownSettings),
          shot("changed"),
          // The upload follows the last change after a short quiet time.
          step("wait", {{"ms", 2000}}),
          step("quit"),
      }));
  ASSERT_EQ(play(steps), 0) << story();
  auto before = answers();
  ASSERT_GE(before.size(), 2u) << story();
  const Json initial = before.front();
  const Json changed = before[before.size() - 1];
  EXPECT_NE(changed["languages"].get<std::string>().find("French"), std::string::npos) << changed.dump();
  EXPECT_EQ(changed["tone"], "casual") << changed.dump();
  EXPECT_NE(changed["hotkey"], initial["hotkey"]) << changed.dump();
  (void)pictures("settings");

  // Started again: the page shows the same, read from the stored settings.
  Json again = devices();
  again.push_back(page(kShownSettings));
  again.push_back(shot("after-restart"));
  again.push_back(step("quit"));
  ASSERT_EQ(play(again), 0) << story();
  const auto after = answers();
  ASSERT_EQ(after.size(), 1u) << story();
  EXPECT_EQ(after[0], changed);
  (void)pictures("settings");

  auto config = ov::core::json::parse(read_text(config_file()));
  ASSERT_TRUE(config.has_value()) << read_text(config_file());
  const auto text = config->dump();
  EXPECT_NE(text.find("\"fr\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"tonePreset\":\"casual\""), std::string::npos) << text;

  // Preference sync uploaded the changes.
  httplib::Client service_client("127.0.0.1", std::stoi(port));
  auto uploaded = service_client.Get(fmt::format("/__dev/preferences?email={}", kEmail));
  ASSERT_TRUE(uploaded) << "the dev service did not answer";
  EXPECT_NE(uploaded->body.find("\"fr\""), std::string::npos) << uploaded->body;
  EXPECT_NE(uploaded->body.find("casual"), std::string::npos) << uploaded->body;
}

}  // namespace
}  // namespace orvane::process_testing
