/*
 * Names threads and logs their unexpected failures. set_current_thread_name keeps the full name in
 * a thread-local and gives the system a copy cut to 15 bytes. current_thread_name falls back to
 * "main", a system name set by someone else, or "unnamed". spawn_thread and the terminate handler
 * both report through log_thread_failure, which logs under a target that install_failure_hook can
 * replace.
 */
#include "ov-core/runtime/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "ov-core/log.h"

namespace ov::core::runtime {
namespace {

// Each thread's full name, empty until set_current_thread_name runs on that thread.
thread_local std::string t_name;
// The handler that was installed before the first install_failure_hook; it is called after the
// failure is logged.
std::terminate_handler g_previous_terminate = nullptr;

std::mutex g_failure_target_mutex;
std::string g_failure_target = "ov_core::runtime::thread";

void on_terminate() {
  log_thread_failure();
  if (g_previous_terminate) g_previous_terminate();
  // Reached when the previous handler returns or there is none, so terminate always ends the
  // process.
  std::abort();
}

}  // namespace

void set_current_thread_name(std::string name) {
  // The system keeps at most 15 bytes plus the terminator and refuses longer names, so only a
  // prefix is given.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  t_name = std::move(name);
}

std::string current_thread_name() {
  if (!t_name.empty()) return t_name;
  // On Linux, the main thread's thread id equals the process id.
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
  // A thread that a library named keeps that name. A new thread inherits its
  // creator's system name, which for threads nobody named is the program's.
  char system_name[16] = {};
  if (pthread_getname_np(pthread_self(), system_name, sizeof system_name) == 0 && system_name[0] != '\0') {
    // Cut to 15 bytes to compare like with like, since the system name holds no more.
    const std::string program = std::string(program_invocation_short_name).substr(0, 15);
    if (program != system_name) return system_name;
  }
  return "unnamed";
}

void log_thread_failure() {
  std::string target;
  {
    std::lock_guard lock(g_failure_target_mutex);
    // The target is copied under the lock and logged outside it, so logging never runs with the
    // lock held.
    target = g_failure_target;
  }
  log::error(target, "Unexpected error on thread {} [E-START-07]", current_thread_name());
}

std::thread spawn_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    set_current_thread_name(name);
    try {
      body();
    } catch (...) {
      log_thread_failure();
    }
  });
}

std::expected<std::thread, std::string> try_spawn_thread(std::string name, std::function<void()> body) {
  try {
    // Starting a std::thread throws std::system_error when the system cannot create one.
    return spawn_thread(std::move(name), std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

void install_failure_hook(std::string_view target) {
  {
    std::lock_guard lock(g_failure_target_mutex);
    g_failure_target = target;
  }
  std::terminate_handler previous = std::set_terminate(on_terminate);
  // Guards against a repeated install making on_terminate its own predecessor, which would call
  // itself without end.
  if (previous != on_terminate) g_previous_terminate = previous;
}

}  // namespace ov::core::runtime
