/*
 * Tests for Runtime, ThreadPool and thread failure logging. Spawned tasks hand back results
 * through handles that can be joined with join or join_for. Blocking jobs see an abort flag, and
 * the blocking pool keeps serving while jobs block. Workers that wait inside a BlockingRegion let
 * other tasks run, and a job's captures are destroyed without the pool's lock held. An exception
 * that escapes a thread, task or job is logged as an E-START-07 line with the thread's name, and
 * the pool keeps working afterwards.
 */
#include "ov-core/runtime/pool.h"

#include <gtest/gtest.h>

#include <thread>

#include "ov-core/runtime/thread.h"
#include "ov-core/testing/log_capture.h"

namespace ov::core::runtime {
namespace {
using namespace std::chrono_literals;

// The first task checks that a plain result comes back through join; the second checks the abort
// flag on a blocking job.
TEST(RuntimeTest, SpawnReturnsResultsAndAbortFlagReachesTheJob) {
  auto clock = std::make_shared<ManualClock>();
  Runtime rt(clock, 2, 4);
  auto sum = rt.spawn([] { return 2 + 3; });
  EXPECT_EQ(sum.join(), 5);

  Completion<Unit> release;
  auto flagged = rt.spawn_blocking([&](const std::atomic<bool>& aborted) {
    release.wait();
    return aborted.load();
  });
  // abort is called while the job is still parked on release, so the flag is already set when the
  // job loads it; join then returns the job's own result, true.
  flagged.abort();
  release.set(Unit{});
  EXPECT_EQ(flagged.join(), true);
  // A finished handle can be joined again, and join_for with no time left still yields its value.
  EXPECT_TRUE(flagged.join_for(*clock, 0ms).has_value());
}

TEST(RuntimeTest, BlockingPoolGrowsSoBlockedJobsDoNotStarveOthers) {
  Runtime rt(std::make_shared<ManualClock>(), 1, 8);
  Completion<Unit> gate;
  std::vector<Task<Unit>> blocked;
  // Four jobs park on the gate; the fifth can finish only if the blocking pool runs it on a thread
  // that none of them holds.
  for (int i = 0; i < 4; ++i) blocked.push_back(rt.spawn_blocking([&] { gate.wait(); }));
  auto free_job = rt.spawn_blocking([] { return 42; });
  EXPECT_EQ(free_job.join(), 42);
  gate.set(Unit{});
  for (auto& t : blocked) t.join();
}

TEST(RuntimeTest, WorkersThatWaitInABlockingRegionLendTheirPlace) {
  Runtime rt(std::make_shared<ManualClock>(), 2, 8);
  auto& real = *SystemClock::instance();
  Completion<Unit> gate;
  std::vector<Task<Unit>> waiting;
  // Three workers wait on the gate, each inside a BlockingRegion, so the next spawned task can run
  // only if they gave up their places.
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(rt.spawn([&] {
      BlockingRegion region;
      gate.wait();
    }));
  }
  auto other = rt.spawn([] { return 42; });
  // The real clock bounds the wait, so a stuck pool fails the test after two seconds instead of
  // hanging it.
  EXPECT_EQ(other.join_for(real, 2s), 42) << "the waiting workers held the pool";
  gate.set(Unit{});
  for (auto& t : waiting) EXPECT_TRUE(t.join_for(real, 2s).has_value());

