#include "app/recording/processor/spoken_commands.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "app/testing/scripted_platform.h"
#include "ov-core/testing/log_capture.h"
#include "ov-platform/testing/drive_clock.h"

namespace orvane::recording {
namespace {

using namespace std::chrono_literals;
using ov::core::runtime::ManualClock;
using ov::platform::PlatformError;
using ov::platform::ServiceError;

TEST(CommandPhrases, ThirtyEightLanguagesLowerCaseAndDistinct) {
  const auto& table = command_phrases();
  ASSERT_EQ(table.size(), 38u);
  EXPECT_EQ(table.front().code, "en");
  EXPECT_EQ(table.back().code, "zh");
  std::set<std::string_view> codes;
  for (const auto& row : table) {
    EXPECT_TRUE(codes.insert(row.code).second) << row.code;
    EXPECT_FALSE(row.rewrite.empty()) << row.code;
    EXPECT_FALSE(row.reply.empty()) << row.code;
  }
}

TEST(MatchCommandPhrase, ModesAndInstructions) {
  struct Case {
    const char* transcript;
    const char* language;
    std::optional<CommandMode> mode;
    const char* instruction;
  };
  const Case cases[] = {
      {"Rewrite. Make it formal", "en", CommandMode::Rewrite, "Make it formal"},
      // German is tried first, then English.
      {"Reply, thanks for the update", "de-DE", CommandMode::Reply, "thanks for the update"},
      // After English every other table language is tried.
      {"Antworte: Ja, gerne", "en-US", CommandMode::Reply, "Ja, gerne"},
      {"Antworten. Bis morgen", "auto", CommandMode::Reply, "Bis morgen"},
      // "respond with " comes before "respond ".
      {"respond with yes", "en", CommandMode::Reply, "yes"},
      {"Respond kindly", "en", CommandMode::Reply, "kindly"},
      {"Make this clearer: We ship Friday", "keyboard", CommandMode::Rewrite, "We ship Friday"},
      {"Re-write; shorter", "fr_FR", CommandMode::Rewrite, "shorter"},
      {"Réécris: plus court", "en", CommandMode::Rewrite, "plus court"},
      {"ПЕРЕПИШИ, короче", "en", CommandMode::Rewrite, "короче"},
      {"重写 更短", "zh", CommandMode::Rewrite, "更短"},
      {"Reply:", "en", CommandMode::Reply, ""},
      // No separator after the word: ordinary dictation.
      {"rewrite", "en", std::nullopt, ""},
      {"Please rewrite this", "en", std::nullopt, ""},
      {"Rewrites are hard", "en", std::nullopt, ""},
      {"improve", "en", std::nullopt, ""},
      {"", "en", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transcript);
    const auto match = match_command_phrase(c.transcript, c.language);
    ASSERT_EQ(match.has_value(), c.mode.has_value());
    if (!match) continue;
    EXPECT_EQ(match->mode, *c.mode);
    EXPECT_EQ(match->instruction, c.instruction);
    EXPECT_FALSE(match->selected_text);
    EXPECT_FALSE(match->clipboard_content);
    EXPECT_FALSE(match->user_name);
  }
}

TEST(MatchCommandPhrase, CharactersWhoseLowerCaseHasAnotherLengthDoNotShiftTheCut) {
  // The Kelvin sign (three bytes) lower-cases to "k" (one byte); the capital
  // I with dot (one UTF-16 unit) to two characters. Counting the matched
  // prefix in the lower-cased text would cut the instruction in the wrong place.
  auto match = match_command_phrase("MA\u212AE THIS CLEARER: Ship it", "en");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->instruction, "Ship it");
  match = match_command_phrase("Reply: \u0130stanbul is lovely", "en");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->instruction, "\u0130stanbul is lovely");
  match = match_command_phrase("POLISH \u0130\u0130 ok", "en");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->instruction, "\u0130\u0130 ok");
}

