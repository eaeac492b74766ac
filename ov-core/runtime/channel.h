#pragma once
// Unbounded multi-producer channel with deadline-aware receives.

#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>

#include "ov-core/runtime/clock.h"

namespace ov::core::runtime {

enum class RecvError { Timeout, Closed };

template <class T>
class Channel {
 public:
  // False once the channel is closed; the value is dropped.
  // Notifications happen under the lock: a receiver may destroy the channel
  // as soon as it has taken the last value.
  bool send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(value));
    cv_.notify_one();
    return true;
  }
  // Receivers drain what is queued, then see Closed.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }
  // Blocks without a deadline; nullopt once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    return pop_locked();
  }
  std::expected<T, RecvError> recv_until(Clock& clock, Instant deadline) {
    std::unique_lock lock(mutex_);
    clock.wait_until(lock, cv_, deadline, [&] { return !queue_.empty() || closed_; });
    if (auto v = pop_locked()) return std::move(*v);
    return std::unexpected(closed_ ? RecvError::Closed : RecvError::Timeout);
  }
  std::expected<T, RecvError> recv_for(Clock& clock, Duration timeout) {
    return recv_until(clock, clock.now() + timeout);
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace ov::core::runtime
