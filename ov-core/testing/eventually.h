#pragma once
// Test helper: waits for another thread's work without hanging a test.

#include <atomic>
#include <chrono>
#include <memory>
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

// Runs `body` on a thread of its own and waits up to `limit` for it to
// return; whether it did. A body that never returns (stuck opening a FIFO,
// say) is left behind, detached, so that a test of code that must not block
// fails instead of hanging; such a body must own everything it uses.
template <class F>
bool returns_within(F body, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([body = std::move(body), done]() mutable {
    body();
    *done = true;
  }).detach();
  return eventually([&] { return done->load(); }, limit);
}

}  // namespace ov::core::testing
