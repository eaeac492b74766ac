/*
 * Tests the transcription module in two layers. Pure functions (query building, dash stripping,
 * answer reading, error labels) are checked against tables of cases. The live upload, whole-take
 * uploads, token choice and the ticket cache are run against the dev service through the
 * BackendTest fixture. The fixture's clock moves only when a test advances it, so tests that need
 * a time limit first wait until the expected number of waiters is blocked on that clock, then
 * advance it exactly to the limit. Faults added to the service (stall, drop, fixed status or body)
 * shape each failure, and the assertions read the recorded requests and log lines.
 */
#include "ov-backend/transcription.h"

#include <gtest/gtest.h>

#include "ov-backend/testing/backend_fixture.h"

namespace ov::backend {
namespace {

using core::json::Json;
using dev_service::Fault;
using dev_service::FaultAction;
using dev_service::RecordedRequest;
using testing::kDeadline;
using testing::real_deadline;
using namespace std::chrono_literals;

// The path the service records uploads under; uploads() filters on it, and faults aimed at it
// affect the upload request and not the ticket fetch.
constexpr const char* kTranscribe = "/api/ai/transcribe";
// The ticket endpoint; faults here stall or break ticket fetches, which uploads wait on for at
// most 3 s.
constexpr const char* kTicket = "/api/ai/transcribe/ticket";
// The user text fmt_transcription_error gives for an Auth error whose refresh is Expired, as seen
// when nobody is signed in.
constexpr const char* kExpired = "Your session expired. Please sign in again.";

// 16-bit samples whose bytes tell every position apart.
AudioBytes audio(size_t bytes, uint32_t seed = 0) {
  AudioBytes out(bytes);
  // Only the low 8 bits of index × 7, plus a term that steps every 251 bytes, plus the seed are
  // kept, so takes with different seeds differ and a lost or reordered chunk changes the body:
  // with seed 0, bytes 0, 1, 2 are 0, 7, 14, and byte 251 is (1757 + 1) & 0xFF = 222.
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>((i * 7 + i / 251 + seed) & 0xFF);
  return out;
}

// Recorded request bodies are compared as strings, so the audio sent is turned into the same form
// byte for byte.
std::string as_text(const AudioBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// No language, spelling or formatter, so the query is just magicFormatter=0&sampleRate=16000.
TranscribeOptions plain_options() { return TranscribeOptions{.sample_rate = 16000}; }

// ------------------------------------------------------------------ pure parts

TEST(TranscribeQuery, SendsOnlyWhatTheOptionsSayInOrder) {
  struct Case {
    const char* name;
    TranscribeOptions options;
    const char* query;
  };
  // The cases pin the pair order: magicFormatter, sampleRate, language, spelling, formatterEngine,
  // formatterInstructions. An empty language is dropped, while empty Classic instructions still
  // send an empty value. Standard never sends instructions. Spelling words are joined by a comma
  // and form-encoded, so the comma becomes %2C and a space becomes +.
  const Case cases[] = {
      {"plain", {16000, std::nullopt, {}, Formatter::none()}, "magicFormatter=0&sampleRate=16000"},
      {"empty language", {16000, "", {}, Formatter::none()}, "magicFormatter=0&sampleRate=16000"},
      {"classic, empty instructions",
       {16000, std::nullopt, {}, Formatter::classic("")},
       "magicFormatter=1&sampleRate=16000&formatterEngine=classic&formatterInstructions="},
      {"classic without instructions",
       {16000, std::nullopt, {}, Formatter::classic()},
       "magicFormatter=1&sampleRate=16000&formatterEngine=classic"},
      {"standard never sends instructions",
       {44100, std::nullopt, {}, Formatter{Formatter::Engine::Standard, "be brief"}},
       "magicFormatter=1&sampleRate=44100&formatterEngine=standard"},
      {"everything",
       {16000, "pt-BR", {"Orvane", "New York"}, Formatter::classic("Use & sign")},
       "magicFormatter=1&sampleRate=16000&language=pt-BR&spelling=Orvane%2CNew+York&formatterEngine=classic&"
       "formatterInstructions=Use+%26+sign"},
  };
  // form_urlencode keeps the pairs in the order given, so any change in transcribe_query's order
  // shows as a different string.
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(transcribe_query(c.options)), c.query) << c.name;
}

TEST(StripLeadingDashes, CutsADashMarkerBeforeALetterOnly) {
  // Only a run of dashes, then optional white space (including no-break and ideographic spaces),
  // then a letter of any script is cut. A digit or punctuation after the dashes, a lone dash, an
  // empty string or a dash inside the text leaves the text as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"- Hello", "Hello"},
      {"--Hello", "Hello"},
      {"-\u00a0\u3000hello", "hello"},
      {"- \u00e9t\u00e9", "\u00e9t\u00e9"},
      {"- \u4f60\u597d", "\u4f60\u597d"},
      {"-5 degrees", "-5 degrees"},
      {"- 5", "- 5"},
      {"- !", "- !"},
      {"--", "--"},
      {"-", "-"},
      {"", ""},
      {"Hello - there", "Hello - there"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_leading_dashes(in), out) << in;
}

TEST(TranscriptionAnswer, IsDecidedByStatusThenType) {
  using R = TranscriptionReply;
  using E = TranscriptionError;
  struct Case {
    const char* name;
    uint16_t status;
    Json body;
    TranscriptionOutcome outcome;
  };
  // A null Json stands for a body that was not JSON at all.
  const Json null;
  // The expected result of the first case: "  - hello " and " - um hello" are trimmed and lose
  // their dash marker, and " en\n" is trimmed to "en".
  TranscriptionResult full{"hello", "um hello", "autoformat", "en"};
  // The notable cases: an empty original text, an unknown aiMode or a non-string language are
  // dropped without losing the transcript; a 2xx answer with no type or an unknown type is a
  // network error naming the type ("undefined" when absent); a 413 with an empty error keeps that
  // empty text, while a 413 without a body gets the default text; a 302 fails even with a
  // transcript body.
  const Case cases[] = {
      {"dash marker and white space", 200,
       Json{{"type", "transcription"},
            {"text", "  - hello "},
            {"originalTranscription", " - um hello"},
            {"aiMode", "autoformat"},
            {"detectedLanguage", " en\n"}},
       R::transcribed(full)},
      {"bare transcript", 200, Json{{"type", "transcription"}, {"text", "-5"}},
       R::transcribed({"-5", std::nullopt, std::nullopt, std::nullopt})},
      {"members of other types or values", 200,
       Json{{"type", "transcription"},
            {"text", "Hi"},
            {"originalTranscription", "   "},
            {"aiMode", "smart"},
            {"detectedLanguage", 3}},
       R::transcribed({"Hi", std::nullopt, std::nullopt, std::nullopt})},
      {"spaces only", 200, Json{{"type", "transcription"}, {"text", "   "}}, R::no_speech()},
      {"no text", 200, Json{{"type", "transcription"}}, R::no_speech()},
      {"no speech", 200, Json{{"type", "transcription_failed"}, {"reason", "no_speech"}}, R::no_speech()},
      {"failed, default text", 200, Json{{"type", "transcription_failed"}},
       R::service_failed("The transcription service failed to process the audio. Please try again.")},
      {"failed, empty message", 200, Json{{"type", "transcription_failed"}, {"message", ""}},
       R::service_failed("The transcription service failed to process the audio. Please try again.")},
      {"failed, message", 200, Json{{"type", "transcription_failed"}, {"message", "engine down"}},
       R::service_failed("engine down")},
      // Deliberately a service failure (retry dialog), not a network error
      // (re-sent every 2 s as if offline): the service did answer.
      {"not JSON", 200, null,
       R::service_failed("The transcription service failed to process the audio. Please try again.")},
      {"JSON but no object", 200, Json::array({1, 2}),
       R::service_failed("The transcription service failed to process the audio. Please try again.")},
      {"no type", 200, Json{{"text", "hi"}}, std::unexpected(E::network("Unexpected response type: undefined"))},
      {"unknown type", 204, Json{{"type", "partial"}},
       std::unexpected(E::network("Unexpected response type: partial"))},
      {"413 without body", 413, null, std::unexpected(E::refused("Recording exceeds the maximum duration"))},
      {"413 empty error", 413, Json{{"error", ""}}, std::unexpected(E::refused(""))},
      {"401", 401, Json{{"error", "expired"}}, std::unexpected(E::signed_out())},
      {"500 with error", 500, Json{{"error", "boom"}}, std::unexpected(E::network("boom"))},
      {"500 without body", 500, null, std::unexpected(E::network("HTTP 500"))},
      {"302", 302, Json{{"type", "transcription"}, {"text", "x"}}, std::unexpected(E::network("HTTP 302"))},
  };
  // Errors are compared by kind and text only, since TranscriptionError declares no equality
  // operator.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_transcription_answer(c.status, c.body);
    ASSERT_EQ(got.has_value(), c.outcome.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.outcome);
    } else {
      EXPECT_EQ(got.error().kind, c.outcome.error().kind);
      EXPECT_EQ(got.error().text, c.outcome.error().text);
    }
  }
}

