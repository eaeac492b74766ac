#pragma once
// Time as a dependency. Every sleep, wait, deadline and timer goes through a
// Clock: production uses SystemClock, tests a ManualClock that they advance, so
// a 30-second behaviour is checked in microseconds without real sleeping.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ov::core::runtime {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Cancels a scheduled job. Copies share the job; cancelling after it ran is a no-op.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool cancelled() const { return cancelled_ && cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;

  // Runs `job` once after `deadline`: on the clock's timer thread (system) or
  // inside advance() (manual). Jobs must be short; longer work goes to a pool.
  // A job that throws is logged (E-START-07) and later jobs still run.
  virtual TimerHandle schedule_at(Instant deadline, std::function<void()> job) = 0;
  TimerHandle schedule_after(Duration delay, std::function<void()> job) {
    return schedule_at(now() + delay, std::move(job));
  }

  // Waits on `cv` (with `lock` held on entry and exit) until `pred` holds or
  // `deadline` passes; returns the final value of `pred`. Whoever changes what
  // `pred` reads must notify `cv` while or after holding the lock.
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                  Pred pred) {
    WaitScope scope(*this);
    while (!pred()) {
      if (now() >= deadline) return pred();
      wait_step(lock, cv, deadline, scope.token());
    }
    return true;
  }
  template <class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout, Pred pred) {
    return wait_until(lock, cv, now() + timeout, std::move(pred));
  }

  void sleep_until(Instant deadline);
  void sleep_for(Duration d) { sleep_until(now() + d); }

 protected:
  struct WaitToken;
  // Blocks until notified or the deadline passes; may return early.
  virtual void wait_step(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                         WaitToken* token) = 0;
  virtual WaitToken* begin_wait() { return nullptr; }
  virtual void end_wait(WaitToken*) {}

 private:
  class WaitScope {
   public:
    explicit WaitScope(Clock& c) : clock_(c), token_(c.begin_wait()) {}
    ~WaitScope() { clock_.end_wait(token_); }
    WaitToken* token() const { return token_; }

   private:
    Clock& clock_;
    WaitToken* token_;
  };
};

class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  // The process-wide production clock.
  static std::shared_ptr<SystemClock> instance();

  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  TimerHandle schedule_at(Instant deadline, std::function<void()> job) override;

 protected:
  void wait_step(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                 WaitToken* token) override;

 private:
  struct Timers;
  std::unique_ptr<Timers> timers_;
};

// A clock that only moves when a test advances it. advance() fires due jobs in
// deadline order on the calling thread, moving time to each job's deadline
// first, and wakes threads blocked in wait_until(); it returns once every woken
// waiter has re-checked its condition (left the wait or blocked again).
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;

  Instant now() const override;
  WallTime wall_now() const override;
  TimerHandle schedule_at(Instant deadline, std::function<void()> job) override;

  void advance(Duration d);
  void set_wall_time(WallTime t);
  // Number of threads currently blocked in a wait on this clock.
  size_t blocked_waiters() const;
  // Blocks (in real time, at most `real_limit`) until at least `n` threads wait
  // on this clock; returns whether they do. Lets a test hand time to a thread
  // only once that thread is parked.
  bool wait_for_blocked_waiters(size_t n, std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;
  // The same for one given thread: unlike a count, it is not misled by other
  // threads that begin or end a wait meanwhile.
  bool wait_for_blocked_thread(std::thread::id thread,
                               std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;
  size_t pending_jobs() const;

 protected:
  void wait_step(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                 WaitToken* token) override;
  WaitToken* begin_wait() override;
  void end_wait(WaitToken* token) override;

 private:
  struct State;
  void move_time_to(Instant t);
  std::unique_ptr<State> state_;
};

}  // namespace ov::core::runtime
