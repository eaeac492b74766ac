#pragma once
// Transcription uploads: one POST of raw 16-bit PCM per take, opened when
// recording starts and fed while the user speaks (the live upload), or fed
// with a whole take at once. Uploads carry a short-lived ticket from a per-user
// cache when one is at hand, and never wait more than 3 s for one.
//
// Operations that wait (the answer, a ticket) block the calling thread and run
// as tasks on the runtime; every wait is on the runtime's clock. push_chunk,
// cancel_live_upload and detach_live_upload only take short-held locks.
// Lock order: the client's live-upload slot before a handle's mutex; a
// handle's outcome lock before its mutex; the ticket fetch lock before the
// ticket entry's mutex. The token, the ticket and the transcript are never
// logged.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov-backend/api.h"
#include "ov-backend/auth.h"
#include "ov-backend/http.h"
#include "ov-core/json.h"
#include "ov-core/runtime/channel.h"
#include "ov-core/runtime/completion.h"
#include "ov-core/runtime/pool.h"

namespace ov::backend {

using AudioBytes = std::vector<std::uint8_t>;

// The backlog of bytes accepted but not yet taken by the request body after
// which a live upload gives up (about 131 s of 16 kHz 16-bit mono audio).
inline constexpr uint64_t kLiveUploadBacklogLimit = 4'194'304;

struct Formatter {
  enum class Engine { None, Standard, Classic };
  Engine engine = Engine::None;
  // Classic only; present and empty is still sent.
  std::optional<std::string> instructions;

  static Formatter none() { return {}; }
  static Formatter standard() { return {Engine::Standard, std::nullopt}; }
  static Formatter classic(std::optional<std::string> instructions = std::nullopt) {
    return {Engine::Classic, std::move(instructions)};
  }
};

struct TranscribeOptions {
  uint32_t sample_rate = 16000;
  // None or empty: the service decides.
  std::optional<std::string> language;
  // Words whose spelling the service should use.
  std::vector<std::string> spelling;
  Formatter formatter;
};

// The upload's query pairs in the order they are sent.
std::vector<std::pair<std::string, std::string>> transcribe_query(const TranscribeOptions& options);
// The upload's headers in the order they are sent.
HeaderList transcribe_headers(const BackendClient& client, std::string_view access_token,
                              const std::optional<std::string>& ticket);

struct TranscriptionResult {
  // Never empty: trimmed, leading dash marker removed.
  std::string text;
  std::optional<std::string> original_transcription;
  // "autoformat" or none.
  std::optional<std::string> ai_mode;
  std::optional<std::string> detected_language;
  bool operator==(const TranscriptionResult&) const = default;
};

struct TranscriptionReply {
  enum class Kind { Transcribed, NoSpeech, ServiceFailed };
  Kind kind = Kind::NoSpeech;
  // Transcribed only.
  std::optional<TranscriptionResult> result;
  // ServiceFailed only.
  std::string message;

  static TranscriptionReply transcribed(TranscriptionResult r) { return {Kind::Transcribed, std::move(r), {}}; }
  static TranscriptionReply no_speech() { return {Kind::NoSpeech, std::nullopt, {}}; }
  static TranscriptionReply service_failed(std::string m) { return {Kind::ServiceFailed, std::nullopt, std::move(m)}; }
  bool operator==(const TranscriptionReply&) const = default;
};

struct TranscriptionError {
  enum class Kind { Auth, Cancelled, Incomplete, Timeout, Network, Refused, SignedOut };
  Kind kind = Kind::Network;
  // Incomplete, Network and Refused.
  std::string text;
  // Auth only.
  std::optional<RefreshError> refresh;

  static TranscriptionError auth(RefreshError e) { return {Kind::Auth, {}, std::move(e)}; }
  static TranscriptionError cancelled() { return {Kind::Cancelled, {}, std::nullopt}; }
  static TranscriptionError incomplete(std::string t) { return {Kind::Incomplete, std::move(t), std::nullopt}; }
  static TranscriptionError timeout() { return {Kind::Timeout, {}, std::nullopt}; }
  static TranscriptionError network(std::string t) { return {Kind::Network, std::move(t), std::nullopt}; }
  static TranscriptionError refused(std::string t) { return {Kind::Refused, std::move(t), std::nullopt}; }
  static TranscriptionError signed_out() { return {Kind::SignedOut, {}, std::nullopt}; }
};

// The word for the error's kind alone, whatever an Auth error's refresh says:
// "auth", "cancelled", "incomplete", "timeout", "network", "refused", "signed-out".
std::string_view transcription_error_kind_label(const TranscriptionError& error);
// The user text of a failed upload.
std::string fmt_transcription_error(const TranscriptionError& error);

using TranscriptionOutcome = std::expected<TranscriptionReply, TranscriptionError>;

// Decides a finished exchange from its status and its body (null when the
// body was not JSON). A 2xx answer that is not a JSON object is a service
// failure: the service was reached.
TranscriptionOutcome read_transcription_answer(uint16_t status, const core::json::Json& body);

// "- Hello" gives "Hello": dashes, then white space, then a letter are cut
// down to the letter. Anything else ("-5", "--", "- !") is left as it is.
std::string strip_leading_dashes(std::string_view text);

// --- tickets -----------------------------------------------------------------

// A ticket answer's ticket and expiry (Unix milliseconds, saturated to the
// 64-bit range); none when it is malformed or its ticket could split the
// header it travels in.
struct TicketAnswer {
  std::string ticket;
  int64_t expires_at = 0;
  bool operator==(const TicketAnswer&) const = default;
};
std::optional<TicketAnswer> read_ticket_answer(std::string_view text);

struct TranscribeTicket {
  std::string ticket;
  // The user it was fetched for.
  std::string user_id;
  // Unix milliseconds.
  int64_t expires_at = 0;
};

// At most one ticket, for the user who was signed in when it was fetched.
class TicketCache {
 public:
  struct Source {
    std::shared_ptr<AuthClient> auth;
    std::shared_ptr<HttpClient> http;
    // Without trailing "/".
    std::string api_base;
    std::optional<std::string> device_id;
    std::shared_ptr<core::runtime::Runtime> runtime;
  };
  explicit TicketCache(Source source) : source(std::move(source)) {}

