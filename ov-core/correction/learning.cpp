/*
 * Keeps the correction-learning state in memory and mirrors it to one JSON file. learning_state
 * parses the file once and notes whether it was missing, corrupt or unreadable. Each public method
 * that changes the state first goes through learning_state, then calls save_learning_state, which
 * writes the whole state again. That noted file state decides what a save does. Records and
 * suppressed pairs are compared by pair_key, so letter case never splits one pair into two.
 */
#include "ov-core/correction/learning.h"

#include <algorithm>
#include <utility>

#include "ov-core/files.h"
#include "ov-core/json.h"
#include "ov-core/log.h"
#include "ov-core/unicode.h"

namespace ov::core::correction {

namespace {

constexpr std::string_view kTarget = "ov_core::correction::learning";
// One record of a pair is enough to suggest it.
constexpr size_t kSuggestionThreshold = 1;

using json::Json;

// Erases from the front, where the oldest entries sit: a list of 501 loses its first entry and
// ends at kMaxLearningEntries.
template <typename T>
void keep_newest(std::vector<T>& list) {
  if (list.size() > kMaxLearningEntries) list.erase(list.begin(), list.end() - kMaxLearningEntries);
}

// Needs an object from which string_member yields both words; otherwise nullopt, which every
// caller turns into rejection of the whole file.
std::optional<WordSubstitution> parse_substitution(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto original = json::string_member(j, "original");
  auto corrected = json::string_member(j, "corrected");
  if (!original || !corrected) return std::nullopt;
  return WordSubstitution{std::move(*original), std::move(*corrected)};
}

std::optional<CorrectionRecord> parse_record(const Json& j) {
  auto pair = parse_substitution(j);
  if (!pair) return std::nullopt;
  CorrectionRecord record{std::move(pair->original), std::move(pair->corrected), std::nullopt, 0};
  if (auto it = j.find("appId"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    record.app_id = it->get<std::string>();
  }
  auto at = j.find("recordedAt");
  if (at == j.end()) return std::nullopt;
  // Only a non-negative integer passes here, so -1 and 1.5 fall through to rejection; an absent or
  // null appId both read as nullopt.
  if (at->is_number_unsigned()) {
    record.recorded_at = at->get<uint64_t>();
  } else if (at->is_number_integer() && at->get<int64_t>() == 0) {
    record.recorded_at = 0;  // "-0"
  } else {
    return std::nullopt;
  }
  return record;
}

}  // namespace

// The separator keeps ("ab", "c") and ("a", "bc") apart: their keys are "ab\0c" and "a\0bc".
std::string pair_key(std::string_view original, std::string_view corrected) {
  std::string key = unicode::to_lower(original);
  key += '\0';
  key += unicode::to_lower(corrected);
  return key;
}

std::expected<CorrectionLearningState, LearningFileInvalid> parse_learning_state(std::string_view text) {
  // The reader keeps the last of two equal keys; a key given twice must
  // reject the content, so the keys of every object are checked while parsing.
  auto parsed = json::parse(text, {.unique_keys_depth = json::kMaxDepth});
  if (!parsed || !parsed->is_object()) return std::unexpected(LearningFileInvalid{});
  const Json& doc = *parsed;

  CorrectionLearningState state;
  // One bad entry rejects the whole content instead of being skipped, so every entry of an
  // accepted file is kept and written back.
  if (auto it = doc.find("records"); it != doc.end()) {
    if (!it->is_array()) return std::unexpected(LearningFileInvalid{});
    for (const auto& r : *it) {
      auto record = parse_record(r);
      if (!record) return std::unexpected(LearningFileInvalid{});
      state.records.push_back(std::move(*record));
    }
  }
  if (auto it = doc.find("suppressedPairs"); it != doc.end()) {
    if (!it->is_array()) return std::unexpected(LearningFileInvalid{});
    for (const auto& key : *it) {
      if (!key.is_string()) return std::unexpected(LearningFileInvalid{});
      state.suppressed_pairs.push_back(key.get<std::string>());
    }
  }
  if (auto it = doc.find("queuedSuggestion"); it != doc.end() && !it->is_null()) {
    auto pair = parse_substitution(*it);
    if (!pair) return std::unexpected(LearningFileInvalid{});
    state.queued_suggestion = std::move(*pair);
  }
  return state;
}

std::string serialize_learning_state(const CorrectionLearningState& state) {
  Json records = Json::array();
  for (const auto& r : state.records) {
    Json record = Json::object();
    record["original"] = r.original;
    record["corrected"] = r.corrected;
    record["appId"] = r.app_id ? Json(*r.app_id) : Json(nullptr);
    record["recordedAt"] = r.recorded_at;
    records.push_back(std::move(record));
  }
  Json doc = Json::object();
  doc["records"] = std::move(records);
  doc["suppressedPairs"] = state.suppressed_pairs;
  if (state.queued_suggestion) {
    doc["queuedSuggestion"] = Json{{"original", state.queued_suggestion->original},
                                   {"corrected", state.queued_suggestion->corrected}};
  } else {
    doc["queuedSuggestion"] = nullptr;
  }
  return json::pretty(doc);
}

CorrectionLearningStore::CorrectionLearningStore(std::filesystem::path path) : path_(std::move(path)) {}

// "dir/correction-learning.json" gives "dir/correction-learning.corrupted.json"; without an
// extension, ".corrupted" is just appended to the stem.
std::filesystem::path CorrectionLearningStore::corrupted_copy_path() const {
  auto name = path_.stem();
  name += ".corrupted";
  name += path_.extension();
  return path_.parent_path() / name;
}

CorrectionLearningState& CorrectionLearningStore::learning_state() {
  if (state_) return *state_;
  // Emplaced before reading, so even after a failed read later calls return this state without
  // reading the file again.
  state_.emplace();
  auto bytes = read_data_file(path_, kDataDocumentLimit);
  if (!bytes) {
    // A missing file leaves file_state_ Fine and logs nothing, so the first save creates it; any
    // other error marks the file Unreadable.
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      log::warn(kTarget, "Could not read saved word suggestions ({}); starting fresh [E-COR-02]",
                io_error_kind(bytes.error()));
      file_state_ = FileState::Unreadable;
    }
    return *state_;
  }
  auto parsed = parse_learning_state(*bytes);
  if (!parsed) {
    log::warn(kTarget, "Saved word suggestions corrupt; starting fresh [E-COR-01]");
    file_state_ = FileState::Corrupt;
    corrupt_bytes_ = std::move(*bytes);
    return *state_;
  }
  *state_ = std::move(*parsed);
  // A queued pair that is_capitalization_only accepts is dropped at load; the records are kept as
  // read.
  if (state_->queued_suggestion &&
      is_capitalization_only(state_->queued_suggestion->original, state_->queued_suggestion->corrected)) {
    state_->queued_suggestion.reset();
  }
  return *state_;
}

void CorrectionLearningStore::save_learning_state() {
  if (!state_) return;
  // Nothing sets file_state_ back from Unreadable, so for this store's lifetime every change stays
  // in memory only.
  if (file_state_ == FileState::Unreadable) {
    log::debug(kTarget, "Word suggestions stay in memory: the saved file could not be read");
    return;
  }
  if (file_state_ == FileState::Corrupt) {
    // Keep the damaged content for the user before replacing it.
    auto aside = write_file_atomically(corrupted_copy_path(), corrupt_bytes_, FileAccess::Private);
    // When the copy fails, the main file is not replaced either; file_state_ stays Corrupt, so the
    // next save retries both writes.
    if (!aside) {
      log::warn(kTarget, "Could not save word suggestions ({}) [E-COR-03]", io_error_kind(aside.error()));
      return;
    }
    file_state_ = FileState::Fine;
    corrupt_bytes_.clear();
  }
  auto written = write_file_atomically(path_, serialize_learning_state(*state_), FileAccess::Private);
  // A failed write is only logged; memory keeps the change and the next save writes the whole
  // state again.
  if (!written) log::warn(kTarget, "Could not save word suggestions ({}) [E-COR-03]", io_error_kind(written.error()));
}

std::optional<WordSubstitution> CorrectionLearningStore::queued_suggestion() {
  return learning_state().queued_suggestion;
}

bool CorrectionLearningStore::record_corrections(const std::vector<WordSubstitution>& pairs,
                                                 const std::optional<std::string>& app_id, uint64_t now_ms) {
  auto& state = learning_state();
  bool queued = false;
  for (const auto& pair : pairs) {
    const std::string key = pair_key(pair.original, pair.corrected);
    if (std::find(state.suppressed_pairs.begin(), state.suppressed_pairs.end(), key) != state.suppressed_pairs.end())
      continue;
    state.records.push_back({pair.original, pair.corrected, app_id, now_ms});
    keep_newest(state.records);
    // The count includes the record just pushed, so with a threshold of 1 every pair that is not
    // suppressed is queued, and a later pair in the same call replaces an earlier one.
    const auto count = std::count_if(state.records.begin(), state.records.end(), [&](const CorrectionRecord& r) {
      return pair_key(r.original, r.corrected) == key;
    });
    if (static_cast<size_t>(count) >= kSuggestionThreshold) {
      state.queued_suggestion = pair;
      queued = true;
    }
  }
  log::info(kTarget, "Noted {} word corrections in {}", pairs.size(), app_id ? *app_id : "an unknown app");
  // Saves even when every pair was suppressed and nothing changed.
  save_learning_state();
  return queued;
}

bool CorrectionLearningStore::withdraw_reverted_suggestion(const std::vector<std::string>& originals) {
  auto& state = learning_state();
  if (!state.queued_suggestion) return false;
  // Only originals are compared, in lower case; the corrected word plays no part and the records
  // stay.
  const std::string queued = unicode::to_lower(state.queued_suggestion->original);
  const bool reverted = std::any_of(originals.begin(), originals.end(),
                                    [&](const std::string& o) { return unicode::to_lower(o) == queued; });
  if (!reverted) return false;
  state.queued_suggestion.reset();
  save_learning_state();
  return true;
}

void CorrectionLearningStore::remove_records_of(std::string_view key) {
  // Uses state_ directly; every caller has gone through learning_state first.
  auto& records = state_->records;
  std::erase_if(records, [&](const CorrectionRecord& r) { return pair_key(r.original, r.corrected) == key; });
}

std::optional<WordSubstitution> CorrectionLearningStore::accept_queued_suggestion() {
  auto taken = std::exchange(learning_state().queued_suggestion, std::nullopt);
  if (!taken) return std::nullopt;
  // The pair is not suppressed, so recording it again queues it again.
  remove_records_of(pair_key(taken->original, taken->corrected));
  save_learning_state();
  return taken;
}

void CorrectionLearningStore::dismiss_queued_suggestion() {
  auto& state = learning_state();
  auto taken = std::exchange(state.queued_suggestion, std::nullopt);
  if (!taken) return;
  const std::string key = pair_key(taken->original, taken->corrected);
  remove_records_of(key);
  // An already suppressed key is not added again; the list is trimmed only when one is added.
  if (std::find(state.suppressed_pairs.begin(), state.suppressed_pairs.end(), key) == state.suppressed_pairs.end()) {
    state.suppressed_pairs.push_back(key);
    keep_newest(state.suppressed_pairs);
  }
  save_learning_state();
}

void CorrectionLearningStore::clear_queued_suggestion() {
  auto& state = learning_state();
  if (!state.queued_suggestion) return;
  state.queued_suggestion.reset();
  save_learning_state();
}

}  // namespace ov::core::correction