TEST(TranscriptionError, HasALabelAndAUserText) {
  using E = TranscriptionError;
  // An Auth error shows its refresh's text ("HTTP 503") but is labelled "auth" whatever that
  // refresh says; Network prefixes its text, while Refused and Incomplete show their text
  // unchanged.
  const std::tuple<E, const char*, const char*> cases[] = {
      {E::auth(RefreshError{RefreshError::Kind::Failed, "HTTP 503"}), "auth", "HTTP 503"},
      {E::cancelled(), "cancelled", "Transcription upload was cancelled"},
      {E::incomplete("Live upload stalled before stop"), "incomplete", "Live upload stalled before stop"},
      {E::timeout(), "timeout", "Connection timeout. The transcription service did not respond in time."},
      {E::network("dns"), "network", "Network error while uploading audio: dns"},
      {E::refused("Too long"), "refused", "Too long"},
      {E::signed_out(), "signed-out", "Your session expired. Please sign in again to retry transcription."},
  };
  for (const auto& [error, label, text] : cases) {
    EXPECT_EQ(transcription_error_kind_label(error), label);
    EXPECT_EQ(fmt_transcription_error(error), text);
  }
}

// ------------------------------------------------------ against the service

class TranscriptionTest : public testing::BackendTest {
 protected:
  // The live upload is detached (and so cancelled) and the service's stalls are released before
  // the base fixture's own teardown runs, so no upload task or held request outlasts the test.
  void TearDown() override {
    if (client) detach_live_upload(*client);
    service().release_stalls();
    BackendTest::TearDown();
  }

