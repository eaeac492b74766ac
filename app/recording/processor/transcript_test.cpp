/*
 * Tests the pure helpers of transcript.cpp with literal results. They cover when a magic-format
 * pair exists, how display, insertion and original texts are chosen, where audio fields go in a
 * JSON value, and the exact member order of the "transcription-complete" payload.
 */
#include "app/recording/processor/transcript.h"

#include <gtest/gtest.h>

namespace orvane::recording {
namespace {

using ov::backend::TranscriptionResult;
using Json = ov::core::json::Json;

// Only the original and the mode matter to these helpers; the text is a placeholder.
TranscriptionResult autoformat(std::optional<std::string> original) {
  return TranscriptionResult{.text = "x", .original_transcription = std::move(original), .ai_mode = "autoformat"};
}

TEST(MagicFormatPair, OnlyForAnAutoformatResultThatChangedTheText) {
  // Both sides are trimmed: "hello world\n" and " Hello, world. " become "hello world" and "Hello,
  // world.".
  EXPECT_EQ(magic_format_pair(" Hello, world. ", autoformat("hello world\n")),
            (MagicFormatPair{"hello world", "Hello, world."}));
  EXPECT_EQ(magic_format_pair("Same text", autoformat(" Same text ")), std::nullopt) << "equal after trimming";
  EXPECT_EQ(magic_format_pair("Text", autoformat(std::nullopt)), std::nullopt);
  EXPECT_EQ(magic_format_pair("Text", autoformat("  ")), std::nullopt);
  // The ideographic space is Unicode white space, so the transcript trims to empty and no pair is
  // made.
  EXPECT_EQ(magic_format_pair("\u3000", autoformat("text")), std::nullopt);
  auto other = autoformat("original");
  // The mode comparison is exact, so "AutoFormat" gives no pair.
  other.ai_mode = "AutoFormat";
  EXPECT_EQ(magic_format_pair("Formatted", other), std::nullopt);
  EXPECT_EQ(magic_format_pair("Formatted", std::nullopt), std::nullopt);
  // An original longer than a string keeps inline: it comes back whole, not from freed memory.
  const std::string spoken(200, 'a');
  EXPECT_EQ(magic_format_pair("Formatted.", autoformat(" " + spoken + " ")), (MagicFormatPair{spoken, "Formatted."}));
}

TEST(ChooseOutputText, TonedTextTrimmedPlusOneBlankWithTheDictionaryTextAsFallback) {
  const TranscriptionResult result{.text = "hello world", .original_transcription = "hello world um", .ai_mode = "autoformat"};
  auto out = choose_output_text("Hello world.", "Hello world.", "Hello world.", std::nullopt);
  EXPECT_EQ(out.display, "Hello world.");
  EXPECT_EQ(out.insertion, "Hello world. ");
  EXPECT_EQ(out.original_transcription, "Hello world.");
  EXPECT_EQ(out.ai_mode, std::nullopt);

  // A tone that came out blank falls back to the dictionary text.
  out = choose_output_text("hi there", "Hi there!\n", " \u00A0", result);
  EXPECT_EQ(out.display, "Hi there!\n");
  EXPECT_EQ(out.insertion, "Hi there! ");
  EXPECT_EQ(out.original_transcription, "hello world um");
  EXPECT_EQ(out.ai_mode, "autoformat");

  // A blank dictionary text and an empty tone leave nothing to type. The empty original falls back
  // to the transcript "x".
  out = choose_output_text("x", " ", "", TranscriptionResult{.text = "x", .original_transcription = ""});
  EXPECT_EQ(out.insertion, "") << "nothing to type";
  EXPECT_EQ(out.original_transcription, "x") << "an empty original counts as none";
}

TEST(AddAudioFields, AppendedInOrderOnlyForASavedTake) {
  Json payload = Json::object();
  payload["text"] = "t";
  add_audio_fields(payload, SavedAudio{});
  EXPECT_EQ(payload.dump(), R"({"text":"t"})");
  // The SavedAudio members are the recording id, the low-volume flag and the clipping flag,
  // appended in that order.
  add_audio_fields(payload, SavedAudio{"rec_1_abc", true, false});
  EXPECT_EQ(payload.dump(), R"({"text":"t","audioFile":"rec_1_abc","audioLowVolume":true,"audioClipping":false})");
  Json text = "not an object";
  add_audio_fields(text, SavedAudio{"rec_1_abc", true, true});
  EXPECT_EQ(text, "not an object");
}

TEST(TranscriptionCompletePayload, MembersInOrder) {
  const TranscriptionResult result{.text = "Hi.", .detected_language = "en"};
  const auto out = choose_output_text("Hi.", "Hi.", "Hi.", result);
  // A millisecond-sized take id is written as a plain integer, after detectedLanguage and before
  // the audio fields.
  EXPECT_EQ(transcription_complete_payload(out, result, 1700000000123, SavedAudio{"rec_9_ff", false, true}).dump(),
            R"({"text":"Hi.","originalTranscription":"Hi.","aiMode":null,"detectedLanguage":"en",)"
            R"("takeId":1700000000123,"audioFile":"rec_9_ff","audioLowVolume":false,"audioClipping":true})");
}

}  // namespace
}  // namespace orvane::recording
