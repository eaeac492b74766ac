/*
 * Exercises SingleInstance on real unix sockets in temporary folders. Received gathers what the
 * listener thread passes to its callback. InstancePeer speaks raw bytes to a listener, and
 * FrozenListener plays an instance that accepts into its backlog but never reads. PendingLaunch
 * runs acquire on another thread, so a test can meanwhile advance a ManualClock millisecond by
 * millisecond or write the interrupt descriptor.
 */
#include "ov-webview/single_instance.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "ov-core/files.h"
#include "ov-core/testing/eventually.h"
#include "ov-core/testing/log_capture.h"
#include "ov-webview/testing/instance_peer.h"

namespace ov::webview {
namespace {

using namespace std::chrono_literals;

// mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed; on failure path_
// stays empty. The destructor removes the folder and its contents, ignoring errors.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ov-webview-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The mutex is needed because the sink runs on the listener thread while the test reads from its
// own.
struct Received {
  std::mutex mutex;
  std::vector<SecondLaunch> launches;
  std::function<void(SecondLaunch)> sink() {
    return [this](SecondLaunch l) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(l));
    };
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return launches.size();
  }
};

using ov::core::testing::eventually;
using ov::webview::testing::InstancePeer;

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsToTheFirst) {
  TempDir tmp;
  const auto dir = tmp.path() / "instance";
  Received received;
  SingleInstance::Role role{};
  // Nobody listens yet, so this launch becomes Primary; role is reported only through the pointer.
  auto first = SingleInstance::acquire({.dir = dir}, {{"orvane"}, "/"}, received.sink(), &role);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(role, SingleInstance::Role::Primary);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  for (const auto& args : {std::vector<std::string>{"orvane", "--toggle"}, std::vector<std::string>{"orvane"}}) {
    auto second = SingleInstance::acquire({.dir = dir}, {args, "/home/x"}, nullptr, &role);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(role, SingleInstance::Role::Secondary);
    // A secondary launch gets an empty pointer.
    EXPECT_EQ(*second, nullptr);
  }
  // The callback runs after the launch was confirmed.
  ASSERT_TRUE(eventually([&] { return received.size() == 2; }));
  // Each acquire returns only after confirming, so launches arrive in loop order.
  EXPECT_EQ(received.launches[0], (SecondLaunch{{"orvane", "--toggle"}, "/home/x"}));
  EXPECT_EQ(received.launches[1], (SecondLaunch{{"orvane"}, "/home/x"}));

  // Once the first instance ends, the next launch becomes the first.
  first->reset();
  // The reset above destroyed the instance, which unlinked the socket, so this acquire finds no
  // file and binds.
  auto next = SingleInstance::acquire({.dir = dir}, {{"orvane"}, "/"}, nullptr, &role);
  ASSERT_TRUE(next);
  EXPECT_EQ(role, SingleInstance::Role::Primary);
}

TEST(SingleInstance, ALaunchOfAnotherUserIsRefusedAndLogged) {
  ov::core::testing::LogCapture logs;
  TempDir tmp;
  Received received;
  SingleInstance::Role role{};
  // The running instance hears only a user this process is not.
  auto first = SingleInstance::acquire({.dir = tmp.path() / "i", .allowed_uid = ::getuid() + 1}, {{"orvane"}, "/"},
                                       received.sink(), &role);
  ASSERT_TRUE(first);
  // This launch accepts the listener as its own user and sends its line; the listener closes
  // without answering.
  auto second = SingleInstance::acquire({.dir = tmp.path() / "i"}, {{"orvane", "--toggle"}, "/"}, nullptr, &role);
  // Refused before any answer: the launch fails to hand over, and must not
  // start beside the instance that runs.
  ASSERT_FALSE(second);
  // NotHandedOver because a listener was reached.
  EXPECT_EQ(second.error().kind, SingleInstance::Failure::Kind::NotHandedOver);
  ASSERT_TRUE(eventually([&] { return logs.count_containing("Refused a launch of another user") == 1; }));
  EXPECT_EQ(received.size(), 0u);
}

