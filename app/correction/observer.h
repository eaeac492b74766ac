#pragma once
// The correction observer: after an insertion it finds the inserted text in
// the focused field, reads that region back every 300 ms for up to a minute
// while following it through the user's edits, and hands one-word fixes to
// correction learning once the region has been stable for 8 s and again when
// the watch ends.
//
// Everything is best-effort and silent: a field that cannot be found, read or
// followed only ends the watch. All observer state belongs to the thread that
// runs it; other threads only send messages.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ov-core/correction/learning.h"
#include "ov-core/runtime/channel.h"
#include "ov-core/runtime/clock.h"
#include "ov-platform/platform.h"

namespace orvane::correction {

using ov::core::correction::WordSubstitution;
using ov::core::runtime::Duration;
using ov::core::runtime::Instant;

// Sent by the inserter's hook after each successful insertion.
struct WatchRequestMessage {
  std::string text;
  std::optional<std::string> app_id;
};
// "shutdown", "next_dictation", "suggestion_accepted" or
// "suggestion_dismissed"; every tag ends the current watch alike.
struct SignalMessage {
  std::string tag;
};
using CorrectionObserverMessage = std::variant<WatchRequestMessage, SignalMessage>;
using CorrectionChannel = ov::core::runtime::Channel<CorrectionObserverMessage>;

// The running observer as its owner sees it: the sending end of its channel,
// and a channel that gets one value when the thread has ended.
struct CorrectionObserverLink {
  std::shared_ptr<CorrectionChannel> channel = std::make_shared<CorrectionChannel>();
  std::shared_ptr<ov::core::runtime::Channel<bool>> ended = std::make_shared<ov::core::runtime::Channel<bool>>();
};

inline constexpr Duration kFirstAttemptDelay = std::chrono::milliseconds(250);
// Entry k is the delay before attempt k + 1.
inline constexpr std::array<std::chrono::milliseconds, 5> ATTEMPT_DELAYS_MS = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(600), std::chrono::milliseconds(1200),
    std::chrono::milliseconds(1500), std::chrono::milliseconds(2000)};
inline constexpr Duration kPollInterval = std::chrono::milliseconds(300);
inline constexpr Duration kWatchLifetime = std::chrono::milliseconds(60'000);
inline constexpr Duration kStablePeriod = std::chrono::milliseconds(8000);
inline constexpr int kUnfocusedPollsToFinish = 2;
inline constexpr int kFailedReadsToFinish = 3;

struct WatchRequest {
  std::string text;
  std::optional<std::string> app_id;
  size_t attempts = 0;
  Instant due{};
};

struct CorrectionWatch {
  std::string baseline;
  std::string prefix;
  std::string suffix;
  size_t start = 0;
  std::optional<std::string> app_id;
  std::optional<std::string> current;
  std::optional<std::string> last_recorded;
  ov::platform::FocusSnapshot field;
  Instant created{};
  Instant next_poll{};
  Instant last_change{};
  int unfocused_polls = 0;
  int failed_reads = 0;
};

// What the observer uses of the application. Every call after the
// application is gone answers nothing and does nothing.
class CorrectionHost {
 public:
  virtual ~CorrectionHost() = default;
  // The setting is on and the process is trusted for Accessibility (the trust
  // is asked only when the setting is on).
  virtual bool learning_allowed() = 0;
  virtual ov::platform::FocusSnapshot focus_snapshot() = 0;
  // Each takes the learning lock for its own change only.
  // Drops the queued suggestion when its original is among `originals`; true
  // when it did.
  virtual bool withdraw_reverted_suggestion(const std::vector<std::string>& originals) = 0;
  // Records the pairs; the queued suggestion when recording queued one.
  virtual std::optional<WordSubstitution> record_corrections(const std::vector<WordSubstitution>& pairs,
                                                             const std::optional<std::string>& app_id,
                                                             uint64_t now_ms) = 0;
  // Indicator requests, made with no lock held.
  virtual void offer_suggestion(const WordSubstitution& pair) = 0;
  virtual void hide_withdrawn_suggestion() = 0;
};

// Compares the watched region with what was inserted and hands the one-word
// replacements to learning; pairs that the user turned back withdraw the
// queued suggestion. Does nothing when the text did not change since the
// last call.
void record_observed_corrections(CorrectionHost& host, ov::core::runtime::Clock& clock, CorrectionWatch& watch);

class CorrectionObserver {
 public:
  CorrectionObserver(std::shared_ptr<CorrectionHost> host, std::shared_ptr<ov::core::runtime::Clock> clock);

  void handle(CorrectionObserverMessage message);
  // Runs the attempt and the polls that are due.
  void run_due();
  // When run_due has work next; none while idle.
  std::optional<Instant> next_due() const;
  // The channel closed: everything is dropped without recording.
  void drop_all();

  const std::optional<WatchRequest>& request() const { return request_; }
  const std::optional<CorrectionWatch>& watch() const { return watch_; }

 private:
  void attempt();
  void poll();
  void finish_watch();

  std::shared_ptr<CorrectionHost> host_;
  std::shared_ptr<ov::core::runtime::Clock> clock_;
  std::optional<WatchRequest> request_;
  std::optional<CorrectionWatch> watch_;
};

// The body of the "ov-correction" thread: returns once the channel is closed
// and drained.
void run_correction_observer(std::shared_ptr<CorrectionChannel> channel, std::shared_ptr<CorrectionHost> host,
                             std::shared_ptr<ov::core::runtime::Clock> clock);

}  // namespace orvane::correction
