/*
 * Keeps its call log and main-thread queue behind one mutex, and signals a condition variable on
 * each record so that wait_for can block until a named effect appears. run_on_main_thread runs
 * tasks inline unless main_thread_busy is set; then tasks queue until the test runs or drops them.
 * Tests can use this to drive the service's bounded main-thread wait and its did-not-run path.
 */
#pragma once
// A HotkeyHandler for tests: records every effect as a short text with the
// clock's time, and answers the recording-state queries from flags that the
// test sets. With `follow_calls`, start/stop/cancel move those flags the way
// the application would once the call has taken effect.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ov-core/runtime/clock.h"
#include "ov-hotkey/service/handler.h"

namespace ov::hotkey::testing {

class FakeHandler final : public service::HotkeyHandler {
 public:
  struct Call {
    std::string what;
    core::runtime::Instant at;
  };

  explicit FakeHandler(std::shared_ptr<core::runtime::Clock> clock) : clock_(std::move(clock)) {}

  std::atomic<bool> recording{false};
  std::atomic<bool> starting{false};
  std::atomic<bool> processing{false};
  std::atomic<bool> follow_calls{true};
  // Set before use: save_hotkey answers with this error text.
  std::optional<std::string> save_error;

  bool is_recording() override { return recording; }
  bool is_starting() override { return starting; }
  bool is_processing() override { return processing; }

  void start_recording() override {
    if (follow_calls) recording = true;
    record("start");
  }
  void stop_recording() override {
    if (follow_calls) recording = false;
    record("stop");
  }
  void cancel_recording() override {
    // Cancel clears both recording and starting; processing is left as the test set it.
    if (follow_calls) recording = starting = false;
    record("cancel");
  }
  void set_key_held(bool held) override { record(fmt::format("key_held({})", held)); }
  void set_stop_after_start(bool stop) override { record(fmt::format("stop_after_start({})", stop)); }
  void repaste() override { record("repaste"); }
  void notify(const std::string& title, const std::string& body) override {
    record(fmt::format("notify({}, {})", title, body));
  }
  void fallback_used(const std::string& configured, const std::string& fallback, const std::string&) override {
    record(fmt::format("fallback_used({}, {})", configured, fallback));
  }
  void hotkeys_unavailable(const std::string& message) override {
    record(fmt::format("hotkeys_unavailable({})", message));
  }
  void clash(const std::string& hotkey, const std::string&, service::ClashKind kind) override {
    record(fmt::format("clash({}, {})", hotkey, static_cast<int>(kind)));
  }
  void cancel_hotkey_available(bool available) override {
    record(fmt::format("cancel_hotkey_available({})", available));
  }
  std::expected<void, std::string> save_hotkey(service::HotkeyRole role, const std::string& accelerator) override {
    // The role is logged as its number, for example Cancel gives "save_hotkey(2, ...)"; the call
    // is recorded even when save_error makes it fail.
    record(fmt::format("save_hotkey({}, {})", static_cast<int>(role), accelerator));
    std::lock_guard lock(mutex_);
    if (save_error) return std::unexpected(*save_error);
    return {};
  }
  bool from_disk_image() override { return false; }
  void check_elevated_target() override { record("check_elevated_target"); }
  // Like a main thread that is busy elsewhere: tasks wait in a queue until
  // the test runs or drops them.
  std::atomic<bool> main_thread_busy{false};
  std::atomic<bool> target_elevated{false};
  bool target_is_elevated() override { return target_elevated; }

  void run_on_main_thread(service::MainThreadTask task) override {
    if (!main_thread_busy) {
      // Run inline, a registration task sets its outcome before the service starts waiting, so the
      // wait returns at once.
      task();
      return;
    }
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(task));
  }
  void run_queued_main_thread_tasks() {
    std::vector<service::MainThreadTask> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(queued_);
    }
    // Tasks run outside the mutex, so they may record effects or queue further tasks without
    // deadlocking.
    for (auto& task : tasks) task();
  }
  void drop_queued_main_thread_tasks() {
    std::vector<service::MainThreadTask> tasks;
    {
      std::lock_guard lock(mutex_);
      // The dropped tasks are destroyed when this scope ends; a registration task's guard then
      // reports that it did not run.
      tasks.swap(queued_);
    }
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // calls() copies the log under the lock, and the names are then built from that copy without
    // it.
    for (const auto& c : calls()) out.push_back(c.what);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    // Only the log is cleared; queued main-thread tasks stay.
    calls_.clear();
  }
  // Waits in real time, at most `limit`, until `what` has been called.
  bool wait_for(const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    // Waits on the real clock, not the injected one, and returns false on timeout; the whole log
    // is scanned, so an effect recorded before the call counts too.
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& c : calls_) {
        if (c.what == what) return true;
      }
      return false;
    });
  }

 private:
  void record(std::string what) {
    {
      std::lock_guard lock(mutex_);
      // Timestamps come from the injected clock, so tests with a fake clock see their own times.
      calls_.push_back({std::move(what), clock_->now()});
    }
    // Notified after the mutex is released, so woken waiters can take it at once.
    cv_.notify_all();
  }

  std::shared_ptr<core::runtime::Clock> clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<service::MainThreadTask> queued_;
};

}  // namespace ov::hotkey::testing
