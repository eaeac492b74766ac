#include "app/correction/observer.h"

#include <algorithm>
#include <utility>

#include "ov-core/correction/region.h"
#include "ov-core/correction/word_diff.h"
#include "ov-core/text.h"

namespace orvane::correction {

namespace {

namespace cc = ov::core::correction;

// The region search reads the field through the platform's handle.
class FieldReads final : public cc::FieldText {
 public:
  explicit FieldReads(ov::platform::FocusedText& field) : field_(field) {}
  std::optional<std::string> text_in_range(size_t location, size_t length) override {
    return field_.text_in_range(location, length);
  }

 private:
  ov::platform::FocusedText& field_;
};

uint64_t wall_ms(const ov::core::runtime::Clock& clock) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<uint64_t>(since.count());
}

}  // namespace

void record_observed_corrections(CorrectionHost& host, ov::core::runtime::Clock& clock, CorrectionWatch& watch) {
  if (!watch.current || watch.current == watch.last_recorded) return;
  std::optional<std::string> before = std::exchange(watch.last_recorded, watch.current);
  const std::string& current = *watch.current;
  const auto pairs = cc::word_diff(watch.baseline, current);

  if (before) {
    std::vector<std::string> reverted;
    for (auto& pair : cc::word_diff(watch.baseline, *before)) {
      if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) reverted.push_back(std::move(pair.original));
    }
    if (!reverted.empty() && host.withdraw_reverted_suggestion(reverted)) host.hide_withdrawn_suggestion();
  }

  if (current == watch.baseline || pairs.empty()) return;
  if (auto queued = host.record_corrections(pairs, watch.app_id, wall_ms(clock))) host.offer_suggestion(*queued);
}

CorrectionObserver::CorrectionObserver(std::shared_ptr<CorrectionHost> host,
                                       std::shared_ptr<ov::core::runtime::Clock> clock)
    : host_(std::move(host)), clock_(std::move(clock)) {}

void CorrectionObserver::handle(CorrectionObserverMessage message) {
  if (std::holds_alternative<SignalMessage>(message)) {
    request_.reset();
    if (watch_) finish_watch();
    return;
  }
  auto& request = std::get<WatchRequestMessage>(message);
  const Instant due = clock_->now() + kFirstAttemptDelay;
  if (!host_->learning_allowed() || ov::core::trim_ecmascript_whitespace(request.text).empty()) return;
  request_.reset();
  if (watch_) finish_watch();
  request_ = WatchRequest{std::move(request.text), std::move(request.app_id), 0, due};
}

std::optional<Instant> CorrectionObserver::next_due() const {
  std::optional<Instant> due;
  if (request_) due = request_->due;
  if (watch_ && (!due || watch_->next_poll < *due)) due = watch_->next_poll;
  return due;
}

void CorrectionObserver::run_due() {
  if (request_ && request_->due <= clock_->now()) attempt();
  if (watch_ && watch_->next_poll <= clock_->now()) poll();
}

void CorrectionObserver::drop_all() {
  request_.reset();
  watch_.reset();
}

void CorrectionObserver::attempt() {
  const Instant now = clock_->now();
  auto field = host_->focus_snapshot();
  std::optional<cc::LocatedRegion> region;
  if (field) {
    // Something selected means the user is already busy in the field.
    const auto selection = field->selected_text_range();
    std::optional<size_t> count;
    if (!selection || selection->length == 0) count = field->character_count();
    if (count) {
      FieldReads reads(*field);
      std::optional<size_t> caret;
      if (selection) caret = selection->location;
      region = cc::locate_inserted_text(reads, request_->text, *count, caret);
    }
  }
  if (!region) {
    const size_t next = request_->attempts + 1;
    if (next >= ATTEMPT_DELAYS_MS.size()) {
      request_.reset();
      return;
    }
    request_->due = now + ATTEMPT_DELAYS_MS[next];
    request_->attempts = next;
    return;
  }
  CorrectionWatch watch;
  watch.baseline = std::move(region->text);
  watch.prefix = std::move(region->prefix);
  watch.suffix = std::move(region->suffix);
  watch.start = region->start;
  watch.app_id = std::move(request_->app_id);
  watch.field = std::move(field);
  watch.created = now;
  watch.last_change = now;
  watch.next_poll = now + kPollInterval;
  watch_ = std::move(watch);
  request_.reset();
}

void CorrectionObserver::poll() {
  const Instant now = clock_->now();
  CorrectionWatch& watch = *watch_;
  // From the previous due time, so a late thread catches up poll by poll.
  watch.next_poll += kPollInterval;

  if (!host_->learning_allowed()) {
    watch_.reset();
    return;
  }
  // Checked before anything is read or recorded: a field that became a
  // password field is left alone, and what was seen before is not kept.
  if (watch.field->is_secure()) {
    watch_.reset();
    return;
  }
  if (now - watch.created >= kWatchLifetime) return finish_watch();
  if (!watch.field->still_focused()) {
    if (++watch.unfocused_polls >= kUnfocusedPollsToFinish) finish_watch();
    return;
  }
  watch.unfocused_polls = 0;

  const auto count = watch.field->character_count();
  if (!count) {
    if (++watch.failed_reads >= kFailedReadsToFinish) finish_watch();
    return;
  }
  if (*count == 0) return finish_watch();

  FieldReads reads(*watch.field);
  auto found = cc::relocate_region(reads, watch.baseline, watch.prefix, watch.suffix, watch.start, *count);
  switch (found.kind) {
    case cc::RelocateOutcome::Kind::ReadFailed:
      if (++watch.failed_reads >= kFailedReadsToFinish) finish_watch();
      return;
    case cc::RelocateOutcome::Kind::Emptied:
      watch_.reset();
      return;
    case cc::RelocateOutcome::Kind::Lost:
      return finish_watch();
    case cc::RelocateOutcome::Kind::Found:
      break;
  }
  watch.failed_reads = 0;
  // A rewrite ends the watch with the text from before it.
  if (found.text != watch.baseline && cc::is_rewrite(watch.baseline, found.text)) return finish_watch();

  watch.start = found.start;
  if (watch.current != found.text) {
    watch.last_change = now;
    watch.current = std::move(found.text);
  }
  if (now - watch.last_change >= kStablePeriod) record_observed_corrections(*host_, *clock_, watch);
}

void CorrectionObserver::finish_watch() {
  record_observed_corrections(*host_, *clock_, *watch_);
  watch_.reset();
}

void run_correction_observer(std::shared_ptr<CorrectionChannel> channel, std::shared_ptr<CorrectionHost> host,
                             std::shared_ptr<ov::core::runtime::Clock> clock) {
  CorrectionObserver observer(std::move(host), clock);
  while (true) {
    std::expected<CorrectionObserverMessage, ov::core::runtime::RecvError> message =
        std::unexpected(ov::core::runtime::RecvError::Timeout);
    if (auto due = observer.next_due()) {
      message = channel->recv_until(*clock, *due);
    } else if (auto next = channel->recv()) {
      message = std::move(*next);
    } else {
      message = std::unexpected(ov::core::runtime::RecvError::Closed);
    }
    if (message) {
      observer.handle(std::move(*message));
    } else if (message.error() == ov::core::runtime::RecvError::Closed) {
      observer.drop_all();
      return;
    }
    observer.run_due();
  }
}

}  // namespace orvane::correction
