/*
 * Tests the logger: the exact line format, per-target level filtering, echoing to a
 * standard-output descriptor, the log file's handling of a link in its place, and size-based
 * rotation. They also cover what happens when the echo's reader is gone or its pipe is full. The
 * fixture gives each test its own folder and an AppLogger whose echo goes to a regular file there,
 * so both the echo and the log file can be read back. The log file is attached through open_log
 * only in the tests that need it.
 */
#include "app/entry/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "ov-core/files.h"

namespace orvane::logging {
namespace {
namespace fs = std::filesystem;
using ov::core::log::Level;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id and the test's name, so concurrent runs and separate
    // tests do not share a folder; remove_all first clears anything an earlier aborted run left
    // behind.
    dir_ = fs::temp_directory_path() /
           ("ov-log-" + std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    echo_path_ = dir_ / "stdout";
    // The echo goes to a plain file, truncated at each SetUp, so echoed() can read back exactly
    // what this test's logger wrote to its echo descriptor.
    echo_fd_ = ::open(echo_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    logger_ = std::make_unique<AppLogger>(echo_fd_);
    log_ = dir_ / "diagnostics.log";
  }
  void TearDown() override {
    ::close(echo_fd_);
    fs::remove_all(dir_);
  }
  std::string echoed() const { return ov::core::read_file(echo_path_).value_or(""); }
  // An absent file reads as "<missing>" rather than empty, so the tests that look for text in the
  // log fail when the log was never created.
  std::string file(const fs::path& p) const { return ov::core::read_file(p).value_or("<missing>"); }
  // The open result is unwrapped with value(), so a failure to open the log file throws and fails
  // the test at this point.
  void open_log() { logger_->set_log_file(open_log_file(log_, kLogFileLimit).value()); }
  // A message that makes the whole line exactly `bytes` long.
  static std::string message_for_line(size_t bytes) {
    // The timestamp has a fixed width and "orvane_lib::x" prints as "[x]", so a line for that
    // target with an n-byte message is overhead + n bytes, counting the newline. bytes must be at
    // least the overhead.
    const size_t overhead = format_line({}, Level::Info, "orvane_lib::x", "").size();
    return std::string(bytes - overhead, 'm');
  }

  fs::path dir_, echo_path_, log_;
  int echo_fd_ = -1;
  std::unique_ptr<AppLogger> logger_;
};

TEST(LogLine, ExactFormat) {
  using namespace std::chrono;
  // The time is 2025-03-04 05:06:07.089 UTC. The milliseconds print as three digits followed by Z,
  // and only the last "::" segment of the target is shown.
  const auto t = sys_days{year{2025} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + milliseconds{89};
  EXPECT_EQ(format_line(time_point_cast<system_clock::duration>(t), Level::Warn, "orvane_lib::recording::processor",
                        "hello"),
            "[2025-03-04T05:06:07.089Z] [WARN] [processor] hello\n");
  EXPECT_EQ(format_line(time_point_cast<system_clock::duration>(t), Level::Debug, "plain", "x"),
            "[2025-03-04T05:06:07.089Z] [DEBUG] [plain] x\n");
}

// Debug from orvane_lib reaches the file, and so does ov_core's info. From tao, info is dropped
// while warn is kept. The echo leaves out the debug line, which shows it filters at a higher level
// than the file.
TEST_F(LoggerTest, TargetFilterAndStandardOutputEcho) {
  open_log();
  logger_->write(Level::Debug, "orvane_lib::recording::processor", "debug line");
  logger_->write(Level::Info, "tao::window", "framework info");
  logger_->write(Level::Warn, "tao::window", "framework warn");
  logger_->write(Level::Info, "ov_core::config::manager", "core info");

  const std::string f = file(log_);
  EXPECT_NE(f.find("[DEBUG] [processor] debug line\n"), std::string::npos);
  EXPECT_EQ(f.find("framework info"), std::string::npos);
  EXPECT_NE(f.find("[WARN] [window] framework warn\n"), std::string::npos);
  EXPECT_NE(f.find("[INFO] [manager] core info\n"), std::string::npos);

  const std::string out = echoed();
  EXPECT_EQ(out.find("debug line"), std::string::npos);
  EXPECT_NE(out.find("framework warn"), std::string::npos);
  EXPECT_NE(out.find("core info"), std::string::npos);
}

TEST_F(LoggerTest, BeforeTheFileIsOpenOnlyStandardOutputSeesLines) {
  logger_->write(Level::Info, "orvane_lib::startup", "early");
  EXPECT_NE(echoed().find("early"), std::string::npos);
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(LoggerTest, ALinkInPlaceOfTheLogIsReplacedAndItsTargetNeverAppendedTo) {
  const fs::path notes = dir_ / "notes.txt";
  std::ofstream(notes) << "the user's notes";
  fs::create_symlink(notes, log_);
  open_log();
  logger_->write(Level::Info, "orvane_lib::x", "dictated into Notes");
  EXPECT_EQ(file(notes), "the user's notes");
  EXPECT_FALSE(fs::is_symlink(log_));
  EXPECT_NE(file(log_).find("dictated into Notes"), std::string::npos);
}

TEST_F(LoggerTest, RotationAtTheLimit) {
  // 1'048'500 bytes plus a 76-byte line makes 1'048'576, which the next check equates with
  // kLogFileLimit. A line that lands exactly on the limit is still appended without rotating.
  std::ofstream(log_) << std::string(1'048'500, 'o');
  open_log();
  logger_->write(Level::Info, "orvane_lib::x", message_for_line(76));  // exactly at the limit: appended
  EXPECT_EQ(fs::file_size(log_), kLogFileLimit);
  EXPECT_FALSE(fs::exists(log_.string() + ".1"));

  // An 80-byte line would pass the limit, so the full file moves to .1 and the fresh log holds
  // only this line.
  const std::string line = message_for_line(80);
  logger_->write(Level::Info, "orvane_lib::x", line);
  EXPECT_EQ(fs::file_size(log_.string() + ".1"), kLogFileLimit);
  EXPECT_FALSE(fs::exists(log_.string() + ".2"));  // the first rotation makes only .1
  EXPECT_EQ(fs::file_size(log_), 80u);
  EXPECT_NE(file(log_).find(line), std::string::npos);
}

TEST_F(LoggerTest, RotationShiftsEveryFileAndDropsTheOldest) {
  // .1 to .5 start as "old1" to "old5". After one rotation each moves up by one and the old log
  // becomes .1. "old5" is dropped, since no .6 is made.
  for (int n = 1; n <= 5; ++n) std::ofstream(log_.string() + "." + std::to_string(n)) << "old" << n;
  std::ofstream(log_) << std::string(kLogFileLimit - 10, 'o');
  open_log();
  logger_->write(Level::Info, "orvane_lib::x", message_for_line(80));
  EXPECT_EQ(fs::file_size(log_.string() + ".1"), kLogFileLimit - 10);
  for (int n = 2; n <= 5; ++n) EXPECT_EQ(file(log_.string() + "." + std::to_string(n)), "old" + std::to_string(n - 1));
  EXPECT_FALSE(fs::exists(log_.string() + ".6"));
  EXPECT_EQ(fs::file_size(log_), 80u);
}

// The echo end of a pipe: the test keeps or closes the reading end.
struct EchoPipe {
  EchoPipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~EchoPipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_reader() {
    ::close(fds[0]);
    fds[0] = -1;
  }
  // Fills the pipe until not one more byte fits.
  void fill() {
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'x');
    // Writes whole chunks until one fails, then single bytes until no room is left for even one
    // byte.
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fds[1], "x", 1) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);
  }
  int fds[2] = {-1, -1};
};

TEST_F(LoggerTest, ClosedStandardOutputNeitherKillsNorStopsTheLogger) {
  EchoPipe pipe;
  pipe.close_reader();
  // A logger of its own, separate from the fixture's logger_, whose echo goes into the pipe with
  // no reader.
  AppLogger logger(pipe.fds[1]);
  logger.set_log_file(open_log_file(log_, kLogFileLimit).value());
  // Without care the first write raises SIGPIPE and ends the test program.
  logger.write(Level::Info, "orvane_lib::startup", "after the reader left");
  logger.write(Level::Warn, "orvane_lib::startup", "still logging");
  // A SIGPIPE that was blocked but raised would still be pending here, so checking the pending set
  // catches it as well as one that was delivered.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE left waiting on the thread";
  EXPECT_NE(file(log_).find("still logging"), std::string::npos);
}

TEST_F(LoggerTest, FullStandardOutputDropsTheEchoInsteadOfBlocking) {
  EchoPipe pipe;
  pipe.fill();
  AppLogger logger(pipe.fds[1]);
  logger.set_log_file(open_log_file(log_, kLogFileLimit).value());
  auto done = std::async(std::launch::async, [&] {
    logger.write(Level::Error, "orvane_lib::startup", "while nobody reads");
    logger.write(Level::Info, "orvane_lib::startup", std::string(10'000, 'l'));
  });
  // A catch-all deadline: a blocked write would hang here for ever.
  const bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!finished) pipe.close_reader();  // lets a blocked write fail so the test can end
  EXPECT_TRUE(finished);
  // The task is awaited even after a timeout, because the lambda holds references to logger and
  // pipe, which must outlive it.
  done.wait();
  EXPECT_NE(file(log_).find("while nobody reads"), std::string::npos);
}

TEST(LoggerInstallation, SecondInstallationIsAnErrorValue) {
  // A test program may have installed a sink already; the first real install
  // here either succeeds or reports the earlier one, and a second never does.
  (void)install_logger();
  auto second = install_logger();
  EXPECT_FALSE(second.has_value());
}

}  // namespace
}  // namespace orvane::logging
