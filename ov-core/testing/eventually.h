#pragma once
// Test helper: waits for another thread's work without hanging a test.

#include <chrono>
#include <thread>

namespace ov::core::testing {

// Polls `pred` with tiny real sleeps until it holds or `limit` passes;
// returns whether it held.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ov::core::testing
