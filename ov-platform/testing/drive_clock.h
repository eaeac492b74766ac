#pragma once
// Runs a blocking platform call on its own thread and hands it time on a
// manual clock, one millisecond at a time whenever it waits, so pauses and
// time limits pass at exact instants without real sleeping.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "ov-core/runtime/clock.h"

namespace ov::platform::testing {

template <class F>
auto run_on_manual_clock(ov::core::runtime::ManualClock& clock, F&& call) {
  using Result = decltype(call());
  std::optional<Result> result;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    result.emplace(call());
    done.store(true);
  });
  const auto real_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done.load()) {
    if (std::chrono::steady_clock::now() > real_deadline) {
      ADD_FAILURE() << "the call did not finish";
      std::abort();  // a hung worker cannot be joined
    }
    if (clock.wait_for_blocked_waiters(1, std::chrono::milliseconds(2))) clock.advance(std::chrono::milliseconds(1));
  }
  worker.join();
  return std::move(*result);
}

}  // namespace ov::platform::testing
