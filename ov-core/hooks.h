#pragma once
// User hooks: shell commands from the settings, run before a recording starts
// (the start waits for them) and after a dictation ends (in the background).
// A hook's command, output and environment are never logged; only its name
// and how it ended.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov-core/config/model.h"
#include "ov-core/runtime/clock.h"

namespace ov::core::hooks {

using config::Hook;
using config::HookTrigger;

// How much of each output stream a hook run keeps; the rest is read and
// dropped, so a hook that floods its output costs no memory.
inline constexpr size_t kHookOutputLimit = 1024 * 1024;

struct HookRunOutcome {
  bool ok = false;
  // The first kHookOutputLimit bytes of each stream, as valid UTF-8.
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> error;
  // "exit code {}", "stopped by a signal", "timed out", "could not start" or
  // "lost track of the process".
  std::string status;
};

// What one afterStop hook's thread owns.
struct AfterStopHookJob {
  std::string command;
  std::string name;
  runtime::Duration timeout{};
};

// The shared time-out of the hook list as a duration.
runtime::Duration hook_timeout(uint64_t timeout_ms);

// The environment a hook's shell gets: `parent` ("NAME=value" entries) with
// HOOK_VAR set to the trigger, and, when APPDIR is set, the LD_LIBRARY_PATH
// entries inside it dropped (the variable removed when none remain).
std::vector<std::string> hook_environment(const std::vector<std::string>& parent, HookTrigger trigger);

// Runs `/bin/sh -c command` in a process group of its own. Blocking: never
// call it on a task thread. Exit and output are polled every 10 ms; at the
// deadline (on `clock`) the whole group is terminated and killed. A child
// left in the background that holds the output open delays the result by at
// most 100 ms past the deadline.
HookRunOutcome run_hook(std::string_view command, HookTrigger trigger, runtime::Duration timeout,
                        runtime::Clock& clock);

// The hook's name, or its id when it has none.
std::string hook_display_name(const Hook& hook);

// Runs one beforeStart hook and logs its failure (E-HOOK-01).
void before_start_hook(const Hook& hook, runtime::Duration timeout, runtime::Clock& clock);
// Runs one afterStop hook and logs its failure (E-HOOK-02).
void after_stop_hook(const AfterStopHookJob& job, runtime::Clock& clock);

// Runs every selected beforeStart hook of `hooks`, all at once, and returns
// when the last has finished. Blocking.
void run_before_start_hooks(const std::vector<Hook>& hooks, uint64_t timeout_ms, runtime::Clock& clock);

// The afterStop jobs of `hooks`, in list order.
std::vector<AfterStopHookJob> after_stop_jobs(const config::HooksConfig& hooks);

}  // namespace ov::core::hooks
