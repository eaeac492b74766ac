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

// The first-launch walk, left for later once signed in. The walk starts on
// its own a moment after the sign-in (and then takes the focus and the next
// take), so it is awaited before it is left.
Json leave_first_run() {
  return Json::array({
      until(R"(return !!q('#firstRunStage') && !!q('#firstRunLaterBtn');)", 30000),
      until(R"(if (q('#firstRunLaterBtn')) click('#firstRunLaterBtn'); return !q('#firstRunStage');)"),
  });
}

// The devices, a sign-in through the service (not the screens) and the
// first-launch walk left: where most scenes begin.
Json signed_in_start() {
  Json steps = devices();
  steps.push_back(step("signIn", {{"email", std::string(kEmail)}}));
  append(steps, leave_first_run());
  return steps;
}

// One take into the simulated editor: the recording played into the
// microphone, the hotkey tapped to start and again to stop, and the text
// awaited in the field. `n`: how many takes the run has started with this one.
Json dictation(std::string_view lands, int n, std::string wav = "take.wav") {
  return Json::array({
      step("playWav", {{"microphone", "mic"}, {"file", std::move(wav)}}),
      step("tap", {{"keys", "Control+Space"}}),
      step("waitFor", {{"event", "recording-started"}, {"count", n}, {"timeoutMs", 30000}}),
      step("wait", {{"ms", 1500}}),
      step("tap", {{"keys", "Control+Space"}}),
      step("waitFor", {{"field", {{"app", "editor"}, {"contains", std::string(lands)}}}, {"timeoutMs", 30000}}),
      // The text lands, and the take's last event goes out, before its
      // processing ends; a hotkey press before that end is ignored: the next
      // take waits for the controller to be idle.
      step("waitFor", {{"event", "recording-stopped"}, {"count", n}, {"idle", true}, {"timeoutMs", 30000}}),
  });
}

Json editor_in_front() {
  return Json::array({
      step("launchApp", {{"app", "editor"}, {"bundleId", "com.apple.TextEdit"}, {"name", "TextEdit"}}),
      step("focus", {{"app", "editor"}}),
  });
}

// The simulated editor's text at the end of the run.
std::string field_text(const std::vector<Json>& lines) {
  std::string field;
  for (const auto& line : lines)
    if (line.value("kind", "") == "field") field = line.value("text", field);
  return field;
}

// The companion strip once it has settled on `state`: its label and the parts
// shown (none leaving), for a picture that shows the strip as it stays.
std::string strip_settled(std::string_view state) {
  return fmt::format(R"(const strip = document.getElementById("readyStrip");
const parts = Array.from(strip.querySelectorAll("[data-strip-only]"));
if (strip.dataset.state !== {0} || parts.some((p) => p.classList.contains("is-leaving"))) return false;
if (document.querySelector("#stripLabel .rl")) return false;
return {{ state: strip.dataset.state, label: text("#stripLabel"), parts: parts.filter(shown).map((p) => p.innerText.replace(/\s+/g, " ").trim()) }};)",
                     Json(std::string(state)).dump());
}

using Scenes = Scene;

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

