/*
 * Maps focus statuses to their summary text and optional note through a lookup table, and maps a
 * notice kind to a dictation outcome. It also implements the saved-audio slot, where a mutex and
 * condition variable let one Guard hold the slot while a save writes. Both a second lock and a
 * read wait until that Guard releases the slot.
 */
#include "app/recording/records.h"

#include "ov-core/enum_table.h"

namespace orvane::recording {

namespace {

// A row per status: its text in the dictation summary and, for a failed
// capture, the note the summary carries.
struct FocusStatusRow {
  FocusStatus status;
  std::string_view text;
  std::optional<std::string_view> note;
};
// Failed and Unknown both show as "unknown"; only Failed carries the note E-FOC-01.
constexpr FocusStatusRow kFocusStatusRows[] = {
    {FocusStatus::App, "app", std::nullopt},           {FocusStatus::Own, "own", std::nullopt},
    {FocusStatus::Fallback, "fallback", std::nullopt}, {FocusStatus::Failed, "unknown", "E-FOC-01"},
    {FocusStatus::Unknown, "unknown", std::nullopt},
};

const FocusStatusRow& focus_status_row(FocusStatus status) {
  return ov::core::enum_row(kFocusStatusRows, &FocusStatusRow::status, status);
}

}  // namespace

std::string_view focus_status_text(FocusStatus status) { return focus_status_row(status).text; }

std::optional<std::string_view> focus_status_note(FocusStatus status) { return focus_status_row(status).note; }

DictationOutcome outcome_for_notice(NoticeKind kind) {
  // Relies on each DictationOutcome value sitting one above its NoticeKind. For example, Silent
  // (0) becomes outcome value 1.
  return static_cast<DictationOutcome>(static_cast<uint8_t>(kind) + 1);
}

}  // namespace orvane::recording

namespace orvane::recording {

SavedAudioSlot::Guard& SavedAudioSlot::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The slot this guard already holds is released first, which wakes its waiters, before the
    // other guard's slot is taken over.
    release();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void SavedAudioSlot::Guard::store(SavedAudio saved) {
  // A default-built, moved-from or released guard drops the value.
  if (!slot_) return;
  std::lock_guard lock(slot_->mutex_);
  slot_->value_ = std::move(saved);
}

void SavedAudioSlot::Guard::release() {
  // Exchanging with null makes release idempotent, so the destructor after an explicit release
  // does nothing.
  auto slot = std::exchange(slot_, nullptr);
  if (!slot) return;
  {
    std::lock_guard lock(slot->mutex_);
    slot->held_ = false;
  }
  // All waiters are woken because both lock and read callers may be waiting on the same condition.
  slot->released_.notify_all();
}

SavedAudioSlot::Guard SavedAudioSlot::lock(const std::shared_ptr<SavedAudioSlot>& slot) {
  std::unique_lock lock(slot->mutex_);
  // Blocks while another Guard holds the slot, then marks it held before returning the new Guard.
  slot->released_.wait(lock, [&] { return !slot->held_; });
  slot->held_ = true;
  return Guard(slot);
}

SavedAudio SavedAudioSlot::read() {
  std::unique_lock lock(mutex_);
  // Waits like lock but does not take hold, so the copy reflects the finished save.
  released_.wait(lock, [&] { return !held_; });
  return value_;
}

bool DictationContext::cancelled() const {
  return (cancel && cancel->cancelled()) || (second_cancel && second_cancel->load());
}

}  // namespace orvane::recording
