#pragma once
// Test helper: a client of a running instance's socket that a test drives
// byte by byte, or leaves silent (a stuck or crashed launcher). Every read is
// bounded in real time.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

namespace ov::webview::testing {

class InstancePeer {
 public:
  explicit InstancePeer(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket.native().size() < sizeof(addr.sun_path)) {
      std::memcpy(addr.sun_path, socket.c_str(), socket.native().size() + 1);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~InstancePeer() { close(); }
  InstancePeer(const InstancePeer&) = delete;
  InstancePeer& operator=(const InstancePeer&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next byte the instance sends; none once it closed (or after 10 s).
  std::optional<char> read_byte() {
    char c = 0;
    return ::recv(fd_, &c, 1, 0) == 1 ? std::optional(c) : std::nullopt;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace ov::webview::testing
