#pragma once
// Wiring of the recording indicator into the application: the thread and
// App's indicator slot, and the framework's handlers of its window.

#include <expected>
#include <string>

#include "app/app.h"
#include "ov-webview/application.h"

namespace orvane::indicator {

// Builds the indicator with its settings-backed callbacks, starts
// "ov-indicator" and fills App's indicator slot. Fails only when the thread
// cannot be started.
std::expected<void, std::string> start_indicator(App& app);

// The indicator's window is made once a second has passed since start-up and
// the main page has settled (reported ready, or given up loading), not at the
// second alone: every page shares one engine process, and the indicator's page
// load would take its time from the main page's on a slow machine. Each call
// reports one of the two; the window is asked for when the second one arrives,
// once.
enum class PrewarmCondition : unsigned { SecondPassed = 1, MainPageSettled = 2 };
void prewarm_indicator_when(App& app, PrewarmCondition met);

// Run a second after start-up: the first of the two conditions above (a quit
// by then, or later, still makes no window).
void prewarm_indicator(const std::weak_ptr<App>& app);

// The framework's handlers; they act on the window "indicator" only.
void on_indicator_page_load(ov::webview::Application& handle, const std::string& label, ov::webview::PageLoad event);
void on_indicator_window_event(ov::webview::Application& handle, const std::string& label,
                               ov::webview::WindowEvent& event);

}  // namespace orvane::indicator
