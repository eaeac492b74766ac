#pragma once
// The application's log sink: target filter, the line format, the standard
// output echo and diagnostics.log with its rotation to .1 … .5.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "ov-core/log.h"
#include "ov-core/runtime/clock.h"

namespace orvane::logging {

inline constexpr uint64_t kLogFileLimit = 1'048'576;
inline constexpr int kRotatedFiles = 5;

struct LogFile {
  std::filesystem::path path;
  uint64_t written = 0;
  uint64_t limit = kLogFileLimit;
  int fd = -1;
};

// Opens `path` for appending (created 0600) as a file of the data folder
// (ov::core::open_data_file_for_append); `written` starts at the file's size.
std::expected<LogFile, std::error_code> open_log_file(const std::filesystem::path& path, uint64_t limit);

// "[<UTC time with milliseconds>Z] [LEVEL] [last target segment] message\n"
std::string format_line(ov::core::runtime::WallTime time, ov::core::log::Level level, std::string_view target,
                        std::string_view message);

class AppLogger final : public ov::core::log::Sink {
 public:
  // `echo_fd` receives error, warn and info lines (standard output by default).
  // The echo is best effort: it never blocks on a full pipe or terminal (what
  // does not fit at once is dropped) and a closed reader cannot end the process.
  explicit AppLogger(int echo_fd = 1);
  ~AppLogger() override;

  bool enabled(ov::core::log::Level level, std::string_view target) const override;
  void write(ov::core::log::Level level, std::string_view target, std::string_view message) override;

  // Replaces the open log file (closing the previous one).
  void set_log_file(LogFile file);
  std::optional<std::filesystem::path> log_path() const;

 private:
  void rotate_locked();

  int echo_fd_;
  std::mutex echo_mutex_;
  mutable std::mutex mutex_;
  std::optional<LogFile> file_;
};

// Another logger was installed first; the process keeps that one.
struct LoggerAlreadyInstalled {};

// Installs the process-wide logger; only the first call installs, and only
// then is the maximum level set to debug. Returns the installed logger.
std::expected<std::shared_ptr<AppLogger>, LoggerAlreadyInstalled> install_logger();

}  // namespace orvane::logging
