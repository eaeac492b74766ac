#pragma once
// One running instance per user. The first launch listens on a unix socket in
// a private (0700) folder; a later launch connects, hands over its arguments
// and working directory, and ends. Only a peer of the allowed user (checked
// with SO_PEERCRED) is heard; anything else is refused and logged.
//
// The hand-over, as both sides see it: the launch sends one line (the
// launch's JSON and "\n"); the listener answers "1" (taken) or "0" (refused);
// after a "1" the launch confirms with "1" and only then does the listener
// act on it. Each side gives up after its deadline (2 s by default), so a
// launch that gave up, or was interrupted, is dropped rather than carried out
// late, and a peer that says nothing holds neither later launches nor the
// listener's shutdown: one thread serves every connection without blocking on
// any of them.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ov-core/runtime/clock.h"

namespace ov::webview {

// An event descriptor that a clock timer sets; the hand-overs poll it
// beside their sockets.
class InstanceAlarm;

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const SecondLaunch&) const = default;
};

// "$XDG_RUNTIME_DIR/<identifier>" when that variable names an absolute path,
// else "/tmp/<identifier>-<uid>".
std::filesystem::path default_single_instance_dir(std::string_view identifier);

class SingleInstance {
 public:
  struct Options {
    std::filesystem::path dir;
    std::string name = "instance";
    // The one user whose launches are heard; the calling user by default.
    uid_t allowed_uid = ::getuid();
    // Times the hand-overs of both sides; none: the system clock.
    std::shared_ptr<core::runtime::Clock> clock;
    // How long one hand-over may take, on either side.
    core::runtime::Duration deadline = std::chrono::seconds(2);
    // Readable once this launch should stop waiting for its hand-over (a
    // signal asked the process to end); -1: none. Never read here.
    int interrupt_fd = -1;
  };

  enum class Role { Primary, Secondary };

  struct Failure {
    enum class Kind {
      // No instance could be reached or become the listener: running without
      // the lock is the only way to run at all.
      Unavailable,
      // A listener was reached but did not take this launch (refused it, did
      // not answer in time, the launch was interrupted): another instance
      // runs, so this one must not start.
      NotHandedOver,
    };
    Kind kind;
    std::string text;
  };

  // Becomes the listening instance, or hands `launch` to the one that runs
  // and answers Secondary. `on_launch` runs on the listener thread
  // ("ov-single-instance") for each later launch that confirmed its hand-over;
  // it must return quickly (post the work elsewhere).
  static std::expected<std::unique_ptr<SingleInstance>, Failure> acquire(Options options, const SecondLaunch& launch,
                                                                         std::function<void(SecondLaunch)> on_launch,
                                                                         Role* role);

  // Stops listening and removes the socket; never waits for a peer.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const { return path_; }

 private:
  struct Peer;

  SingleInstance(std::filesystem::path path, int fd, Options options, std::shared_ptr<InstanceAlarm> alarm,
                 std::function<void(SecondLaunch)> on_launch);
  void listen_loop();
  void accept_peers(std::vector<Peer>& peers);
  // False once the peer's connection is done with; `run` receives a launch
  // to carry out.
  bool serve(Peer& peer, std::optional<SecondLaunch>& run);

  std::filesystem::path path_;
  int fd_;
  Options options_;
  std::shared_ptr<InstanceAlarm> alarm_;
  std::function<void(SecondLaunch)> on_launch_;
  std::atomic<bool> stopping_{false};
  // Listener thread only: no accepting before this (after a failed accept).
  core::runtime::Instant accept_paused_until_{};
  std::thread thread_;
};

// The message a later launch sends, without its line end; exposed for tests.
std::string encode_second_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_second_launch(std::string_view text);

// A launch's message is small; a larger one is not ours.
inline constexpr size_t kMaxLaunchMessage = 256 * 1024;

// What the listener makes of the bytes a launch has sent so far: wait for
// more (no line end yet), take the launch (one line, nothing after it), or
// refuse them.
struct LaunchFrame {
  enum class Kind { Incomplete, Launch, Malformed, TooLong };
  Kind kind = Kind::Incomplete;
  // The launch, for Kind::Launch.
  std::optional<SecondLaunch> launch;
};
LaunchFrame frame_launch_message(std::string_view received);

}  // namespace ov::webview
