/*
 * Runs user-configured shell commands as hooks before recording starts and after it stops. A
 * hook's environment is the parent's, minus any ORVANE_HOOK entry and minus LD_LIBRARY_PATH
 * entries inside APPDIR, with ORVANE_HOOK set to the trigger's text. run_hook starts "/bin/sh -c"
 * in a new process group with stdin from /dev/null and stdout and stderr on non-blocking pipes. It
 * checks for exit without blocking, draining the pipes between checks, and kills the whole group
 * at the deadline. Before-start hooks each run on their own thread and are all joined; after-stop
 * hooks are turned into jobs that carry their own command, name and timeout.
 */
#include "ov-core/hooks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ov-core/config/rules.h"
#include "ov-core/log.h"
#include "ov-core/runtime/thread.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

extern char** environ;

namespace ov::core::hooks {
namespace {

constexpr std::string_view kTarget = "ov_core::hooks";
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// How long output is still read after the child has ended or the deadline has passed, so
// descendants that keep a pipe open cannot hold run_hook forever.
constexpr auto kCollectGrace = std::chrono::milliseconds(100);

// Matches "NAME=value" exactly: for name "APPDIR", "APPDIR=/x" gives "/x", while "APPDIRS=/x" or a
// bare "APPDIR" give nothing.
std::optional<std::string_view> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Component by component, so "/opt/app" contains "/opt/app/lib" but not "/opt/app2".
bool path_inside(const std::filesystem::path& entry, const std::filesystem::path& dir) {
  auto e = entry.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d) {
    if (d->empty()) continue;  // a trailing "/" of the directory
    if (e == entry.end() || *e != *d) return false;
    ++e;
  }
  return true;
}

// The low seven bits are the terminating signal for a child killed by one; otherwise bits 8 to 15
// hold the exit code, so 0x0100 gives "exit code 1".
std::string wait_status_text(int status) {
  if ((status & 0x7f) != 0) return "stopped by a signal";
  return fmt::format("exit code {}", (status >> 8) & 0xff);
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  std::string bytes;
  bool open() const { return read_end >= 0; }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

// Both ends are close-on-exec, so the child receives only the dup2 copies made at spawn. The read
// end is non-blocking so pump's read loop stops at EAGAIN instead of waiting.
bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read_end = fds[0];
  p.write_end = fds[1];
  ::fcntl(p.read_end, F_SETFL, ::fcntl(p.read_end, F_GETFL) | O_NONBLOCK);
  return true;
}

// Reads what is ready on the open pipes, waiting at most one poll interval.
void pump(Pipe& out, Pipe& err) {
  pollfd fds[2];
  Pipe* pipes[2];
  nfds_t n = 0;
  for (Pipe* p : {&out, &err}) {
    if (!p->open()) continue;
    fds[n] = pollfd{p->read_end, POLLIN, 0};
    pipes[n++] = p;
  }
  // With both pipes closed there is nothing to poll, so sleeping one interval keeps the caller's
  // wait loop from spinning.
  if (n == 0) {
    std::this_thread::sleep_for(kPollInterval);
    return;
  }
  int ready = ::poll(fds, n, static_cast<int>(kPollInterval.count()));
  if (ready <= 0) return;
  char buffer[65536];
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    for (;;) {
      ssize_t got = ::read(pipes[i]->read_end, buffer, sizeof(buffer));
      if (got > 0) {
        // Past the limit the output is still read, so the hook never blocks
        // on a full pipe, but it is dropped.
        std::string& kept = pipes[i]->bytes;
        // room is 0 once kept has reached kHookOutputLimit, so later chunks are read and
        // discarded.
        const size_t room = kHookOutputLimit - std::min(kept.size(), kHookOutputLimit);
        kept.append(buffer, std::min(room, static_cast<size_t>(got)));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      pipes[i]->close_read();  // end of the stream, or an error that ends it
      break;
    }
  }
}

HookRunOutcome could_not_start(int err) {
  HookRunOutcome r;
  r.error = fmt::format("Failed to start hook: {}", std::strerror(err));
  r.status = "could not start";
  return r;
}

}  // namespace

runtime::Duration hook_timeout(uint64_t timeout_ms) {
  // Splits the milliseconds into whole seconds plus the remainder: 2500 ms gives 2 s plus
  // 500000000 ns.
  return std::chrono::seconds(timeout_ms / 1000) + std::chrono::nanoseconds((timeout_ms % 1000) * 1'000'000);
}

std::vector<std::string> hook_environment(const std::vector<std::string>& parent, HookTrigger trigger) {
  std::vector<std::string> env;
  env.reserve(parent.size() + 1);
  std::optional<std::string> library_path;
  auto appdir = env_value(parent, "APPDIR");
  auto ld = env_value(parent, "LD_LIBRARY_PATH");
  // Entries are rewritten only when APPDIR is non-empty, LD_LIBRARY_PATH is present, and both are
  // valid UTF-8; otherwise LD_LIBRARY_PATH passes through unchanged.
  const bool filter = appdir && !appdir->empty() && is_valid_utf8(*appdir) && ld && is_valid_utf8(*ld);
  for (const auto& entry : parent) {
    if (entry.starts_with("ORVANE_HOOK=")) continue;
    if (filter && entry.starts_with("LD_LIBRARY_PATH=")) continue;
    env.push_back(entry);
  }
  if (filter) {
    std::string kept;
    size_t pos = 0;
    std::string_view rest = *ld;
    // Using <= makes the text after the last colon count as one more item. For APPDIR=/opt/app and
    // "/opt/app/lib::/usr/lib:", only "/usr/lib" is kept, and if nothing is kept the variable is
    // left out.
    while (pos <= rest.size()) {
      size_t colon = rest.find(':', pos);
      if (colon == std::string_view::npos) colon = rest.size();
      std::string_view item = rest.substr(pos, colon - pos);
      if (!item.empty() && !path_inside(std::filesystem::path(item), std::filesystem::path(*appdir))) {
        if (!kept.empty()) kept += ':';
        kept += item;
      }
      pos = colon + 1;
    }
    if (!kept.empty()) env.push_back("LD_LIBRARY_PATH=" + kept);
  }
  // Added last, after every inherited ORVANE_HOOK was dropped, so the hook sees exactly one value.
  env.push_back(fmt::format("ORVANE_HOOK={}", config::hook_trigger_text(trigger)));
  return env;
}

