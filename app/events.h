#pragma once
// The run events of the event loop and a second launch of the application.

#include <string>
#include <vector>

#include "app/app.h"

namespace orvane {

// Refuses a code-less exit request unless quitting, shows the main window on
// reopen, and performs the exit clean-up on the final Exit event.
void on_run_event(ov::webview::Application& handle, ov::webview::RunEvent& event);

// "--toggle" (exactly, anywhere) toggles recording through the hotkey service
// on the blocking pool; anything else brings the main window forward.
void on_second_instance(ov::webview::Application& handle, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace orvane
