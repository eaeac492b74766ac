#pragma once
// Named threads whose unexpected failures are logged with the thread's name.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace ov::core::runtime {

// Starts a thread named `name` (the system name is cut to 15 bytes). An
// exception escaping `body` is logged as "Unexpected error on thread {name}
// [E-START-07]" and ends only that thread.
std::thread spawn_thread(std::string name, std::function<void()> body);

// spawn_thread for callers that go on without the thread: the system's
// refusal (no resources for another thread) is the error text instead of an
// exception.
std::expected<std::thread, std::string> try_spawn_thread(std::string name, std::function<void()> body);

// How a component starts its long-lived threads; try_spawn_thread unless a
// test has it fail.
using ThreadStarter = std::function<std::expected<std::thread, std::string>(std::string, std::function<void()>)>;

// The calling thread's name: its own when it was given one, "main" for the
// process's main thread, "unnamed" otherwise.
std::string current_thread_name();
void set_current_thread_name(std::string name);

// Logs the E-START-07 line for the calling thread.
void log_thread_failure();

// Installs a terminate handler that logs the failing thread first and then
// calls the handler that was installed before. From then on every E-START-07
// line logs under `target`: the application's, whichever layer started the
// thread (until then, this module's own).
void install_failure_hook(std::string_view target);

}  // namespace ov::core::runtime
