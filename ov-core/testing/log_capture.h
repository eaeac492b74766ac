#pragma once
// Test helper: captures every log record (all levels, all targets) while alive.

#include <mutex>
#include <string>
#include <vector>

#include "ov-core/log.h"

namespace ov::core::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<std::string> messages() const;
  // True when some record's message equals `message` exactly.
  bool contains(std::string_view message) const;
  // Number of records whose message contains `fragment`.
  size_t count_containing(std::string_view fragment) const;
  void clear();

 private:
  class CaptureSink;
  std::shared_ptr<CaptureSink> sink_;
  log::Level previous_max_;
};

}  // namespace ov::core::testing