  TicketCache& tickets() { return *client->tickets; }
  void fetch_ticket() { fetch_transcribe_ticket(client->tickets); }
  // Reads the cache at the fixture clock's wall time, so clock->advance moves the ticket toward
  // the 60 s cutoff that cached_ticket applies.
  std::optional<std::string> usable_ticket() { return cached_ticket(tickets(), unix_now_ms(*clock)); }

  // Every recorded request to the upload path, including any that was aborted before its body was
  // complete.
  std::vector<RecordedRequest> uploads() { return service().requests_to(kTranscribe); }
  // Waits (in real time, bounded) for a log line containing `fragment`.
  bool wait_for_log(std::string_view fragment) {
    // Polls in real time with a bounded deadline, because log lines come from runtime tasks that
    // can finish after the awaited call returns.
    const auto deadline = real_deadline();
    while (logs.count_containing(fragment) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // What this module logged.
  std::vector<std::string> own_lines() const {
    std::vector<std::string> lines;
    for (const auto& r : logs.records()) {
      // Only this module's target counts, so lines from auth or http do not break the exact-match
      // checks on own_lines().
      if (r.target == "ov_backend::transcription") lines.push_back(r.message);
    }
    return lines;
  }
};

TEST_F(TranscriptionTest, HeadersGoInTheirOrderTicketAndDeviceOnlyWhenKnown) {
  // The full header order: bearer, content type, "desktop/" plus the app version, platform,
  // ticket, device id.
  const HeaderList with_ticket{
      {"Authorization", "Bearer tok"},    {"Content-Type", "application/octet-stream"},
      {"X-App-Version", "desktop/1.2.3"}, {"X-App-Platform", "desktop"},
      {"X-Transcribe-Ticket", "tkt_1"},   {"X-Device-Id", "0d4c5d1e-8a7b-4c3d-9e2f-112233445566"}};
  EXPECT_EQ(transcribe_headers(*client, "tok", "tkt_1"), with_ticket);
  HeaderList bearer_only = with_ticket;
  // Dropping the fifth entry (the ticket) leaves the rest in the same order: without a ticket only
  // that header is left out.
  bearer_only.erase(bearer_only.begin() + 4);
  EXPECT_EQ(transcribe_headers(*client, "tok", std::nullopt), bearer_only);
}

TEST_F(TranscriptionTest, LiveUploadDeliversEveryChunkInOrderAndReturnsTheQueuedTranscript) {
  const Session s = sign_in();
  // The queued text has outer spaces and a dash marker, so the result checks trimming and dash
  // stripping end to end.
  service().queue_transcript({.text = "  - Hello there ", .detected_language = "en"});
  TranscribeOptions options{16000, "en", {"Orvane", "Kubernetes"}, Formatter::classic("")};

  auto upload = start_live_upload(client, options);
  // Ten seconds of 20 ms blocks, as the capture forwards them.
  std::string expected;
  // 500 blocks × 640 bytes = 320,000 bytes, ten seconds at 32,000 bytes per second.
  for (uint32_t i = 0; i < 500; ++i) {
    AudioBytes chunk = audio(640, i);
    expected += as_text(chunk);
    push_chunk(*upload, std::move(chunk));
  }
  // total counts bytes accepted by push_chunk, whether or not they have been sent yet.
  EXPECT_EQ(upload->total(), 320'000u);
  auto outcome = await_live_upload(*upload, 30s);

  ASSERT_TRUE(outcome) << fmt_transcription_error(outcome.error());
  ASSERT_EQ(outcome->kind, TranscriptionReply::Kind::Transcribed);
  EXPECT_EQ(outcome->result->text, "Hello there");
  EXPECT_EQ(outcome->result->original_transcription, "Hello there");
  EXPECT_EQ(outcome->result->ai_mode, "autoformat");
  EXPECT_EQ(outcome->result->detected_language, "en");

  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  // complete means the service received the whole chunked body before it answered.
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.query,
            "magicFormatter=1&sampleRate=16000&language=en&spelling=Orvane%2CKubernetes&formatterEngine=classic&"
            "formatterInstructions=");
  // No ticket was fetched beforehand, so a cache entry here shows the upload fetched one before
  // sending.
  const auto ticket = tickets().entry();
  ASSERT_TRUE(ticket) << "the upload fetched a ticket first";
  EXPECT_EQ(r.header("Authorization"), "Bearer " + s.access_token);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("X-App-Version"), "desktop/1.2.3");
  EXPECT_EQ(r.header("X-App-Platform"), "desktop");
  EXPECT_EQ(r.header("X-Transcribe-Ticket"), ticket->ticket);
  EXPECT_EQ(r.header("X-Device-Id"), "0d4c5d1e-8a7b-4c3d-9e2f-112233445566");
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");

  // 320,000 bytes / 1024 = 312.5, logged as 312 KB; "after 0 ms" because the fixture clock did not
  // move during the exchange; the line ends with "ticket" because one was sent.
  EXPECT_TRUE(logs.contains("Transcription upload: HTTP 200 after 0 ms, 312 KB sent, ticket"));
  // No log line may contain the access token, the ticket or the transcript.
  for (const auto& line : logs.messages()) {
    EXPECT_EQ(line.find(s.access_token), std::string::npos) << line;
    EXPECT_EQ(line.find(ticket->ticket), std::string::npos) << line;
    EXPECT_EQ(line.find("Hello there"), std::string::npos) << line;
  }
  // A repeated await hands back the same outcome.
  auto again = await_live_upload(*upload, 30s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *outcome);
}

TEST_F(TranscriptionTest, TranscriptKeepsADashBeforeADigitOnly) {
  sign_in();
  const std::pair<const char*, const char*> cases[] = {{"-5 degrees outside", "-5 degrees outside"},
                                                       {"- Hello", "Hello"}};
  for (const auto& [queued, text] : cases) {
    service().queue_transcript({.text = queued});
    // Each take goes through a fresh live upload; 3,200 bytes is a tenth of a second of audio.
    auto outcome = transcribe_recording(client, plain_options(), audio(3200), 30s);
    ASSERT_TRUE(outcome && outcome->result) << queued;
    EXPECT_EQ(outcome->result->text, text);
  }
}

TEST_F(TranscriptionTest, BacklogOfFourMebibytesStallsTheUploadOnce) {
  sign_in();
  // The upload waits for its ticket, so nothing leaves the queue meanwhile.
  service().add_fault(Fault{.path = kTicket, .action = FaultAction::Stall});
  auto upload = start_live_upload(client, plain_options());

  // Accepted whole because the backlog before it was 0, below the 4,194,304-byte limit: the limit
  // is checked before a chunk is taken, not after.
  push_chunk(*upload, audio(5 * 1024 * 1024));
  EXPECT_EQ(upload->total(), 5u * 1024 * 1024) << "one chunk above the limit is accepted while the backlog is below it";
  EXPECT_FALSE(upload->stalled());
  // The backlog is now 5,242,880 bytes, at or above the limit, so this push stalls the upload and
  // its chunk is not taken.
  push_chunk(*upload, audio(640));
  EXPECT_TRUE(upload->stalled());
  push_chunk(*upload, audio(640));
  EXPECT_EQ(upload->total(), 5u * 1024 * 1024);
  // A further push after the stall logs nothing more: E-NET-03 appears once.
  EXPECT_EQ(logs.count_containing("[E-NET-03]"), 1u);
  // 5,242,880 bytes / 1024 = 5120 KB.
  EXPECT_TRUE(logs.contains("Live upload stalled after 5120 KB; will resend after stop [E-NET-03]"));

  // The stalled upload ends as Incomplete, and its cancel token is set, without the fixture clock
  // being moved.
  auto first = await_live_upload(*upload, 30s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, TranscriptionError::Kind::Incomplete);
  EXPECT_EQ(first.error().text, "Live upload stalled before stop");
  EXPECT_TRUE(upload->cancel_token()->cancelled());

  // Answered from the stored outcome: no wait on the clock, which nobody moves.
  auto again = in_background([&] { return await_live_upload(*upload, 30s); });
  ASSERT_EQ(again.wait_for(kDeadline), std::future_status::ready);
  auto second = again.get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, TranscriptionError::Kind::Incomplete);