TEST(SingleInstance, AStaleSocketFromACrashedRunIsReplaced) {
  TempDir tmp;
  const auto dir = tmp.path() / "i";
  ASSERT_TRUE(ov::core::create_private_dir(dir));
  {
    // A socket file nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // bind creates the socket file. Closing without listen leaves the file with nobody behind it,
    // so a connect gets ECONNREFUSED.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  SingleInstance::Role role{};
  // acquire unlinks the stale file and binds in its place.
  auto first = SingleInstance::acquire({.dir = dir}, {{"orvane"}, "/"}, nullptr, &role);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(role, SingleInstance::Role::Primary);
}

TEST(SingleInstance, TheSocketFolderIsMadePrivateOrRefused) {
  TempDir tmp;
  SingleInstance::Role role{};
  // A folder of ours that others could enter loses their access before the socket goes in.
  const auto open_dir = tmp.path() / "open";
  // mkdir's mode is reduced by the umask, so chmod sets 0777 whatever the umask is.
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  ::chmod(open_dir.c_str(), 0777);
  auto acquired = SingleInstance::acquire({.dir = open_dir}, {}, nullptr, &role);
  ASSERT_TRUE(acquired) << acquired.error().text;
  struct stat st {};
  ASSERT_EQ(::stat(open_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto target = tmp.path() / "target";
  std::ofstream(target) << "not a folder";
  std::filesystem::create_symlink(target, tmp.path() / "link");
  // The link points at a file, which create_private_dir refuses; acquire passes its message on as
  // Unavailable.
  auto through_link = SingleInstance::acquire({.dir = tmp.path() / "link"}, {}, nullptr, &role);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind, SingleInstance::Failure::Kind::Unavailable) << "nobody was reached";
  EXPECT_EQ(through_link.error().text,
            "cannot use " + (tmp.path() / "link").string() +
                " for the instance socket: a symbolic link to something that is not a folder is in the folder's place");
}

// A socket at the instance's place that accepts connections (into its
// backlog) and never answers: a running instance that is frozen.
class FrozenListener {
 public:
  // listen without accept: connections complete into the backlog and a launch's line sits
  // buffered, but no answer ever comes.
  explicit FrozenListener(const std::filesystem::path& dir) {
    EXPECT_TRUE(ov::core::create_private_dir(dir));
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = (dir / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~FrozenListener() { ::close(fd_); }

 private:
  int fd_ = -1;
};

using Failure = SingleInstance::Failure;

// Runs a launch's acquire on its own thread, so that a test can move the
// clock or interrupt it meanwhile.
struct PendingLaunch {
  SingleInstance::Role role{};
  std::future<std::expected<std::unique_ptr<SingleInstance>, Failure>> result;
  // acquire writes role through `this` on the async thread, so a PendingLaunch must stay where it
  // was built. Reading role after the result is ready is ordered by the future.
  PendingLaunch(SingleInstance::Options options, SecondLaunch launch)
      : result(std::async(std::launch::async, [this, options = std::move(options), launch = std::move(launch)] {
          return SingleInstance::acquire(options, launch, nullptr, &role);
        })) {}
  // A std::async future waits for its task when destroyed, so a test that fails early still waits
  // for acquire to end.
  bool done(std::chrono::milliseconds limit) { return result.wait_for(limit) == std::future_status::ready; }
};

TEST(SingleInstance, APeerThatSaysNothingHoldsNeitherLaterLaunchesNorTheShutdown) {
  ov::core::testing::LogCapture logs;
  TempDir tmp;
  const auto dir = tmp.path() / "i";
  auto clock = std::make_shared<core::runtime::ManualClock>();
  Received received;
  SingleInstance::Role role{};
  // The listener runs on the manual clock: peer deadlines pass only when the test advances it.
  auto first = SingleInstance::acquire({.dir = dir, .clock = clock}, {{"orvane"}, "/"}, received.sink(), &role);
  ASSERT_TRUE(first) << first.error().text;

  // silent sends nothing. half sends part of a line, which stays Incomplete.
  InstancePeer silent(dir / "instance.sock");
  ASSERT_TRUE(silent.connected());
  InstancePeer half(dir / "instance.sock");
  ASSERT_TRUE(half.send(R"({"args":["orvane","--tog)"));
  // Later launches are served meanwhile (on the real clock, so that a stuck
  // listener fails the test instead of hanging it).
  PendingLaunch toggle({.dir = dir, .deadline = std::chrono::seconds(5)}, {{"orvane", "--toggle"}, "/"});
  // toggle's Options name no clock, so its own wait uses the system clock. Its peer deadline on
  // the listener's manual clock never passes before it confirms.
  ASSERT_TRUE(toggle.done(std::chrono::seconds(10)));
  auto handed = toggle.result.get();
  ASSERT_TRUE(handed) << handed.error().text;
  EXPECT_EQ(toggle.role, SingleInstance::Role::Secondary);
  ASSERT_TRUE(eventually([&] { return received.size() == 1; }));

  // Two seconds after they connected, both are refused and dropped.
  ASSERT_TRUE(eventually([&] { return clock->pending_jobs() >= 2; }));
  // Both were accepted at manual time zero with the default 2 s deadline. Nothing is dropped at
  // 1999 ms; the last millisecond reaches the deadline exactly, and the loop drops a peer once now
  // >= deadline.
  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(logs.count_containing("did not finish its hand-over"), 0u);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(silent.read_byte(), '0');
  EXPECT_EQ(half.read_byte(), '0');
  // After the '0' the listener closed the connection, so a further read finds nothing.
  EXPECT_EQ(silent.read_byte(), std::nullopt) << "closed";
  EXPECT_EQ(logs.count_containing("Dropped a launch that did not finish its hand-over within 2 s"), 2u);
  // Neither quiet peer reached the callback.
  EXPECT_EQ(received.size(), 1u);

  // Shutting down with a peer that says nothing does not wait for it.
  InstancePeer another(dir / "instance.sock");
  ASSERT_TRUE(another.connected());
  // Run on another thread, so a hanging destructor shows as a timeout instead of a stuck test.
  auto closing = std::async(std::launch::async, [&] { first->reset(); });
  EXPECT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Stopping closes the open peer without an answer.
  EXPECT_EQ(another.read_byte(), std::nullopt);
  // The destructor unlinks the socket file.
  EXPECT_FALSE(std::filesystem::exists(dir / "instance.sock"));
}

// A running instance on the system clock and what it heard and logged.
class RunningInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    SingleInstance::Role role{};
    auto acquired = SingleInstance::acquire({.dir = dir}, {{"orvane"}, "/"}, received.sink(), &role);
    ASSERT_TRUE(acquired) << acquired.error().text;
    first = std::move(*acquired);
  }
  // Members are destroyed in reverse order, so first stops its thread before received, which its
  // callback writes, and before tmp goes. dir follows tmp because it is built from it.
  ov::core::testing::LogCapture logs;
  TempDir tmp;
  const std::filesystem::path dir = tmp.path() / "i";
  Received received;
  std::unique_ptr<SingleInstance> first;
};

TEST_F(RunningInstance, ALaunchThatGaveUpBeforeConfirmingIsDroppedNotCarriedOutLate) {
  // The line a later launch would send, line end included.
  const std::string line = encode_second_launch({{"orvane", "--toggle"}, "/"}) + "\n";

  // Taken, then the launch ends without its confirmation.
  InstancePeer gave_up(dir / "instance.sock");
  ASSERT_TRUE(gave_up.send(line));
  // Taken; closing without the confirmation must drop it.
  EXPECT_EQ(gave_up.read_byte(), '1');
  gave_up.close();
  // Its message reached a listener that was busy until after the launch had
  // already left.
  InstancePeer left(dir / "instance.sock");
  // Sent then closed at once. Either the listener's '1' cannot be sent, or it finds the close
  // after answering; both log the same "gave up" line, so the count reaches 2 either way.
  ASSERT_TRUE(left.send(line));
  left.close();
  ASSERT_TRUE(eventually([&] { return logs.count_containing("gave up before confirming its hand-over") == 2; }));

  // Confirmed, it is carried out.
  InstancePeer confirmed(dir / "instance.sock");
  ASSERT_TRUE(confirmed.send(line));
  EXPECT_EQ(confirmed.read_byte(), '1');
  // The confirmation is the single byte "1".
  ASSERT_TRUE(confirmed.send("1"));
  ASSERT_TRUE(eventually([&] { return received.size() == 1; }));
  EXPECT_EQ(received.launches[0], (SecondLaunch{{"orvane", "--toggle"}, "/"}));
}

TEST_F(RunningInstance, AMessageThatIsNotALaunchIsRefusedWithAnAnswer) {
  struct Case {
    std::string bytes;
    std::string_view logged;
  };
  // A non-string argument, text that is not JSON, a valid object followed on its line by a NUL and
  // more bytes, and 300 KiB with no line end, which passes the 256 KiB limit first. The explicit
  // length 46 keeps the NUL and what follows it, which a C-string constructor would cut off.
  for (const auto& [bytes, logged] : std::vector<Case>{
           {"{\"args\":[1],\"cwd\":\"/\"}\n", "Ignored a malformed launch message"},
           {"not a launch\n", "Ignored a malformed launch message"},
           {std::string("{\"args\":[\"orvane\",\"--toggle\"],\"cwd\":\"/\"}\0junk\n", 46),
            "Ignored a malformed launch message"},
           {std::string(300 * 1024, 'x'), "Refused a launch message over the size limit"},
       }) {
    // Cleared so each count covers this case only.
    logs.clear();
    InstancePeer peer(dir / "instance.sock");
    peer.send(bytes);
    // Every refusal is answered with '0' before the close.
    EXPECT_EQ(peer.read_byte(), '0') << logged;
    EXPECT_EQ(logs.count_containing(logged), 1u) << logged;
  }
  // A launch whose arguments exceed the limit learns so before sending them,
  // and does not start beside the instance that runs.
  SingleInstance::Role role{};
  // One 300 KiB argument puts the line over the limit. The launch connects, then closes without
  // sending anything, so received stays empty.
  auto too_long =
      SingleInstance::acquire({.dir = dir}, {{"orvane", std::string(300 * 1024, 'a')}, "/"}, nullptr, &role);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, Failure::Kind::NotHandedOver);
  EXPECT_EQ(too_long.error().text, "the arguments are too long to hand over");
  EXPECT_EQ(received.size(), 0u);
}

TEST(SingleInstance, AHandOverToAFrozenInstanceEndsAtItsDeadlineOrWhenInterrupted) {
  TempDir tmp;
  const auto dir = tmp.path() / "i";
  FrozenListener frozen(dir);
  auto clock = std::make_shared<core::runtime::ManualClock>();

  PendingLaunch waiting({.dir = dir, .clock = clock}, {{"orvane", "--toggle"}, "/"});
  // One pending job is hand_over's deadline timer, so the launch is already waiting for its
  // answer.
  ASSERT_TRUE(eventually([&] { return clock->pending_jobs() == 1; }));
  // At 1999 ms the deadline is not reached. The extra millisecond fires the timer, whose ring
  // wakes the poll, and the clock check ends the wait.
  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(waiting.done(std::chrono::milliseconds(20)));
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(waiting.done(std::chrono::seconds(10)));
  auto late = waiting.result.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Failure::Kind::NotHandedOver) << "a listener was reached: never the first";
  // duration_text of the default 2 s deadline.
  EXPECT_EQ(late.error().text, "the running instance did not answer within 2 s");

  // Any readable descriptor serves as an interrupt; an eventfd becomes readable once written.
  const int interrupt = ::eventfd(0, EFD_CLOEXEC);
  PendingLaunch interrupted({.dir = dir, .clock = clock, .interrupt_fd = interrupt}, {{"orvane"}, "/"});
  ASSERT_TRUE(eventually([&] { return clock->pending_jobs() == 1; }));
  // The clock is not advanced here, so only the interrupt can end this wait.
  EXPECT_FALSE(interrupted.done(std::chrono::milliseconds(20)));
  const uint64_t one = 1;
  ASSERT_EQ(::write(interrupt, &one, sizeof one), ssize_t(sizeof one));
  ASSERT_TRUE(interrupted.done(std::chrono::seconds(10)));
  auto stopped = interrupted.result.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, Failure::Kind::NotHandedOver);
  EXPECT_EQ(stopped.error().text, "interrupted");
  ::close(interrupt);
}

TEST(SingleInstance, LaunchMessagesDecodeStrictly) {
  // "ü" checks that non-ASCII text survives encode and decode.
  SecondLaunch launch{{"a", "--toggle", "ü"}, "/tmp"};
  EXPECT_EQ(decode_second_launch(encode_second_launch(launch)), launch);
  // Empty text, a JSON array, a non-string argument, a missing cwd and missing args.
  for (std::string_view bad : {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}", "{\"cwd\":\"/\"}"}) {
    EXPECT_EQ(decode_second_launch(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace ov::webview
