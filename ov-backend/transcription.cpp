/*
 * Uploads recorded audio to the transcription service and turns its answers into outcomes. A live
 * upload streams chunks through a ChunkBodyStream: callers push chunks while a blocking task sends
 * the request, and await_live_upload closes the body and joins that task within a limit. Before
 * each upload the task gets an access token, with some slack before expiry, and a transcription
 * ticket from a per-user cache. If no usable ticket is cached, it waits up to kTicketWait for a
 * fetch. After every upload a new ticket is fetched in the background. The cache, the live-upload
 * slot and the session are shared with other threads, each behind its own mutex.
 */
#include "ov-backend/transcription.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "ov-core/log.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::backend {
namespace log = core::log;
namespace rt = core::runtime;
using core::json::Json;
using core::json::member;
using core::json::string_member;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kTarget = "ov_backend::transcription";
constexpr std::string_view kTranscribePath = "/api/ai/transcribe";
constexpr std::string_view kTicketPath = "/api/ai/transcribe/ticket";
constexpr uint64_t kUploadMarginSecs = 330;
constexpr auto kTicketWait = 3s;
// A cached ticket is used while this much of it remains...
constexpr int64_t kTicketUsableMs = 60'000;
// ...and fetched again ahead of time when less than this remains.
constexpr int64_t kTicketRefetchMs = 299'999;
constexpr std::string_view kDefaultServiceFailure =
    "The transcription service failed to process the audio. Please try again.";

// Asks ICU's White_Space property, so non-ASCII spaces such as U+00A0 count as well.
bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; }

// ASCII letters are checked directly. Any other code point below 0xAA counts as no letter without
// asking ICU.
bool is_letter(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return c >= 0xAA && u_isUAlphabetic(static_cast<UChar32>(c)) != 0;
}