TEST_F(Scenes, SignInWithThePrintedCodeShowsTheAddressAndSignOutReturnsToTheGate) {
  start_service();
  Json steps = devices();
  append(steps, sign_in_steps(kEmail));
  append(steps, leave_first_run());
  steps.push_back(until(strip_settled("ready")));
  steps.push_back(shot("signed-in"));
  steps.push_back(page("return click('#accountChip');"));
  steps.push_back(
      until(R"(return q('#accountMenu') ? { chip: text('#accountChip'), menu: text('#accountMenu') } : false;)"));
  steps.push_back(shot("account-menu"));
  // The page closes the menu whenever it redraws the account (a late event of
  // the sign-in can do so); open it again until the button is there.
  steps.push_back(until(R"(if (q('#signOutButton')) return click('#signOutButton'); click('#accountChip'); return false;)"));
  steps.push_back(until(R"(return !q('#accountChip') && !!q('[data-signin="email"]');)"));
  steps.push_back(until(strip_settled("signed-out")));
  steps.push_back(shot("signed-out"));
  // Signed out it stays: nothing reported later signs the page in again.
  steps.push_back(step("wait", {{"ms", 1500}}));
  steps.push_back(page(R"(return { chip: !!q('#accountChip'), strip: document.getElementById("readyStrip").dataset.state };)"));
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
  // The strip as each picture shows it, and still signed out a moment later.
  std::vector<Json> strips;
  for (const auto& a : said)
    if (a.is_object() && a.contains("parts")) strips.push_back(a);
  ASSERT_EQ(strips.size(), 2u) << story();
  // The Mac's key names, as the core reports a Mac, whatever the web view's own platform.
  const Json ready_parts = Json::array({"Default System Microphone", "\u2303 Space to dictate"});
  EXPECT_EQ(strips[0], Json({{"state", "ready"}, {"label", "Ready"}, {"parts", ready_parts}})) << strips[0].dump();
  EXPECT_EQ(strips[1]["label"], "Sign in to start dictating") << strips[1].dump();
  EXPECT_EQ(strips[1]["parts"].size(), 1u) << strips[1].dump();
  EXPECT_EQ(said.back(), Json({{"chip", false}, {"strip", "signed-out"}})) << story();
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

TEST_F(Scenes, FirstRunWalksSignInMicrophoneAPracticeTakeAccessibilityAndSpeed) {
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
             until(strip_settled("mic-blocked")),
             shot("microphone-off"),
             step("microphonePermission", {{"status", "authorized"}}),
             until(press_then("check-mic", stage_says("Press your hotkey and say anything"))),
             // Pictured once the strip has rolled from the blocked microphone to Ready.
             until(strip_settled("ready")),
             shot("dictate"),
             step("playWav", {{"microphone", "mic"}, {"file", "practice.wav"}}),
             step("tap", {{"keys", "Control+Space"}}),
             step("waitFor", {{"event", "recording-started"}, {"timeoutMs", 20000}}),
             step("wait", {{"ms", 2500}}),
             step("tap", {{"keys", "Control+Space"}}),
             // The take as said, then its speed (revealed a moment later).
             until(fmt::format(R"(return has({}, "#firstRunStage") && has("WPM", "#firstRunStage") ? text('#firstRunStage') : false;)",
                               Json(std::string(kPractice.substr(0, 20))).dump()),
                   30000),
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
  // While the microphone was off the strip asked for access, and only that.
  auto blocked = std::find_if(said.begin(), said.end(), [](const Json& a) { return a.is_object() && a.contains("parts"); });
  ASSERT_NE(blocked, said.end()) << story();
  EXPECT_EQ(*blocked, Json({{"state", "mic-blocked"},
                            {"label", "Mic access needed"},
                            {"parts", Json::array({"System Settings › Privacy & Security"})}}));
  // Allowed, it is ready to dictate, and only that.
  ASSERT_NE(std::next(blocked), said.end());
  auto allowed = std::find_if(std::next(blocked), said.end(), [](const Json& a) { return a.is_object() && a.contains("parts"); });
  ASSERT_NE(allowed, said.end()) << story();
  EXPECT_EQ(*allowed, Json({{"state", "ready"},
                            {"label", "Ready"},
                            {"parts", Json::array({"Default System Microphone", "\u2303 Space to dictate"})}}));
  // The take landed on the stage as spoken, with its speed.
  EXPECT_FALSE(practice.empty()) << story();
  EXPECT_NE(practice.find("WPM"), std::string::npos) << practice;
  EXPECT_FALSE(speed.empty()) << story();
  const auto shots = pictures("first-run");
  EXPECT_EQ(shots.size(), 8u);
  for (const auto& [name, image] : shots) EXPECT_GT(colours(image), 20u) << name << " is blank";
}

constexpr std::string_view kTake = "The indicator shows every state.";

// The indicator's pill fully shown and painted (its entrance is animated).
constexpr std::string_view kPillDrawn = R"(
const p = document.getElementById("recordingIndicator");
if (!p || p.getBoundingClientRect().width === 0 || getComputedStyle(p).opacity !== "1") return false;
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return true;)";

constexpr std::string_view kProcessingShown = R"(
if (!document.getElementById("recordingIndicator")?.classList.contains("processing-state")) return false;)";

// The take is over: the pill went back to waiting for the next one (a hidden
// window gets no animation frames to wait for).
constexpr std::string_view kPillHidden = R"(
const p = document.getElementById("recordingIndicator");
return !!p && p.classList.contains("entrance-armed") && !p.classList.contains("processing-state");)";