  // Once the ticket waits (the upload's and the fetch's) end, the cancelled
  // upload sends nothing; the ticket fetch it starts when it ends shows it has.
  ASSERT_TRUE(service().wait_for_request([](const RecordedRequest& r) { return r.path == kTicket; }, real_deadline()))
      << "the stalled fetch took the fault";
  // Two waiters are expected: the upload's 3 s wait for a ticket and the stalled fetch's own 3 s
  // limit.
  ASSERT_TRUE(clock->wait_for_blocked_waiters(2));
  // Advancing 3 s ends both waits; the cancelled upload then sends nothing, and the ticket fetch
  // it starts on ending is answered with 200.
  clock->advance(3s);
  ASSERT_TRUE(service().wait_for_request([](const RecordedRequest& r) { return r.path == kTicket && r.status == 200; },
                                         real_deadline()));
  // Neither an upload request nor an upload log line may exist, since the upload was cancelled
  // while still waiting for its ticket.
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(logs.count_containing("Transcription upload: "), 0u);
}

TEST_F(TranscriptionTest, SecondUploadCancelsTheFirst) {
  sign_in();
  // A ticket fetched first means neither upload waits for one.
  fetch_ticket();
  service().queue_transcript({.text = "second take"});
  auto first = start_live_upload(client, plain_options());
  push_chunk(*first, audio(6400, 1));
  // Starting a second upload cancels the first and puts the second in the client's slot.
  auto second = start_live_upload(client, plain_options());
  EXPECT_TRUE(first->cancel_token()->cancelled());
  {
    // The slot is read under its own mutex, the same lock start_live_upload takes when it swaps
    // the upload.
    std::lock_guard slot(client->live_upload.mutex);
    EXPECT_EQ(client->live_upload.upload, second);
  }
  // After cancellation push_chunk takes nothing, so total stays at 6,400.
  push_chunk(*first, audio(640));
  EXPECT_EQ(first->total(), 6400u) << "a closed upload takes nothing more";

  auto cancelled = await_live_upload(*first, 30s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, TranscriptionError::Kind::Cancelled);

  push_chunk(*second, audio(6400, 2));
  auto outcome = await_live_upload(*second, 30s);
  ASSERT_TRUE(outcome && outcome->result);
  EXPECT_EQ(outcome->result->text, "second take");
  // Lets the first upload's aborted task finish, so any request it made is already in the recorded
  // list.
  runtime->wait_idle();
  for (const auto& r : uploads()) {
    // The first upload's request may be recorded incomplete; only complete bodies must match the
    // second take.
    if (r.complete) {
      EXPECT_EQ(r.body, as_text(audio(6400, 2))) << "the cancelled body never arrived whole";
    }
  }
}

