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

// The framework's handlers; they act on the window "indicator" only.
void on_indicator_page_load(ov::webview::Application& handle, const std::string& label, ov::webview::PageLoad event);
void on_indicator_window_event(ov::webview::Application& handle, const std::string& label,
                               ov::webview::WindowEvent& event);

}  // namespace orvane::indicator
