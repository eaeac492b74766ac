#pragma once
// A slot of App that one writer fills once, after App exists; readers on any
// thread see it empty or filled, never anything in between. A second fill
// keeps the first value.

#include <atomic>
#include <memory>
#include <mutex>

namespace orvane {

template <class T>
class SetOnce {
 public:
  // True when this call filled the slot; otherwise `value` is left to the
  // caller (who shuts it down or drops it).
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (filled_.load(std::memory_order_relaxed)) return false;
    value_ = std::move(value);
    filled_.store(true, std::memory_order_release);
    return true;
  }
  // Empty while the slot is empty.
  std::shared_ptr<T> get() const {
    if (!filled_.load(std::memory_order_acquire)) return nullptr;
    return value_;
  }
  bool filled() const { return filled_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> filled_{false};
  std::shared_ptr<T> value_;
};

}  // namespace orvane
