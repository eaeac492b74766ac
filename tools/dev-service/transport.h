#pragma once
// The socket side of the dev service: each accepted connection is served on
// an elastic pool through a stream with a deadline for the request head and
// an idle limit for the body, and every open connection stays known so that a
// fault can drop the one carrying its request and a stop can end them all.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "ov-core/runtime/pool.h"

namespace ov::dev_service {

// One accepted connection, known to the thread that serves it.
struct Connection {
  socket_t sock = INVALID_SOCKET;
  // The request head must have arrived by then.
  std::chrono::steady_clock::time_point head_deadline;
  bool in_body = false;
};

// The connection the calling thread serves, if any.
extern thread_local Connection* current_connection;

// The socket side of one connection for the library's request processing:
// the head must arrive within its limit, a body may pause only so long.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, std::chrono::milliseconds body_idle, std::chrono::milliseconds write)
      : connection_(connection), body_idle_(body_idle), write_(write) {}

  bool is_readable() const override {
    auto limit = body_idle_;
    if (!connection_.in_body) {
      const auto left = connection_.head_deadline - std::chrono::steady_clock::now();
      limit = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    return wait_for(POLLIN, limit);
  }
  bool is_writable() const override { return wait_for(POLLOUT, write_); }

  ssize_t read(char* ptr, size_t size) override {
    // The library reads a head byte by byte: serve those from a buffer.
    if (begin_ < end_) {
      const auto n = std::min(size, end_ - begin_);
      std::memcpy(ptr, buffer_.data() + begin_, n);
      begin_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    if (size >= buffer_.size()) return receive(ptr, size);
    const auto n = receive(buffer_.data(), buffer_.size());
    if (n <= 0) return n;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return read(ptr, size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n = 0;
    do {
      n = ::send(connection_.sock, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(&getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(&getsockname, ip, port); }
  socket_t socket() const override { return connection_.sock; }

 private:
  bool wait_for(short events, std::chrono::milliseconds limit) const {
    pollfd p{connection_.sock, events, 0};
    int n = 0;
    do {
      n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(limit.count(), INT32_MAX)));
    } while (n < 0 && errno == EINTR);
    return n > 0;
  }
  ssize_t receive(char* ptr, std::size_t size) const {
    ssize_t n = 0;
    do {
      n = ::recv(connection_.sock, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void address_of(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in address{};
    socklen_t len = sizeof address;
    if (get(connection_.sock, reinterpret_cast<sockaddr*>(&address), &len) != 0 || address.sin_family != AF_INET)
      return;
    std::array<char, INET_ADDRSTRLEN> text{};
    if (inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size()) != nullptr) ip = text.data();
    port = ntohs(address.sin_port);
  }

  Connection& connection_;
  std::chrono::milliseconds body_idle_;
  std::chrono::milliseconds write_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The library's queue of accepted connections on an elastic pool: threads
// start while connections wait, up to the limit, and end when idle.
class ConnectionQueue final : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(std::size_t workers)
      : pool_(std::make_unique<ov::core::runtime::ThreadPool>("ov-dev-service", 0, workers)) {}
  void enqueue(std::function<void()> fn) override { pool_->post(std::move(fn)); }
  // Serves what was accepted, then joins.
  void shutdown() override { pool_.reset(); }

 private:
  std::unique_ptr<ov::core::runtime::ThreadPool> pool_;
};

// The library's server, serving each connection through ConnectionStream and
// keeping every open connection known, so that a fault can drop the one that
// carries its request and stop() can end them all.
class HttpServer final : public httplib::Server {
 public:
  HttpServer(std::chrono::milliseconds head, std::chrono::milliseconds body_idle)
      : head_(head), body_idle_(body_idle) {}

  // The library listens with a backlog of a handful; a burst needs more.
  bool widen_backlog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }

  // The client of the calling handler's request sees its connection close
  // without an answer.
  static void drop_current() {
    if (current_connection != nullptr) ::shutdown(current_connection->sock, SHUT_RDWR);
  }

  // Ends every open connection (and any accepted from now on) at once.
  void drop_all() {
    std::lock_guard lock(mutex_);
    dropping_ = true;
    for (const auto* c : open_) ::shutdown(c->sock, SHUT_RDWR);
  }
  void accept_again() {
    std::lock_guard lock(mutex_);
    dropping_ = false;
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    Connection connection{sock, std::chrono::steady_clock::now() + head_, false};
    {
      std::lock_guard lock(mutex_);
      open_.insert(&connection);
      if (dropping_) ::shutdown(sock, SHUT_RDWR);
    }
    current_connection = &connection;
    ConnectionStream stream(connection, body_idle_, kWriteTimeout);
    bool closed = false;
    const bool ok = process_request(stream, /*close_connection=*/true, closed,
                                    [&connection](httplib::Request&) { connection.in_body = true; });
    current_connection = nullptr;
    {
      // Closed under the lock: drop_all() never meets a reused descriptor.
      std::lock_guard lock(mutex_);
      open_.erase(&connection);
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
    return ok;
  }

  static constexpr std::chrono::milliseconds kWriteTimeout{5'000};
  const std::chrono::milliseconds head_;
  const std::chrono::milliseconds body_idle_;
  std::mutex mutex_;
  std::set<Connection*> open_;
  bool dropping_ = false;
};

}  // namespace ov::dev_service
