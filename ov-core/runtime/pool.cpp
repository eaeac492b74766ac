#include "ov-core/runtime/pool.h"

#include "ov-core/runtime/thread.h"

namespace ov::core::runtime {

namespace {

// The pool whose worker the calling thread is, if any.
thread_local ThreadPool* current_pool = nullptr;

}  // namespace

ThreadPool::ThreadPool(std::string name, size_t min_threads, size_t max_threads,
                       std::chrono::milliseconds idle_exit, Blocking blocking)
    : name_(std::move(name)),
      min_threads_(min_threads),
      max_threads_(std::max(max_threads, std::max<size_t>(min_threads, 1))),
      idle_exit_(idle_exit),
      blocking_(blocking) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < min_threads_; ++i) start_thread_locked();
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::unique_lock lock(mutex_);
  exit_cv_.wait(lock, [&] { return live_ == 0; });
}

void ThreadPool::start_thread_locked() {
  // Detached: a worker touches the pool only under the mutex, and the
  // destructor waits for the last one to leave.
  ++live_;
  spawn_thread(name_, [this] { worker_loop(); }).detach();
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && live_ < max_threads_ + blocked_) start_thread_locked();
  }
  cv_.notify_one();
}

void ThreadPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

void ThreadPool::enter_blocking() {
  std::lock_guard lock(mutex_);
  ++blocked_;
  if (idle_ < jobs_.size() && live_ < max_threads_ + blocked_) start_thread_locked();
}

void ThreadPool::leave_blocking() {
  std::lock_guard lock(mutex_);
  --blocked_;
}

BlockingRegion::BlockingRegion() {
  if (current_pool && current_pool->blocking_ == ThreadPool::Blocking::Yields) {
    pool_ = current_pool;
    pool_->enter_blocking();
  }
}

BlockingRegion::~BlockingRegion() {
  if (pool_) pool_->leave_blocking();
}

void ThreadPool::worker_loop() {
  current_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      // Idle expiry is about releasing threads, not behaviour: real time is right here.
      bool woke = cv_.wait_for(lock, idle_exit_, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // Threads started for blocked ones count as the pool's own meanwhile.
      if (!woke && live_ > min_threads_ + blocked_) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job();
    } catch (...) {
      log_thread_failure();
    }
    // The job may hold the last reference to something whose destructor posts
    // here or takes a lock a poster holds: it goes before the pool's lock does.
    job = nullptr;
    lock.lock();
    --running_;
    if (jobs_.empty() && running_ == 0) idle_cv_.notify_all();
  }
  --live_;
  exit_cv_.notify_all();
}

Runtime::Runtime(std::shared_ptr<Clock> clock, size_t workers, size_t max_blocking)
    : clock_(std::move(clock)),
      workers_(std::make_unique<ThreadPool>("ov-worker", workers, workers, std::chrono::seconds(10),
                                            ThreadPool::Blocking::Yields)),
      blocking_(std::make_unique<ThreadPool>("ov-blocking", 0, max_blocking)) {}

void Runtime::wait_idle() {
  workers_->wait_idle();
  blocking_->wait_idle();
}

}  // namespace ov::core::runtime
