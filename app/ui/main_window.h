#pragma once
// The main window: built hidden on demand, shown with a reason, kept within
// the application's own content.

#include <string>
#include <string_view>

#include "app/app.h"

namespace orvane {

inline constexpr std::string_view kMainWindowLabel = "main";

// Callable from any thread; the window work runs later on the main thread.
// Does nothing while quitting. The first call of the process also maximises.
void show_main_window(App& app, std::string_view reason);

// Main thread only: the existing "main" window, or a new hidden one.
ov::webview::Result<> build_main_window(App& app);

// Work-area height in points minus 24, within 580..846; 846 without a monitor.
double default_main_window_height(const std::optional<ov::webview::Monitor>& primary);

// Allows the application's own content; hands anything else to
// open_external_link and refuses it.
bool main_window_navigation_filter(App& app, const std::string& url);

// The close button of "main": hides instead of closing while the tray icon
// exists and the application is not quitting.
void on_main_window_event(ov::webview::Application& handle, const std::string& label, ov::webview::WindowEvent& event);

}  // namespace orvane