  const Source source;
  // One fetch at a time.
  std::mutex fetch_lock;

  std::optional<TranscribeTicket> entry() const;
  void replace(TranscribeTicket ticket);

 private:
  mutable std::mutex entry_mutex_;
  std::optional<TranscribeTicket> entry_;
};

// The ticket text when someone is signed in, the entry is theirs and at
// least 60 s of it remain.
std::optional<std::string> cached_ticket(const TicketCache& cache, int64_t now_ms);
// Fetches a ticket unless the cached one has at least 300 s left. Gives up
// after 3 s; failures are logged here (E-NET-01, E-NET-02) and leave the
// entry as it was.
void fetch_transcribe_ticket(const std::shared_ptr<TicketCache>& cache);

// The access token for an upload or a ticket fetch: a session valid for 330 s,
// renewed first when needed. When the renewal fails for a passing reason but
// the current token has not yet run out, that token is used.
std::expected<std::string, RefreshError> upload_access_token(AuthClient& auth);

// --- the live upload -----------------------------------------------------------

class ChunkBodyStream;

// One running upload, shared by the client's slot and the pipeline.
class LiveUpload {
 public:
  struct TaskEnd {
    // Set when the task failed unexpectedly; says how.
    std::optional<std::string> abnormal;
    TranscriptionOutcome outcome;
  };

  LiveUpload(std::shared_ptr<core::runtime::Runtime> runtime, std::shared_ptr<CancelToken> cancel,
             std::shared_ptr<ChunkBodyStream> body);
  ~LiveUpload();
  LiveUpload(const LiveUpload&) = delete;
  LiveUpload& operator=(const LiveUpload&) = delete;

  // Bytes accepted by push_chunk and not yet taken by the request body.
  uint64_t queued() const;
  // Every byte accepted by push_chunk.
  uint64_t total() const { return total_.load(); }
  bool stalled() const;
  const std::shared_ptr<CancelToken>& cancel_token() const { return cancel_; }

 private:
  friend std::shared_ptr<LiveUpload> start_live_upload(const std::shared_ptr<BackendClient>& client,
                                                       TranscribeOptions options);
  friend void push_chunk(LiveUpload& upload, AudioBytes chunk);
  friend TranscriptionOutcome await_live_upload(LiveUpload& upload, core::runtime::Duration limit);
  friend void cancel_live_upload(LiveUpload& upload);
  void close_body_locked();

  const std::shared_ptr<core::runtime::Runtime> runtime_;
  const std::shared_ptr<CancelToken> cancel_;
  // The request body; it counts the queued bytes.
  const std::shared_ptr<ChunkBodyStream> body_;
  std::atomic<uint64_t> total_{0};

  mutable std::mutex mutex_;
  // False once the sending end was dropped.
  bool sender_open_ = true;
  std::optional<core::runtime::Task<TaskEnd>> task_;
  bool stalled_ = false;

  // Held while waiting for the task: a second caller waits for the first.
  std::mutex outcome_mutex_;
  std::optional<TranscriptionOutcome> outcome_;
};

// After an upload was refused for its session: one forced renewal. True when
// the session was renewed, so the upload may be sent once more; a renewal
// that failed outright is logged (E-AUTH-16).
bool renew_session_after_rejected_upload(AuthClient& auth);

// Cancels the upload in the client's slot, starts a new one and puts it there.
std::shared_ptr<LiveUpload> start_live_upload(const std::shared_ptr<BackendClient>& client, TranscribeOptions options);
// Queues a block of audio; never waits for the network. The block is moved
// into the queue and copied only into the connection. Once 4 MiB are waiting
// the upload stalls (E-NET-03) and takes nothing more.
void push_chunk(LiveUpload& upload, AudioBytes chunk);
// Ends the audio and waits at most `limit` for the answer; the first outcome
// is kept and returned again to later callers without waiting.
TranscriptionOutcome await_live_upload(LiveUpload& upload, core::runtime::Duration limit);
// The request is aborted; it never reaches the service complete.
void cancel_live_upload(LiveUpload& upload);
// Takes the upload out of the client's slot, if any, and cancels it.
void detach_live_upload(BackendClient& client);
// Uploads a whole take through a fresh live upload; signs out after a 401.
TranscriptionOutcome transcribe_recording(const std::shared_ptr<BackendClient>& client, TranscribeOptions options,
                                          AudioBytes audio, core::runtime::Duration limit);

}  // namespace ov::backend
