#pragma once
// A value with change notification: readers copy it, writers replace it, and
// watchers wait for a newer version or are called back after each announced
// change (outside the cell's lock, on the writer's thread).

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ov-core/runtime/clock.h"

namespace ov::core::runtime {

template <class T>
class WatchCell {
 public:
  using Callback = std::function<void(const T&)>;

  explicit WatchCell(T initial = T{}) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::pair<T, uint64_t> get_versioned() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }
  uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  // Replaces the value and announces the change.
  void set(T value) {
    modify([&](T& v) {
      v = std::move(value);
      return true;
    });
  }
  // Replaces the value; announces only when it differs. Returns whether it did.
  bool set_if_changed(T value) {
    return modify([&](T& v) {
      if (v == value) return false;
      v = std::move(value);
      return true;
    });
  }
  // `fn` edits the value in place and returns whether watchers are told.
  template <class F>
  bool modify(F&& fn) {
    T copy;
    std::vector<Callback> callbacks;
    {
      std::lock_guard lock(mutex_);
      if (!fn(value_)) return false;
      ++version_;
      copy = value_;
      for (auto& [id, cb] : callbacks_) callbacks.push_back(cb);
      cv_.notify_all();
    }
    for (auto& cb : callbacks) cb(copy);
    return true;
  }

  // Waits for an announced version newer than `seen`; nullopt at the deadline.
  std::optional<std::pair<T, uint64_t>> wait_changed(Clock& clock, uint64_t seen, Instant deadline) const {
    std::unique_lock lock(mutex_);
    if (!clock.wait_until(lock, cv_, deadline, [&] { return version_ > seen; })) return std::nullopt;
    return std::pair{value_, version_};
  }

  uint64_t subscribe(Callback cb) {
    std::lock_guard lock(mutex_);
    callbacks_.emplace(++next_id_, std::move(cb));
    return next_id_;
  }
  void unsubscribe(uint64_t id) {
    std::lock_guard lock(mutex_);
    callbacks_.erase(id);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  T value_;
  uint64_t version_ = 0;
  uint64_t next_id_ = 0;
  std::map<uint64_t, Callback> callbacks_;
};

}  // namespace ov::core::runtime
