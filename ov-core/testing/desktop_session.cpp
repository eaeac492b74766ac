/*
 * Starts a private Xvfb server and, where possible, a dbus-daemon session bus, both through
 * start_and_read_line, which spawns the program with a pipe on its fd 3 and waits for the single
 * line it writes there (the display number or the bus address). start puts those lines into
 * DISPLAY and DBUS_SESSION_BUS_ADDRESS of this process, so children inherit them. The destructor
 * stops the bus and then the X server, each through stop, which moves from SIGTERM to SIGKILL.
 */
#include "ov-core/testing/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

extern char** environ;

namespace ov::core::testing {
namespace {

// Starts `argv` with the write end of a fresh pipe as its fd 3 and reads the
// first line the program writes there (within `limit`).
std::expected<std::pair<pid_t, std::string>, std::string> start_and_read_line(std::vector<std::string> argv,
                                                                              std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("no pipe"));
  // The child's fd 3 must be the pipe's write end without close-on-exec, so an end that pipe2
  // already placed on 3 is moved to 10 or above first; adddup2 then creates a fresh fd 3.
  if (fds[1] == 3) {
    // dup2 onto itself would keep the close-on-exec flag.
    const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[1]);
    fds[1] = moved;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  // The servers' own chatter stays out of the test output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks args[0] up on PATH; both pipe ends are close-on-exec, so the child keeps
  // only fd 3, and closing the parent's write end next lets read see end of file once the child
  // drops its copy.
  const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return std::unexpected(argv[0] + ": " + std::strerror(err));
  }
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Reading stops at the first newline, at the deadline, or on end of file or a read error; a poll
  // timeout or failure loops back to the deadline check.
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // Only the text before the first newline counts; with no newline the child is killed and reaped,
  // so nothing outlives the failure.
  const auto end = line.find('\n');
  if (end == std::string::npos) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(argv[0] + " did not say where it listens");
  }
  return std::pair{pid, line.substr(0, end)};
}

// A pid of -1 means the server never started; otherwise up to 200 checks 10 ms apart (about two
// seconds) wait for a clean exit before SIGKILL and a blocking wait.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::poll(nullptr, 0, 10);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::expected<std::unique_ptr<DesktopSession>, std::string> DesktopSession::start(const std::string& screen) {
  std::unique_ptr<DesktopSession> session(new DesktopSession());
  auto xvfb = start_and_read_line({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen},
                                  std::chrono::seconds(30));
  if (!xvfb) return std::unexpected(xvfb.error());
  session->xvfb_ = xvfb->first;
  // -displayfd makes Xvfb write the display number it chose, so a line "5" becomes ":5".
  session->display_ = ":" + xvfb->second;
  ::setenv("DISPLAY", session->display_.c_str(), 1);

  auto bus = start_and_read_line({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
                                 std::chrono::seconds(10));
  // A missing or failing dbus-daemon is not an error: bus_ stays -1 and bus_address_ stays empty.
  if (bus) {
    session->bus_ = bus->first;
    session->bus_address_ = bus->second;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session->bus_address_.c_str(), 1);
  } else {
    // No bus: nothing may start one on the side (an autolaunched bus outlives the test).
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  }
  return session;
}

DesktopSession::~DesktopSession() {
  stop(bus_);
  stop(xvfb_);
}

}  // namespace ov::core::testing
