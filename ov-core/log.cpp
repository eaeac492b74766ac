/*
 * Holds one process-wide sink behind an atomic shared_ptr and a global level ceiling. enabled()
 * checks the ceiling before loading the sink, so records above it never touch the sink. Each call
 * to enabled() or write() holds its own reference to the sink, so a sink replaced in the meantime
 * stays alive until that call returns.
 */
#include "ov-core/log.h"


namespace ov::core::log {
namespace {

// Leaked on purpose: static destructors may still log.
auto* g_sink = new std::atomic<std::shared_ptr<Sink>>();
std::atomic<bool> g_installed{false};
// Larger numbers are more verbose; the default ceiling, Trace, leaves every level to the sink.
std::atomic<int> g_max_level{static_cast<int>(Level::Trace)};

std::shared_ptr<Sink> current_sink() { return g_sink->load(std::memory_order_acquire); }

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

bool install(std::shared_ptr<Sink> sink) {
  // exchange lets only one caller through, even when several call at once; later calls return
  // false and leave the sink as it is.
  if (g_installed.exchange(true)) return false;
  g_sink->store(std::move(sink), std::memory_order_release);
  return true;
}

void set_sink_for_testing(std::shared_ptr<Sink> sink) {
  g_sink->store(std::move(sink), std::memory_order_release);
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

bool enabled(Level level, std::string_view target) {
  // Example: with the ceiling at Info (3), a Debug record (4) is rejected here.
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  auto sink = current_sink();
  return sink && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (auto sink = current_sink()) sink->write(level, target, message);
}

}  // namespace ov::core::log