TEST_F(TranscriptionTest, AnswerThatTakesTooLongTimesOutAndTheWholeTakeIsSentAgain) {
  sign_in();
  fetch_ticket();
  // The service reads the whole body, then holds its answer.
  service().add_fault(Fault{.path = kTranscribe, .action = FaultAction::Stall, .after_bytes = 1'000'000});
  service().queue_transcript({.text = "Recovered take"});

  AudioBytes take;
  auto upload = start_live_upload(client, plain_options());
  for (uint32_t i = 0; i < 50; ++i) {
    AudioBytes chunk = audio(640, i);
    take.insert(take.end(), chunk.begin(), chunk.end());
    push_chunk(*upload, std::move(chunk));
  }
  auto waiting = in_background([&] { return await_live_upload(*upload, 10s); });
  ASSERT_TRUE(service().wait_for_request([](const RecordedRequest& r) { return r.path == kTranscribe && r.complete; },
                                         real_deadline()));
  // One waiter is expected: the await's 10 s limit on the fixture clock.
  ASSERT_TRUE(clock->wait_for_blocked_waiters(1));
  // One millisecond short of the limit the await must still be waiting; the 20 ms real wait shows
  // it did not return.
  clock->advance(10s - 1ms);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout) << "gave up before the limit";
  clock->advance(1ms);
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  auto timed_out = waiting.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, TranscriptionError::Kind::Timeout);
  // 32,000 bytes / 1024 = 31.25, logged as 31 KB; "cancelled after 10000 ms" shows the request was
  // aborted when the limit ran out.
  EXPECT_TRUE(wait_for_log("Transcription upload: cancelled after 10000 ms, 31 KB sent, ticket"))
      << "the request was aborted";

  // The take kept by the caller is sent again as a whole through a new upload, which the service
  // answers.
  auto whole = transcribe_recording(client, plain_options(), take, 30s);
  ASSERT_TRUE(whole && whole->result);
  EXPECT_EQ(whole->result->text, "Recovered take");
  auto sent = uploads();
  // Two uploads are recorded: the one that timed out and the resend carrying the same bytes.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, as_text(take));
  EXPECT_EQ(sent[1].status, 200);
}