TEST(CapCharacters, CutsAtACharacterBoundary) {
  EXPECT_EQ(cap_characters("h\u00E9llo", 2), (std::pair<std::string, bool>{"h\u00E9", true}));
  EXPECT_EQ(cap_characters("h\u00E9llo", 5), (std::pair<std::string, bool>{"h\u00E9llo", false}));
  EXPECT_EQ(cap_characters("", 0), (std::pair<std::string, bool>{"", false}));
  const std::string big(kMaxClipboardCharacters + 10, 'x');
  const auto [cut, was_cut] = cap_characters(big, kMaxClipboardCharacters);
  EXPECT_EQ(cut.size(), kMaxClipboardCharacters);
  EXPECT_TRUE(was_cut);
}

// The clipboard as a selection read sees it: what the copy shortcut puts on
// it, with the clock time of every step.
class SelectionPlatform : public orvane::testing::ScriptedPlatform {
 public:
  explicit SelectionPlatform(ManualClock& clock) : clock_(clock) {}
  std::vector<std::string> copied_selection;  // what each copy finds selected
  std::expected<void, PlatformError> copy_error;
  bool restore_fails = false;

  std::expected<void, PlatformError> copy_selection() override {
    std::lock_guard lock(mutex);
    copy_times.push_back(elapsed());
    if (!copy_error) return copy_error;
    board = copy_selection_count < copied_selection.size() ? copied_selection[copy_selection_count] : "";
    ++copy_selection_count;
    return {};
  }
  std::expected<void, ServiceError> write_pasteboard_text(std::string_view text) override {
    std::lock_guard lock(mutex);
    board = text;
    return {};
  }
  std::string read_pasteboard_text() override {
    std::lock_guard lock(mutex);
    read_times.push_back(elapsed());
    return board;
  }
  std::expected<void, ServiceError> restore_pasteboard(const ov::platform::PasteboardSnapshot&) override {
    std::lock_guard lock(mutex);
    ++restores;
    if (restore_fails) return std::unexpected(ServiceError{"no pasteboard"});
    board = "user's clipboard";
    return {};
  }
  int64_t elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start).count();
  }

  std::mutex mutex;
  ManualClock& clock_;
  ov::core::runtime::Instant start = clock_.now();
  std::string board = "user's clipboard";
  size_t copy_selection_count = 0;
  std::vector<int64_t> copy_times;
  std::vector<int64_t> read_times;
  int restores = 0;
};

TEST(ReadSelection, AnEmptySelectionIsTriedThreeTimesWithGrowingPauses) {
  ManualClock clock;
  SelectionPlatform platform(clock);
  const auto result =
      ov::platform::testing::run_on_manual_clock(clock, [&] { return read_selection(platform, clock); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (SelectionError{"E-SEL-01", "empty", 3}));
  // 25 ms before each copy, 90/180/270 ms before each read, 500 ms between attempts.
  EXPECT_EQ(platform.copy_times, (std::vector<int64_t>{25, 640, 1345}));
  EXPECT_EQ(platform.read_times, (std::vector<int64_t>{115, 820, 1615}));
  EXPECT_EQ(platform.restores, 3);
  EXPECT_EQ(platform.board, "user's clipboard");
}

TEST(ReadSelection, TheSecondAttemptFindsTheTextAndAFailedRestoreOnlyWarns) {
  ManualClock clock;
  SelectionPlatform platform(clock);
  platform.copied_selection = {"", "selected words"};
  platform.restore_fails = true;
  ov::core::testing::LogCapture logs;
  const auto result =
      ov::platform::testing::run_on_manual_clock(clock, [&] { return read_selection(platform, clock); });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "selected words");
  EXPECT_EQ(platform.copy_times.size(), 2u);
  EXPECT_EQ(logs.count_containing("Couldn't restore the clipboard after reading the selection [E-SEL-04]"), 2u);
}

