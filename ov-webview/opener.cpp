/*
 * Opens a URL by parsing it, serialising it again, and passing it as the only argument to a
 * program started with posix_spawnp. The call then waits for that program to exit. Each failure
 * becomes a text error: text that does not parse as a URL, a failed start, a failed wait, or an
 * exit that was not a normal zero.
 */
#include "ov-webview/opener.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "ov-core/url.h"

extern char** environ;

namespace ov::webview {

Result<std::string> url_for_opener(std::string_view url) {
  auto parsed = core::parse_url(url);
  if (!parsed) return std::unexpected("not a URL");
  return parsed->href();
}

Result<> open_url_with(const std::string& program, std::string_view url) {
  auto href = url_for_opener(url);
  if (!href) return std::unexpected(href.error());
  std::string arg0 = program;
  // posix_spawnp takes a non-const argv, so the program name is copied into a mutable string
  // first.
  char* argv[] = {arg0.data(), href->data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno.
  if (int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ); err != 0) {
    return std::unexpected(fmt::format("could not start {}: {}", program, std::strerror(err)));
  }
  int status = 0;
  // A signal that interrupts waitpid makes it return EINTR, so the wait is retried; any other
  // error gives up.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(fmt::format("lost {}: {}", program, std::strerror(errno)));
  }
  // Death by a signal counts as a failure just like a nonzero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(fmt::format("{} failed", program));
  return {};
}

}  // namespace ov::webview