TEST_F(TranscriptionTest, FailureAnswersOfTheService) {
  sign_in();
  fetch_ticket();
  struct Case {
    const char* name;
    Fault fault;
    TranscriptionError::Kind kind;
    const char* text;
  };
  // A 413 without a body gets the default refused text; a 500's error member becomes the Network
  // text; a dropped connection gives the text "request".
  const Case cases[] = {
      {"too long", Fault{.path = kTranscribe, .status = 413}, TranscriptionError::Kind::Refused,
       "Recording exceeds the maximum duration"},
      {"server error", Fault{.path = kTranscribe, .status = 500, .body = Json{{"error", "GPU on fire"}}},
       TranscriptionError::Kind::Network, "GPU on fire"},
      {"connection dropped", Fault{.path = kTranscribe, .action = FaultAction::Drop}, TranscriptionError::Kind::Network,
       "request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().add_fault(c.fault);
    auto outcome = transcribe_recording(client, plain_options(), audio(640), 30s);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.kind);
    EXPECT_EQ(outcome.error().text, c.text);
  }
  // None of these failures signs the user out.
  EXPECT_TRUE(is_signed_in(auth()));
}

TEST_F(TranscriptionTest, WholeTakeRejectedWith401SignsOut) {
  sign_in();
  fetch_ticket();
  service().add_fault(Fault{.path = kTranscribe, .status = 401, .body = Json{{"error", "Access token expired"}}});
  // A 401 on the upload itself ends as SignedOut and leaves nobody signed in.
  auto outcome = transcribe_recording(client, plain_options(), audio(640), 30s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, TranscriptionError::Kind::SignedOut);
  EXPECT_FALSE(is_signed_in(auth()));
}

TEST_F(TranscriptionTest, NobodySignedInEndsWithAuth) {
  // With no session, upload_access_token fails with Expired before any ticket fetch or upload is
  // made.
  auto outcome = transcribe_recording(client, plain_options(), audio(640), 30s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, TranscriptionError::Kind::Auth);
  EXPECT_EQ(outcome.error().refresh->kind, RefreshError::Kind::Expired);
  EXPECT_EQ(fmt_transcription_error(outcome.error()), kExpired);
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(service().requests_to(kTicket).empty());
}

