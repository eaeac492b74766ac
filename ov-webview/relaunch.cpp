#include "ov-webview/relaunch.h"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>

namespace ov::webview {

std::error_code relaunch(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Sockets, logs and locks of this run must not outlive it into the next.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(executable.c_str(), argv.data());
  return std::error_code(errno, std::generic_category());
}

}  // namespace ov::webview
