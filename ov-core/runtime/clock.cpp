/*
 * Implements the two clocks behind the Clock interface. SystemClock runs scheduled jobs on one
 * lazily started timer thread that sleeps until the earliest deadline, and its waits are plain
 * condition-variable timed waits. ManualClock keeps a virtual time that moves only inside
 * advance(). advance() pops due jobs in deadline order, then scheduling order, runs them on the
 * caller's thread, and wakes every thread registered through begin_wait(). Each wait_until() on a
 * ManualClock holds a WaitToken for the whole call, and the token's blocked flag and generation
 * let advance() and the test helpers tell when a waiter is parked or has re-checked its condition.
 */
#include "ov-core/runtime/clock.h"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "ov-core/runtime/thread.h"

namespace ov::core::runtime {

// Per-wait record shared between a waiting thread and ManualClock. wait_step fills in the waiter's
// mutex and cv and sets blocked. seen_generation stores the advance generation that was current
// when the waiter last blocked, so move_time_to can tell a fresh block from a stale one.
struct Clock::WaitToken {
  std::thread::id thread;
  std::mutex* mutex = nullptr;
  std::condition_variable* cv = nullptr;
  bool blocked = false;
  uint64_t seen_generation = 0;
};

namespace {

// One failing job must not take the timers scheduled after it down with it.
void run_timer_job(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    log_thread_failure();
  }
}

}  // namespace

// The predicate never holds, so this returns only once now() reaches the deadline. On a
// ManualClock that happens only when advance() moves time past it, and move_time_to then wakes the
// local cv.
void Clock::sleep_until(Instant deadline) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  wait_until(lock, cv, deadline, [] { return false; });
}

// ---------------------------------------------------------------- SystemClock

struct SystemClock::Timers {
  struct Job {
    Instant deadline;
    uint64_t seq;
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  std::mutex mutex;
  std::condition_variable cv;
  // Keyed by deadline, then sequence number, so jobs with equal deadlines run in scheduling order.
  std::multimap<std::pair<Instant, uint64_t>, Job> jobs;
  uint64_t next_seq = 0;
  bool stopping = false;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (jobs.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = jobs.begin();
      // A newly scheduled job notifies cv, which ends this timed wait so the loop re-reads the
      // front and picks up an earlier deadline.
      if (std::chrono::steady_clock::now() < first->second.deadline) {
        cv.wait_until(lock, first->second.deadline);
        continue;
      }
      // The job is taken out and the lock is dropped before it runs, so a job may schedule or
      // cancel others without deadlocking. Cancellation is checked only now, just before the run.
      Job job = std::move(first->second);
      jobs.erase(first);
      lock.unlock();
      if (!job.cancelled->load()) run_timer_job(job.fn);
      lock.lock();
    }
  }
};

SystemClock::SystemClock() : timers_(std::make_unique<Timers>()) {}

// Jobs still queued when stopping is set are dropped, not run. The join keeps the timer thread
// from touching Timers after it is freed.
SystemClock::~SystemClock() {
  {
    std::lock_guard lock(timers_->mutex);
    timers_->stopping = true;
  }
  timers_->cv.notify_all();
  if (timers_->thread.joinable()) timers_->thread.join();
}

std::shared_ptr<SystemClock> SystemClock::instance() {
  // Never destroyed: timers may be scheduled until the process ends.
  static auto* clock = new std::shared_ptr<SystemClock>(std::make_shared<SystemClock>());
  return *clock;
}

TimerHandle SystemClock::schedule_at(Instant deadline, std::function<void()> job) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(timers_->mutex);
    // The timer thread starts on the first schedule, under the mutex, so at most one is spawned.
    // It gets a raw Timers pointer, which stays valid because the destructor joins the thread
    // before timers_ is released.
    if (!timers_->thread.joinable()) {
      timers_->thread = spawn_thread("ov-timers", [t = timers_.get()] { t->run(); });
    }
    auto seq = timers_->next_seq++;
    timers_->jobs.emplace(std::pair{deadline, seq}, Timers::Job{deadline, seq, std::move(job), cancelled});
  }
  timers_->cv.notify_all();
  return TimerHandle(cancelled);
}

void SystemClock::wait_step(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                            WaitToken*) {
  cv.wait_until(lock, deadline);
}

// ---------------------------------------------------------------- ManualClock

struct ManualClock::State {
  struct Job {
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  mutable std::mutex mutex;
  std::condition_variable ack;
  std::atomic<Instant::rep> now{std::chrono::duration_cast<Instant::duration>(std::chrono::hours(1000)).count()};
  std::atomic<WallTime::rep> wall_base{0};
  // The virtual instant at which wall_base was set; wall_now adds the virtual time elapsed since
  // then to wall_base.
  Instant wall_anchor{};
  uint64_t generation = 0;
  std::vector<std::shared_ptr<WaitToken>> waiters;
  std::multimap<std::pair<Instant, uint64_t>, Job> jobs;
  uint64_t next_seq = 0;

  Instant current() const { return Instant(Instant::duration(now.load())); }
};

ManualClock::ManualClock() : state_(std::make_unique<State>()) {
  // 2025-01-01T00:00:00Z: a fixed, recognisable wall time for tests.
  set_wall_time(WallTime(std::chrono::seconds(1735689600)));
}

ManualClock::~ManualClock() = default;

Instant ManualClock::now() const { return state_->current(); }

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(state_->mutex);
  auto elapsed = state_->current() - state_->wall_anchor;
  return WallTime(WallTime::duration(state_->wall_base.load())) +
         std::chrono::duration_cast<WallTime::duration>(elapsed);
}

