/*
 * Produces the application's log lines, echoing some of them to a descriptor and appending all of
 * them to a size-limited diagnostics file that keeps numbered rotations. AppLogger::write filters
 * by target and level, formats a UTC timestamped line, echoes Error, Warn and Info, and then,
 * under the mutex, appends to the file, rotating first when the line would pass the limit. Only
 * the echo is written until set_log_file attaches a file. install_logger registers a logger with
 * the core log facade and keeps the registered one alive in a static.
 */
#include "app/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace orvane::logging {
namespace log = ov::core::log;
namespace {

// Best effort: a closed or full standard output must not stop the caller.
bool write_fd(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Each call asks for at most INT_MAX bytes; the loop continues with whatever is left after a
    // short write.
    ssize_t n = ::write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, INT_MAX));
    // An interrupted call is retried; any other error or a zero-byte write gives up, so callers do
    // not count the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string rotated_name(const std::filesystem::path& path, int n) { return path.string() + "." + std::to_string(n); }

}  // namespace

std::expected<LogFile, std::error_code> open_log_file(const std::filesystem::path& path, uint64_t limit) {
  // O_APPEND makes every write land at the end of the file, even if the file is shared; the 0666
  // mode is narrowed by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  // An existing file's length counts toward the limit, so a restart appends without exceeding it.
  // A failed fstat counts as 0.
  uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return LogFile{path, size, limit, fd};
}

std::string format_line(ov::core::runtime::WallTime time, log::Level level, std::string_view target,
                        std::string_view message) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  // Floors toward minus infinity so the millisecond part is never negative: for ms = -1, secs =
  // (-1 - 999) / 1000 = -1 and millis = -1 + 1000 = 999.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  auto sep = target.rfind("::");
  // Only the last "::" segment is printed, so "orvane_lib::startup" shows as "startup".
  std::string_view last = sep == std::string_view::npos ? target : target.substr(sep + 2);
  return fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z] [{}] [{}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, log::level_name(level), last, message);
}

AppLogger::AppLogger(int echo_fd) : echo_fd_(echo_fd) {}

AppLogger::~AppLogger() {
  if (file_ && file_->fd >= 0) ::close(file_->fd);
}

bool AppLogger::enabled(log::Level level, std::string_view target) const {
  // Targets starting with "orvane" or "ov_" pass at every level; other targets only pass at Warn
  // and Error.
  if (target.starts_with("orvane") || target.starts_with("ov_")) return true;
  return level == log::Level::Error || level == log::Level::Warn;
}

void AppLogger::write(log::Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  const std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
  // Debug and any lower level go to the file only.
  if (level == log::Level::Error || level == log::Level::Warn || level == log::Level::Info) {
    write_fd(echo_fd_, line);
  }
  std::lock_guard lock(mutex_);
  if (!file_) return;
  // The rotation happens before the line is written. With a limit of 1000, 990 bytes already
  // written and a 20-byte line, the line starts the fresh file.
  if (file_->written + line.size() > file_->limit) rotate_locked();
  // The count only grows when the whole line was written.
  if (write_fd(file_->fd, line)) file_->written += line.size();
}

void AppLogger::rotate_locked() {
  const auto& path = file_->path;
  // Works from the oldest down, so no file is overwritten before it has moved. With 3 rotations:
  // .2 becomes .3 (replacing the old .3), .1 becomes .2, and the live file becomes .1.
  for (int n = kRotatedFiles; n >= 1; --n) {
    std::string source = n == 1 ? path.string() : rotated_name(path, n - 1);
    if (::access(source.c_str(), F_OK) == 0) ::rename(source.c_str(), rotated_name(path, n).c_str());
  }
  // On failure the old handle, now rotated file 1, stays in use and the next
  // line tries again.
  if (auto reopened = open_log_file(path, file_->limit)) {
    ::close(file_->fd);
    // The reopened file's count comes from fstat, which is normally 0 after the rename.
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

std::shared_ptr<AppLogger> install_logger() {
  // Later calls whose install fails return the logger registered earlier; if the first install
  // failed, every call returns null.
  static std::shared_ptr<AppLogger> installed;
  auto logger = std::make_shared<AppLogger>();
  if (log::install(logger)) {
    // The facade passes every level down to Debug, so AppLogger::enabled does the filtering.
    log::set_max_level(log::Level::Debug);
    installed = logger;
  }
  return installed;
}

}  // namespace orvane::logging