  // Off the pool a region is nothing; after the waits the pool works as before.
  { BlockingRegion outside; }
  EXPECT_EQ(rt.spawn([] { return 7; }).join_for(real, 2s), 7);
}

TEST(RuntimeTest, AJobsCapturesAreReleasedWithoutThePoolsLock) {
  // A job can hold the last reference to an object whose destructor waits for
  // another thread that posts to the same pool (an application shutting down
  // its hotkey service while the hotkey thread starts a task).
  ThreadPool pool("ov-test", 1, 1);
  auto& real = *SystemClock::instance();
  auto posted = std::make_shared<Completion<Unit>>();
  std::optional<Unit> posted_in_time;
  Completion<Unit> released;
  struct Releaser {
    std::function<void()> on_release;
    ~Releaser() { on_release(); }
  };
  auto releaser = std::make_shared<Releaser>();
  // Runs on the pool thread when the job's captures are destroyed: another thread posts to the
  // same pool, and this destructor waits up to two real seconds for that post to return, which it
  // cannot do while the pool's lock is held.
  releaser->on_release = [&] {
    std::thread([&pool, posted] {
      pool.post([] {});
      posted->set(Unit{});
    }).detach();
    posted_in_time = posted->wait_for(real, 2s);
    released.set(Unit{});
  };
  // std::exchange leaves the test's pointer null, so the job's capture holds the last reference
  // and its destruction runs ~Releaser.
  pool.post([releaser = std::exchange(releaser, nullptr)] {});
  released.wait();
  EXPECT_TRUE(posted_in_time.has_value()) << "the pool's lock was held while the job was destroyed";
  // The detached thread uses the pool by reference, so the test waits for its post and for the
  // pool to go idle before the pool is destroyed.
  posted->wait();
  pool.wait_idle();
}

TEST(ThreadFailure, EscapingExceptionIsLoggedWithTheThreadNameUnderTheInstalledTarget) {
  install_failure_hook("app::start");
  testing::LogCapture logs;
  // Three failures in turn: a named spawned thread, a bare std::thread that inherits the program's
  // system name and so counts as unnamed, and the main thread.
  spawn_thread("ov-audio", [] { throw std::runtime_error("boom"); }).join();
  std::thread([] {
    log_thread_failure();
  }).join();
  log_thread_failure();
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Unexpected error on thread ov-audio [E-START-07]",
                                                       "Unexpected error on thread unnamed [E-START-07]",
                                                       "Unexpected error on thread main [E-START-07]"}));
  for (const auto& record : logs.records()) EXPECT_EQ(record.target, "app::start");
}

TEST(ThreadFailure, ThreadNamedOutsideTheRuntimeIsLoggedWithItsSystemName) {
  testing::LogCapture logs;
  std::thread([] {
    // A name set directly through pthread differs from the program's name, so it is reported as
    // the thread's name.
    pthread_setname_np(pthread_self(), "gmain");
    log_thread_failure();
  }).join();
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Unexpected error on thread gmain [E-START-07]"}));
}

TEST(ThreadFailure, TaskThatThrowsCompletesItsHandleWithAFailure) {
  testing::LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  Runtime rt(clock, 1, 2);
  auto failing = rt.spawn([]() -> int { throw std::runtime_error("boom"); });
  auto failing_blocking = rt.spawn_blocking([] { throw std::runtime_error("boom"); });
  // A throwing task does not propagate its exception; join yields TaskFailed and the handle counts
  // as finished.
  EXPECT_EQ(failing.join(), std::unexpected(TaskFailed{}));
  EXPECT_EQ(failing_blocking.join(), std::unexpected(TaskFailed{}));
  EXPECT_TRUE(failing.finished());
  // The worker survives and later tasks still complete.
  EXPECT_EQ(rt.spawn([] { return 7; }).join(), 7);
  // Each throw is logged once, under the name of the pool thread that ran it.
  EXPECT_EQ(logs.count_containing("Unexpected error on thread ov-worker [E-START-07]"), 1u);
  EXPECT_EQ(logs.count_containing("Unexpected error on thread ov-blocking [E-START-07]"), 1u);
}

TEST(ThreadFailure, PoolJobExceptionIsLoggedAndThePoolKeepsWorking) {
  testing::LogCapture logs;
  ThreadPool pool("ov-worker", 1, 1);
  pool.post([] { throw std::runtime_error("boom"); });
  pool.wait_idle();
  std::atomic<bool> ran{false};
  pool.post([&] { ran = true; });
  pool.wait_idle();
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(logs.contains("Unexpected error on thread ov-worker [E-START-07]"));
}

}  // namespace
}  // namespace ov::core::runtime
