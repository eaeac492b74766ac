#pragma once
// The text inserter: puts a finished transcript into the application that had
// the focus when the dictation began, by typing or by pasting through the
// clipboard, with a fallback each way, and gives the user's clipboard back
// afterwards.
//
// Every platform call blocks, so insert_text blocks too: callers run it on the
// runtime's blocking pool. Clipboard restores run later as runtime tasks that
// hold their own reference to the inserter.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov-core/config/manager.h"
#include "ov-core/runtime/pool.h"
#include "ov-platform/platform.h"

namespace orvane::recording {

inline constexpr std::string_view kInserterLog = "orvane_lib::recording::inserter";

// What the failure notice shows.
struct InsertionFailure {
  std::string message;
  // (id, name) of the target; only on the generic failure record.
  std::optional<std::pair<std::string, std::string>> target;
  bool operator==(const InsertionFailure&) const = default;
};

struct InsertOutcome {
  bool inserted = false;
  // "type", "paste", "plain-paste" or "shift-insert", with " via fallback"
  // when it was the second way tried; empty when nothing was inserted.
  std::string mode_label;
  std::vector<std::string_view> notes;
  // Present only when nothing was inserted.
  std::optional<std::string_view> code;
  std::optional<InsertionFailure> failure;
};

// Told about every insertion that succeeded.
class InsertionHook {
 public:
  virtual ~InsertionHook() = default;
  virtual void on_inserted(std::string_view text, const std::optional<ov::platform::TargetApp>& target) = 0;
};

// "blocked", "focus-lost", "no-accessibility", "untypeable", "other".
std::string_view insert_failure_kind_name(ov::platform::PlatformError::Kind kind);
// "E-INS-02", "E-INS-03", "E-INS-04", "E-INS-05", "E-INS-01".
std::string_view insert_failure_code(ov::platform::PlatformError::Kind kind);
// The failure text for an error when both ways failed.
std::string insert_failure_user_message(const ov::platform::PlatformError& error);
// "U+00E9 U+1F600": the first five characters as code points.
std::string code_point_sample(const std::vector<char32_t>& characters);
// ceil(0.6 × n) capped at 4000, plus 300.
uint64_t clipboard_restore_delay_ms(size_t characters);

class Inserter : public std::enable_shared_from_this<Inserter> {
 public:
  static std::shared_ptr<Inserter> create(std::shared_ptr<ov::platform::Platform> platform,
                                          std::shared_ptr<ov::core::config::ConfigManager> config,
                                          std::shared_ptr<ov::core::runtime::Runtime> runtime);

  Inserter(const Inserter&) = delete;
  Inserter& operator=(const Inserter&) = delete;

  // Never fails: every platform error ends in the outcome and a log line.
  // Blocking.
  InsertOutcome insert_text(std::string_view text, const std::optional<ov::platform::TargetApp>& target,
                            bool replace_selection, bool keep_on_clipboard);

  // One typing attempt; two insertions never type at the same time.
  std::expected<void, ov::platform::PlatformError> type_into_target(std::string_view text);

  void set_insertion_hook(std::unique_ptr<InsertionHook> hook);
  // Forgets the due restore; the quit path calls it.
  void cancel_pending_restore();

  enum class RestoreDecisionKind { Superseded, Wait, Due };
  struct RestoreDecision {
    RestoreDecisionKind kind;
    uint64_t wait_ms = 0;
  };
  RestoreDecision restore_check(uint64_t generation);
  // Whether a restore is due and not yet run.
  bool restore_pending();

 private:
  Inserter(std::shared_ptr<ov::platform::Platform> platform, std::shared_ptr<ov::core::config::ConfigManager> config,
           std::shared_ptr<ov::core::runtime::Runtime> runtime);

  struct PasteResult {
    std::expected<void, ov::platform::PlatformError> result;
    bool typed = false;
  };
  PasteResult paste_into_target(std::string_view text, ov::platform::InsertMode kind, bool replace_selection,
                                bool keep_on_clipboard, bool primary, bool allow_type_fallback);
  void schedule_clipboard_restore(size_t characters);
  void arm_restore_timer(uint64_t generation, uint64_t wait_ms);
  void restore_step(uint64_t generation);
  void generic_failure(const ov::platform::PlatformError& error, const std::optional<ov::platform::TargetApp>& target);
  void update_recent_targets(const ov::platform::TargetApp& target);
  void add_note(std::string_view code);
  void set_failure(InsertionFailure failure);

  std::shared_ptr<ov::platform::Platform> platform_;
  std::shared_ptr<ov::core::config::ConfigManager> config_;
  std::shared_ptr<ov::core::runtime::Runtime> runtime_;

  // Held by a restore for the whole restore; an insertion passes through it once.
  std::mutex clipboard_lock_;
  std::mutex typing_lock_;

  struct InserterState {
    std::optional<uint64_t> pending_restore;
    uint64_t restore_generation = 0;
    // Steady time, so that a wall-clock jump never delays a restore.
    ov::core::runtime::Instant restore_deadline{};
    std::optional<ov::core::runtime::Instant> last_insertion_start;
    bool busy = false;
    // The user's clipboard owed back. Kept across insertions that supersede a
    // pending restore, so only the clipboard from before the first of them is
    // put back, never a dictated text.
    std::optional<ov::platform::PasteboardSnapshot> owed_snapshot;
    // The pasteboard's change count right after the latest dictated text was
    // written. A different count at restore time means the user (or another
    // program) put something there since: that is kept, the snapshot dropped.
    std::optional<int64_t> written_change_count;
    std::string mode_label;
    std::vector<std::string_view> notes;
    std::optional<std::string_view> code;
    std::optional<InsertionFailure> failure;
  };
  std::mutex state_mutex_;
  InserterState state_;

  std::mutex hook_mutex_;
  std::unique_ptr<InsertionHook> hook_;
};

}  // namespace orvane::recording
