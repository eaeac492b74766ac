#pragma once
// The correction-learning state: observed one-word corrections, the pairs the
// user never wants suggested again, and the pair queued as a dictionary
// suggestion; kept in memory after the first use and written back to its file
// after every change.
//
// The store is not synchronised: its owner holds one lock around every call,
// save included.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov-core/correction/word_diff.h"

namespace ov::core::correction {

inline constexpr size_t kMaxLearningEntries = 500;

struct CorrectionRecord {
  std::string original;
  std::string corrected;
  std::optional<std::string> app_id;
  uint64_t recorded_at = 0;  // milliseconds since the Unix epoch
  bool operator==(const CorrectionRecord&) const = default;
};

struct CorrectionLearningState {
  std::vector<CorrectionRecord> records;       // oldest first
  std::vector<std::string> suppressed_pairs;   // pair keys, oldest first
  std::optional<WordSubstitution> queued_suggestion;
  bool operator==(const CorrectionLearningState&) const = default;
};

// Lower-cased original, U+0000, lower-cased corrected: letter case never
// separates two pairs.
std::string pair_key(std::string_view original, std::string_view corrected);

struct LearningFileInvalid {};

// Reads the file's content: missing keys are tolerated, unknown keys skipped;
// wrong types, a missing required field, a negative or fractional
// `recordedAt`, a key given twice or trailing text reject the whole content.
std::expected<CorrectionLearningState, LearningFileInvalid> parse_learning_state(std::string_view text);
// Two-space indented JSON with keys in a fixed order.
std::string serialize_learning_state(const CorrectionLearningState& state);

class CorrectionLearningStore {
 public:
  explicit CorrectionLearningStore(std::filesystem::path path);

  // The state, loaded from the file on first use. Never fails: a missing,
  // unreadable or corrupt file gives the empty state.
  CorrectionLearningState& learning_state();
  // Writes the state when it was loaded. A corrupt file is first copied to
  // "<name>.corrupted.json"; a file that could not be read is never
  // overwritten, since it may still hold the user's data.
  void save_learning_state();

  std::optional<WordSubstitution> queued_suggestion();
  // Records the pairs (skipping suppressed ones) and queues the last recorded
  // one; true when a suggestion was queued. Saves.
  bool record_corrections(const std::vector<WordSubstitution>& pairs, const std::optional<std::string>& app_id,
                          uint64_t now_ms);
  // Drops the queued suggestion when its original (any case) is among
  // `originals`; true when it did.
  bool withdraw_reverted_suggestion(const std::vector<std::string>& originals);
  // Takes the queued suggestion and forgets its records.
  std::optional<WordSubstitution> accept_queued_suggestion();
  // Takes the queued suggestion, forgets its records and suppresses the pair.
  void dismiss_queued_suggestion();
  // Drops the queued suggestion only.
  void clear_queued_suggestion();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path corrupted_copy_path() const;

 private:
  enum class FileState { Fine, Corrupt, Unreadable };
  void remove_records_of(std::string_view key);

  std::filesystem::path path_;
  std::optional<CorrectionLearningState> state_;
  FileState file_state_ = FileState::Fine;
  std::string corrupt_bytes_;
};

}  // namespace ov::core::correction