TEST_F(Scenes, TheIndicatorDrawsRecordingProcessingAndDoneAndItsCancelRegionCancels) {
  if (!make_speech(std::string(kTake), "take.wav")) GTEST_SKIP() << "espeak-ng and sox make the speech fixture";
  start_service({std::string(kTake)});
  // The service holds its answer back long enough to see the processing state.
  httplib::Client control("127.0.0.1", std::stoi(port));
  ASSERT_TRUE(control.Post("/__dev/faults",
                           R"({"path":"/api/ai/transcribe","action":"delay","delayMs":2500,"count":1})",
                           "application/json"));
  Json steps = signed_in_start();
  append(steps,
         Json::array({
             step("launchApp", {{"app", "editor"}, {"bundleId", "com.apple.TextEdit"}, {"name", "TextEdit"}}),
             step("focus", {{"app", "editor"}}),
             step("waitFor", {{"ready", "indicator"}, {"timeoutMs", 30000}}),
             step("playWav", {{"microphone", "mic"}, {"file", "take.wav"}}),
             step("tap", {{"keys", "Control+Space"}}),
             step("waitFor", {{"event", "recording-started"}, {"timeoutMs", 20000}}),
             until(kPillDrawn, 20'000, "indicator"),
             shot("recording", "indicator"),
             step("tap", {{"keys", "Control+Space"}}),
             // Each picture waits for the page to show its state: a loaded machine
             // may paint a state well after the core sent it.
             until(std::string(kProcessingShown) + std::string(kPillDrawn), 20'000, "indicator"),
             shot("processing", "indicator"),
             step("waitFor", {{"field", {{"app", "editor"}, {"contains", "every state"}}}, {"timeoutMs", 20000}}),
             until(kPillHidden, 20'000, "indicator"),
             shot("done", "indicator"),
             // A second take, cancelled from the indicator's cancel region; its
             // press would be ignored while the first is still processing.
             step("waitFor", {{"idle", true}, {"timeoutMs", 20000}}),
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
  // One take was transcribed; the other ended as cancelled (its upload, which
  // streams while recording, was cut off with it).
  EXPECT_EQ(events_named(transcript(), "transcription-complete"), 1u) << story();
  EXPECT_NE(story().find(R"("outcome":"cancelled")"), std::string::npos) << story();

  auto shots = pictures("indicator");
  ASSERT_EQ(shots.size(), 2u) << story();
  EXPECT_GT(colours(shots["recording"]), 10u) << "the recording indicator is blank";
  EXPECT_GT(colours(shots["processing"]), 10u) << "the processing indicator is blank";
  EXPECT_NE(shots["recording"].rgba, shots["processing"].rgba);
  // Once the take is done the panel is hidden: no picture, and the run says why.
  std::vector<std::string> hidden;
  for (const auto& line : of_kind(transcript(), "screenshot"))
    if (line.value("hidden", false)) hidden.push_back(line.value("name", ""));
  EXPECT_EQ(hidden, std::vector<std::string>{"done"}) << story();
}

// The card `id` of the indicator shown; answers its text and where it is
// drawn, in the picture's pixels.
std::string card_shown(std::string_view id) {
  return fmt::format(R"(const card = document.getElementById({});
if (!card || !card.classList.contains("visible") || getComputedStyle(card).opacity !== "1") return false;
const r = card.getBoundingClientRect(), k = devicePixelRatio;
return {{ text: card.innerText.replace(/\s+/g, " ").trim(), box: [r.left * k, r.top * k, r.width * k, r.height * k] }};)",
                     Json(std::string(id)).dump());
}

// The formatting card with its comparison open: the comparison's text and box.
constexpr std::string_view kFormattedShown = R"(
const pill = document.getElementById("recordingIndicator");
const diff = document.getElementById("diffPopup");
if (!pill?.classList.contains("magic-state") || !diff || diff.hidden || getComputedStyle(diff).opacity !== "1") return false;
const r = diff.getBoundingClientRect(), k = devicePixelRatio;
return { text: diff.innerText.replace(/\s+/g, " ").trim(), box: [r.left * k, r.top * k, r.width * k, r.height * k] };)";

// A box the page measured, [left, top, width, height] in the picture's
// pixels, as an area of the picture.
window_testing::Area area_of(const Json& box) {
  const auto at = [&](size_t i) { return static_cast<uint32_t>(std::max(0.0, box[i].get<double>())); };
  return {at(0), at(1), at(2), at(3)};
}

// The light, opaque pixels of a dark card: its text. The card's grain is
// dark, so a card whose text is not drawn has next to none, however many
// colours the grain gives it.
size_t text_pixels(const ov::webview::Image& image, const Json& box) {
  return window_testing::count_pixels(
      image, area_of(box), [](const uint8_t* p) { return p[3] > 200 && p[0] * 299 + p[1] * 587 + p[2] * 114 >= 160'000; });
}

// One take that may not land in the field: played, started, stopped.
Json take(int n) {
  return Json::array({
      step("waitFor", {{"idle", true}, {"timeoutMs", 30000}}),
      step("playWav", {{"microphone", "mic"}, {"file", "take.wav"}}),
      step("tap", {{"keys", "Control+Space"}}),
      step("waitFor", {{"event", "recording-started"}, {"count", n}, {"timeoutMs", 30000}}),
      step("wait", {{"ms", 1500}}),
      step("tap", {{"keys", "Control+Space"}}),
  });
}

TEST_F(Scenes, TheIndicatorShowsItsCardsAFormattedTakeALanguageQuestionAFailedInsertionAndASuggestion) {
  if (!make_speech("A take for each card of the indicator.", "take.wav")) {
    GTEST_SKIP() << "espeak-ng and sox make the speech fixture";
  }
  start_service();
  httplib::Client control("127.0.0.1", std::stoi(port));
  for (const Json& answer : {
           // Formatted: what was said differs from the text that lands.
           Json{{"text", "Hello, world. Nice to meet you."},
                {"originalTranscription", "hello world nice to meet you"},
                {"detectedLanguage", "en"}},
           // Heard in a language that is none of the user's two.
           Json{{"text", "Guten Tag, wie geht es dir?"}, {"detectedLanguage", "de"}},
           // Heard again in the language the user picks: the service fails,
           // and the card says nothing was inserted.
           Json{{"answer", {{"type", "transcription_failed"}, {"message", "engine down"}}}},
           // Lands, and the user then fixes a word of it.
           Json{{"text", "See you at the wrold fair."}, {"detectedLanguage", "en"}},
       }) {
    ASSERT_TRUE(control.Post("/__dev/transcripts", answer.dump(), "application/json"));
  }
  Json steps = signed_in_start();
  append(steps, editor_in_front());
  steps.push_back(step("waitFor", {{"ready", "indicator"}, {"timeoutMs", 30000}}));
  steps.push_back(step("invoke", {{"command", "set_favorite_languages"}, {"args", {{"languages", {"en", "fr"}}}}}));
  append(steps, take(1));
  steps.push_back(until(kFormattedShown, 20'000, "indicator"));
  steps.push_back(shot("formatted", "indicator"));
  steps.push_back(step("waitFor", {{"field", {{"app", "editor"}, {"contains", "Nice to meet you."}}}, {"timeoutMs", 20000}}));
  append(steps, take(2));
  steps.push_back(until(card_shown("languageConfirmContent"), 20'000, "indicator"));
  steps.push_back(shot("language", "indicator"));
  steps.push_back(page(R"(return click('#languageConfirmButtons [data-lang="fr"]');)", "indicator"));
  steps.push_back(until(card_shown("insertionFailureContent"), 20'000, "indicator"));
  steps.push_back(shot("failure", "indicator"));
  steps.push_back(step("fieldText", {{"app", "editor"}, {"text", ""}}));
  append(steps, take(3));
  steps.push_back(step("waitFor", {{"field", {{"app", "editor"}, {"contains", "wrold fair"}}}, {"timeoutMs", 20000}}));
  // Fixed once the application watches the take it typed (a quarter second on).
  steps.push_back(step("wait", {{"ms", 1000}}));
  steps.push_back(step("fieldText", {{"app", "editor"}, {"text", "See you at the world fair. "}}));
  steps.push_back(until(card_shown("dictionarySuggestionContent"), 40'000, "indicator"));
  steps.push_back(shot("suggestion", "indicator"));
  steps.push_back(step("quit"));
  ASSERT_EQ(play(steps, 180s), 0) << story();
  EXPECT_TRUE(of_kind(transcript(), "step-failed").empty()) << story();

  // Each card as the page drew it, in the order the takes came.
  std::vector<Json> cards;
  for (const auto& answer : answers())
    if (answer.is_object() && answer.contains("box")) cards.push_back(answer);
  ASSERT_EQ(cards.size(), 4u) << story();
  const auto said = [&](size_t i) { return cards[i]["text"].get<std::string>(); };
  EXPECT_NE(said(0).find("Hello, world."), std::string::npos) << said(0);
  EXPECT_NE(said(1).find("Which language was that?"), std::string::npos) << said(1);
  EXPECT_NE(said(1).find("French"), std::string::npos) << said(1);
  EXPECT_NE(said(2).find("Nothing was inserted."), std::string::npos) << said(2);
  EXPECT_NE(said(3).find("wrold"), std::string::npos) << said(3);
  EXPECT_NE(said(3).find("world"), std::string::npos) << said(3);
  // The German take was never typed; the last one was, then fixed.
  const auto field = field_text(transcript());
  EXPECT_EQ(field, "See you at the world fair. ") << field;

  auto shots = pictures("indicator-cards");
  ASSERT_EQ(shots.size(), 4u) << story();
  for (const auto& [name, image] : shots) EXPECT_GT(colours(image), 20u) << name << " is blank";
  // Each card's text is drawn: light pixels inside it, which its grain alone never gives.
  const char* names[] = {"formatted", "language", "failure", "suggestion"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_GT(text_pixels(shots[names[i]], cards[i]["box"]), 100u) << names[i] << ": the card's text is not drawn";
  }
  for (const auto& [a, first] : shots) {
    for (const auto& [b, second] : shots) {
      if (a < b) {
        EXPECT_NE(first.rgba, second.rgba) << a << " and " << b << " look the same";
      }
    }
  }
}

// The companion strip settled on `state` with its parts, measured: its label
// whole and apart from every part shown, and no key cap without its key.
std::string strip_measured(std::string_view state) {
  return fmt::format(R"(const strip = document.getElementById("readyStrip");
const parts = Array.from(strip.querySelectorAll("[data-strip-only]"));
if (strip.dataset.state !== {0} || parts.some((p) => p.classList.contains("is-leaving")) || document.querySelector("#stripLabel .rl")) return false;
const label = document.getElementById("stripLabel");
const l = label.getBoundingClientRect();
const visible = parts.filter(shown);
if (visible.length === 0) return false;
return {{
  label: label.innerText,
  whole: label.scrollWidth <= Math.ceil(l.width),
  overlapping: visible.filter((p) => {{ const r = p.getBoundingClientRect(); return r.left < l.right && r.right > l.left; }}).length,
  emptyCaps: Array.from(strip.querySelectorAll(".strip-keys")).filter(shown).filter((k) => k.children.length === 0 || Array.from(k.children).some((c) => c.textContent.trim() === "")).length,
  parts: visible.map((p) => p.innerText.replace(/\s+/g, " ").trim()),
}};)",
                     Json(std::string(state)).dump());
}

// The walk's landed take with its words drawn: the step, the count and the card's words.
constexpr std::string_view kWalkTakeShown = R"(
const stage = document.getElementById("firstRunStage");
const words = Array.from(stage.querySelectorAll("#firstRunCanvas .fr-word"));
if (words.length === 0 || words.some((w) => getComputedStyle(w).opacity !== "1")) return false;
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return { progress: text("#firstRunSetupText"), card: words.map((w) => w.textContent).join(" ") };)";

// The spelling selects of Settings › Languages as drawn: how the toolkit
// was asked to draw them, and where the first one is.
constexpr std::string_view kSpellingShown = R"(
click('.app-nav [data-page="settings"]');
click('[data-rail="languages"]');
const selects = Array.from(document.querySelectorAll("#spellingSelects select")).filter(shown);
if (selects.length === 0) return false;
selects[0].scrollIntoView({ block: "center" });
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const r = selects[0].getBoundingClientRect();
return { appearance: Array.from(new Set(selects.map((s) => getComputedStyle(s).webkitAppearance))), box: [r.left, r.top, r.width, r.height] };)";

// The typing test's dialog open, its number field drawn: where the field is.
constexpr std::string_view kTypingTestShown = R"(
click('.app-nav [data-page="usage"]');
if (!q("#typingTestModal.open")) { click("#typingTestOpenButton"); return false; }
const field = q("#typingTestManualInput");
if (!field) return false;
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const r = field.getBoundingClientRect();
return { box: [r.left, r.top, r.width, r.height] };)";

// How many pixels of the picture's rectangle are dark (a glyph, an arrow):
// `width` pixels from `from_right` before the box's right edge.
size_t dark_pixels(const ov::webview::Image& image, const Json& box, double from_right, double width) {
  const auto at = [&](size_t i) { return box[i].get<double>(); };
  const Json part = {at(0) + at(2) - from_right, at(1) + 4, width, at(3) - 8};
  return window_testing::count_pixels(image, area_of(part), [](const uint8_t* p) { return p[0] + p[1] + p[2] < 3 * 110; });
}

constexpr std::string_view kWalkTake = "The walk keeps the practice take.";

TEST_F(Scenes, TheStripTheWalkAndTheSettingsControlsLookAsDesignedInTheRealWindow) {
  if (!make_speech(std::string(kWalkTake), "take.wav")) GTEST_SKIP() << "espeak-ng and sox make the speech fixture";
  start_service({std::string(kWalkTake)});
  Json steps = devices();
  append(steps,
         Json::array({
             // Signed out.
             until(strip_measured("signed-out")),
             shot("strip-signed-out"),
             // Signed in, the walk on its practice step; then its capture is
             // ended behind its back, and a take comes.
             step("signIn", {{"email", std::string(kEmail)}}),
             until(stage_says("Press your hotkey and say anything"), 30000),
             page(R"(return text("#firstRunSetupText");)"),
             step("waitFor", {{"called", "set_first_run_capture_state"}, {"timeoutMs", 30000}}),
             step("invoke", {{"command", "set_first_run_capture_state"}, {"args", {{"active", false}}}}),
         }));
  append(steps, editor_in_front());
  append(steps,
         Json::array({
             step("playWav", {{"microphone", "mic"}, {"file", "take.wav"}}),
             step("tap", {{"keys", "Control+Space"}}),
             step("waitFor", {{"event", "recording-started"}, {"timeoutMs", 30000}}),
             step("wait", {{"ms", 1500}}),
             step("tap", {{"keys", "Control+Space"}}),
             until(kWalkTakeShown, 30000),
             shot("walk-take"),
             step("waitFor", {{"idle", true}, {"timeoutMs", 30000}}),
             until(R"(if (q('#firstRunLaterBtn')) click('#firstRunLaterBtn'); return !q('#firstRunStage');)"),
             until(strip_measured("ready")),
             shot("strip-ready"),
             until(kSpellingShown),
             shot("spelling"),
             until(kTypingTestShown),
             shot("typing-test"),
             step("quit"),
         }));
  ASSERT_EQ(play(steps, 150s), 0) << story();
  EXPECT_TRUE(of_kind(transcript(), "step-failed").empty()) << story();
  const auto said = answers();
  ASSERT_EQ(said.size(), 8u) << story();

  // The strip, signed out and ready: its label whole, nothing over it, no empty key cap.
  for (const Json& strip : {said[0], said[5]}) {
    EXPECT_EQ(strip["whole"], true) << strip.dump();
    EXPECT_EQ(strip["overlapping"], 0) << strip.dump();
    EXPECT_EQ(strip["emptyCaps"], 0) << strip.dump();
  }
  EXPECT_EQ(said[0]["label"], "Sign in to start dictating") << said[0].dump();
  EXPECT_EQ(said[5]["label"], "Ready") << said[5].dump();
  // The walk took the take as its practice and kept its count.
  EXPECT_EQ(said[3]["progress"], said[2]) << said[3].dump();
  EXPECT_EQ(said[3]["card"], std::string(kWalkTake)) << said[3].dump();
  EXPECT_EQ(field_text(transcript()).find("practice take"), std::string::npos) << "the take was also typed elsewhere";

  auto shots = pictures("controls");
  ASSERT_EQ(shots.size(), 5u) << story();
  for (const auto& [name, image] : shots) EXPECT_GT(colours(image), 20u) << name << " is blank";
  // The spelling selects are drawn by the page, not by the toolkit.
  EXPECT_EQ(said[6]["appearance"], Json::array({"none"})) << said[6].dump();
  // The number field has no spin arrows at its right end.
  EXPECT_EQ(dark_pixels(shots["typing-test"], said[7]["box"], 18, 14), 0u) << said[7].dump();
}

// The settings a person changes on the Settings page, each read back from
// the page as it shows them; the editor's paste row appears once the page
// has its list of applications.
constexpr std::string_view kShownSettings = R"(
click('.app-nav [data-page="settings"]');
click('[data-rail="paste"]');
const row = document.querySelector('.paste-app-row .paste-app-mode');
if (!row || text('#hotkeyDisplay') === "" || !q('#declaredLanguageChips')?.children.length) return false;
const paste = `${row.closest(".paste-app-row").dataset.appId}=${row.value}`;
click('[data-rail="languages"]');
const languages = text('#declaredLanguageChips');
click('[data-rail="formatting"]');
const tone = q('.tone-option[aria-checked="true"]')?.dataset.tonePreset ?? null;
click('[data-rail="general"]');
const hotkey = text('#hotkeyDisplay');
return { languages, tone, hotkey, paste };)";

constexpr std::string_view kFirstTake = "The first take lands in the editor.";

TEST_F(Scenes, SettingsChangedOnThePageOutliveARestartAndReachTheService) {
  if (!make_speech(std::string(kFirstTake), "take.wav")) GTEST_SKIP() << "espeak-ng and sox make the speech fixture";
  start_service({std::string(kFirstTake)});
  Json steps = devices();
  append(steps, sign_in_steps(kEmail));
  append(steps, leave_first_run());
  // A take into the editor puts it on the paste section's list of applications.
  append(steps, editor_in_front());
  append(steps, dictation("first take", 1));
  append(
      steps,
      Json::array({
          until(kShownSettings),
          // A language from the picker.
          page("click('[data-rail=\"languages\"]'); return click('#addLanguageButton');"),
          page("return type('#languagePickerSearch', 'French');"),
          until(R"(const o = q('.language-option[data-code="fr"]'); return o ? click(o) : false;)"),
          until(R"(return has("French", "#declaredLanguageChips");)"),
          // The editor's paste mode.
          page(R"(click('[data-rail="paste"]');
return pick('.paste-app-row .paste-app-mode', "type");)"),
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
          until(kShownSettings),
          shot("changed"),
          // The upload follows the last change after a short quiet time.
          step("wait", {{"ms", 2500}}),
          step("quit"),
      }));
  ASSERT_EQ(play(steps, 150s), 0) << story();
  std::vector<Json> before;
  for (const auto& answer : answers())
    if (answer.is_object() && answer.contains("hotkey")) before.push_back(answer);
  ASSERT_GE(before.size(), 2u) << story();
  const Json initial = before.front();
  const Json changed = before.back();
  EXPECT_NE(changed["languages"].get<std::string>().find("French"), std::string::npos) << changed.dump();
  EXPECT_EQ(changed["tone"], "casual") << changed.dump();
  EXPECT_EQ(changed["paste"], "com.apple.textedit=type") << changed.dump();
  EXPECT_NE(initial["paste"], changed["paste"]) << initial.dump();
  EXPECT_NE(changed["hotkey"], initial["hotkey"]) << changed.dump();
  (void)pictures("settings");

  // Started again: the page shows the same, read from the stored settings.
  Json again = devices();
  again.push_back(until(kShownSettings));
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
  EXPECT_NE(text.find("\"com.apple.textedit\":\"type\""), std::string::npos) << text;
  EXPECT_NE(text.find("Shift+K"), std::string::npos) << text;

  // Preference sync uploaded the synchronised ones (the hotkey stays on this
  // computer).
  httplib::Client service_client("127.0.0.1", std::stoi(port));
  auto uploaded = service_client.Get(fmt::format("/__dev/preferences?email={}", kEmail));
  ASSERT_TRUE(uploaded) << "the dev service did not answer";
  EXPECT_NE(uploaded->body.find("\"fr\""), std::string::npos) << uploaded->body;
  EXPECT_NE(uploaded->body.find("casual"), std::string::npos) << uploaded->body;
  EXPECT_NE(uploaded->body.find("\"com.apple.textedit\":\"type\""), std::string::npos) << uploaded->body;
}

// Takes chosen in History: the row with `fragment`, clicked.
std::string choose_take(std::string_view fragment) {
  return fmt::format(R"(click('.app-nav [data-page="transcription"]');
const row = Array.from(document.querySelectorAll(".history-row")).find((r) => shown(r) && r.textContent.includes({}));
return row ? click(row) : false;)",
                     Json(std::string(fragment)).dump());
}

// The chosen take's player, once the media request for its recording was
// answered: the recording's bytes are the audio element's source, its length
// is read from them, and the web view's media player has opened them.
constexpr std::string_view kPlayable = R"(
const player = q("#historyPlayer");
const audio = player?.querySelector("audio");
if (!player || !player.classList.contains("has-wave") || !audio || !audio.src) return false;
if (audio.readyState < HTMLMediaElement.HAVE_METADATA || !(audio.duration > 0)) return false;
return { total: text(".history-time-total"), source: audio.src.slice(0, 5), seconds: audio.duration };)";

// Recordings are kept only once the user asks for it: "Save recordings" in
// History's settings, turned on and read back from the core.
Json keep_recordings() {
  return Json::array({
      until(R"(click('.app-nav [data-page="transcription"]');
if (!q('#historyPopover')) click('#historyFootButton');
const toggle = q('#historySaveRecordingsToggle');
if (toggle && !toggle.checked) click(toggle);
return !!toggle && toggle.checked;)"),
      until(R"(const config = await window.__ovBridge.invoke("get_config", {});
return config?.user?.saveRecordingsLocally === true;)"),
      page(R"(if (q('#historyPopover')) click('#historyFootButton'); return true;)"),
  });
}

TEST_F(Scenes, HistoryPlaysThreeTakesAndAnEditTeachesTheDictionaryForTheNextTake) {
  const std::vector<std::string> takes{"Notes from the garden walk.", "The kitchen needs new tiles.",
                                       "Send the draft to Kowalsky today.", "Kowalsky answered the draft."};
  if (!make_speech("A short take for the history.", "take.wav")) GTEST_SKIP() << "espeak-ng and sox make the speech fixture";
  start_service(takes);
  Json steps = signed_in_start();
  append(steps, keep_recordings());
  append(steps, editor_in_front());
  append(steps, dictation("garden walk", 1));
  append(steps, dictation("new tiles", 2));
  append(steps, dictation("to Kowalsky today", 3));
  append(steps,
         Json::array({
             until(R"(click('.app-nav [data-page="transcription"]');
const rows = Array.from(document.querySelectorAll(".history-row")).filter(shown);
return rows.length === 3 ? rows.map((r) => r.textContent) : false;)"),
             // Each take's recording is asked for and plays.
             until(choose_take("garden walk")),
             until(kPlayable),
             until(choose_take("new tiles")),
             until(kPlayable),
             until(choose_take("Kowalsky today")),
             until(kPlayable),
             shot("history"),
             // The misheard name corrected in the take editor.
             page("return click('#historyEditButton');"),
             until(R"(return !!q('#historyEditorInput');)"),
             page(R"(return type('#historyEditorInput', q('#historyEditorInput').value.replace("Kowalsky", "Kowalski"));)"),
             until(R"(const row = q('#historySuggestions .suggestion-row');
return row && row.querySelector("input").checked ? row.textContent : false;)"),
             shot("editing"),
             page("return click('#historyEditFinish');"),
             until(R"(return q('#historyEditNote')?.textContent.includes("added to your Dictionary") ? text('#historyEditNote') : false;)"),
             until(R"(click('.app-nav [data-page="dictionary"]'); return has("Kowalski", "#dictionaryPage");)"),
             shot("dictionary"),
             // The next take uses the entry.
             step("focus", {{"app", "editor"}}),
         }));
  append(steps, dictation("answered the draft", 4));
  steps.push_back(step("quit"));
  ASSERT_EQ(play(steps, 180s), 0) << story();
  EXPECT_TRUE(of_kind(transcript(), "step-failed").empty()) << story();

  const auto said = answers();
  size_t playable = 0;
  for (const auto& answer : said) {
    if (!answer.is_object() || !answer.contains("source")) continue;
    ++playable;
    EXPECT_EQ(answer["source"], "blob:") << answer.dump();
    EXPECT_NE(answer["total"], "0:00") << answer.dump();
    EXPECT_GT(answer["seconds"].get<double>(), 1.0) << answer.dump();
  }
  EXPECT_EQ(playable, 3u) << story();
  const auto field = field_text(transcript());
  EXPECT_NE(field.find("Kowalski answered the draft"), std::string::npos) << field;
  EXPECT_NE(field.find("Send the draft to Kowalsky today"), std::string::npos) << field;

  auto config = ov::core::json::parse(read_text(config_file()));
  ASSERT_TRUE(config.has_value());
  EXPECT_NE(config->dump().find(R"("incorrect":"Kowalsky")"), std::string::npos) << config->dump();
  auto shots = pictures("history");
  ASSERT_EQ(shots.size(), 3u) << story();
  for (const auto& [name, image] : shots) EXPECT_GT(colours(image), 20u) << name << " is blank";
}

// Today's date on the service's clock (UTC), as its usage records name days.
std::string utc_date_today() {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

TEST_F(Scenes, ActivityShowsTheServiceStatisticsAndSavesTheShareCardToDownloads) {
  start_service();
  // The user's Downloads folder, as every home on the desktop has one.
  std::filesystem::create_directories(home / "Downloads");
  httplib::Client control("127.0.0.1", std::stoi(port));
  ASSERT_TRUE(control.Post(
      "/__dev/usage",
      Json{{"email", std::string(kEmail)}, {"date", utc_date_today()}, {"words", 1234}, {"seconds", 480}}.dump(),
      "application/json"));
  Json steps = signed_in_start();
  append(steps,
         Json::array({
             until(R"(click('.app-nav [data-page="usage"]');
const words = document.querySelector("#totalWordsSpokenValue .sr-only")?.textContent ?? "";
return words !== "" && !q("#usageShareButton").disabled ? { words } : false;)",
                   30000),
             shot("activity"),
             until(R"(return click('#usageShareButton') && q('#shareStatsModal.open') ? true : false;)"),
             // The preview as it stands on the sheet.
             until(R"(const card = q('#shareStatsModal .share-card.is-active');
return card && card.offsetWidth > 0 ? { style: card.dataset.style, width: card.offsetWidth, height: card.offsetHeight } : false;)"),
             shot("share-sheet"),
             page("return click('#shareSaveButton');"),
             until(R"(const s = text('#shareStatus'); return /Saved|Couldn't/.test(s) ? { status: s } : false;)",
                   30000),
             // The preview as the export draws it (square corners, no shadow), and where it lies.
             page(R"(const square = document.createElement("style");
square.textContent = ".share-card{border-radius:0!important;box-shadow:none!important}";
document.head.append(square);
const r = q('#shareStatsModal .share-card.is-active').getBoundingClientRect(), k = devicePixelRatio;
return { placed: [r.left * k, r.top * k, r.width * k, r.height * k] };)"),
             shot("share-preview"),
             step("quit"),
         }));
  ASSERT_EQ(play(steps, 120s), 0) << story();
  EXPECT_TRUE(of_kind(transcript(), "step-failed").empty()) << story();

  // The figure from the service's record of the user's words.
  const auto said = answers();
  ASSERT_FALSE(said.empty());
  auto figure = std::find_if(said.begin(), said.end(), [](const Json& a) { return a.is_object() && a.contains("words"); });
  ASSERT_NE(figure, said.end()) << story();
  EXPECT_EQ(*figure, Json({{"words", "1234"}})) << story();
  Json preview, placed;
  for (const auto& answer : said) {
    if (answer.is_object() && answer.contains("style")) preview = answer;
    if (answer.is_object() && answer.contains("placed")) placed = answer["placed"];
  }
  ASSERT_TRUE(preview.is_object() && placed.is_array()) << story();
  auto status =
      std::find_if(said.begin(), said.end(), [](const Json& a) { return a.is_object() && a.contains("status"); });
  ASSERT_NE(status, said.end()) << story();
  EXPECT_NE((*status)["status"].get<std::string>().find("to Downloads."), std::string::npos) << status->dump();

  // One PNG in Downloads, of the preview's proportions.
  std::vector<std::filesystem::path> saved;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(home / "Downloads", ec)) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u) << story();
  EXPECT_EQ(saved[0].extension(), ".png");
  const auto image = window_testing::read_png(saved[0]);
  ASSERT_TRUE(image.has_value()) << saved[0] << " is no PNG";
  EXPECT_GT(colours(*image), 20u) << "the saved card is blank";
  const double width = preview["width"].get<double>(), height = preview["height"].get<double>();
  ASSERT_GT(width, 0);
  EXPECT_NEAR(static_cast<double>(image->height), static_cast<double>(image->width) * height / width, 1.0)
      << image->width << "x" << image->height << " against a preview of " << preview.dump();
  std::filesystem::create_directories(window_testing::shots_dir(), ec);
  std::filesystem::copy_file(saved[0], window_testing::shots_dir() / "activity-share-card.png",
                             std::filesystem::copy_options::overwrite_existing, ec);
  auto shots = pictures("activity");
  ASSERT_EQ(shots.size(), 3u) << story();
  for (const auto& [name, image] : shots) EXPECT_GT(colours(image), 20u) << name << " is blank";

  // The saved card is its preview, compared area by area as a reader would: each label beside its figure, in
  // the card's font. In a fallback font the labels and figures wrap onto second lines.
  const double apart = window_testing::largest_cell_difference(shots.at("share-preview"), area_of(placed), *image, 27);
  EXPECT_LT(apart, 12.0) << "the saved card (build/window-shots/activity-share-card.png) differs from its preview "
                            "(activity-share-preview.png) by "
                         << apart << " in " << placed.dump();
}

}  // namespace
}  // namespace orvane::process_testing
