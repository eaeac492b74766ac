/*
 * Tests run_hook and its callers against a real /bin/sh. Each case runs a command, then checks the
 * outcome's ok flag, status text, captured streams and error message. A temporary directory made
 * per test holds the marker and pid files that commands write, so a test can see whether a hook
 * ran or what it started. The fixture's ManualClock decides every time-out, so a test moves time
 * forward by hand instead of waiting. Other cases cover the library-path filtering of the
 * environment, which beforeStart hooks get picked from a list, and the log lines and afterStop
 * jobs built from it.
 */
#include "ov-core/hooks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "ov-core/files.h"
#include "ov-core/testing/eventually.h"
#include "ov-core/testing/log_capture.h"

namespace ov::core::hooks {
namespace {

using namespace std::chrono_literals;
using config::HookOs;
using testing::eventually;

class HooksTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the trailing XXXXXX in place, which is why the pattern is a mutable string
  // whose buffer is passed; a null result means no directory exists, and the test stops there.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ov-hooks-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  // The error_code overload keeps a failed cleanup from throwing out of TearDown.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // value_or turns a missing file into an empty string, so a marker that was never written
  // compares against "" rather than failing on an empty result.
  std::string read(const std::string& name) { return read_file(dir / name).value_or(""); }

  std::filesystem::path dir;
  // Only advance() moves this clock, so a deadline passes exactly when a test says so; the 10s
  // runs below never reach theirs.
  runtime::ManualClock clock;
};

TEST_F(HooksTest, EndsOfACommandGiveTheirStatusAndText) {
  struct Case {
    std::string command;
    bool ok;
    std::string status;
    std::string out;
    std::string err;
  };
  // A failure's error repeats the command and its stderr, a death by signal reports no exit code,
  // and the byte printf writes as \377 comes back as U+FFFD (EF BF BD) because captured text is
  // made valid UTF-8.
  const std::vector<Case> cases = {
      {"echo out; echo err >&2", true, "exit code 0", "out\n", "err\n"},
      {"exit 3", false, "exit code 3", "", ""},
      {"echo bad >&2; exit 255", false, "exit code 255", "", "bad\n"},
      {"kill -TERM $$", false, "stopped by a signal", "", ""},
      {"printf 'a\\377b'", true, "exit code 0",
       "a\xEF\xBF\xBD"
       "b",
       ""},
      {"printf \"$ORVANE_HOOK\"", true, "exit code 0", "afterStop", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = run_hook(c.command, HookTrigger::AfterStop, 10s, clock);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
    if (c.ok) {
      EXPECT_FALSE(r.error);
    } else {
      // A failed run's error is the command on one line followed by its raw stderr, which is empty
      // for commands that wrote nothing.
      EXPECT_EQ(r.error, "Command failed: " + c.command + "\n" + c.err);
    }
  }
  // The trigger variable carries the trigger's name for the other two triggers as well.
  for (auto [trigger, text] : {std::pair{HookTrigger::BeforeStart, "beforeStart"}, {HookTrigger::Test, "test"}}) {
    EXPECT_EQ(run_hook("printf \"$ORVANE_HOOK\"", trigger, 10s, clock).stdout_text, text);
  }
}

TEST_F(HooksTest, AFloodOfOutputKeepsTheFirstMebibyteOfEachStreamAndTheHookRunsToItsEnd) {
  // Far more than a pipe holds on both streams: the rest is drained, so the
  // hook is never held up, and dropped.
  const std::string command = "head -c 16777216 /dev/zero | tr '\\0' a; head -c 3145728 /dev/zero | tr '\\0' b >&2; "
                              "touch '" + (dir / "done").string() + "'";
  // The manual clock never reaches the 10s deadline, so ok can only come from the shell's own exit
  // status, which is that of the final touch.
  auto r = run_hook(command, HookTrigger::Test, 10s, clock);
  EXPECT_TRUE(r.ok) << r.status;
  EXPECT_EQ(r.stdout_text.size(), kHookOutputLimit);
  EXPECT_EQ(r.stdout_text, std::string(kHookOutputLimit, 'a'));
  EXPECT_EQ(r.stderr_text, std::string(kHookOutputLimit, 'b'));
  // The marker shows the command got past both floods instead of blocking on a full pipe.
  EXPECT_TRUE(std::filesystem::exists(dir / "done"));
}

TEST_F(HooksTest, ATimeOfZeroKillsAtTheFirstCheck) {
  // With a zero time-out the deadline has already passed at the first poll, so the sleep is killed
  // without any clock advance; the error holds only the command line because stderr stayed empty.
  auto r = run_hook("sleep 30", HookTrigger::Test, 0s, clock);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, "timed out");
  EXPECT_EQ(r.error, "Command failed: sleep 30\n");
}

TEST_F(HooksTest, TimeOutKillsTheHookAndWhatItStartedInTheBackground) {
  const auto pid_file = dir / "child.pid";
  // The shell backgrounds a sleep, records its pid and waits on it, so the hook stays alive and
  // its child shares the hook's process group.
  const std::string command = "sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; wait";
  // run_hook blocks, so it runs on its own thread while this thread drives the clock.
  auto run = std::async(std::launch::async, [&] { return run_hook(command, HookTrigger::Test, 5000ms, clock); });
  // Waiting for the trailing newline makes sure echo has written the whole pid before stoi reads
  // it.
  ASSERT_TRUE(eventually([&] { return read("child.pid").ends_with("\n"); }));
  const pid_t child = std::stoi(read("child.pid"));
  // One millisecond short of the 5000 ms deadline nothing may be killed; 50 ms spans several 10 ms
  // polls.
  clock.advance(4999ms);
  EXPECT_EQ(run.wait_for(50ms), std::future_status::timeout) << "killed before its time-out";
  // Reaching exactly 5000 ms sets off the group kill; the 10 s wait leaves room for the drain of
  // up to 100 ms past the deadline.
  clock.advance(1ms);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto r = run.get();
  EXPECT_EQ(r.status, "timed out");
  // Output written before the kill is kept in the outcome.
  EXPECT_EQ(r.stdout_text, "started\n");
  // The orphaned child is reaped by the system once it is dead.
  EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }));
}

