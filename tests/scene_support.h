#pragma once
// Whole-process scenes in real windows: the built `orvane` on a virtual X
// server against the dev service, its pages driven through the automation
// channel the way a user would (click, type, wait for a text). Every wait has a
// deadline: each step its own, the scenario its overall time-out, and the
// child process a limit past that.

#include <fmt/format.h>

#include "tests/process_support.h"
#include "tests/window_support.h"

namespace orvane::process_testing {

// Page helpers every page step starts with: the first shown element for a
// selector, a button or link by its text, clicks and typing as input events.
inline constexpr std::string_view kPagePrelude = R"js(
const shown = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden" && !el.closest(".hidden");
const q = (selector) => Array.from(document.querySelectorAll(selector)).find(shown) ?? null;
const byText = (text, within = "button, a, [role=button], [role=menuitem], [role=tab], [role=option], label") =>
  Array.from(document.querySelectorAll(within)).find((el) => shown(el) && el.textContent.trim() === text) ?? null;
const click = (target) => {
  const el = typeof target === "string" ? (q(target) ?? byText(target)) : target;
  if (!el) throw new Error(`nothing to click: ${target}`);
  el.scrollIntoView({ block: "center" });
  for (const type of ["pointerdown", "mousedown", "pointerup", "mouseup"]) {
    el.dispatchEvent(new (type.startsWith("pointer") ? PointerEvent : MouseEvent)(type, { bubbles: true, cancelable: true, button: 0 }));
  }
  el.click();
  return true;
};
const type = (selector, value) => {
  const el = q(selector);
  if (!el) throw new Error(`nothing to type into: ${selector}`);
  el.focus();
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value").set;
  setter.call(el, value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
  el.dispatchEvent(new Event("change", { bubbles: true }));
  return true;
};
const pick = (selector, value) => type(selector, value);
const text = (selector = "body") => q(selector)?.innerText ?? "";
const has = (fragment, selector = "body") => text(selector).includes(fragment);
)js";

inline Json step(std::string kind, Json members = Json::object()) {
  members["do"] = std::move(kind);
  return members;
}

// Runs `script` in the page (an async function body) once.
inline Json page(std::string_view script, std::string window = "main") {
  return step("page", {{"window", std::move(window)}, {"script", std::string(kPagePrelude) + std::string(script)}});
}

// Asks `question` of the page until it answers truthy.
inline Json until(std::string_view question, int timeout_ms = 20'000, std::string window = "main") {
  return step("page", {{"window", std::move(window)},
                       {"script", std::string(kPagePrelude) + std::string(question)},
                       {"until", true},
                       {"timeoutMs", timeout_ms}});
}

inline Json shot(std::string name, std::string window = "main") {
  return step("screenshot", {{"window", std::move(window)}, {"name", std::move(name)}});
}

class Scene : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    windows = true;
  }

  // Plays `steps` in real windows with the automation channel (unless told
  // otherwise); the exit status. Each run's transcript is kept as
  // transcript-<n>.jsonl; transcript() reads the last.
  int play(Json steps, std::chrono::seconds limit = 90s, bool automation = true) {
    const Json scenario{{"timeoutSeconds", limit.count()}, {"steps", std::move(steps)}};
    std::vector<std::string> extra{"--shots=" + (dir / "shots").string()};
    if (automation) extra.push_back("--automation");
    auto env = orvane_env();
    env["ORVANE_FORCE_SHOW"] = "1";
    Child child(orvane_args(write_scenario(scenario, fmt::format("scenario-{}.json", ++runs)), std::move(extra)), env,
                dir / "orvane.out");
    const auto status = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(limit) + 20s);
    EXPECT_TRUE(status.has_value()) << "orvane outlived its scenario";
    std::error_code ec;
    std::filesystem::copy_file(transcript_path(), dir / fmt::format("transcript-{}.jsonl", runs),
                               std::filesystem::copy_options::overwrite_existing, ec);
    return status.value_or(-1);
  }

  // What went wrong, for a failed expectation.
  std::string story() const { return output() + read_text(transcript_path()); }

  // The answers of the run's page steps, in order.
  std::vector<Json> answers() const {
    std::vector<Json> out;
    for (const auto& line : of_kind(transcript(), "page")) out.push_back(line.value("answer", Json()));
    return out;
  }

  // The run's pictures by name, copied beside the build as <scene>-<name>.png.
  std::map<std::string, ov::webview::Image> pictures(const std::string& scene) const {
    std::map<std::string, ov::webview::Image> out;
    std::error_code ec;
    std::filesystem::create_directories(window_testing::shots_dir(), ec);
    for (const auto& line : of_kind(transcript(), "screenshot")) {
      if (!line.contains("file")) continue;
      const std::filesystem::path file = line.value("file", "");
      const auto name = file.stem().string().substr(3);
      std::filesystem::copy_file(file, window_testing::shots_dir() / (scene + "-" + name + ".png"),
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (auto image = window_testing::read_png(file)) out.emplace(name, std::move(*image));
    }
    return out;
  }

  std::filesystem::path config_file() const { return data_dir() / "config.json"; }

  int runs = 0;
};

}  // namespace orvane::process_testing
