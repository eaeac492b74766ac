/*
 * Keeps one running instance per user over a unix socket. acquire first tries to connect: if
 * something listens, hand_over sends the launch's JSON line, waits for the '1' answer and confirms
 * it, all within a clock deadline and an optional interrupt descriptor. If nothing listens,
 * acquire binds the socket, and the constructor starts listen_loop on its own thread. listen_loop
 * polls the InstanceAlarm, the listening socket and every Peer; accept_peers takes new
 * connections, serve reads each peer's bytes, and on_launch_ runs only for launches that
 * confirmed. The alarm's eventfd lets clock timers and the destructor wake a poll that otherwise
 * waits without limit.
 */
#include "ov-webview/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ov-core/files.h"
#include "ov-core/json.h"
#include "ov-core/log.h"
#include "ov-core/runtime/thread.h"

namespace ov::webview {

// An eventfd used as a wake-up. Only create can build one, so every alarm is owned by a
// shared_ptr, and weak_from_this in ring_at works.
class InstanceAlarm : public std::enable_shared_from_this<InstanceAlarm> {
 public:
  static std::shared_ptr<InstanceAlarm> create() {
    // Non-blocking, so clear on an alarm that has not rung returns at once instead of waiting.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // On failure errno still holds eventfd's error, which callers report.
    return fd < 0 ? nullptr : std::shared_ptr<InstanceAlarm>(new InstanceAlarm(fd));
  }
  ~InstanceAlarm() { ::close(fd_); }
  InstanceAlarm(const InstanceAlarm&) = delete;
  InstanceAlarm& operator=(const InstanceAlarm&) = delete;