TEST_F(TranscriptionTest, FailedRenewalUsesTheCurrentTokenWhileItIsValid) {
  struct Case {
    const char* name;
    std::chrono::seconds left;
    bool token;
  };
  // The renewal's retries take about 26 s of the clock.
  const Case cases[] = {{"still valid", 100s, true}, {"run out meanwhile", 20s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session is due in less than 330 s, so upload_access_token tries to renew it first.
    const Session s = due_in(sign_in(), c.left);
    publish(s);
    // Eight 503 answers from the token endpoint make every renewal attempt in this call fail.
    service().add_fault(Fault{.path = "/auth/v1/token", .count = 8, .status = 503});
    auto running = in_background([&] { return upload_access_token(auth()); });
    // Only the renewal waits on the clock: move it whenever the renewal sleeps.
    const auto deadline = real_deadline();
    // Moves the clock 100 ms whenever the renewal is blocked on it, otherwise sleeps briefly in
    // real time, until the call ends or the real deadline passes.
    while (running.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      if (clock->blocked_waiters() > 0) {
        clock->advance(100ms);
      } else {
        std::this_thread::sleep_for(100us);
      }
    }
    ASSERT_EQ(running.wait_for(0ms), std::future_status::ready);
    auto token = running.get();
    EXPECT_EQ(hits("/auth/v1/token"), 8u);
    if (c.token) {
      ASSERT_TRUE(token) << token.error().text;
      EXPECT_EQ(*token, s.access_token);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().kind, RefreshError::Kind::Failed);
      EXPECT_EQ(token.error().text, "HTTP 503");
    }
    // In both cases the failed renewal leaves the stored session unchanged.
    EXPECT_EQ(current_session(auth()), s) << "the session stays as it was";
    // Cleared so the next case's hit count starts from zero.
    service().clear_requests();
  }
}

// ------------------------------------------------------------------ tickets

TEST_F(TranscriptionTest, TicketIsCachedPerUserAndFetchedAgainWhenLessThanFiveMinutesRemain) {
  const Session a = sign_in("a@example.com");
  fetch_ticket();
  ASSERT_EQ(service().requests_to(kTicket).size(), 1u);
  const auto first = usable_ticket();
  ASSERT_TRUE(first);
  const auto req = service().requests_to(kTicket).at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer " + a.access_token);
  EXPECT_EQ(req.header("X-Device-Id"), "0d4c5d1e-8a7b-4c3d-9e2f-112233445566");
  // The ticket fetch sends no body.
  EXPECT_EQ(req.body_bytes, 0u);

  // Ten minutes left: kept.
  fetch_ticket();
  EXPECT_EQ(service().requests_to(kTicket).size(), 1u);

  // A renewal of the same user's session keeps it usable.
  Session renewed = a;
  renewed.access_token = "renewed-token";
  // Another token for the same user keeps the ticket usable: cached_ticket matches on the user,
  // not on the token.
  set_session(auth(), renewed);
  EXPECT_EQ(usable_ticket(), first);
  set_session(auth(), a);

  // Four minutes left: still used, but fetched again.
  clock->advance(6min);
  EXPECT_EQ(usable_ticket(), first);
  fetch_ticket();
  EXPECT_EQ(service().requests_to(kTicket).size(), 2u);
  const auto second = usable_ticket();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);

  // Less than a minute left: not used any more.
  clock->advance(181s);
  EXPECT_EQ(usable_ticket(), std::nullopt);
}

TEST_F(TranscriptionTest, TicketOfAnotherUserIsNotUsed) {
  sign_in("a@example.com");
  fetch_ticket();
  ASSERT_TRUE(usable_ticket());
  (void)sign_out_after_expiry(auth());
  EXPECT_EQ(usable_ticket(), std::nullopt);

  // The upload fetches the new user's own ticket first.
  const Session b = sign_in("b@example.com");
  // A new user sees none either: the entry still belongs to the previous user.
  EXPECT_EQ(usable_ticket(), std::nullopt);
  service().queue_transcript({.text = "for b"});
  // Lacking a usable ticket, the upload fetches one for the new user before sending and sends it.
  auto outcome = transcribe_recording(client, plain_options(), audio(640), 30s);
  ASSERT_TRUE(outcome && outcome->result) << (outcome ? "" : fmt_transcription_error(outcome.error()));
  const auto entry = tickets().entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->user_id, b.user.id);
  EXPECT_EQ(uploads().back().header("X-Transcribe-Ticket"), entry->ticket);
}