// Trimmed and stripped; none when nothing is left.
std::optional<std::string> clean_transcript(const std::string* text) {
  // A null pointer comes from a missing or non-string member and is treated like an empty
  // transcript.
  if (!text) return std::nullopt;
  // Trims first so that dashes after leading spaces are still seen. For example, "  -- Hi "
  // becomes "-- Hi" and then "Hi".
  std::string cleaned = strip_leading_dashes(core::unicode::trim_unicode_white_space(*text));
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

// Only ASCII controls are rejected. Bytes from 0x80 up, which make up UTF-8 sequences, pass, so
// non-ASCII tickets are kept.
bool has_control_characters(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

}  // namespace

// ------------------------------------------------------------------ options

std::vector<std::pair<std::string, std::string>> transcribe_query(const TranscribeOptions& o) {
  using Engine = Formatter::Engine;
  // Pairs stay in this fixed order. Optional ones are left out rather than sent empty.
  std::vector<std::pair<std::string, std::string>> q;
  // Any engine other than None turns the formatter on, and the engine is then named separately
  // below.
  q.emplace_back("magicFormatter", o.formatter.engine == Engine::None ? "0" : "1");
  q.emplace_back("sampleRate", std::to_string(o.sample_rate));
  if (o.language && !o.language->empty()) q.emplace_back("language", *o.language);
  // Words are joined with commas and not escaped. For example, {"alpha","beta"} becomes
  // "alpha,beta".
  if (!o.spelling.empty()) {
    std::string joined;
    for (size_t i = 0; i < o.spelling.size(); ++i) {
      if (i) joined.push_back(',');
      joined += o.spelling[i];
    }
    q.emplace_back("spelling", std::move(joined));
  }
  if (o.formatter.engine != Engine::None) {
    q.emplace_back("formatterEngine", o.formatter.engine == Engine::Standard ? "standard" : "classic");
  }
  // Instructions go out only with the classic engine. With the standard engine they are dropped
  // even when set.
  if (o.formatter.engine == Engine::Classic && o.formatter.instructions) {
    q.emplace_back("formatterInstructions", *o.formatter.instructions);
  }
  return q;
}

HeaderList transcribe_headers(const BackendClient& client, std::string_view access_token,
                              const std::optional<std::string>& ticket) {
  HeaderList headers;
  headers.emplace_back("Authorization", fmt::format("Bearer {}", access_token));
  headers.emplace_back("Content-Type", "application/octet-stream");
  headers.emplace_back("X-App-Version", "desktop/" + client.app_version);
  headers.emplace_back("X-App-Platform", "desktop");
  // Without a ticket the upload relies on the bearer token alone.
  if (ticket) headers.emplace_back("X-Transcribe-Ticket", *ticket);
  if (client.device_id) headers.emplace_back("X-Device-Id", *client.device_id);
  return headers;
}

// ------------------------------------------------------------------ answers

std::string strip_leading_dashes(std::string_view text) {
  // Counts the leading dashes. Text with none comes back unchanged.
  size_t pos = 0;
  while (pos < text.size() && text[pos] == '-') ++pos;
  if (pos == 0) return std::string(text);
  // The dashes are removed only when, after optional white space, a letter follows. "-- Hello"
  // gives "Hello", while "--5", "- " and "---" come back whole.
  while (pos < text.size()) {
    auto [cp, len] = core::decode_utf8(text, pos);
    if (is_white_space(cp)) {
      pos += len;
      continue;
    }
    if (is_letter(cp)) return std::string(text.substr(pos));
    break;
  }
  return std::string(text);
}

std::string_view transcription_error_kind_label(const TranscriptionError& error) {
  using K = TranscriptionError::Kind;
  switch (error.kind) {
    case K::Auth:
      return "auth";
    case K::Cancelled:
      return "cancelled";
    case K::Incomplete:
      return "incomplete";
    case K::Timeout:
      return "timeout";
    case K::Network:
      return "network";
    case K::Refused:
      return "refused";
    case K::SignedOut:
      return "signed-out";
  }
  // Reached only by a kind value outside the listed cases.
  return "network";
}

std::string fmt_transcription_error(const TranscriptionError& error) {
  using K = TranscriptionError::Kind;
  switch (error.kind) {
    case K::Auth:
      // Uses the renewal failure's own text when there is one.
      return error.refresh ? error.refresh->text : std::string(kSessionExpiredText);
    case K::Cancelled:
      return "Transcription upload was cancelled";
    case K::Incomplete:
    case K::Refused:
      return error.text;
    case K::Timeout:
      return "Connection timeout. The transcription service did not respond in time.";
    case K::Network:
      return fmt::format("Network error while uploading audio: {}", error.text);
    case K::SignedOut:
      return "Your session expired. Please sign in again to retry transcription.";
  }
  return error.text;
}

TranscriptionOutcome read_transcription_answer(uint16_t status, const Json& body) {
  using E = TranscriptionError;
  // Null when "error" is missing or not a string. Each branch below then falls back to its own
  // text.
  const std::string* error_text = string_member(body, "error");
  // Statuses are checked before the body: 413 and 401 win even over a well-formed answer. Any
  // other non-2xx, such as 503 with no "error", gives the network error "HTTP 503".
  if (status == 413)
    return std::unexpected(E::refused(error_text ? *error_text : "Recording exceeds the maximum duration"));
  if (status == 401) return std::unexpected(E::signed_out());
  if (status < 200 || status > 299) {
    return std::unexpected(E::network(error_text ? *error_text : fmt::format("HTTP {}", status)));
  }
  // The service answered, but with something that is not an answer: a fault
  // of the service, not of the connection, so the take is not re-sent as if
  // the user were offline.
  if (!body.is_object()) return TranscriptionReply::service_failed(std::string(kDefaultServiceFailure));
  const std::string* type = string_member(body, "type");
  if (type && *type == "transcription") {
    // A transcript that is blank after cleaning counts as no speech, not as a success with empty
    // text.
    auto text = clean_transcript(string_member(body, "text"));
    if (!text) return TranscriptionReply::no_speech();
    TranscriptionResult result;
    result.text = std::move(*text);
    result.original_transcription = clean_transcript(string_member(body, "originalTranscription"));
    // Only the exact value "autoformat" is kept. Any other mode leaves ai_mode unset.
    if (const std::string* mode = string_member(body, "aiMode"); mode && *mode == "autoformat") {
      result.ai_mode = "autoformat";
    }
    if (const std::string* lang = string_member(body, "detectedLanguage")) {
      std::string_view trimmed = core::unicode::trim_unicode_white_space(*lang);
      if (!trimmed.empty()) result.detected_language = std::string(trimmed);
    }
    return TranscriptionReply::transcribed(std::move(result));
  }
  if (type && *type == "transcription_failed") {
    const std::string* reason = string_member(body, "reason");
    // Only the reason "no_speech" counts as no speech. Every other failure becomes a service
    // failure, with the service's message when it is not empty.
    if (reason && *reason == "no_speech") return TranscriptionReply::no_speech();
    const std::string* message = string_member(body, "message");
    return TranscriptionReply::service_failed(message && !message->empty() ? *message
                                                                           : std::string(kDefaultServiceFailure));
  }
  // Any other or missing "type" is treated as a network error, which reads "Unexpected response
  // type: undefined" when the member is absent.
  return std::unexpected(E::network(fmt::format("Unexpected response type: {}", type ? *type : "undefined")));
}

// ------------------------------------------------------------------ session

std::expected<std::string, RefreshError> upload_access_token(AuthClient& auth) {
  // Asks for a session that still has kUploadMarginSecs left, so renewal may happen here.
  auto fresh = fresh_session(auth, kUploadMarginSecs);
  if (!fresh) {
    // An expired session cannot be rescued by the current token, so that error is passed on as it
    // is.
    if (fresh.error().kind == RefreshError::Kind::Expired) return std::unexpected(fresh.error());
    // A renewal that could not be completed leaves the session as it was; its
    // token still opens the upload until it runs out.
    auto current = current_session(auth);
    // The fallback works only while the current session's expiry, in Unix seconds, is still after
    // now.
    if (!current || current->expires_at <= unix_now_secs(auth.clock())) return std::unexpected(fresh.error());
  }
  if (auto token = current_access_token(auth)) return *token;
  // No token at this point is treated as expiry, and the account is signed out.
  return std::unexpected(RefreshError{RefreshError::Kind::Expired, sign_out_after_expiry(auth)});
}

// ------------------------------------------------------------------ tickets

std::optional<TranscribeTicket> TicketCache::entry() const {
  // Returns a copy, so callers read it without holding the lock.
  std::lock_guard lock(entry_mutex_);
  return entry_;
}

void TicketCache::replace(TranscribeTicket ticket) {
  std::lock_guard lock(entry_mutex_);
  entry_ = std::move(ticket);
}

std::optional<std::string> cached_ticket(const TicketCache& cache, int64_t now_ms) {
  // The session cell's lock is let go before the entry's is taken.
  auto user = current_user(*cache.source.auth);
  if (!user) return std::nullopt;
  auto entry = cache.entry();
  // A ticket is used only if it was issued to the signed-in user and at least kTicketUsableMs
  // remain. For example, an expiry of 1,000,000 ms at now = 950,000 leaves 50,000 ms, so none is
  // returned.
  if (!entry || entry->user_id != user->id || entry->expires_at - now_ms < kTicketUsableMs) return std::nullopt;
  return entry->ticket;
}

namespace {

// The result of one ticket request. The ticket is valid only for Fetched, the status only for
// Fetched and Refused, and failure only for Failed.
struct TicketFetch {
  enum class Kind { Fetched, NobodySignedIn, Refused, Failed };
  Kind kind = Kind::Failed;
  TranscribeTicket ticket;
  uint16_t status = 0;
  std::string failure;
};

TicketFetch request_ticket(const TicketCache& cache, const std::shared_ptr<CancelToken>& cancel) {
  using K = TicketFetch::Kind;
  const auto& src = cache.source;
  auto user = current_user(*src.auth);
  // With nobody signed in there is nothing to ask for. This is not logged as a failure.
  if (!user) return {K::NobodySignedIn, {}, 0, {}};
  auto token = upload_access_token(*src.auth);
  // The text of the token failure becomes the logged reason.
  if (!token) return {K::Failed, {}, 0, token.error().text};

  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = src.api_base + std::string(kTicketPath);
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (src.device_id) request.headers.emplace_back("X-Device-Id", *src.device_id);
  request.cancel = cancel;
  auto sent = src.http->send(request);
  if (!sent) return {K::Failed, {}, 0, http_error_kind(sent.error())};
  // Any non-2xx status is a refusal, reported with its status and no body.
  if (sent->status < 200 || sent->status > 299) return {K::Refused, {}, sent->status, {}};

  auto answer = read_ticket_answer(sent->text());
  if (!answer) return {K::Failed, {}, 0, "Malformed ticket response"};
  // The ticket is bound to the user seen at the start, so a later sign-in as someone else does not
  // reuse it.
  return {K::Fetched, TranscribeTicket{std::move(answer->ticket), user->id, answer->expires_at}, sent->status, {}};
}

}  // namespace

std::optional<TicketAnswer> read_ticket_answer(std::string_view text) {
  // Text that does not parse gives a default Json, which then fails the member checks below.
  const Json body = core::json::parse(text).value_or(Json());
  const std::string* ticket = string_member(body, "ticket");
  const Json* expires = member(body, "expiresAt");
  // The ticket goes into a header of every upload: one that could split it is refused.
  if (!ticket || has_control_characters(*ticket) || !expires || !expires->is_number()) return std::nullopt;
  int64_t expires_at = 0;
  if (expires->is_number_unsigned()) {
    // Unsigned values above INT64_MAX saturate. For example, 18446744073709551615 becomes
    // INT64_MAX.
    expires_at = static_cast<int64_t>(std::min<uint64_t>(expires->get<uint64_t>(), INT64_MAX));
  } else if (expires->is_number_integer()) {
    expires_at = expires->get<int64_t>();
  } else {
    const double d = expires->get<double>();
    // Fractions are cut towards zero, so 1.9 gives 1 and -2.7 gives -2. Values beyond about
    // ±9.2e18 saturate to the int64 limits.
    expires_at = d >= 9.2e18 ? INT64_MAX : d <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(d);
  }
  return TicketAnswer{*ticket, expires_at};
}

void fetch_transcribe_ticket(const std::shared_ptr<TicketCache>& cache) {
  using K = TicketFetch::Kind;
  // Holds fetch_lock for the whole fetch, so concurrent callers queue up behind one request and
  // then see its result in the cache.
  std::lock_guard fetching(cache->fetch_lock);
  auto& clock = cache->source.runtime->clock();
  const int64_t now = unix_now_ms(clock);
  // A usable ticket is kept unless less than kTicketRefetchMs remains, in which case it is fetched
  // again ahead of time.
  if (cached_ticket(*cache, now)) {
    auto entry = cache->entry();
    if (entry && entry->expires_at - now > kTicketRefetchMs) return;
  }

  auto cancel = std::make_shared<CancelToken>();
  auto task = cache->source.runtime->spawn_blocking([cache, cancel] { return request_ticket(*cache, cancel); });
  // Waits at most kTicketWait on the runtime's clock, so a slow service cannot hold fetch_lock for
  // longer.
  auto done = task.join_for(clock, kTicketWait);
  std::string failure;
  if (!done) {
    // Abandoned: its answer, if any, is dropped.
    cancel->cancel();
    failure = "timed out";
  } else if (!*done) {
    // The task ended without producing a TicketFetch.
    failure = "unexpected error";
  } else {
    auto& fetched = **done;
    switch (fetched.kind) {
      case K::Fetched:
        // Replaces any older entry, including one for another user.
        cache->replace(std::move(fetched.ticket));
        return;
      case K::NobodySignedIn:
        return;
      case K::Refused:
        log::warn(kTarget, "Transcription pre-authorisation refused (HTTP {}) [E-NET-02]", fetched.status);
        return;
      case K::Failed:
        failure = std::move(fetched.failure);
        break;
    }
  }
  log::warn(kTarget, "Transcription pre-authorisation failed ({}) [E-NET-01]", failure);
}

// ------------------------------------------------------------- body stream

// The request body of a live upload: takes chunks from its channel and hands
// them to the connection, copying each byte once, straight from the chunk
// into the connection's buffer.
class ChunkBodyStream final : public BodyStream {
 public:
  explicit ChunkBodyStream(std::shared_ptr<CancelToken> cancel) : cancel_(std::move(cancel)) {}

  // False when the receiving side has gone.
  bool send(AudioBytes chunk) {
    // The bytes are counted as queued before the chunk enters the channel. A read on the sending
    // thread that takes the chunk at once therefore never subtracts more than was added.
    const uint64_t length = chunk.size();
    queued_.fetch_add(length);
    // On failure the count is undone, so a closed channel leaves no phantom backlog.
    if (!channel_.send(std::move(chunk))) {
      queued_.fetch_sub(length);
      return false;
    }
    // Wakes a read that returned Wait.
    notify();
    return true;
  }
  // The sender is dropped: the body ends once the queue is drained.
  void close() {
    channel_.close();
    notify();
  }

  // Fills the connection's buffer from as many queued chunks as fit, so a
  // backlog of small blocks goes out in few writes.
  Read read(std::span<char> out) override {
    // A cancel stops the body at the next read, even with data still queued.
    if (cancel_->cancelled()) return abort();
    size_t filled = 0;
    while (filled < out.size()) {
      // When the current chunk is used up, the next one is pulled. Its size moves from queued to
      // sent at that point, not when the connection writes it.
      if (offset_ == current_.size()) {
        auto next = channel_.try_recv();
        if (!next) break;
        current_ = std::move(*next);
        offset_ = 0;
        queued_.fetch_sub(current_.size());
        sent_.fetch_add(current_.size());
        continue;
      }
      const size_t n = std::min(out.size() - filled, current_.size() - offset_);
      std::memcpy(out.data() + filled, current_.data() + offset_, n);
      offset_ += n;
      filled += n;
    }
    // Drops a fully copied chunk right away instead of holding it until the next read.
    if (offset_ == current_.size() && !current_.empty()) {
      current_ = AudioBytes();
      offset_ = 0;
    }
    if (filled > 0) return {Read::Kind::Data, filled, {}};
    // An empty but open channel pauses the body. send, close or a cancel notify it to read again.
    if (!channel_.closed()) return {Read::Kind::Wait, 0, {}};
    // Closed and drained; a cancel that came meanwhile still wins.
    return cancel_->cancelled() ? abort() : Read{Read::Kind::End, 0, {}};
  }

  uint64_t queued() const { return queued_.load(); }
  uint64_t sent() const { return sent_.load(); }

 private:
  static Read abort() { return {Read::Kind::Abort, 0, "upload aborted"}; }

  // The cancel token shared with the upload task and the LiveUpload.
  const std::shared_ptr<CancelToken> cancel_;
  // Carries chunks from push_chunk to the connection's reading thread.
  rt::Channel<AudioBytes> channel_;
  // Bytes accepted but not yet taken from the channel, and bytes taken so far. Other threads can
  // read both.
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> sent_{0};
  // Touched only by the sending thread.
  AudioBytes current_;
  size_t offset_ = 0;
};

// ------------------------------------------------------------- upload task

namespace {

TranscriptionOutcome upload_once(BackendClient& client, const TranscribeOptions& options,
                                 const std::shared_ptr<ChunkBodyStream>& body,
                                 const std::shared_ptr<CancelToken>& cancel) {
  using E = TranscriptionError;
  auto url = api_url(client.api_base, kTranscribePath, transcribe_query(options));
  // A URL that cannot be built fails as a network error before any token or ticket work starts.
  if (!url) return std::unexpected(E::network(url.error().text));
  if (cancel->cancelled()) return std::unexpected(E::cancelled());

  auto token = upload_access_token(*client.auth);
  // Cancellation is checked after each step that may block, so a cancelled upload sends nothing.
  if (cancel->cancelled()) return std::unexpected(E::cancelled());
  if (!token) return std::unexpected(E::auth(token.error()));

  std::optional<std::string> ticket;
  auto& clock = client.runtime->clock();
  if (client.tickets) {
    ticket = cached_ticket(*client.tickets, unix_now_ms(clock));
    if (!ticket) {
      // Fetches on another thread and waits at most kTicketWait. If the fetch takes longer, the
      // cache is read again and the upload may go out without a ticket.
      auto fetch = client.runtime->spawn_blocking([cache = client.tickets] { fetch_transcribe_ticket(cache); });
      (void)fetch.join_for(clock, kTicketWait);
      ticket = cached_ticket(*client.tickets, unix_now_ms(clock));
    }
    if (cancel->cancelled()) return std::unexpected(E::cancelled());
  }
  // Used only in the log line, to show whether a ticket went with the upload.
  const std::string_view mode = ticket ? "ticket" : "bearer only";

  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = std::move(*url);
  request.headers = transcribe_headers(client, *token, ticket);
  request.body_stream = body;
  request.cancel = cancel;

  const auto started = clock.now();
  auto sent = client.http->send(request);
  const auto elapsed = clock.now() - started;
  const int64_t elapsed_ms =
      elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A cancel is reported first, even when the send also failed or got a status.
  std::string outcome_text = cancel->cancelled() ? "cancelled"
                             : !sent             ? http_error_kind(sent.error())
                                                 : fmt::format("HTTP {}", sent->status);
  log::info(kTarget, "Transcription upload: {} after {} ms, {} KB sent, {}", outcome_text, elapsed_ms,
            body->sent() / 1024, mode);

  if (cancel->cancelled()) return std::unexpected(E::cancelled());
  if (!sent) return std::unexpected(E::network(http_error_kind(sent.error())));
  // The body is parsed whatever the status, because error statuses may carry an "error" text.
  const Json answer = core::json::parse(sent->text()).value_or(Json());
  return read_transcription_answer(sent->status, answer);
}

LiveUpload::TaskEnd run_transcription_upload(const std::shared_ptr<BackendClient>& client,
                                             const TranscribeOptions& options,
                                             const std::shared_ptr<ChunkBodyStream>& body,
                                             const std::shared_ptr<CancelToken>& cancel) {
  LiveUpload::TaskEnd end;
  // Exceptions become an abnormal end, so the task always returns a TaskEnd to the awaiting
  // caller.
  try {
    end.outcome = upload_once(*client, options, body, cancel);
  } catch (const std::exception& e) {
    end.abnormal = fmt::format("upload task failed: {}", e.what());
  } catch (...) {
    end.abnormal = "upload task failed";
  }
  // Chunks pushed from now on have nowhere to go.
  body->close();
  if (client->tickets) {
    // Fetches the next upload's ticket without waiting for it. The cache skips the request when
    // the ticket is still fresh enough.
    client->runtime->spawn_blocking([cache = client->tickets] { fetch_transcribe_ticket(cache); });
  }
  return end;
}

}  // namespace

// ------------------------------------------------------------- live upload

LiveUpload::LiveUpload(std::shared_ptr<rt::Runtime> runtime, std::shared_ptr<CancelToken> cancel,
                       std::shared_ptr<ChunkBodyStream> body)
    : runtime_(std::move(runtime)), cancel_(std::move(cancel)), body_(std::move(body)) {}

LiveUpload::~LiveUpload() = default;

uint64_t LiveUpload::queued() const { return body_->queued(); }

bool LiveUpload::stalled() const {
  std::lock_guard lock(mutex_);
  return stalled_;
}

void LiveUpload::close_body_locked() {
  // exchange makes the close happen once, however many paths reach it. Callers hold mutex_.
  if (std::exchange(sender_open_, false)) body_->close();
}

std::shared_ptr<LiveUpload> start_live_upload(const std::shared_ptr<BackendClient>& client, TranscribeOptions options) {
  // Only one live upload per client: the previous one is cancelled and dropped from the slot.
  detach_live_upload(*client);
  auto upload_cancel = std::make_shared<CancelToken>();
  auto body = std::make_shared<ChunkBodyStream>(upload_cancel);
  auto upload = std::make_shared<LiveUpload>(client->runtime, upload_cancel, body);
  // A paused body must wake to abort.
  std::weak_ptr<ChunkBodyStream> weak_body = body;
  upload_cancel->on_cancel([weak_body] {
    if (auto b = weak_body.lock()) b->notify();
  });
  auto task = client->runtime->spawn_blocking([client, options = std::move(options), body, upload_cancel] {
    return run_transcription_upload(client, options, body, upload_cancel);
  });
  {
    // The task is stored before the upload is published in the client's slot, so await_live_upload
    // can find it.
    std::lock_guard lock(upload->mutex_);
    upload->task_ = std::move(task);
  }
  std::lock_guard slot(client->live_upload.mutex);
  client->live_upload.upload = upload;
  return upload;
}

void push_chunk(LiveUpload& upload, AudioBytes chunk) {
  std::lock_guard lock(upload.mutex_);
  // Once the upload is stalled or its body closed, chunks are silently dropped.
  if (upload.stalled_ || !upload.sender_open_) return;
  // A chunk is accepted whole whenever the queue is below the limit, so it may carry the backlog
  // past the limit. An empty queue takes any chunk, so transcribe_recording sends a whole
  // recording.
  if (upload.body_->queued() < kLiveUploadBacklogLimit) {
    const uint64_t length = chunk.size();
    (void)upload.body_->send(std::move(chunk));
    upload.total_.fetch_add(length);
    return;
  }
  // A stall is permanent for this upload. Every later chunk is dropped, and await reports it as
  // incomplete.
  upload.stalled_ = true;
  log::warn(kTarget, "Live upload stalled after {} KB; will resend after stop [E-NET-03]", upload.total_.load() / 1024);
}

void cancel_live_upload(LiveUpload& upload) {
  // Cancels first so that the body, once woken by the close, reads abort rather than end.
  upload.cancel_->cancel();
  std::lock_guard lock(upload.mutex_);
  upload.close_body_locked();
}

TranscriptionOutcome await_live_upload(LiveUpload& upload, rt::Duration limit) {
  using E = TranscriptionError;
  // Callers are serialised and the first outcome is remembered. Later calls, including ones after
  // a timeout, get the same outcome.
  std::lock_guard outcome_lock(upload.outcome_mutex_);
  if (upload.outcome_) return *upload.outcome_;

  auto decide = [&]() -> TranscriptionOutcome {
    std::optional<rt::Task<LiveUpload::TaskEnd>> task;
    {
      std::lock_guard lock(upload.mutex_);
      if (upload.cancel_->cancelled()) return std::unexpected(E::cancelled());
      // A stalled upload is not joined: it is cancelled, and the incomplete error asks for a
      // resend.
      if (!upload.stalled_) {
        upload.close_body_locked();
        task = std::exchange(upload.task_, std::nullopt);
        // A missing task means it was already taken, which is treated as a cancel.
        if (!task) return std::unexpected(E::cancelled());
      }
    }
    if (!task) {
      cancel_live_upload(upload);
      return std::unexpected(E::incomplete("Live upload stalled before stop"));
    }
    auto& clock = upload.runtime_->clock();
    // The limit is measured on the runtime's clock from this call. If it runs out, the upload is
    // cancelled and a timeout is reported.
    auto end = task->join_until(clock, clock.now() + limit);
    if (!end) {
      cancel_live_upload(upload);
      return std::unexpected(E::timeout());
    }
    // A cancel that came during the wait turns any failure into Cancelled, but a transcript that
    // arrived is still returned.
    const bool cancelled = upload.cancel_->cancelled();
    if (!*end) return std::unexpected(cancelled ? E::cancelled() : E::network("unexpected error"));
    auto& result = **end;
    if (result.abnormal) return std::unexpected(cancelled ? E::cancelled() : E::network(*result.abnormal));
    if (!result.outcome) return std::unexpected(cancelled ? E::cancelled() : result.outcome.error());
    return result.outcome;
  };
  upload.outcome_ = decide();
  return *upload.outcome_;
}

void detach_live_upload(BackendClient& client) {
  std::lock_guard slot(client.live_upload.mutex);
  // The upload is cancelled while the slot's lock is held.
  if (auto upload = std::exchange(client.live_upload.upload, nullptr)) cancel_live_upload(*upload);
}

TranscriptionOutcome transcribe_recording(const std::shared_ptr<BackendClient>& client, TranscribeOptions options,
                                          AudioBytes audio, rt::Duration limit) {
  auto upload = start_live_upload(client, std::move(options));
  // The whole recording goes as one chunk, and the body is closed when awaited.
  push_chunk(*upload, std::move(audio));
  auto outcome = await_live_upload(*upload, limit);
  // A 401 from the service signs the account out here, after the upload has ended.
  if (!outcome && outcome.error().kind == TranscriptionError::Kind::SignedOut) {
    (void)sign_out_after_expiry(*client->auth);
  }
  return outcome;
}

bool renew_session_after_rejected_upload(AuthClient& auth) {
  // Renews regardless of the session's remaining time, because the service has just rejected its
  // token.
  auto refreshed = fresh_session(auth, kForcedRefresh);
  // Only a renewal that failed is logged. An expired session gives false without a warning.
  if (!refreshed && refreshed.error().kind == RefreshError::Kind::Failed) {
    log::warn(kTarget, "Transcription upload rejected (HTTP 401) and session refresh failed; not retried [E-AUTH-16]");
  }
  return refreshed.has_value();
}

}  // namespace ov::backend
