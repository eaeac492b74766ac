/*
 * Swaps the log sink for a CaptureSink that keeps every record under a mutex, raising the maximum
 * level to Trace while the capture lives and restoring the previous level and no sink when it
 * goes. Each query copies the records under the lock and searches the copy.
 */
#include "ov-core/testing/log_capture.h"

#include <algorithm>

namespace ov::core::testing {

class LogCapture::CaptureSink : public log::Sink {
 public:
  // Accepts every level and target.
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex);
    records.push_back({level, std::string(target), std::string(message)});
  }
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
};

// The old maximum is read before it is raised so the destructor can restore it.
LogCapture::LogCapture() : sink_(std::make_shared<CaptureSink>()), previous_max_(log::max_level()) {
  log::set_max_level(log::Level::Trace);
  log::set_sink_for_testing(sink_);
}

LogCapture::~LogCapture() {
  log::set_sink_for_testing(nullptr);
  log::set_max_level(previous_max_);
}

// A copy lets callers iterate without the lock while other threads keep logging.
std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->records;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(r.message);
  return out;
}

// contains needs the whole message to be equal; count_containing matches any substring.
bool LogCapture::contains(std::string_view message) const {
  auto rs = records();
  return std::any_of(rs.begin(), rs.end(), [&](const LogRecord& r) { return r.message == message; });
}

size_t LogCapture::count_containing(std::string_view fragment) const {
  auto rs = records();
  return std::count_if(rs.begin(), rs.end(),
                       [&](const LogRecord& r) { return r.message.find(fragment) != std::string::npos; });
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->records.clear();
}

}  // namespace ov::core::testing
