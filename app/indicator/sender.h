#pragma once
// How other threads reach the recording indicator: jobs posted to the thread
// "ov-indicator", which runs them one at a time in arrival order with
// exclusive access to the Indicator.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ov-core/runtime/channel.h"
#include "ov-core/runtime/clock.h"

namespace orvane::indicator {

inline constexpr std::string_view kIndicatorLabel = "indicator";
inline constexpr std::string_view kIndicatorTarget = "orvane_lib::Indicator";

class Indicator;
using IndicatorJob = std::function<void(Indicator&)>;
using IndicatorChannel = ov::core::runtime::Channel<IndicatorJob>;

// The sending side of the indicator's job channel; copies share it. Posting
// never blocks; a job posted once the thread has ended is dropped unrun.
class IndicatorSender {
 public:
  IndicatorSender() = default;
  IndicatorSender(std::weak_ptr<IndicatorChannel> channel, std::shared_ptr<ov::core::runtime::Clock> clock)
      : channel_(std::move(channel)), clock_(std::move(clock)) {}

  // False when the job was dropped.
  bool post(IndicatorJob job) const;
  // A zero delay posts at once; otherwise the clock posts the job once the
  // delay has passed (dropped then if the thread has ended). The delay never
  // runs on the indicator thread.
  bool post_after(ov::core::runtime::Duration delay, IndicatorJob job) const;

 private:
  // Weak: only the service that owns the thread keeps the channel open.
  std::weak_ptr<IndicatorChannel> channel_;
  std::shared_ptr<ov::core::runtime::Clock> clock_;
};

inline bool post_indicator_job(const IndicatorSender& sender, IndicatorJob job) { return sender.post(std::move(job)); }
inline bool post_indicator_job_after(const IndicatorSender& sender, ov::core::runtime::Duration delay,
                                     IndicatorJob job) {
  return sender.post_after(delay, std::move(job));
}

// Posts a job that hides the indicator with `reason` when `session` is the
// session it currently shows; nothing otherwise.
void hide_indicator_for_session(const IndicatorSender& sender, std::optional<std::string> session,
                                std::string_view reason);

// "indicator-session-{n}".
std::string indicator_session_id(uint64_t number);
// Increments the counter shared by the pipeline and the indicator and names
// the new session; the first of a run is number 1.
std::string take_indicator_session_id(std::atomic<uint64_t>& counter);

}  // namespace orvane::indicator