TEST_F(TranscriptionTest, TicketFetchFailuresLeaveTheCacheAndAreLogged) {
  struct Case {
    const char* name;
    Fault fault;
    const char* line;
  };
  // A non-2xx ticket answer is logged as refused with E-NET-02; malformed bodies, a ticket that
  // could split its header, and a dropped connection are logged as failed with E-NET-01.
  const Case cases[] = {
      {"refused", Fault{.path = kTicket, .status = 403, .body = Json{{"error", "no"}}},
       "Transcription pre-authorisation refused (HTTP 403) [E-NET-02]"},
      {"not JSON", Fault{.path = kTicket, .status = 200, .body = Json("ok")},
       "Transcription pre-authorisation failed (Malformed ticket response) [E-NET-01]"},
      {"no expiry", Fault{.path = kTicket, .status = 200, .body = Json{{"ticket", "t"}}},
       "Transcription pre-authorisation failed (Malformed ticket response) [E-NET-01]"},
      {"header splitting",
       Fault{.path = kTicket, .status = 200, .body = Json{{"ticket", "t\r\nX-Evil: 1"}, {"expiresAt", 4102444800000}}},
       "Transcription pre-authorisation failed (Malformed ticket response) [E-NET-01]"},
      {"dropped", Fault{.path = kTicket, .action = FaultAction::Drop},
       "Transcription pre-authorisation failed (request) [E-NET-01]"},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Logs are cleared per case so own_lines holds only this fetch's line.
    logs.clear();
    service().add_fault(c.fault);
    fetch_ticket();
    EXPECT_EQ(own_lines(), std::vector<std::string>{c.line});
    // No fetch in these cases succeeds, so the cache stays empty throughout.
    EXPECT_FALSE(tickets().entry());
  }

  // A fractional expiry is cut to whole milliseconds.
  service().add_fault(
      Fault{.path = kTicket, .status = 200, .body = Json{{"ticket", "tkt_x"}, {"expiresAt", 4102444800000.75}}});
  // The fractional expiry 4102444800000.75 is cut to 4102444800000.
  fetch_ticket();
  ASSERT_TRUE(tickets().entry());
  EXPECT_EQ(tickets().entry()->expires_at, 4102444800000);
}

TEST_F(TranscriptionTest, TicketFetchGivesUpAfterThreeSeconds) {
  sign_in();
  service().add_fault(Fault{.path = kTicket, .action = FaultAction::Stall});
  auto fetching = in_background([&] { fetch_ticket(); });
  ASSERT_TRUE(service().wait_for_request([](const RecordedRequest& r) { return r.path == kTicket; }, real_deadline()));
  // One waiter is expected: the fetch's 3 s limit, which advancing the clock 3 s then ends.
  ASSERT_TRUE(clock->wait_for_blocked_waiters(1));
  clock->advance(3s);
  ASSERT_EQ(fetching.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(logs.contains("Transcription pre-authorisation failed (timed out) [E-NET-01]"));
  EXPECT_FALSE(tickets().entry());
}

TEST_F(TranscriptionTest, TicketFetchWhileSignedOutSendsAndLogsNothing) {
  // With nobody signed in the fetch makes no request and logs nothing at all.
  fetch_ticket();
  EXPECT_TRUE(service().requests().empty());
  EXPECT_EQ(own_lines(), std::vector<std::string>{});
}

TEST_F(TranscriptionTest, ClientWithoutTicketCacheUploadsWithTheBearerOnly) {
  // With ticket_cache false the client has no ticket cache, so uploads skip the ticket step
  // entirely.
  auto created = BackendClient::create(BackendClient::Options{
      .config = BackendConfig{base_url(), base_url(), service().anon_key(), true},
      .app_version = "2.0.0",
      .data_dir = data_dir.path() / "bare",
      .secrets = std::make_shared<testing::SimSecretStore>(keychain),
      .runtime = runtime,
      .ticket_cache = false,
  });
  ASSERT_TRUE(created);
  auto bare = *created;
  auto answer = service().sign_in("bare@example.com").answer;
  // The session comes from a sign-in answer parsed at the fixture clock's wall time, so its expiry
  // agrees with that clock.
  set_session(*bare->auth, *parse_token_response(answer, clock->wall_now()));
  auto outcome = transcribe_recording(bare, plain_options(), audio(640), 30s);
  ASSERT_TRUE(outcome);
  const auto r = uploads().at(0);
  // Without a cache neither the ticket nor the device id is sent.
  EXPECT_FALSE(r.header("X-Transcribe-Ticket"));
  EXPECT_FALSE(r.header("X-Device-Id"));
  EXPECT_EQ(r.header("X-App-Version"), "desktop/2.0.0");
  EXPECT_TRUE(service().requests_to(kTicket).empty());
  // 640 bytes is under 1 KB, so "0 KB sent"; "bearer only" marks an upload sent without a ticket.
  EXPECT_TRUE(logs.contains("Transcription upload: HTTP 200 after 0 ms, 0 KB sent, bearer only"));
}

}  // namespace
}  // namespace ov::backend
