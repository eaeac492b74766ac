/*
 * Checks how transcription replies and upload errors become dictation failures, and how those
 * failures become labels, codes, texts, notice kinds, notice titles and page outcomes. Each test
 * runs a table of cases through the same set of expectations.
 */
#include "app/recording/processor/processor.h"

#include <gtest/gtest.h>

namespace orvane::recording {
namespace {

using ov::backend::RefreshError;
using ov::backend::TranscriptionError;
using ov::backend::TranscriptionReply;

// Every upload error becomes a failure whose message is the backend's own formatted text, and
// failure_text returns that message unchanged. Only an expired renewal or a plain signed-out error
// becomes SignedOut; a renewal that merely failed stays Refused under the label "auth".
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
    EXPECT_EQ(failure.message, ov::backend::fmt_transcription_error(c.error));
    EXPECT_EQ(failure_text(failure), failure.message);
    EXPECT_EQ(recording::transcription_error_label(c.error), c.label);
  }
  // An offline failure with an empty message still gets its fixed retry text, and a default-built
  // failure falls to the "other" label and the E-TRX-03 code.
  const DictationFailure offline{DictationFailure::Kind::Offline, ""};
  EXPECT_EQ(failure_text(offline), "Connection unavailable. Will retry transcription when back online.");
  EXPECT_EQ(failure_code(offline), "E-TRX-02");
  EXPECT_EQ(failure_label(DictationFailure{}), "other");
  EXPECT_EQ(failure_code(DictationFailure{}), "E-TRX-03");
}

// Notice kind, notice title and page outcome must agree for each failure. In the renewal case a
// Refused failure turns Unreachable only because its text speaks of the network, while a refused
// text without such words stays Failed.
TEST(Processor, NoticeAndOutcomeFollowTheDictationsOwnFailure) {
  using K = DictationFailure::Kind;
  struct Case {
    const char* name;
    std::optional<DictationFailure> failure;
    NoticeKind notice;
    std::string_view title;
    DictationOutcome outcome;
  };
  const Case cases[] = {
      {"nothing heard", std::nullopt, NoticeKind::Silent, "No speech detected", DictationOutcome::Silent},
      {"offline", DictationFailure{K::Offline, {}}, NoticeKind::Unreachable, "Unable to reach transcription service",
       DictationOutcome::Unreachable},
      {"service", DictationFailure{K::Service, {}}, NoticeKind::Failed, "Transcription failed",
       DictationOutcome::Failed},
      // A take kept for a sign-in is no silence.
      {"signed out", transcription_failure(TranscriptionError::signed_out()), NoticeKind::Failed,
       "Transcription failed", DictationOutcome::Failed},
      {"session ended", transcription_failure(TranscriptionError::auth(RefreshError{RefreshError::Kind::Expired, "gone"})),
       NoticeKind::Failed, "Transcription failed", DictationOutcome::Failed},
      {"refused", transcription_failure(TranscriptionError::refused("Recording exceeds the maximum duration")),
       NoticeKind::Failed, "Transcription failed", DictationOutcome::Failed},
      {"renewal could not connect",
       transcription_failure(TranscriptionError::auth(RefreshError{RefreshError::Kind::Failed, "Network error: connect"})),
       NoticeKind::Unreachable, "Unable to reach transcription service", DictationOutcome::Unreachable},
      {"spoken command", DictationFailure{K::Command, "The AI request failed"}, NoticeKind::Failed,
       "Transcription failed", DictationOutcome::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notice_kind(c.failure), c.notice);
    const auto notice = failure_notice(c.failure);
    EXPECT_EQ(notice.kind, c.notice);
    EXPECT_EQ(notice.title, c.title);
    // offline_deferred is set exactly when the failure is Offline, so each case builds a result
    // that matches its own failure.
    const DictationResult result{.failure = c.failure, .offline_deferred = c.failure && c.failure->kind == K::Offline};
    EXPECT_EQ(dictation_outcome(result, false), c.outcome);
    // A set cancel token overrides every failure, including no failure, so all eight cases read
    // Cancelled here.
    EXPECT_EQ(dictation_outcome(result, true), DictationOutcome::Cancelled);
  }
  // The result's own cancelled flag also gives Cancelled, even with the token clear and no failure
  // recorded.
  EXPECT_EQ(dictation_outcome(DictationResult{.cancelled = true}, false), DictationOutcome::Cancelled)
      << "an upload cancelled under the dictation is no silence either";
  EXPECT_EQ(dictation_outcome(DictationResult{.text = "hi", .landed = true}, false), DictationOutcome::Landed);
}

// Text yields a value holding the transcript, and no speech yields a value holding nothing. A
// service failure yields the Service error with an empty message, so the raw "boom 500" is dropped
// and the user sees the generic service text.
TEST(Processor, RepliesAndUploadErrorsAreClassedByKind) {
  const auto transcript = record_transcription_outcome(
      TranscriptionReply::transcribed(ov::backend::TranscriptionResult{.text = "Hello"}));
  ASSERT_TRUE(transcript && *transcript);
  EXPECT_EQ((*transcript)->text, "Hello");
  const auto silence = record_transcription_outcome(TranscriptionReply::no_speech());
  ASSERT_TRUE(silence);
  EXPECT_FALSE(*silence);
  const auto failed = record_transcription_outcome(TranscriptionReply::service_failed("boom 500"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (DictationFailure{DictationFailure::Kind::Service, {}}));
  EXPECT_EQ(failure_text(failed.error()), "The transcription service failed to process the audio. Please try again.");

  // Incomplete, timeout and network errors count as offline. A timeout still becomes a Refused
  // failure in transcription_failure, so the offline check is decided apart from the failure kind.
  for (auto [error, offline] : {std::pair{TranscriptionError::incomplete("Live upload never opened"), true},
                                {TranscriptionError::timeout(), true},
                                {TranscriptionError::network("reset"), true},
                                {TranscriptionError::cancelled(), false},
                                {TranscriptionError::refused("too long"), false},
                                {TranscriptionError::signed_out(), false}}) {
    EXPECT_EQ(is_offline_error(error), offline) << ov::backend::transcription_error_kind_label(error);
  }

  // The network-text check ignores case, as "Request TIMED OUT" shows, and an absent text never
  // counts as a network message.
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
