/*
 * Tests how transcription errors become dictation failures with their text, error code and label,
 * and how a processor's last error words the failure notice until a transcript clears it. It also
 * checks which error messages count as network errors.
 */
#include "app/recording/processor.h"

#include <gtest/gtest.h>

namespace orvane::recording {
namespace {

using ov::backend::RefreshError;
using ov::backend::TranscriptionError;
using ov::backend::TranscriptionReply;

// Each case pairs an upload error with the failure kind it must become and its label. An auth
// error splits on its refresh kind: Expired becomes SignedOut, while Failed becomes Refused with
// the label "auth".
TEST(Processor, UploadErrorsBecomeFailuresWithTheirLabels) {
  struct Case {
    TranscriptionError error;
    DictationFailure::Kind kind;
    std::string_view label;
  };
  const Case cases[] = {
      {TranscriptionError::auth(RefreshError{RefreshError::Kind::Expired, "gone"}), DictationFailure::Kind::SignedOut,
       "signed-out"},
      {TranscriptionError::auth(RefreshError{RefreshError::Kind::Failed, "later"}), DictationFailure::Kind::Refused,
       "auth"},
      {TranscriptionError::signed_out(), DictationFailure::Kind::SignedOut, "signed-out"},
      {TranscriptionError::network("reset"), DictationFailure::Kind::Refused, "network"},
      {TranscriptionError::timeout(), DictationFailure::Kind::Refused, "timeout"},
      {TranscriptionError::refused("bad audio"), DictationFailure::Kind::Refused, "refused"},
  };
  for (const auto& c : cases) {
    const auto failure = transcription_failure(c.error);
    EXPECT_EQ(failure.kind, c.kind) << c.label;
    // The failure carries the backend's formatted error text, and failure_text passes that message
    // through unchanged for these kinds.
    EXPECT_EQ(failure.message, ov::backend::fmt_transcription_error(c.error));
    EXPECT_EQ(failure_text(failure), failure.message);
    EXPECT_EQ(recording::transcription_error_label(c.error), c.label);
  }
  // An Offline failure carries no message of its own, so failure_text supplies fixed wording and
  // failure_code supplies E-TRX-02.
  const DictationFailure offline{DictationFailure::Kind::Offline, ""};
  EXPECT_EQ(failure_text(offline), "Connection unavailable. Will retry transcription when back online.");
  EXPECT_EQ(failure_code(offline), "E-TRX-02");
  // A default-built failure has kind Refused and an empty message, yet it labels as "other" with
  // code E-TRX-03.
  EXPECT_EQ(failure_label(DictationFailure{}), "other");
  EXPECT_EQ(failure_code(DictationFailure{}), "E-TRX-03");
}

TEST(Processor, TheLastErrorWordsTheNoticeAndATranscriptClearsIt) {
  // A fresh processor has no last error, so its notice is Silent and titled "No speech detected".
  ProcessorState processor;
  EXPECT_EQ(failure_notice(processor).kind, NoticeKind::Silent);
  EXPECT_EQ(failure_notice(processor).title, "No speech detected");

  // A service failure yields no text and stores a user-facing sentence as last_error, which turns
  // the notice to Failed.
  EXPECT_FALSE(record_transcription_outcome(processor, TranscriptionReply::service_failed("boom 500")));
  EXPECT_EQ(processor.last_error, "The transcription service failed to process the audio. Please try again.");
  EXPECT_EQ(failure_notice(processor).kind, NoticeKind::Failed);

  auto text = record_transcription_outcome(
      processor, TranscriptionReply::transcribed(ov::backend::TranscriptionResult{.text = "Hello"}));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "Hello");
  // The transcript cleared last_error, so the notice falls back to Silent.
  EXPECT_EQ(failure_notice(processor).kind, NoticeKind::Silent) << "an old failure is not repeated";

  // Setting last_error to the offline sentence makes the notice Unreachable; outcome_for_notice
  // adds one to the kind, turning 1 into DictationOutcome::Unreachable.
  processor.last_error = "Connection unavailable. Will retry transcription when back online.";
  const auto notice = failure_notice(processor);
  EXPECT_EQ(notice.kind, NoticeKind::Unreachable);
  EXPECT_EQ(outcome_for_notice(notice.kind), DictationOutcome::Unreachable);

  // The matching ignores case: "TIMED OUT" and "No Response" both count as network errors, while a
  // missing message never does.
  for (auto [text_in, network] : {std::pair<std::optional<std::string_view>, bool>{"DNS lookup failed", true},
                                  {"Request TIMED OUT", true},
                                  {"No Response from server", true},
                                  {"bad request", false},
                                  {std::nullopt, false}}) {
    EXPECT_EQ(is_network_error_message(text_in), network) << text_in.value_or("none");
  }
}

}  // namespace
}  // namespace orvane::recording
