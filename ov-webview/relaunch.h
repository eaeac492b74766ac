#pragma once
// The restart of the application's process: the same process runs the
// executable again, so that whoever started it (a launcher, a terminal, a
// test) still waits on the one process.

#include <string>
#include <system_error>
#include <vector>

namespace ov::webview {

// Replaces the running process with `executable` and `args` (args[0] being
// the program name); descriptors other than the standard three are closed
// on the way. Returns only when the executable cannot be started.
std::error_code relaunch(const std::string& executable, const std::vector<std::string>& args);

}  // namespace ov::webview