HookRunOutcome run_hook(std::string_view command, HookTrigger trigger, runtime::Duration timeout,
                        runtime::Clock& clock) {
  std::vector<std::string> parent;
  for (char** e = environ; e && *e; ++e) parent.emplace_back(*e);
  std::vector<std::string> env = hook_environment(parent, trigger);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string cmd(command);
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, cmd.data(), nullptr};

  Pipe out, err;
  // If the second pipe fails, both ends of the first are closed before returning so no descriptor
  // leaks.
  if (!make_pipe(out)) return could_not_start(errno);
  if (!make_pipe(err)) {
    int e = errno;
    out.close_read();
    out.close_write();
    return could_not_start(e);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end, STDERR_FILENO);
  // A group of its own, so that a time-out reaches what the hook started too.
  posix_spawnattr_setpgroup(&attr, 0);
  // The child starts with the default signal mask, whatever this thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, sh, &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends must be closed, or the pipes would never reach end of stream while
  // this process holds them.
  out.close_write();
  err.close_write();
  if (spawned != 0) {
    out.close_read();
    err.close_read();
    return could_not_start(spawned);
  }

  // The deadline comes from the injected clock, so the time-out follows that clock rather than the
  // system time.
  const runtime::Instant deadline = clock.now() + timeout;
  enum class End { Exited, TimedOut, Lost } end = End::Exited;
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      end = End::Lost;
      break;
    }
    // Signals go to the group, -pid, so commands the shell started also end. SIGKILL follows
    // SIGTERM at once, and the blocking waitpid then reaps the child.
    if (clock.now() >= deadline) {
      ::kill(-pid, SIGTERM);
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      end = End::TimedOut;
      break;
    }
    // pump waits up to one poll interval, which paces this loop while draining output so the hook
    // never stalls on a full pipe.
    pump(out, err);
  }

  // After exit or time-out, reading continues until both pipes close or the grace after the later
  // of the deadline and now runs out.
  const runtime::Instant collect_until = std::max(deadline, clock.now()) + kCollectGrace;
  while ((out.open() || err.open()) && clock.now() < collect_until) pump(out, err);
  out.close_read();
  err.close_read();

  HookRunOutcome result;
  result.stdout_text = unicode::to_valid_utf8(out.bytes);
  result.stderr_text = unicode::to_valid_utf8(err.bytes);
  switch (end) {
    case End::Exited:
      result.status = wait_status_text(status);
      // ok is set only on this branch and only for status 0, so a time-out, a lost child or a
      // non-zero exit all produce the error text with the command and its stderr.
      result.ok = status == 0;
      break;
    case End::TimedOut:
      result.status = "timed out";
      break;
    case End::Lost:
      result.status = "lost track of the process";
      break;
  }
  if (!result.ok) result.error = fmt::format("Command failed: {}\n{}", command, result.stderr_text);
  return result;
}

std::string hook_display_name(const Hook& hook) { return hook.name ? *hook.name : hook.id; }

void before_start_hook(const Hook& hook, runtime::Duration timeout, runtime::Clock& clock) {
  auto result = run_hook(unicode::trim_unicode_white_space(hook.command), HookTrigger::BeforeStart, timeout, clock);
  if (!result.ok) {
    log::error(kTarget, "Before-recording hook \"{}\" failed ({}) [E-HOOK-01]", hook_display_name(hook), result.status);
  }
}

void after_stop_hook(const AfterStopHookJob& job, runtime::Clock& clock) {
  auto result = run_hook(job.command, HookTrigger::AfterStop, job.timeout, clock);
  if (!result.ok) {
    log::error(kTarget, "After-recording hook \"{}\" failed ({}) [E-HOOK-02]", job.name, result.status);
  }
}

// All selected hooks start at once, one thread each. Each thread holds a reference into selected,
// which stays alive because every thread is joined before returning.
void run_before_start_hooks(const std::vector<Hook>& hooks, uint64_t timeout_ms, runtime::Clock& clock) {
  auto selected = config::hooks_for_trigger(hooks, HookTrigger::BeforeStart);
  const auto timeout = hook_timeout(timeout_ms);
  std::vector<std::thread> threads;
  threads.reserve(selected.size());
  for (const auto& hook : selected) {
    threads.push_back(runtime::spawn_thread("", [&hook, timeout, &clock] { before_start_hook(hook, timeout, clock); }));
  }
  for (auto& t : threads) t.join();
}

// Each job copies the trimmed command and the display name into strings of its own, and converts
// the shared timeout_ms into a duration.
std::vector<AfterStopHookJob> after_stop_jobs(const config::HooksConfig& hooks) {
  std::vector<AfterStopHookJob> jobs;
  for (const auto& hook : config::hooks_for_trigger(hooks.hooks, HookTrigger::AfterStop)) {
    jobs.push_back(AfterStopHookJob{std::string(unicode::trim_unicode_white_space(hook.command)),
                                    hook_display_name(hook), hook_timeout(hooks.timeout_ms)});
  }
  return jobs;
}

}  // namespace ov::core::hooks