void ManualClock::set_wall_time(WallTime t) {
  std::lock_guard lock(state_->mutex);
  state_->wall_base = t.time_since_epoch().count();
  state_->wall_anchor = state_->current();
}

TimerHandle ManualClock::schedule_at(Instant deadline, std::function<void()> job) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(state_->mutex);
  state_->jobs.emplace(std::pair{deadline, state_->next_seq++}, State::Job{std::move(job), cancelled});
  return TimerHandle(cancelled);
}

size_t ManualClock::pending_jobs() const {
  std::lock_guard lock(state_->mutex);
  size_t n = 0;
  // Cancelled jobs stay in the map until advance() passes their deadline, so they are skipped when
  // counting.
  for (auto& [key, job] : state_->jobs) n += job.cancelled->load() ? 0 : 1;
  return n;
}

Clock::WaitToken* ManualClock::begin_wait() {
  // The waiters vector owns the token; the raw pointer handed back stays valid until end_wait
  // removes it.
  auto token = std::make_shared<WaitToken>();
  token->thread = std::this_thread::get_id();
  std::lock_guard lock(state_->mutex);
  state_->waiters.push_back(token);
  return token.get();
}

void ManualClock::end_wait(WaitToken* token) {
  {
    std::lock_guard lock(state_->mutex);
    auto& w = state_->waiters;
    w.erase(std::remove_if(w.begin(), w.end(), [&](auto& t) { return t.get() == token; }), w.end());
  }
  // Waking ack lets move_time_to and the wait_for_blocked_* helpers see that this waiter has left.
  state_->ack.notify_all();
}

void ManualClock::wait_step(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                            WaitToken* token) {
  {
    // Registered and checked under the state lock: an advance either moved
    // time before the check (we return) or finds us blocked and wakes us.
    std::lock_guard state_lock(state_->mutex);
    if (state_->current() >= deadline) return;
    token->mutex = lock.mutex();
    token->cv = &cv;
    token->seen_generation = state_->generation;
    token->blocked = true;
  }
  // The caller's mutex is still held here and is released only inside cv.wait, which is why
  // move_time_to has to retry try_lock until the waiter is really parked.
  state_->ack.notify_all();
  cv.wait(lock);
  std::lock_guard state_lock(state_->mutex);
  // Cleared after waking, so a waiter that is re-checking its predicate is not counted as blocked
  // until wait_step runs again and records a newer generation.
  token->blocked = false;
}

size_t ManualClock::blocked_waiters() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<size_t>(
      std::count_if(state_->waiters.begin(), state_->waiters.end(), [](auto& t) { return t->blocked; }));
}

bool ManualClock::wait_for_blocked_waiters(size_t n, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->ack.wait_for(lock, real_limit, [&] {
    return static_cast<size_t>(std::count_if(state_->waiters.begin(), state_->waiters.end(),
                                             [](auto& t) { return t->blocked; })) >= n;
  });
}

bool ManualClock::wait_for_blocked_thread(std::thread::id thread, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->ack.wait_for(lock, real_limit, [&] {
    return std::any_of(state_->waiters.begin(), state_->waiters.end(),
                       [&](auto& t) { return t->blocked && t->thread == thread; });
  });
}

void ManualClock::move_time_to(Instant t) {
  std::vector<std::shared_ptr<WaitToken>> woken;
  uint64_t generation;
  {
    std::lock_guard lock(state_->mutex);
    // Time never moves backwards. An earlier t still bumps the generation and wakes every waiter.
    if (t > state_->current()) state_->now = t.time_since_epoch().count();
    generation = ++state_->generation;
    woken = state_->waiters;
  }
  auto registered = [&](const std::shared_ptr<WaitToken>& w) {
    return std::find(state_->waiters.begin(), state_->waiters.end(), w) != state_->waiters.end();
  };
  // Wake each waiter. Its mutex is only try-locked under our state lock: a
  // registered waiter that does not hold its own mutex is parked in wait(), and
  // it cannot deregister (and free its mutex) while we hold the state lock.
  for (auto& w : woken) {
    for (;;) {
      std::unique_lock lock(state_->mutex);
      if (!registered(w) || !w->blocked) break;
      // A successful try_lock means the waiter has released its mutex inside cv.wait, so the
      // notify cannot be lost. A failure means it is between registering and waiting, so the loop
      // yields and retries.
      if (w->mutex->try_lock()) {
        w->mutex->unlock();
        w->cv->notify_all();
        break;
      }
      lock.unlock();
      std::this_thread::yield();
    }
  }
  // Then wait, in real time but bounded, until each has re-checked its condition.
  std::unique_lock lock(state_->mutex);
  // A woken waiter counts as done once it has deregistered or has blocked again in this or a later
  // generation. After ten real seconds advance returns regardless.
  state_->ack.wait_for(lock, std::chrono::seconds(10), [&] {
    return std::all_of(woken.begin(), woken.end(), [&](auto& w) {
      return !registered(w) || (w->blocked && w->seen_generation >= generation);
    });
  });
}

void ManualClock::advance(Duration d) {
  const Instant target = now() + d;
  for (;;) {
    State::Job job;
    Instant deadline;
    {
      std::lock_guard lock(state_->mutex);
      auto first = state_->jobs.begin();
      // Re-reading the front each round picks up jobs that earlier jobs scheduled at or before
      // target. A deadline equal to target still fires.
      if (first == state_->jobs.end() || first->first.first > target) break;
      deadline = first->first.first;
      job = std::move(first->second);
      state_->jobs.erase(first);
    }
    // Cancelled jobs are discarded without moving time to their deadline.
    if (job.cancelled->load()) continue;
    move_time_to(deadline);
    run_timer_job(job.fn);
  }
  move_time_to(target);
}

}  // namespace ov::core::runtime