TEST(ReadSelection, MissingPermissionEndsAtOnceOtherCopyFailuresAfterThreeAttempts) {
  struct Case {
    PlatformError error;
    SelectionError outcome;
    std::vector<int64_t> copy_times;
  };
  const Case cases[] = {
      {PlatformError::accessibility_required("grant it"), {"E-SEL-02", "no-permission", 1}, {25}},
      {PlatformError::failed("no event source"), {"E-SEL-03", "copy-failed", 3}, {25, 550, 1075}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.kind);
    ManualClock clock;
    SelectionPlatform platform(clock);
    platform.copy_error = std::unexpected(c.error);
    const auto result =
        ov::platform::testing::run_on_manual_clock(clock, [&] { return read_selection(platform, clock); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.outcome);
    EXPECT_EQ(platform.copy_times, c.copy_times);
    EXPECT_EQ(platform.restores, static_cast<int>(c.copy_times.size())) << "the clipboard is put back even so";
  }
}

TEST(ProcessAiBody, OptionsInOrderAndAbsentOnesLeftOut) {
  CommandMatch rewrite{.instruction = "Make it formal", .selected_text = "hey there", .mode = CommandMode::Rewrite};
  EXPECT_EQ(process_ai_body(rewrite, "Rewrite. Make it formal").dump(),
            R"({"text":"Rewrite. Make it formal","options":{"mode":"rewrite","prompt":"Make it formal",)"
            R"("selectedText":"hey there"}})");
  CommandMatch reply{.instruction = "yes", .clipboard_content = "", .user_name = "Ada", .mode = CommandMode::Reply};
  EXPECT_EQ(process_ai_body(reply, "respond with yes").dump(),
            R"({"text":"respond with yes","options":{"mode":"reply","prompt":"yes","clipboardContent":"",)"
            R"("userName":"Ada"}})");
}

TEST(AiFailures, TextsForEveryKindOfFailure) {
  using ov::backend::ApiError;
  using ov::backend::HttpFailure;
  using Json = ov::core::json::Json;
  auto http = [](uint16_t status, Json body = "", ov::backend::HeaderMap headers = {}) {
    return ApiError::http_failure(HttpFailure{status, std::move(headers), std::move(body)});
  };
  struct Case {
    const char* name;
    ApiError error;
    AiFailure failure;
  };
  const Case cases[] = {
      {"ended", ApiError::session_ended("Signed out"), {AiFailure::Kind::SessionEnded, "Signed out"}},
      {"cancelled", ApiError::cancelled(), {AiFailure::Kind::Cancelled, ""}},
      {"network",
       ApiError::network("dns"),
       {AiFailure::Kind::Other, "Connection failed. Please check your internet connection and try again."}},
      {"408", http(408), {AiFailure::Kind::Other, "AI processing timed out. Try a shorter or simpler request."}},
      {"503", http(503), {AiFailure::Kind::Other, "Backend service temporarily unavailable. Please try again."}},
      {"400 with error",
       http(400, Json{{"success", false}, {"error", "prompt too long"}}),
       {AiFailure::Kind::Other, "AI processing failed: prompt too long"}},
      {"500 bare", http(500), {AiFailure::Kind::Other, "AI processing failed"}},
      {"empty error", http(422, Json{{"error", ""}}), {AiFailure::Kind::Other, "AI processing failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ai_failure_for(c.error), c.failure);
  }
  EXPECT_EQ(ai_retry_delay(0), 200ms);
  EXPECT_EQ(ai_retry_delay(1), 400ms);
  EXPECT_EQ(ai_retry_delay(2), 800ms);
  EXPECT_EQ(ai_retry_delay(3), 1600ms);
  EXPECT_EQ(ai_retry_delay(4), 2000ms);
  EXPECT_EQ(ai_retry_delay(40), 2000ms);
}

TEST(CommandSummary, StatusModeCharactersTotalAndInsertLabel) {
  ManualClock clock;
  clock.set_wall_time(ov::core::runtime::WallTime(std::chrono::milliseconds(10'000)));
  ov::core::testing::LogCapture logs;
  command_summary(clock, "ok", CommandMode::Reply, 12, 9'250, std::string_view("paste"));
  command_summary(clock, "cancelled", CommandMode::Rewrite, 0, 20'000, std::nullopt);
  EXPECT_TRUE(logs.contains("command ok: reply, 12 chars, total 750ms, insert paste"));
  EXPECT_TRUE(logs.contains("command cancelled: rewrite, 0 chars, total 0ms"));
}

}  // namespace
}  // namespace orvane::recording
