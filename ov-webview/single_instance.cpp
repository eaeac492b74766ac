#include "ov-webview/single_instance.h"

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
namespace {

constexpr std::string_view kTarget = "ov_webview::single_instance";
// A launch's message is small; a larger one is not ours.
constexpr size_t kMaxMessage = 256 * 1024;
constexpr char kAck = '1';

std::string errno_text(int err) { return std::strerror(err); }

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(addr.sun_path)) return std::unexpected("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer shuts down its side; none when it sends too much.
std::optional<std::string> read_message(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxMessage) return std::nullopt;
  }
}

// Connects to a running instance; -1 with errno when none listens.
int connect_to(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::expected<void, std::string> hand_over(int fd, uid_t allowed_uid, const SecondLaunch& launch) {
  auto uid = peer_uid(fd);
  if (!uid || *uid != allowed_uid) return std::unexpected("the running instance belongs to another user");
  if (!write_all(fd, encode_second_launch(launch))) return std::unexpected("could not send the arguments");
  ::shutdown(fd, SHUT_WR);
  char ack = 0;
  ssize_t n;
  do {
    n = ::recv(fd, &ack, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || ack != kAck) return std::unexpected("the running instance did not confirm");
  return {};
}

}  // namespace

std::filesystem::path default_single_instance_dir(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / identifier;
  return std::filesystem::path("/tmp") / fmt::format("{}-{}", identifier, ::getuid());
}

std::string encode_second_launch(const SecondLaunch& launch) {
  core::json::Json value = core::json::Json::object();
  value["args"] = launch.args;
  value["cwd"] = launch.cwd;
  return core::json::compact(value);
}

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

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    Options options, const SecondLaunch& launch, std::function<void(SecondLaunch)> on_launch, Role* role) {
  if (auto ok = core::create_private_dir(options.dir); !ok) {
    return std::unexpected(fmt::format("cannot use {} for the instance socket: {}", options.dir.string(),
                                       ok.error().message()));
  }
  const auto path = options.dir / (options.name + ".sock");
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());

  // Two attempts: a launch racing ours may bind between our connect and bind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (int fd = connect_to(*addr); fd >= 0) {
      auto sent = hand_over(fd, options.allowed_uid, launch);
      ::close(fd);
      if (!sent) return std::unexpected(sent.error());
      *role = Role::Secondary;
      return nullptr;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text(errno));
    // Nobody answers on the path: a socket left by a crashed run.
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0 && ::listen(fd, 16) == 0) {
      *role = Role::Primary;
      return std::unique_ptr<SingleInstance>(new SingleInstance(path, fd, options.allowed_uid, std::move(on_launch)));
    }
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return std::unexpected(errno_text(err));
  }
  return std::unexpected("another launch holds the instance socket");
}

SingleInstance::SingleInstance(std::filesystem::path path, int fd, uid_t allowed_uid,
                               std::function<void(SecondLaunch)> on_launch)
    : path_(std::move(path)), fd_(fd), allowed_uid_(allowed_uid), on_launch_(std::move(on_launch)) {
  thread_ = core::runtime::spawn_thread("ov-single-instance", [this] { listen_loop(); });
}

SingleInstance::~SingleInstance() {
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void SingleInstance::listen_loop() {
  while (!stopping_) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the socket was shut down
    }
    auto uid = peer_uid(client);
    if (!uid || *uid != allowed_uid_) {
      core::log::warn(kTarget, "Refused a launch of another user (uid {})",
                      uid ? std::to_string(*uid) : std::string("unknown"));
      ::close(client);
      continue;
    }
    auto text = read_message(client);
    auto launch = text ? decode_second_launch(*text) : std::nullopt;
    if (!launch) {
      core::log::warn(kTarget, "Ignored a malformed launch message");
      ::close(client);
      continue;
    }
    write_all(client, std::string_view(&kAck, 1));
    ::close(client);
    if (on_launch_) on_launch_(std::move(*launch));
  }
}

}  // namespace ov::webview
