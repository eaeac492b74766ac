/*
 * Tests for the kept-take helpers: inclusive size and age limits, how notice kinds, failure texts
 * and dictation failures map to retry classes and keep reasons, the back-off of automatic uploads,
 * and the wording and rounding of the dialogs. Each test calls the free functions directly with
 * fixed inputs; no controller or clock is involved.
 */
#include "app/recording/kept.h"

#include <gtest/gtest.h>

namespace orvane::recording {
namespace {

// A buffer of `bytes` zero bytes; only its size matters to the limit checks.
SharedAudio audio_of(size_t bytes) { return std::make_shared<const ov::core::audio::Bytes>(bytes, uint8_t{0}); }

TEST(KeptRecording, SizeAndAgeLimitsAreInclusive) {
  EXPECT_TRUE(keepable_size(62'914'560));
  EXPECT_FALSE(keepable_size(62'914'561));

  // Kept at 1,000,000 ms with 16 bytes of audio, so only the age limit is exercised below.
  const KeptRecording kept{.audio = audio_of(16), .kept_at_ms = 1'000'000};
  EXPECT_TRUE(kept_within_limits(kept, 1'000'000 + 1'800'000));
  EXPECT_FALSE(kept_within_limits(kept, 1'000'000 + 1'800'001));
  // 999,000 lies before kept_at_ms; the age is taken as 0, not as a wrapped difference.
  EXPECT_TRUE(kept_within_limits(kept, 999'000)) << "a clock that went back is no age";
}

TEST(KeptRecording, FailuresAreClassedForRetry) {
  struct Case {
    NoticeKind kind;
    std::optional<std::string_view> text;
    RetryClass expected;
  };
  // Covers both kind shortcuts, missing and empty text, upper-case texts that match only after
  // lowering, and a text naming both auth and the network, where auth wins.
  const Case cases[] = {
      {NoticeKind::Unreachable, std::nullopt, RetryClass::Offline},
      {NoticeKind::Failed, "anything", RetryClass::Failed},
      {NoticeKind::Silent, std::nullopt, RetryClass::NoRetry},
      {NoticeKind::Silent, "", RetryClass::NoRetry},
      {NoticeKind::Silent, "Request TIMED OUT", RetryClass::Offline},
      {NoticeKind::Silent, "DNS lookup failed", RetryClass::Offline},
      {NoticeKind::Silent, "Auth token refused by network", RetryClass::NoRetry},
      {NoticeKind::Silent, "The service FAILED TO PROCESS THE AUDIO", RetryClass::Failed},
      {NoticeKind::Silent, "Recording too long", RetryClass::NoRetry},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_class_for_error(c.kind, c.text), c.expected) << c.text.value_or("none");
  }
  EXPECT_EQ(keep_reason_for(RetryClass::Offline), KeepReason::Offline);
  EXPECT_EQ(keep_reason_for(RetryClass::Failed), KeepReason::Failed);
  EXPECT_EQ(keep_reason_for(RetryClass::NoRetry), std::nullopt);
  EXPECT_EQ(keep_reason_text(KeepReason::SignedOut), "signed out");
}

TEST(KeptRecording, ADictationsOwnFailureDecidesWhetherItsTakeIsKept) {
  using K = DictationFailure::Kind;
  struct Case {
    const char* name;
    std::optional<DictationFailure> failure;
    RetryClass expected;
  };
  // Offline, Service and SignedOut are decided by kind alone; Refused and Command go by their
  // message, so one Refused kind yields NoRetry or Offline depending on whether it speaks of the
  // network or of auth.
  const Case cases[] = {
      {"nothing heard", std::nullopt, RetryClass::NoRetry},
      {"offline", DictationFailure{K::Offline, {}}, RetryClass::Offline},
      {"service", DictationFailure{K::Service, {}}, RetryClass::Failed},
      {"signed out", DictationFailure{K::SignedOut, "Your session expired."}, RetryClass::NoRetry},
      {"refused", DictationFailure{K::Refused, "Recording exceeds the maximum duration"}, RetryClass::NoRetry},
      {"refused by the network", DictationFailure{K::Refused, "Auth failed: network unreachable"},
       RetryClass::Offline},
      {"refused for auth", DictationFailure{K::Refused, "Auth token refused"}, RetryClass::NoRetry},
      {"command", DictationFailure{K::Command, "The service failed to process the audio"}, RetryClass::Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_class_for_failure(c.failure), c.expected) << c.name;
}

TEST(KeptRecording, AutomaticUploadsOfOneTakeBackOff) {
  using std::chrono::milliseconds;
  // Starting at 2 s and doubling per upload: 4 uploads would give 32 s, capped at 30 s, and 40
  // uploads stay at the cap.
  const std::pair<uint32_t, milliseconds> cases[] = {{0, milliseconds(2'000)},  {1, milliseconds(4'000)},
                                                     {2, milliseconds(8'000)},  {3, milliseconds(16'000)},
                                                     {4, milliseconds(30'000)}, {40, milliseconds(30'000)}};
  for (const auto& [uploads, pause] : cases) EXPECT_EQ(auto_retry_pause(uploads), pause) << uploads;
}

TEST(KeptRecording, DialogsFollowTheReasonAndRoundTheLength) {
  // 400 ms rounds to 0 and is raised to 1; 2,499 ms rounds down to 2 while 1,500 ms rounds up to
  // 2.
  for (auto [length, seconds] : {std::pair<uint64_t, uint64_t>{400, 1}, {1'500, 2}, {0, 1}, {2'499, 2}}) {
    EXPECT_EQ(retry_notice_seconds(length), seconds) << length;
  }
  const auto offline = retry_notice_request(KeepReason::Offline, 4'000);
  EXPECT_EQ(offline.title, "Retry transcription");
  EXPECT_EQ(offline.message, "Your recording (4s) couldn't be transcribed due to a connection issue.");
  EXPECT_EQ(offline.buttons.confirm_label, "Retry now");
  EXPECT_EQ(offline.buttons.cancel_label, "Dismiss");
  EXPECT_EQ(retry_notice_request(KeepReason::Failed, 1'500).message, "Your recording (2s) couldn't be transcribed.");
  const auto signed_out = retry_notice_request(KeepReason::SignedOut, 0);
  EXPECT_EQ(signed_out.title, "Sign in to retry");
  EXPECT_EQ(signed_out.buttons.confirm_label, "Sign in");

  struct Case {
    std::string_view text;
    std::string_view title;
  };
  // One text for each branch of failure_dialog_request; all three share the "Try again" and
  // "Cancel" buttons.
  for (const Case& c :
       {Case{"Backend service temporarily unavailable (503)", "Service starting up"},
        Case{"Connection failed: refused", "Connection error"}, Case{"Recording too long", "Processing error"}}) {
    const auto request = failure_dialog_request(c.text);
    EXPECT_EQ(request.title, c.title);
    EXPECT_EQ(request.buttons.confirm_label, "Try again");
    EXPECT_EQ(request.buttons.cancel_label, "Cancel");
  }
  // An unrecognized text becomes the dialog's message unchanged.
  EXPECT_EQ(failure_dialog_request("Recording too long").message, "Recording too long");
}

}  // namespace
}  // namespace orvane::recording
