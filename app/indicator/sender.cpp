/*
 * Puts jobs on the indicator's channel, at once or after a clock delay, and names sessions by
 * number.
 */
#include "app/indicator/sender.h"

#include <fmt/format.h>

#include "app/indicator/indicator.h"

namespace orvane::indicator {

bool IndicatorSender::post(IndicatorJob job) const {
  auto channel = channel_.lock();
  return channel && channel->send(std::move(job));
}

bool IndicatorSender::post_after(ov::core::runtime::Duration delay, IndicatorJob job) const {
  if (delay <= ov::core::runtime::Duration::zero() || !clock_) return post(std::move(job));
  if (channel_.expired()) return false;
  // The delayed send locks the weak channel again when it fires, so true here only means the timer
  // was armed.
  clock_->schedule_after(delay, [channel = channel_, job = std::move(job)]() mutable {
    if (auto open = channel.lock()) open->send(std::move(job));
  });
  return true;
}

void hide_indicator_for_session(const IndicatorSender& sender, std::optional<std::string> session,
                                std::string_view reason) {
  sender.post([session = std::move(session), reason = std::string(reason)](Indicator& indicator) {
    indicator.hide_for_session(session, reason);
  });
}

std::string indicator_session_id(uint64_t number) { return fmt::format("indicator-session-{}", number); }

std::string take_indicator_session_id(std::atomic<uint64_t>& counter) {
  // fetch_add returns the old value, so a counter at 0 gives number 1, and concurrent callers each
  // get a distinct number.
  return indicator_session_id(counter.fetch_add(1) + 1);
}

}  // namespace orvane::indicator
