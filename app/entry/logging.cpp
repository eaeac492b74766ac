#include "app/entry/logging.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "ov-core/files.h"
#include "ov-core/timestamp.h"

namespace orvane::logging {
namespace log = ov::core::log;
namespace {

// Writes with SIGPIPE held back for this thread, so a reader that went away
// gives EPIPE instead of ending the process; a SIGPIPE this write raised is
// taken off the thread again.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only, previous, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return n;
}

// Best effort and never blocking: a closed or full standard output must not
// stop or kill the caller. What cannot be written at once is dropped. Pieces
// of at most PIPE_BUF bytes fit into a pipe that polls writable without
// blocking.
void echo(int fd, std::string_view line) {
  struct stat st {};
  const bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n;
    if (socket) {
      n = ::send(fd, line.data() + done, line.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
      n = write_without_sigpipe(fd, line.data() + done, std::min<size_t>(line.size() - done, PIPE_BUF));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string rotated_name(const std::filesystem::path& path, int n) { return path.string() + "." + std::to_string(n); }

}  // namespace

std::expected<LogFile, std::error_code> open_log_file(const std::filesystem::path& path, uint64_t limit) {
  // Private, and never appended through a link: the log names the
  // applications the user dictated into.
  auto fd = ov::core::open_data_file_for_append(path);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  uint64_t size = ::fstat(*fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return LogFile{path, size, limit, *fd};
}

std::string format_line(ov::core::runtime::WallTime time, log::Level level, std::string_view target,
                        std::string_view message) {
  auto sep = target.rfind("::");
  std::string_view last = sep == std::string_view::npos ? target : target.substr(sep + 2);
  return fmt::format("[{}] [{}] [{}] {}\n", ov::core::format_rfc3339_ms(time), log::level_name(level), last, message);
}

AppLogger::AppLogger(int echo_fd) : echo_fd_(echo_fd) {}

AppLogger::~AppLogger() {
  if (file_ && file_->fd >= 0) ::close(file_->fd);
}

bool AppLogger::enabled(log::Level level, std::string_view target) const {
  if (target.starts_with("orvane") || target.starts_with("ov_")) return true;
  return level == log::Level::Error || level == log::Level::Warn;
}

void AppLogger::write(log::Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  const std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
  if (level == log::Level::Error || level == log::Level::Warn || level == log::Level::Info) {
    // Lines from several threads stay whole on standard output too.
    std::lock_guard echo_lock(echo_mutex_);
    echo(echo_fd_, line);
  }
  std::lock_guard lock(mutex_);
  if (!file_) return;
  if (file_->written + line.size() > file_->limit) rotate_locked();
  if (ov::core::write_all(file_->fd, line)) file_->written += line.size();
}

void AppLogger::rotate_locked() {
  const auto& path = file_->path;
  for (int n = kRotatedFiles; n >= 1; --n) {
    std::string source = n == 1 ? path.string() : rotated_name(path, n - 1);
    if (::access(source.c_str(), F_OK) == 0) ::rename(source.c_str(), rotated_name(path, n).c_str());
  }
  // On failure the old handle, now rotated file 1, stays in use and the next
  // line tries again.
  if (auto reopened = open_log_file(path, file_->limit)) {
    ::close(file_->fd);
    file_ = *reopened;
  }
}

void AppLogger::set_log_file(LogFile file) {
  std::lock_guard lock(mutex_);
  if (file_ && file_->fd >= 0) ::close(file_->fd);
  file_ = std::move(file);
}

std::optional<std::filesystem::path> AppLogger::log_path() const {
  std::lock_guard lock(mutex_);
  if (!file_) return std::nullopt;
  return file_->path;
}

std::expected<std::shared_ptr<AppLogger>, LoggerAlreadyInstalled> install_logger() {
  auto logger = std::make_shared<AppLogger>();
  if (!log::install(logger)) return std::unexpected(LoggerAlreadyInstalled{});
  log::set_max_level(log::Level::Debug);
  return logger;
}

}  // namespace orvane::logging