  int fd() const { return fd_; }
  void ring() {
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  // A non-semaphore eventfd read returns the whole count and resets it to zero, so one read clears
  // any number of rings.
  void clear() {
    uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
  }
  // Rings at `deadline`; the timer holds the alarm only weakly.
  core::runtime::TimerHandle ring_at(core::runtime::Clock& clock, core::runtime::Instant deadline) {
    // The timer holds only a weak_ptr, so a timer that fires after its alarm is gone rings
    // nothing.
    return clock.schedule_at(deadline, [weak = weak_from_this()] {
      if (auto alarm = weak.lock()) alarm->ring();
    });
  }

 private:
  explicit InstanceAlarm(int fd) : fd_(fd) {}
  int fd_;
};

namespace {

constexpr std::string_view kTarget = "ov_webview::single_instance";
// Peers served at once; later ones wait in the socket's backlog meanwhile.
constexpr size_t kMaxPeers = 32;
// How long accepting stops after accept4 fails for a reason other than an empty backlog.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Taken and confirmed share the byte '1' because they travel in opposite directions.
constexpr char kTaken = '1';
constexpr char kRefused = '0';
constexpr char kConfirmed = '1';

using Failure = SingleInstance::Failure;

std::string errno_text(int err) { return std::strerror(err); }

// Example: 2 s gives "2 s" and 1500 ms gives "1.5 s", since {:g} drops trailing zeros.
std::string duration_text(core::runtime::Duration d) {
  return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL. On Linux sun_path holds 108 bytes, so 107 is
  // the longest path accepted.
  if (path.native().size() >= sizeof(addr.sun_path)) return std::unexpected("socket path too long");
  // Copies the NUL as well; the rest of sun_path is already zero from addr{}.
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

// SO_PEERCRED gives the credentials of the process at the other end. nullopt when they cannot be
// read, which both callers treat as a wrong user.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// One byte without waiting: the other side's buffer is empty at these steps.
bool send_byte(int fd, char byte) {
  ssize_t n;
  do {
    n = ::send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // A failed or short send returns false. This includes a peer that already closed, which
  // MSG_NOSIGNAL turns into an error instead of SIGPIPE.
  return n == 1;
}

// Connects without waiting: a listener whose backlog is full (it has stopped
// accepting) must not hold this launch. -1 with errno on failure.
int connect_to(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may overwrite errno, so it is saved and restored; acquire picks its path from it.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The launch's side of the hand-over, bounded by the deadline and given up
// as soon as the interrupt descriptor becomes readable.
std::expected<void, std::string> hand_over(int fd, const SingleInstance::Options& options, core::runtime::Clock& clock,
                                           const SecondLaunch& launch) {
  // The listener must belong to the allowed user too, so a socket placed there by someone else
  // never receives this launch's arguments.
  auto uid = peer_uid(fd);
  if (!uid || *uid != options.allowed_uid) return std::unexpected("the running instance belongs to another user");
  const std::string message = encode_second_launch(launch) + "\n";
  // Checked before sending, with the line end counted. The listener refuses kMaxLaunchMessage
  // bytes or more without a line end, so sending would only end in a refusal.
  if (message.size() > kMaxLaunchMessage) return std::unexpected("the arguments are too long to hand over");
  auto alarm = InstanceAlarm::create();
  if (!alarm) return std::unexpected(errno_text(errno));
  const auto deadline = clock.now() + options.deadline;
  // At the deadline the timer rings the alarm, which wakes the untimed poll below, and the clock
  // check then ends the wait. All timing therefore follows options.clock, which the tests replace
  // with a manual one.
  const auto timer = alarm->ring_at(clock, deadline);
  // Cancels the deadline timer on every return path.
  struct CancelOnExit {
    core::runtime::TimerHandle timer;
    ~CancelOnExit() { timer.cancel(); }
  } cancel_on_exit{timer};

  // Returns once `events` is reported on the socket. Each pass compares the clock with the
  // deadline first, so an early or repeated ring just clears the alarm and polls again.
  auto wait_for = [&](short events) -> std::expected<void, std::string> {
    for (;;) {
      if (clock.now() >= deadline) {
        return std::unexpected(
            fmt::format("the running instance did not answer within {}", duration_text(options.deadline)));
      }
      pollfd fds[3] = {{fd, events, 0}, {alarm->fd(), POLLIN, 0}, {options.interrupt_fd, POLLIN, 0}};
      // The interrupt descriptor is polled only when one was given.
      if (::poll(fds, options.interrupt_fd >= 0 ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      // Checked first, so an interrupt wins even when the socket is ready too. The descriptor is
      // never read, so it stays readable for the caller.
      if (options.interrupt_fd >= 0 && fds[2].revents != 0) return std::unexpected("interrupted");
      // Hang-ups and errors also count as ready on the socket; the send or recv that follows
      // reports the close.
      if (fds[1].revents != 0) {
        alarm->clear();
        continue;
      }
      if (fds[0].revents != 0) return {};
    }
  };
  const std::string closed = "the running instance closed the connection";

  // Sends until the whole line is out. A full socket buffer (EAGAIN) goes back to waiting for
  // POLLOUT.
  for (size_t done = 0; done < message.size();) {
    if (auto ready = wait_for(POLLOUT); !ready) return ready;
    const ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return std::unexpected(closed);
    done += static_cast<size_t>(n);
  }
  char answer = 0;
  for (;;) {
    if (auto ready = wait_for(POLLIN); !ready) return ready;
    // One byte is the whole answer.
    const ssize_t n = ::recv(fd, &answer, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return std::unexpected(closed);
    break;
  }
  // Anything but '1', the refusal '0' included, ends without a confirmation, so the listener drops
  // the launch too.
  if (answer != kTaken) return std::unexpected("the running instance refused this launch");
  // Only this byte makes the listener act. If it cannot be sent, both sides agree the launch did
  // not happen.
  if (!send_byte(fd, kConfirmed)) return std::unexpected(closed);
  return {};
}

}  // namespace

// Example: with XDG_RUNTIME_DIR=/run/user/1000 and identifier "app" it gives /run/user/1000/app.
// Unset or relative, with uid 1000, it gives /tmp/app-1000; the uid keeps users apart in the
// shared folder.
std::filesystem::path default_single_instance_dir(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / identifier;
  return std::filesystem::path("/tmp") / fmt::format("{}-{}", identifier, ::getuid());
}

// A compact JSON object holding an "args" array of strings and a "cwd" string. JSON escapes
// newlines inside strings, so the appended line end is the only one.
std::string encode_second_launch(const SecondLaunch& launch) {
  core::json::Json value = core::json::Json::object();
  value["args"] = launch.args;
  value["cwd"] = launch.cwd;
  return core::json::compact(value);
}

// Strict: both keys must be present with exactly these types, and one non-string argument rejects
// the whole message. Other keys are not looked at.
std::optional<SecondLaunch> decode_second_launch(std::string_view text) {
  auto value = core::json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto args = value->find("args");
  auto cwd = value->find("cwd");
  if (args == value->end() || !args->is_array() || cwd == value->end() || !cwd->is_string()) return std::nullopt;
  SecondLaunch launch;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    launch.args.push_back(arg.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  return launch;
}

// Example: a 20-byte "{...}\n" has its line end at 19, and 19 + 1 == 20, so the 19 bytes before it
// are decoded. "{...}\nX" has a byte after the line end and is Malformed. Without a line end,
// 262144 bytes or more is TooLong and anything shorter is Incomplete.
LaunchFrame frame_launch_message(std::string_view received) {
  using Kind = LaunchFrame::Kind;
  const size_t end = received.find('\n');
  if (end == std::string_view::npos) return {received.size() >= kMaxLaunchMessage ? Kind::TooLong : Kind::Incomplete};
  // Nothing may follow the line before it is answered.
  auto launch = end + 1 == received.size() ? decode_second_launch(received.substr(0, end)) : std::nullopt;
  if (!launch) return {Kind::Malformed};
  return {Kind::Launch, std::move(launch)};
}

std::expected<std::unique_ptr<SingleInstance>, Failure> SingleInstance::acquire(
    Options options, const SecondLaunch& launch, std::function<void(SecondLaunch)> on_launch, Role* role) {
  auto unavailable = [](std::string text) {
    return std::unexpected(Failure{Failure::Kind::Unavailable, std::move(text)});
  };
  auto not_handed_over = [](std::string text) {
    return std::unexpected(Failure{Failure::Kind::NotHandedOver, std::move(text)});
  };
  if (!options.clock) options.clock = core::runtime::SystemClock::instance();
  // The folder is made private, or refused, before the socket goes in, so only this user can reach
  // the path.
  if (auto ok = core::create_private_dir(options.dir); !ok) {
    return unavailable(fmt::format("cannot use {} for the instance socket: {}", options.dir.string(), ok.error().message()));
  }
  const auto path = options.dir / (options.name + ".sock");
  auto addr = socket_address(path);
  if (!addr) return unavailable(addr.error());

  // Two attempts: a launch racing ours may bind between our connect and bind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (int fd = connect_to(*addr); fd >= 0) {
      // Someone listens: from here on this launch never becomes the first.
      auto sent = hand_over(fd, options, *options.clock, launch);
      ::close(fd);
      // Once connected, this launch never becomes the listener. A failure here is NotHandedOver
      // rather than Unavailable, so the caller does not start a second instance.
      if (!sent) return not_handed_over(sent.error());
      *role = Role::Secondary;
      // An empty instance with role Secondary tells the caller to end.
      return nullptr;
    }
    const int err = errno;
    // A non-blocking unix connect fails with EAGAIN when the listener's backlog is full: someone
    // listens but is not accepting.
    if (err == EAGAIN || err == EINPROGRESS) return not_handed_over("the running instance is not answering");
    // ENOENT means no socket file; ECONNREFUSED means a file nobody listens on. Only these two let
    // this launch try to become the listener.
    if (err != ENOENT && err != ECONNREFUSED) return unavailable(errno_text(err));

    // The listener thread needs it; creating it before the socket leaves nothing to close if it
    // fails.
    auto alarm = InstanceAlarm::create();
    if (!alarm) return unavailable(errno_text(errno));
    // Non-blocking: the listener accepts until none is waiting, never longer.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return unavailable(errno_text(errno));
    // Nobody answers on the path: a socket left by a crashed run.
    ::unlink(path.c_str());
    // Connections beyond the backlog of 16 not yet accepted get EAGAIN at connect.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0 && ::listen(fd, 16) == 0) {
      *role = Role::Primary;
      return std::unique_ptr<SingleInstance>(
          new SingleInstance(path, fd, std::move(options), std::move(alarm), std::move(on_launch)));
    }
    const int bind_err = errno;
    ::close(fd);
    // EADDRINUSE means another launch bound the path between our unlink and bind, so the next
    // attempt connects to it. Any other error is Unavailable.
    if (bind_err != EADDRINUSE) return unavailable(errno_text(bind_err));
  }
  // Both attempts lost a race to another launch.
  return not_handed_over("another launch is starting at the same time");
}

// One accepted connection. fd -1 marks it closed and due for erasure. deadline is fixed at accept,
// and timer rings the alarm then so the loop wakes to drop the peer.
struct SingleInstance::Peer {
  int fd = -1;
  core::runtime::Instant deadline;
  core::runtime::TimerHandle timer;
  std::string received;
  // Taken and answered; carried out once the launch confirms.
  std::optional<SecondLaunch> launch;
};

SingleInstance::SingleInstance(std::filesystem::path path, int fd, Options options,
                               std::shared_ptr<InstanceAlarm> alarm, std::function<void(SecondLaunch)> on_launch)
    : path_(std::move(path)),
      fd_(fd),
      options_(std::move(options)),
      alarm_(std::move(alarm)),
      on_launch_(std::move(on_launch)) {
  // Started last, once every member the thread reads has been set.
  thread_ = core::runtime::spawn_thread("ov-single-instance", [this] { listen_loop(); });
}

// stopping_ is set before the ring, so the woken loop sees it. The join comes before close, so the
// thread never polls a closed descriptor. The unlink lets the next launch get ENOENT and become
// the listener.
SingleInstance::~SingleInstance() {
  stopping_ = true;
  alarm_->ring();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void SingleInstance::listen_loop() {
  std::vector<Peer> peers;
  std::vector<pollfd> fds;
  // Cancels the peer's deadline timer and marks it closed. The slot is erased only after the pass,
  // so indices keep matching fds.
  auto close_peer = [](Peer& peer) {
    peer.timer.cancel();
    ::close(peer.fd);
    peer.fd = -1;
  };
  while (!stopping_) {
    fds.clear();
    // fds[0] is always the alarm and fds[1] the listener, so peers[i] sits at fds[i + 2].
    fds.push_back({alarm_->fd(), POLLIN, 0});
    // A full table leaves later peers in the backlog until a place is free.
    const bool accepting = peers.size() < kMaxPeers && options_.clock->now() >= accept_paused_until_;
    // poll ignores a negative descriptor, so a full table or a pause stops accepting without
    // changing the layout.
    fds.push_back({accepting ? fd_ : -1, POLLIN, 0});
    for (const auto& peer : peers) fds.push_back({peer.fd, POLLIN, 0});
    // Waits without limit. Only a socket or the alarm (a deadline timer, the end of an accept
    // pause, the destructor) wakes it.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      core::log::error(kTarget, "Stopped listening for launches: {}", errno_text(errno));
      break;
    }
    // Cleared before serving, so a ring during this pass still wakes the next poll.
    if (fds[0].revents != 0) alarm_->clear();
    if (stopping_) break;

    std::vector<SecondLaunch> to_run;
    const auto now = options_.clock->now();
    for (size_t i = 0; i < peers.size(); ++i) {
      auto& peer = peers[i];
      std::optional<SecondLaunch> run;
      // A peer without events stays open unread; for one with events, serve decides.
      bool open = fds[i + 2].revents == 0 || serve(peer, run);
      if (run) to_run.push_back(std::move(*run));
      // Every wake checks every peer, whatever caused it. Example: accepted at 0 with a 2 s
      // deadline, a quiet peer is still kept at 1.999 s and is refused with '0' at 2 s.
      if (open && now >= peer.deadline) {
        core::log::warn(kTarget, "Dropped a launch that did not finish its hand-over within {}",
                        duration_text(options_.deadline));
        (void)send_byte(peer.fd, kRefused);
        open = false;
      }
      if (!open) close_peer(peer);
    }
    std::erase_if(peers, [](const Peer& peer) { return peer.fd < 0; });
    // Accepts only after the erase, so new peers never meet this pass's fds indices.
    if (fds[1].revents != 0) accept_peers(peers);
    // Runs on this thread after every peer of the pass was served, in table order.
    for (auto& launch : to_run) {
      if (on_launch_) on_launch_(std::move(launch));
    }
  }
  // On stop, open peers are closed without an answer, so their launches fail to hand over.
  for (auto& peer : peers) close_peer(peer);
}

void SingleInstance::accept_peers(std::vector<Peer>& peers) {
  // Takes connections until the table is full or none is waiting.
  while (peers.size() < kMaxPeers) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Out of descriptors or memory: try again a little later rather
        // than spin on a socket that stays readable.
        accept_paused_until_ = options_.clock->now() + kAcceptPause;
        (void)alarm_->ring_at(*options_.clock, accept_paused_until_);
      }
      return;
    }
    auto uid = peer_uid(client);
    // Another user's connection is closed unanswered; that launch sees "closed the connection".
    if (!uid || *uid != options_.allowed_uid) {
      core::log::warn(kTarget, "Refused a launch of another user (uid {})",
                      uid ? std::to_string(*uid) : std::string("unknown"));
      ::close(client);
      continue;
    }
    // Each peer's deadline counts from its accept.
    Peer peer{.fd = client, .deadline = options_.clock->now() + options_.deadline};
    peer.timer = alarm_->ring_at(*options_.clock, peer.deadline);
    peers.push_back(std::move(peer));
  }
}

// Reads all that is available. Bytes collect in received until a full line arrives. A valid line
// gets '1' and is kept in launch; after that, only a lone '1' byte carries it out.
bool SingleInstance::serve(Peer& peer, std::optional<SecondLaunch>& run) {
  auto refuse = [&](std::string_view why) {
    core::log::warn(kTarget, "{}", why);
    (void)send_byte(peer.fd, kRefused);
    return false;
  };
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(peer.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing more for now: keep the peer until the next poll.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      // A reset (the peer left with our answer unread) ends it like a close.
      n = 0;
    }
    // After the answer, only exactly one '1' byte is accepted. A close, another byte or extra
    // bytes drop the launch without a reply.
    if (peer.launch) {
      if (n == 1 && buf[0] == kConfirmed) {
        run = std::move(peer.launch);
        return false;
      }
      // The launch gave up (its deadline, a signal) after the answer: it has
      // told its user that nothing happened, so nothing may happen.
      core::log::warn(kTarget, "Dropped a launch that gave up before confirming its hand-over");
      return false;
    }
    // Closed before sending any byte.
    if (n == 0 && peer.received.empty()) {
      core::log::warn(kTarget, "Dropped a launch that gave up before confirming its hand-over");
      return false;
    }
    // Closed partway through a line that can no longer be completed.
    if (n == 0) return refuse("Ignored a malformed launch message");
    peer.received.append(buf, static_cast<size_t>(n));
    auto frame = frame_launch_message(peer.received);
    switch (frame.kind) {
      case LaunchFrame::Kind::Incomplete:
        // Reads again; recv returns EAGAIN if nothing more came.
        continue;
      case LaunchFrame::Kind::TooLong:
        return refuse("Refused a launch message over the size limit");
      case LaunchFrame::Kind::Malformed:
        return refuse("Ignored a malformed launch message");
      case LaunchFrame::Kind::Launch:
        break;
    }
    // Answers before storing the launch; a failed send means the launch has left.
    if (!send_byte(peer.fd, kTaken)) {
      core::log::warn(kTarget, "Dropped a launch that gave up before confirming its hand-over");
      return false;
    }
    peer.launch = std::move(frame.launch);
    // Cleared so the confirmation byte is judged on its own. The loop reads on and normally
    // reaches EAGAIN until the confirmation arrives.
    peer.received.clear();
  }
}

}  // namespace ov::webview