TEST_F(HooksTest, LibraryPathLosesTheEntriesInsideTheBundle) {
  struct Case {
    std::vector<std::string> parent;
    std::optional<std::string> library_path;
  };
  // Each case gives a parent environment and the library path expected afterwards, where nullopt
  // means the variable is removed. Entries at or below APPDIR are dropped, whether or not APPDIR
  // has a trailing slash, while the sibling /opt/app2 is kept, and the empty entry in the first
  // case goes as well. An empty APPDIR, or none at all, leaves the variable as it was, and so does
  // the path holding byte 0xFF.
  const std::vector<Case> cases = {
      {{"APPDIR=/opt/app", "LD_LIBRARY_PATH=/opt/app/lib::/usr/lib"}, "/usr/lib"},
      {{"APPDIR=/opt/app/", "LD_LIBRARY_PATH=/opt/app2/lib:/opt/app"}, "/opt/app2/lib"},
      {{"APPDIR=/opt/app", "LD_LIBRARY_PATH=/opt/app/lib:/opt/app/x/y"}, std::nullopt},
      {{"APPDIR=", "LD_LIBRARY_PATH=/opt/app/lib::"}, "/opt/app/lib::"},
      {{"LD_LIBRARY_PATH=/opt/app/lib"}, "/opt/app/lib"},
      {{"APPDIR=/opt/app", "LD_LIBRARY_PATH=/opt/app/\xff"}, "/opt/app/\xff"},
  };
  for (const auto& c : cases) {
    auto env = hook_environment(c.parent, HookTrigger::BeforeStart);
    std::optional<std::string> got;
    for (const auto& e : env) {
      // substr(16) skips the 16 characters of "LD_LIBRARY_PATH="; a later entry overwrites an
      // earlier one.
      if (e.starts_with("LD_LIBRARY_PATH=")) got = e.substr(16);
    }
    EXPECT_EQ(got, c.library_path) << c.parent.back();
    // The trigger variable comes last, after all the parent's entries.
    EXPECT_EQ(env.back(), "ORVANE_HOOK=beforeStart");
  }
}

TEST_F(HooksTest, BeforeStartRunsOnlySelectedHooksAndLogsFailuresByName) {
  ov::core::testing::LogCapture logs;
  auto hook = [&](std::string id, std::string command) {
    return Hook{.id = std::move(id), .command = std::move(command)};
  };
  const std::string mark = "echo >> '" + (dir / "ran").string() + "'";
  // Only a, whose command starts with blanks, and b, which exits 4, should append to the marker.
  // off is disabled, win is for another OS, after has the other trigger, and blank writes no
  // marker.
  std::vector<Hook> hooks = {
      hook("a", "  " + mark + "; echo x"),
      hook("b", mark + "; exit 4"),
      hook("off", mark),
      hook("win", mark),
      hook("blank", " \t "),
      hook("after", mark),
  };
  hooks[1].name = "Lights";
  hooks[2].enabled = false;
  hooks[3].os = HookOs::Win32;
  hooks[5].trigger = HookTrigger::AfterStop;
  run_before_start_hooks(hooks, 5000, clock);
  // Two newlines mean exactly two hooks ran, in whatever order, since they run together.
  EXPECT_EQ(read("ran"), "\n\n");
  EXPECT_TRUE(logs.contains("Before-recording hook \"Lights\" failed (exit code 4) [E-HOOK-01]"));
  // a printed output but succeeded, so b's is the only E-HOOK line, and it shows the name Lights
  // rather than the id.
  EXPECT_EQ(logs.count_containing("E-HOOK"), 1u);

  // Of the six hooks only the last has the afterStop trigger; the list's shared 1500 ms becomes
  // the job's timeout, and its name is the id because it has none.
  auto jobs = after_stop_jobs({.hooks = hooks, .timeout_ms = 1500});
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, "after");
  EXPECT_EQ(jobs[0].timeout, 1500ms);
  // after_stop_hook runs the job right here on this thread, and its failure is logged under its
  // own code.
  after_stop_hook({.command = "exit 1", .name = "after", .timeout = 5s}, clock);
  EXPECT_TRUE(logs.contains("After-recording hook \"after\" failed (exit code 1) [E-HOOK-02]"));
}

}  // namespace
}  // namespace ov::core::hooks
