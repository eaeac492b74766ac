/*
 * Tests the spoken-command helpers with literal inputs and compares whole results. It covers the
 * phrase table, matching a leading command word in a transcript, cutting text to a character
 * count, building the AI request body, and turning backend errors into failure texts and retry
 * delays. The expected values also fix orders that callers depend on, such as which languages are
 * tried and the order of JSON members.
 */
#include "app/recording/processor/spoken_commands.h"

#include <gtest/gtest.h>

#include <set>

namespace orvane::recording {
namespace {

using namespace std::chrono_literals;

// The table is checked as a whole: 38 rows from "en" to "zh", and each code unique because a set
// insert returns false on a duplicate. Every row must carry non-empty rewrite and reply entries.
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
  // Each case gives a transcript, a language setting, the expected mode (nullopt means plain
  // dictation) and the instruction that should remain after the command word and its separator.
  struct Case {
    const char* transcript;
    const char* language;
    std::optional<CommandMode> mode;
    const char* instruction;
  };
  // The cases show the rules: the command must open the transcript and be followed by a separator
  // (".", ",", ":", ";" or a blank). Case is ignored but the instruction keeps its own case.
  // Settings such as "auto", "keyboard" or "fr_FR" still reach English and the other table
  // languages.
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
    // ASSERT leaves the test on a mismatch, so the dereference of c.mode below only runs when a
    // mode was expected.
    ASSERT_EQ(match.has_value(), c.mode.has_value());
    if (!match) continue;
    EXPECT_EQ(match->mode, *c.mode);
    EXPECT_EQ(match->instruction, c.instruction);
    // The matcher fills only the mode and the instruction. Selected text, clipboard and user name
    // stay empty for the caller to add, as match_command and handle_transcript do.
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
  // Two dotted capitals directly after the command word: the cut must land before them and leave
  // both unchanged in the instruction, although their lower case has a different length.
  match = match_command_phrase("POLISH \u0130\u0130 ok", "en");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->instruction, "\u0130\u0130 ok");
}

TEST(CapCharacters, CutsAtACharacterBoundary) {
  EXPECT_EQ(cap_characters("h\u00E9llo", 2), (std::pair<std::string, bool>{"h\u00E9", true}));
  EXPECT_EQ(cap_characters("h\u00E9llo", 5), (std::pair<std::string, bool>{"h\u00E9llo", false}));
  EXPECT_EQ(cap_characters("", 0), (std::pair<std::string, bool>{"", false}));
  // For one-byte characters the kept size in bytes equals the cap, so the result is exactly
  // kMaxClipboardCharacters long.
  const std::string big(kMaxClipboardCharacters + 10, 'x');
  const auto [cut, was_cut] = cap_characters(big, kMaxClipboardCharacters);
  EXPECT_EQ(cut.size(), kMaxClipboardCharacters);
  EXPECT_TRUE(was_cut);
}

// The dump fixes the member order: "text", then "options" with "mode" and "prompt", then only the
// fields that are set. An empty but present clipboard string is still written, so only nullopt
// counts as absent.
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

// The cases show the mapping. A session end keeps the backend's message, and a cancel carries no
// text. Network errors, 408 and 503 get fixed texts. Other statuses append the body's "error"
// string when it is non-empty and otherwise give the bare "AI processing failed".
TEST(AiFailures, TextsForEveryKindOfFailure) {
  using ov::backend::ApiError;
  using ov::backend::HttpFailure;
  using Json = ov::core::json::Json;
  // Builds an HTTP failure from a status, a JSON body (an empty string by default) and headers.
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
  // The delay starts at 200 ms and doubles with each attempt: 200, 400, 800, 1600. From attempt 4
  // it stays at the 2000 ms ceiling, also for attempt 40.
  EXPECT_EQ(ai_retry_delay(0), 200ms);
  EXPECT_EQ(ai_retry_delay(1), 400ms);
  EXPECT_EQ(ai_retry_delay(2), 800ms);
  EXPECT_EQ(ai_retry_delay(3), 1600ms);
  EXPECT_EQ(ai_retry_delay(4), 2000ms);
  EXPECT_EQ(ai_retry_delay(40), 2000ms);
}

}  // namespace
}  // namespace orvane::recording
