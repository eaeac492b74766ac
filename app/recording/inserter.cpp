/*
 * Inserts a transcript into the target application and later hands the user's clipboard back.
 * insert_text resolves a mode from the settings, with a per-app entry overriding the default, and
 * marks the inserter busy. It then waits for any running restore and either types, falling back to
 * pasting, or pastes, falling back to typing. Pasting saves the clipboard into owed_snapshot,
 * writes the text, records the pasteboard change count and schedules a restore tagged with a
 * generation number. Timers on the runtime clock run the restore, which re-checks its generation
 * and the busy flag under clipboard_lock_. All shared state lives in state_ under state_mutex_,
 * and the outcome is gathered from it at the end.
 */
#include "app/recording/inserter.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "ov-core/config/rules.h"
#include "ov-core/enum_table.h"
#include "ov-core/log.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace orvane::recording {

namespace log = ov::core::log;
using ov::platform::InsertMode;
using ov::platform::PlatformError;
using ov::platform::TargetApp;
using Kind = ov::platform::PlatformError::Kind;
using ov::core::config::PasteMode;

namespace {

// An insertion starting less than this long after the previous one's start drops the pending
// restore, so the clipboard is not swapped back between the two.
constexpr std::chrono::milliseconds kQuickSuccession{100};
// Pause between the cut and writing the dictated text to the pasteboard.
constexpr std::chrono::milliseconds kAfterCut{90};
// Added to every wait that restore_check returns, so a restore that is due while an insertion runs
// is retried every 120 ms.
constexpr uint64_t kBusyStepMs = 120;
constexpr std::string_view kGenericFailure = "Could not insert text into the focused application.";
constexpr std::string_view kUntypeableMessage = "Could not insert one or more characters in the focused app.";

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per code
// point: "é" is two bytes but counts once.
size_t scalar_count(std::string_view text) {
  return static_cast<size_t>(std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A row per platform failure kind: its name in log lines and its error code.
struct InsertFailureRow {
  Kind kind;
  std::string_view name;
  std::string_view code;
};
// Each Kind has exactly one row here; enum_row looks rows up by the kind field.
constexpr InsertFailureRow kInsertFailureRows[] = {
    {Kind::Elevated, "blocked", "E-INS-02"},
    {Kind::FocusLost, "focus-lost", "E-INS-03"},
    {Kind::AccessibilityRequired, "no-accessibility", "E-INS-04"},
    {Kind::UnsupportedCharacters, "untypeable", "E-INS-05"},
    {Kind::Failed, "other", "E-INS-01"},
};

const InsertFailureRow& insert_failure_row(Kind kind) {
  return ov::core::enum_row(kInsertFailureRows, &InsertFailureRow::kind, kind);
}

// Produces "Notes (pid 42)" when a pid is known and the bare name otherwise; used only in
// generic_failure's log line.
std::string target_label(const std::optional<TargetApp>& target) {
  if (!target) return "an unknown app";
  if (target->pid) return fmt::format("{} (pid {})", target->name, *target->pid);
  return target->name;
}

}  // namespace

std::string_view insert_failure_kind_name(Kind kind) { return insert_failure_row(kind).name; }

std::string_view insert_failure_code(Kind kind) { return insert_failure_row(kind).code; }

// Accessibility errors keep their own text, which holds the platform's instructions. Other kinds
// are matched on the lowercased text, and "unsupported characters" is tested before "display". So
// "Cannot open DISPLAY" becomes "cannot open display" and gets the Linux session message, while
// "boom" gets the last, generic text.
std::string insert_failure_user_message(const PlatformError& error) {
  switch (error.kind()) {
    case Kind::AccessibilityRequired: return error.text();
    case Kind::UnsupportedCharacters: return std::string(kUntypeableMessage);
    default: break;
  }
  const std::string lower = ov::core::unicode::to_lower(error.text());
  if (lower.contains("unsupported characters")) return std::string(kUntypeableMessage);
  if (lower.contains("display") || lower.contains("x11")) {
    return "Type mode is unavailable in this Linux session right now. Verify the active X11 session and try again.";
  }
  return "Type mode failed to simulate keyboard input in the focused app.";
}

// Takes at most five characters, separated by single spaces, in hex padded to at least four
// digits: U+00E9 stays four digits, U+1F600 uses five.
std::string code_point_sample(const std::vector<char32_t>& characters) {
  std::string out;
  for (size_t i = 0; i < characters.size() && i < 5; ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("U+{:04X}", static_cast<uint32_t>(characters[i]));
  }
  return out;
}

// For 13 characters: ceil(7.8) = 8, plus 300 gives 308 ms. The 4000 cap is first reached at 6666
// characters, since ceil(3999.6) = 4000, so the delay never exceeds 4300 ms.
uint64_t clipboard_restore_delay_ms(size_t characters) {
  const double extra = std::min(std::ceil(0.6 * static_cast<double>(characters)), 4000.0);
  return static_cast<uint64_t>(extra + 300.0);
}

// The constructor is private, so every Inserter is owned by a shared_ptr; weak_from_this in
// arm_restore_timer depends on that.
std::shared_ptr<Inserter> Inserter::create(std::shared_ptr<ov::platform::Platform> platform,
                                           std::shared_ptr<ov::core::config::ConfigManager> config,
                                           std::shared_ptr<ov::core::runtime::Runtime> runtime) {
  return std::shared_ptr<Inserter>(new Inserter(std::move(platform), std::move(config), std::move(runtime)));
}

Inserter::Inserter(std::shared_ptr<ov::platform::Platform> platform,
                   std::shared_ptr<ov::core::config::ConfigManager> config,
                   std::shared_ptr<ov::core::runtime::Runtime> runtime)
    : platform_(std::move(platform)), config_(std::move(config)), runtime_(std::move(runtime)) {}

// Stores the view, not a copy, so the code must outlive the outcome; every caller here passes a
// string literal.
void Inserter::add_note(std::string_view code) {
  std::lock_guard lock(state_mutex_);
  state_.notes.push_back(code);
}

void Inserter::set_failure(InsertionFailure failure) {
  std::lock_guard lock(state_mutex_);
  state_.failure = std::move(failure);
}

// typing_lock_ keeps typing from two insertions, or from the paste route's fallback, from
// interleaving keystrokes.
std::expected<void, PlatformError> Inserter::type_into_target(std::string_view text) {
  std::lock_guard lock(typing_lock_);
  return platform_->type_text(text);
}

void Inserter::set_insertion_hook(std::unique_ptr<InsertionHook> hook) {
  std::lock_guard lock(hook_mutex_);
  hook_ = std::move(hook);
}

// Clearing pending_restore makes any timer already armed find itself Superseded in restore_check.
void Inserter::cancel_pending_restore() {
  std::lock_guard lock(state_mutex_);
  state_.pending_restore.reset();
  // A snapshot kept past this point would later overwrite a newer clipboard.
  state_.owed_snapshot.reset();
  state_.written_change_count.reset();
}

bool Inserter::restore_pending() {
  std::lock_guard lock(state_mutex_);
  return state_.pending_restore.has_value();
}

InsertOutcome Inserter::insert_text(std::string_view text, const std::optional<TargetApp>& target,
                                    bool replace_selection, bool keep_on_clipboard) {
  // Per-app entries in mode_map, keyed by target id, override default_mode; with no target only
  // the default applies.
  PasteMode mode = PasteMode::Default;
  {
    auto locked = config_->lock();
    const auto& settings = locked.user().text_insertion;
    mode = settings.default_mode;
    if (target) {
      if (const PasteMode* found = ov::core::config::ordered_map_find(settings.mode_map, target->id)) mode = *found;
    }
  }
  // Default and Type both ask the platform for a paste kind; in Type mode that kind is used only
  // by the paste fallback.
  InsertMode kind = InsertMode::Paste;
  if (mode == PasteMode::Paste) kind = InsertMode::Paste;
  else if (mode == PasteMode::PlainText) kind = InsertMode::PlainPaste;
  else kind = platform_->paste_kind_for_target(target);

  const std::string owned(text);
  {
    // Resets the per-insertion fields. busy makes any restore that falls due from here on wait in
    // restore_check.
    std::lock_guard lock(state_mutex_);
    state_.busy = true;
    state_.mode_label.clear();
    state_.notes.clear();
    state_.code.reset();
    state_.failure.reset();
  }
  // A restore that is running finishes before anything is typed or pasted.
  { std::lock_guard pass(clipboard_lock_); }
  {
    std::lock_guard lock(state_mutex_);
    const auto now = runtime_->clock().now();
    // Back-to-back insertions: the clipboard is not handed back in between.
    // The owed snapshot stays, so the user's own clipboard returns at the end.
    if (state_.last_insertion_start && now - *state_.last_insertion_start < kQuickSuccession) {
      state_.pending_restore.reset();
    }
    state_.last_insertion_start = now;
  }

  bool inserted = false;
  std::string label;
  std::optional<std::string_view> code;

  // Type route: one typing attempt, then a paste fallback unless the error says that pasting
  // cannot help either.
  if (mode == PasteMode::Type) {
    auto typed = type_into_target(owned);
    if (typed) {
      inserted = true;
      label = "type";
    } else {
      const PlatformError& error = typed.error();
      bool fallback = true;
      // AccessibilityRequired records its text as the failure but still falls back; that failure
      // is dropped later if the paste succeeds. Elevated and FocusLost end the insertion without
      // pasting.
      switch (error.kind()) {
        case Kind::UnsupportedCharacters:
          log::warn(kInserterLog,
                    "Type mode can't type {} characters with the current keyboard layout (sample {}), so pasting "
                    "instead [E-INS-05]",
                    error.characters().size(), code_point_sample(error.characters()));
          add_note("E-INS-05");
          break;
        case Kind::AccessibilityRequired:
          set_failure({error.text(), std::nullopt});
          add_note("E-INS-07");
          break;
        case Kind::Failed: add_note("E-INS-07"); break;
        case Kind::Elevated:
        case Kind::FocusLost: fallback = false; break;
      }
      if (!fallback) {
        generic_failure(error, target);
        code = insert_failure_code(error.kind());
      } else {
        // primary=false means no cut even with replace_selection, and allow_type_fallback=false
        // keeps the text from being typed a second time.
        auto pasted = paste_into_target(owned, kind, replace_selection, keep_on_clipboard, false, false);
        if (pasted.result) {
          inserted = true;
          label = fmt::format("{} via fallback", ov::platform::insert_mode_name(kind));
        } else {
          const PlatformError& paste_error = pasted.result.error();
          log::warn(kInserterLog, "Type mode and paste fallback both failed ({}, {}) [E-INS-08]",
                    insert_failure_kind_name(error.kind()), insert_failure_kind_name(paste_error.kind()));
          code = "E-INS-08";
          // For Elevated or FocusLost, the failure stays whatever earlier steps recorded, which
          // may be none.
          if (paste_error.kind() != Kind::Elevated && paste_error.kind() != Kind::FocusLost) {
            set_failure({insert_failure_user_message(paste_error), std::nullopt});
          }
        }
      }
    }
  } else {
    // Paste route: primary=true allows the cut for replace_selection, and a failed paste may be
    // retried by typing.
    auto pasted = paste_into_target(owned, kind, replace_selection, keep_on_clipboard, true, true);
    if (pasted.result) {
      inserted = true;
      label = pasted.typed ? std::string("type via fallback") : std::string(ov::platform::insert_mode_name(kind));
    } else {
      generic_failure(pasted.result.error(), target);
      code = insert_failure_code(pasted.result.error().kind());
    }
  }

  InsertOutcome outcome;
  bool restore_owed = false;
  {
    std::lock_guard lock(state_mutex_);
    state_.busy = false;
    outcome.notes = std::exchange(state_.notes, {});
    outcome.failure = std::exchange(state_.failure, std::nullopt);
    state_.mode_label.clear();
    state_.code.reset();
    // The lock is released before schedule_clipboard_restore below, which takes state_mutex_
    // itself; std::mutex is not recursive.
    if (state_.owed_snapshot && !state_.pending_restore) {
      // A restore this insertion superseded without scheduling its own.
      if (keep_on_clipboard) state_.owed_snapshot.reset();
      else restore_owed = true;
    }
  }
  if (restore_owed) schedule_clipboard_restore(scalar_count(owned));
  outcome.inserted = inserted;
  if (inserted) {
    outcome.mode_label = std::move(label);
    // A failure recorded on a route that later succeeded is dropped.
    outcome.failure.reset();
    if (target) update_recent_targets(*target);
    // The hook runs under hook_mutex_, so set_insertion_hook waits until on_inserted has returned.
    std::lock_guard lock(hook_mutex_);
    if (hook_) hook_->on_inserted(text, target);
  } else {
    // code is set only on failure, matching InsertOutcome's contract.
    outcome.code = code;
  }
  return outcome;
}

// An AccessibilityRequired error always replaces the recorded failure. Any other failure already
// recorded is kept. Only when none exists is the generic message used, with the target's id and
// name attached.
void Inserter::generic_failure(const PlatformError& error, const std::optional<TargetApp>& target) {
  {
    std::lock_guard lock(state_mutex_);
    if (error.kind() == Kind::AccessibilityRequired) state_.failure = InsertionFailure{error.text(), std::nullopt};
    if (!state_.failure) {
      InsertionFailure failure{std::string(kGenericFailure), std::nullopt};
      if (target) failure.target = std::pair(target->id, target->name);
      state_.failure = std::move(failure);
    }
  }
  log::error(kInserterLog, "Insert failed in {}: {} [{}]", target_label(target), insert_failure_kind_name(error.kind()),
             insert_failure_code(error.kind()));
}

void Inserter::update_recent_targets(const TargetApp& target) {
  // The list changes at once; the file is written off the insertion's path.
  if (!config_->remember_recent_target(target.id, target.name)) return;
  // The lambda captures its own config pointer, keeping the manager alive until the save ends; the
  // save's result is discarded.
  runtime_->spawn_blocking([config = config_] { (void)config->lock().save(); });
}

Inserter::PasteResult Inserter::paste_into_target(std::string_view text, InsertMode kind, bool replace_selection,
                                                  bool keep_on_clipboard, bool primary, bool allow_type_fallback) {
  // The snapshot is taken before any cut, so it holds the clipboard from before the cut replaced
  // it.
  auto snapshot = platform_->snapshot_pasteboard();
  bool restore = false;
  {
    std::lock_guard lock(state_mutex_);
    // While an earlier restore is owed, the clipboard holds dictated text: the
    // earlier snapshot is the user's and stays the one to put back.
    if (!state_.owed_snapshot && snapshot && !keep_on_clipboard) state_.owed_snapshot = std::move(*snapshot);
    // A restore happens only when a snapshot is owed, this one or an earlier one, and the caller
    // did not ask to keep the text.
    restore = !keep_on_clipboard && state_.owed_snapshot.has_value();
  }
  // With keep_on_clipboard nothing would be restored anyway, so no message is logged.
  if (!snapshot && !keep_on_clipboard) {
    log::info(kInserterLog, "No clipboard backup, so the clipboard will not be restored after inserting [E-INS-12]");
  }

  PasteResult out{{}, false};
  bool cut_failed = false;
  // Only the primary paste route cuts; a failed cut skips the write and the paste and returns the
  // cut's error.
  if (replace_selection && primary) {
    auto cut = platform_->cut();
    if (!cut) {
      out.result = std::unexpected(cut.error());
      cut_failed = true;
    } else {
      runtime_->clock().sleep_for(kAfterCut);
    }
  }
  if (!cut_failed) {
    std::expected<void, PlatformError> step;
    auto written = platform_->write_pasteboard_text(text);
    // The count is read right after the write, so it includes the dictated text; restore_step
    // compares against it.
    if (restore) {
      const int64_t count = platform_->pasteboard_change_count();
      std::lock_guard lock(state_mutex_);
      state_.written_change_count = count;
    }
    if (!written) {
      step = std::unexpected(ov::platform::into_platform_error(written.error()));
    } else {
      step = platform_->paste(kind);
    }
    if (!step) {
      const PlatformError& error = step.error();
      if (error.kind() == Kind::AccessibilityRequired) set_failure({error.text(), std::nullopt});
      // Every error except FocusLost is retried by typing, with note E-INS-09.
      if (allow_type_fallback && error.kind() != Kind::FocusLost) {
        add_note("E-INS-09");
        out.result = type_into_target(text);
        // typed is true only when the typing attempt succeeded.
        out.typed = out.result.has_value();
      } else {
        out.result = std::move(step);
      }
    }
  }
  // Scheduled whether the paste succeeded or typing took over, since the pasteboard was already
  // written.
  if (restore) schedule_clipboard_restore(scalar_count(text));
  return out;
}

// Each schedule takes a new generation, so timers armed for earlier generations become Superseded.
void Inserter::schedule_clipboard_restore(size_t characters) {
  const uint64_t delay = clipboard_restore_delay_ms(characters);
  uint64_t generation = 0;
  {
    std::lock_guard lock(state_mutex_);
    generation = ++state_.restore_generation;
    state_.restore_deadline = runtime_->clock().now() + std::chrono::milliseconds(delay);
    state_.pending_restore = generation;
  }
  arm_restore_timer(generation, delay);
}

void Inserter::arm_restore_timer(uint64_t generation, uint64_t wait_ms) {
  // The timer holds the inserter weakly: the inserter holds the runtime and so
  // the clock, and a clock that stops (the quit path forgets the restore
  // anyway) would otherwise keep both alive for good. The step, once started,
  // keeps it alive until it has run or found itself superseded.
  runtime_->schedule_after(std::chrono::milliseconds(wait_ms), [weak = weak_from_this(), generation] {
    if (auto self = weak.lock()) {
      // The restore step blocks on clipboard_lock_ and on platform calls, so it runs on the
      // blocking pool rather than in the timer callback.
      self->runtime_->spawn_blocking([self, generation] { self->restore_step(generation); });
    }
  });
}

// The remaining time is rounded up: 0.4 ms left counts as 1 and gives a wait of 121 ms. Past the
// deadline while busy, the wait is 0 + 120 ms.
Inserter::RestoreDecision Inserter::restore_check(uint64_t generation) {
  std::lock_guard lock(state_mutex_);
  if (state_.pending_restore != generation) return {RestoreDecisionKind::Superseded};
  const auto remaining =
      std::chrono::ceil<std::chrono::milliseconds>(state_.restore_deadline - runtime_->clock().now()).count();
  if (remaining > 0 || state_.busy) {
    return {RestoreDecisionKind::Wait, static_cast<uint64_t>(std::max<int64_t>(remaining, 0)) + kBusyStepMs};
  }
  return {RestoreDecisionKind::Due};
}

// The first check avoids taking clipboard_lock_ when the restore is not due. insert_text sets busy
// before passing through clipboard_lock_, so the second check, made under the lock, sees an
// insertion that started in between and re-arms instead of restoring.
void Inserter::restore_step(uint64_t generation) {
  auto decision = restore_check(generation);
  if (decision.kind == RestoreDecisionKind::Superseded) return;
  if (decision.kind == RestoreDecisionKind::Wait) {
    arm_restore_timer(generation, decision.wait_ms);
    return;
  }
  std::lock_guard clipboard(clipboard_lock_);
  decision = restore_check(generation);
  if (decision.kind == RestoreDecisionKind::Superseded) return;
  if (decision.kind == RestoreDecisionKind::Wait) {
    arm_restore_timer(generation, decision.wait_ms);
    return;
  }
  // Copies are taken under state_mutex_ so that the slow platform calls below run without holding
  // it.
  std::optional<ov::platform::PasteboardSnapshot> snapshot;
  std::optional<int64_t> written;
  {
    std::lock_guard lock(state_mutex_);
    snapshot = state_.owed_snapshot;
    written = state_.written_change_count;
  }
  if (snapshot) {
    if (written && platform_->pasteboard_change_count() != *written) {
      // Whatever was copied after the dictated text is newer than the backup.
      log::info(kInserterLog, "Clipboard changed after inserting; not restoring the previous contents");
    } else if (auto restored = platform_->restore_pasteboard(*snapshot); !restored) {
      log::error(kInserterLog, "Couldn't restore the clipboard after inserting [E-INS-11]");
    }
  }
  // State is cleared only if this generation is still pending; a cancel or a newer schedule made
  // meanwhile keeps its own state.
  std::lock_guard lock(state_mutex_);
  if (state_.pending_restore == generation) {
    state_.pending_restore.reset();
    state_.owed_snapshot.reset();
    state_.written_change_count.reset();
  }
}

}  // namespace orvane::recording
