#pragma once
// The run events of the event loop and a second launch of the application.

#include <string>
#include <vector>

#include "app/app.h"

namespace orvane {

// Refuses a code-less exit request unless quitting, shows the main window on
// reopen, and performs the exit clean-up on the final Exit event.
void on_run_event(ov::webview::Application& handle, ov::webview::RunEvent& event);

// A stop signal (SIGINT, SIGTERM): the quit of the tray and the menu, with
// its watchdog, given "system request". Before setup has registered App, a
// plain exit request, which the loop takes once setup is done.
void on_stop_signal(ov::webview::Application& handle);

// "--toggle" (exactly, anywhere) toggles recording through the hotkey service
// on the blocking pool; anything else brings the main window forward.
void on_second_instance(ov::webview::Application& handle, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace orvane
