/*
 * Exercises ManualClock and SystemClock directly and through the Channel, WatchCell and Completion
 * types that wait on a Clock. The manual-clock tests check job order, cancellation and nesting
 * within one advance(). They use wait_for_blocked_waiters or wait_for_blocked_thread so that time
 * is given to a thread only after it is parked. The SystemClock tests run in real time, bounded by
 * five-second waits. The last test checks that a throwing job is logged once per clock, under the
 * name of the thread that ran it.
 */
#include "ov-core/runtime/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "ov-core/runtime/channel.h"
#include "ov-core/runtime/completion.h"
#include "ov-core/runtime/watch_cell.h"
#include "ov-core/testing/log_capture.h"

namespace ov::core::runtime {
namespace {
using namespace std::chrono_literals;

TEST(ManualClock, DelayedJobsFireInDeadlineOrderAtTheirOwnTime) {
  ManualClock clock;
  const Instant start = clock.now();
  std::vector<std::pair<int, Duration>> fired;
  // Each job records its id and the virtual time elapsed at the moment it ran.
  auto record = [&](int id) { return [&, id] { fired.emplace_back(id, clock.now() - start); }; };
  clock.schedule_after(300ms, record(3));
  clock.schedule_after(100ms, record(1));
  auto cancelled = clock.schedule_after(150ms, record(99));
  clock.schedule_after(200ms, record(2));
  clock.schedule_after(100ms, record(11));  // same deadline: scheduling order
  cancelled.cancel();

  // Reaching 199ms fires jobs 1 and 11, both due at 100ms; the cancelled 150ms job is dropped
  // without running.
  clock.advance(199ms);
  ASSERT_EQ(fired.size(), 2u);
  // Time is now exactly 200ms, and a deadline equal to the target fires, so job 2 runs.
  clock.advance(1ms);
  ASSERT_EQ(fired.size(), 3u);
  clock.advance(1s);
  const std::vector<std::pair<int, Duration>> expected{{1, 100ms}, {11, 100ms}, {2, 200ms}, {3, 300ms}};
  EXPECT_EQ(fired, expected);
  // Job 3 fired at 300ms, then time moved on to the full target of 199 + 1 + 1000 = 1200ms.
  EXPECT_EQ(clock.now() - start, 1200ms);
  EXPECT_EQ(clock.pending_jobs(), 0u);
}

TEST(ManualClock, JobScheduledByAJobRunsWithinTheSameAdvance) {
  ManualClock clock;
  std::vector<int> fired;
  clock.schedule_after(10ms, [&] {
    fired.push_back(1);
    // Scheduled at 10ms for a deadline of 20ms, equal to the advance target, so the same advance()
    // runs it.
    clock.schedule_after(10ms, [&] { fired.push_back(2); });
  });
  clock.advance(20ms);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(ManualClock, DeadlineWaitOnAnotherThreadTimesOutOnlyWhenTimeIsAdvanced) {
  ManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    std::unique_lock lock(m);
    result = clock.wait_for(lock, cv, 5s, [] { return false; }) ? 1 : 0;
  });
  // Waiting first matters: the waiter computes its deadline from now() on entry, so advancing
  // before it parks would move its deadline as well.
  ASSERT_TRUE(clock.wait_for_blocked_waiters(1));
  clock.advance(4999ms);
  EXPECT_EQ(result.load(), -1);
  clock.advance(1ms);  // returns once the waiter has re-checked
  // The join is still needed, because result is stored after wait_for returns, which is after
  // advance() has seen the waiter deregister.
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(ManualClock, WaitEndsWhenConditionIsNotified) {
  ManualClock clock;
  Channel<int> channel;
  std::atomic<int> got{0};
  std::thread receiver([&] {
    auto v = channel.recv_for(clock, 1h);
    got = v ? *v : -1;
  });
  ASSERT_TRUE(clock.wait_for_blocked_waiters(1));
  // No time passes. The send notifies the cv, wait_step returns and the predicate now holds.
  channel.send(7);
  receiver.join();
  EXPECT_EQ(got.load(), 7);
}

TEST(ManualClock, AWaitForOneThreadIsNotMetByAnotherThreadsWait) {
  ManualClock clock;
  std::thread other([&] { clock.sleep_for(1s); });
  ASSERT_TRUE(clock.wait_for_blocked_thread(other.get_id()));
  std::promise<void> gate;
  std::thread late([&, opened = gate.get_future()]() mutable {
    opened.wait();
    clock.sleep_for(1s);
  });
  // One thread waits on the clock, but not `late`, which waits on its gate.
  EXPECT_EQ(clock.blocked_waiters(), 1u);
  // late is parked on its promise, not on the clock, so with a zero limit the check fails at once
  // even though one clock waiter exists.
  EXPECT_FALSE(clock.wait_for_blocked_thread(late.get_id(), 0ms));
  gate.set_value();
  ASSERT_TRUE(clock.wait_for_blocked_thread(late.get_id()));
  EXPECT_EQ(clock.blocked_waiters(), 2u);
  // No time passed between the two sleeps, so both deadlines are start plus one second and one
  // advance ends both.
  clock.advance(1s);
  other.join();
  late.join();
  EXPECT_EQ(clock.blocked_waiters(), 0u);
}

TEST(ManualClock, WallTimeMovesWithAdvance) {
  ManualClock clock;
  clock.set_wall_time(WallTime(std::chrono::seconds(1000)));
  clock.advance(1500ms);
  // Wall time is the 1000s base plus 1500ms of virtual time elapsed since set_wall_time, which
  // gives 1001500ms.
  EXPECT_EQ(clock.wall_now(), WallTime(std::chrono::milliseconds(1001500)));
}

TEST(ChannelTest, ReceiveReportsTimeoutThenClosedAfterDraining) {
  ManualClock clock;
  Channel<std::string> channel;
  // A zero timeout puts the deadline at now, so the receive checks once and returns without
  // blocking.
  EXPECT_EQ(channel.recv_for(clock, 0ms).error(), RecvError::Timeout);
  channel.send("a");
  channel.close();
  EXPECT_FALSE(channel.send("b"));
  EXPECT_EQ(channel.recv_for(clock, 0ms).value(), "a");
  EXPECT_EQ(channel.recv_for(clock, 0ms).error(), RecvError::Closed);
}

TEST(WatchCellTest, AnnouncesOnlyRealChangesAndWaitersSeeNewVersions) {
  ManualClock clock;
  WatchCell<int> cell(1);
  std::vector<int> seen;
  cell.subscribe([&](const int& v) { seen.push_back(v); });
  EXPECT_FALSE(cell.set_if_changed(1));
  EXPECT_TRUE(cell.set_if_changed(2));
  cell.modify([](int& v) {
    v = 3;
    return false;  // silent update
  });
  EXPECT_EQ(cell.get(), 3);
  EXPECT_EQ(seen, std::vector<int>{2});

  const uint64_t version = cell.version();
  EXPECT_FALSE(cell.wait_changed(clock, version, clock.now()).has_value());
  cell.set(4);
  auto changed = cell.wait_changed(clock, version, clock.now());
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->first, 4);
}

TEST(CompletionTest, FirstValueWinsAndTimedWaitUsesTheClock) {
  ManualClock clock;
  Completion<int> done;
  EXPECT_FALSE(done.wait_for(clock, 0ms).has_value());
  EXPECT_TRUE(done.set(1));
  EXPECT_FALSE(done.set(2));
  EXPECT_EQ(done.wait_for(clock, 0ms), 1);
}

TEST(SystemClock, ScheduledJobRunsAndCancelledOneDoesNot) {
  auto clock = SystemClock::instance();
  Completion<int> done;
  std::atomic<bool> cancelled_ran{false};
  auto h = clock->schedule_after(1ms, [&] { cancelled_ran = true; });
  h.cancel();
  clock->schedule_after(2ms, [&] { done.set(1); });
  // This runs in real time: the job fires on the timer thread about 2ms later, and the five
  // seconds only bound a failure.
  EXPECT_EQ(done.wait_for(*clock, 5s), 1);
  EXPECT_FALSE(cancelled_ran.load());
}

// A throwing job is logged once and the timers after it still fire, on both clocks.
TEST(ClockTimers, ThrowingJobIsLoggedAndLaterTimersStillFire) {
  testing::LogCapture logs;
  ManualClock manual;
  int later = 0;
  manual.schedule_after(1ms, [] { throw std::runtime_error("boom"); });
  manual.schedule_after(2ms, [&] { ++later; });
  manual.advance(5ms);
  manual.schedule_after(1ms, [&] { ++later; });
  manual.advance(5ms);
  EXPECT_EQ(later, 2);

  // A separate SystemClock with its own timer thread, joined by its destructor when the test ends.
  SystemClock system;
  Completion<int> first;
  Completion<int> second;
  system.schedule_after(0ms, [] { throw std::runtime_error("boom"); });
  system.schedule_after(1ms, [&] { first.set(1); });
  ASSERT_EQ(first.wait_for(system, 5s), 1);
  system.schedule_after(1ms, [&] { second.set(2); });
  EXPECT_EQ(second.wait_for(system, 5s), 2);
  // The manual clock runs jobs on the calling thread and the system clock on its ov-timers thread,
  // so each failure names a different thread.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Unexpected error on thread main [E-START-07]",
                                                       "Unexpected error on thread ov-timers [E-START-07]"}));
}

}  // namespace
}  // namespace ov::core::runtime
