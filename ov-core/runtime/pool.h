#pragma once
// Thread pools and the runtime that bundles them with the clock.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ov-core/runtime/clock.h"
#include "ov-core/runtime/completion.h"
#include "ov-core/runtime/thread.h"

namespace ov::core::runtime {

// A pool of named threads. `min_threads` are started at once; when every
// thread is busy, new ones start up to `max_threads`, and threads beyond the
// minimum end after `idle_exit` without work. Destruction runs queued jobs
// to the end and joins.
//
// A pool made with `yields_when_blocked` lends its place: while one of its
// threads sits in a BlockingRegion it does not count towards `max_threads`,
// so a job that must wait never holds up the jobs queued behind it.
class ThreadPool {
 public:
  enum class Blocking { Holds, Yields };
  ThreadPool(std::string name, size_t min_threads, size_t max_threads,
             std::chrono::milliseconds idle_exit = std::chrono::seconds(10), Blocking blocking = Blocking::Holds);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);
  // Blocks until no job is queued or running; for tests.
  void wait_idle();

 private:
  friend class BlockingRegion;
  void worker_loop();
  void start_thread_locked();
  void enter_blocking();
  void leave_blocking();

  std::string name_;
  size_t min_threads_;
  size_t max_threads_;
  std::chrono::milliseconds idle_exit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> jobs_;
  size_t live_ = 0;
  size_t idle_ = 0;
  size_t running_ = 0;
  // Threads inside a BlockingRegion (a yielding pool only).
  size_t blocked_ = 0;
  const Blocking blocking_;
  bool stopping_ = false;
};

// Marks a wait of the calling thread (a renewal of the session, say) that may
// last long. On a thread of a yielding pool the pool starts another thread
// for the jobs queued meanwhile; anywhere else it does nothing. Cheap enough
// to wrap any wait that may or may not be long.
class BlockingRegion {
 public:
  BlockingRegion();
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  ThreadPool* pool_ = nullptr;
};

// The task runtime: a small pool for short tasks, a larger elastic pool for
// blocking calls (platform services, file work of commands, hooks), and the clock.
// Work that blocks belongs on the blocking pool. A task of the small pool
// that nevertheless has to wait (for a session renewal, for instance) marks
// the wait with a BlockingRegion: the small pool yields, and starts another
// worker while it lasts.
class Runtime {
 public:
  explicit Runtime(std::shared_ptr<Clock> clock, size_t workers = 4, size_t max_blocking = 64);

  Clock& clock() const { return *clock_; }
  const std::shared_ptr<Clock>& clock_ptr() const { return clock_; }

  template <class F>
  auto spawn(F&& f) {
    return submit(*workers_, std::forward<F>(f));
  }
  template <class F>
  auto spawn_blocking(F&& f) {
    return submit(*blocking_, std::forward<F>(f));
  }
  TimerHandle schedule_after(Duration delay, std::function<void()> job) {
    return clock_->schedule_after(delay, std::move(job));
  }
  // Blocks until both pools are idle; for tests.
  void wait_idle();

 private:
  // A job whose functor takes an abort flag gets the task's flag.
  template <class F>
  auto submit(ThreadPool& pool, F&& f) {
    using Fn = std::decay_t<F>;
    using Flag = std::shared_ptr<std::atomic<bool>>;
    constexpr bool takes_flag = std::is_invocable_v<Fn&, const std::atomic<bool>&>;
    using Raw = std::conditional_t<takes_flag, std::invoke_result<Fn&, const std::atomic<bool>&>,
                                   std::invoke_result<Fn&>>::type;
    using R = std::conditional_t<std::is_void_v<Raw>, Unit, Raw>;
    auto done = std::make_shared<Completion<TaskResult<R>>>();
    Flag aborted = std::make_shared<std::atomic<bool>>(false);
    pool.post([fn = Fn(std::forward<F>(f)), done, aborted]() mutable {
      auto call = [&]() -> decltype(auto) {
        if constexpr (takes_flag) return fn(*aborted);
        else return fn();
      };
      try {
        if constexpr (std::is_void_v<Raw>) {
          call();
          done->set(Unit{});
        } else {
          done->set(call());
        }
      } catch (...) {
        log_thread_failure();
        done->set(std::unexpected(TaskFailed{}));
      }
    });
    return Task<R>(done, aborted);
  }

  std::shared_ptr<Clock> clock_;
  std::unique_ptr<ThreadPool> workers_;
  std::unique_ptr<ThreadPool> blocking_;
};

}  // namespace ov::core::runtime
