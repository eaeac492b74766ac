#pragma once
// A value delivered once from one thread and awaited by others, with waits on
// the injectable clock.

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "ov-core/runtime/clock.h"

namespace ov::core::runtime {

template <class T>
class Completion {
 public:
  // Returns false when a value was already set (the first one stays).
  // Notifies under the lock: a waiter may destroy the completion as soon as it
  // sees the value.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }
  bool ready() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }
  std::optional<T> try_get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Waits without a deadline.
  T wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }
  std::optional<T> wait_until(Clock& clock, Instant deadline) const {
    std::unique_lock lock(mutex_);
    if (!clock.wait_until(lock, cv_, deadline, [&] { return value_.has_value(); })) return std::nullopt;
    return value_;
  }
  std::optional<T> wait_for(Clock& clock, Duration timeout) const {
    return wait_until(clock, clock.now() + timeout);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::optional<T> value_;
};

struct Unit {
  bool operator==(const Unit&) const = default;
};

// The work ended with an exception instead of a result; the failure was
// logged (E-START-07) on the thread that ran it.
struct TaskFailed {
  bool operator==(const TaskFailed&) const = default;
};

template <class T>
using TaskResult = std::expected<T, TaskFailed>;

// Handle on spawned work: its result once finished (or TaskFailed when the
// work threw, so no waiter is left waiting), and a cooperative abort flag that
// the work may poll.
template <class T>
class Task {
 public:
  Task() = default;
  Task(std::shared_ptr<Completion<TaskResult<T>>> done, std::shared_ptr<std::atomic<bool>> aborted)
      : done_(std::move(done)), aborted_(std::move(aborted)) {}
  bool valid() const { return done_ != nullptr; }
  bool finished() const { return done_ && done_->ready(); }
  TaskResult<T> join() const { return done_->wait(); }
  std::optional<TaskResult<T>> join_until(Clock& clock, Instant deadline) const {
    return done_->wait_until(clock, deadline);
  }
  std::optional<TaskResult<T>> join_for(Clock& clock, Duration timeout) const {
    return done_->wait_for(clock, timeout);
  }
  void abort() const {
    if (aborted_) aborted_->store(true);
  }
  bool aborted() const { return aborted_ && aborted_->load(); }

 private:
  std::shared_ptr<Completion<TaskResult<T>>> done_;
  std::shared_ptr<std::atomic<bool>> aborted_;
};

}  // namespace ov::core::runtime
