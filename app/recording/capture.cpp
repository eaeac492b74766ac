/*
 * Runs the microphone side of a take. open_microphone, serialised by open_mutex_, begins a new
 * pipeline generation and opens the chosen device, or the default when the chosen one is reported
 * missing. The stream's chunk and stall callbacks carry that generation into the pipeline. It then
 * records InputInfo and stores the stream. finish_capture and abandon_capture both move the stream
 * out under stream_mutex_: the first stops it here before finishing the take, the second stops the
 * take first and leaves the stream's stop to the blocking pool. report_stall and
 * AppCaptureObserver pass stalls, levels and pauses on to the pipeline's observer, the indicator
 * and the recording controller.
 */
#include "app/recording/capture.h"

#include <array>
#include <string_view>

#include "app/app.h"
#include "app/ui/window.h"
#include "ov-core/log.h"

namespace orvane::recording {
namespace {

constexpr std::string_view kTarget = "orvane_lib::recording::capture";
// A take whose raw peak stays below this is logged as silent but still returned.
constexpr float kSilentPeak = 0.001f;

using ov::audio::AudioError;
using ov::core::audio::AudioPipeline;

struct UserText {
  std::array<std::string_view, 2> markers;
  std::string_view text;
};

// The first row whose marker the error text contains decides the user text.
constexpr std::array<UserText, 5> kUserTexts{{
    {{"NotFoundError", "No audio devices found"}, "No microphone found. Please connect a microphone and try again."},
    {{"NotAllowedError", "Permission denied"},
     "Permission denied. Please grant microphone permissions to this application."},
    {{"NotReadableError", "Device or resource busy"},
     "Microphone is being used by another application. Please close other audio applications and try again."},
    {{"AbortError", ""}, "Recording was aborted. Please try again."},
    {{"NotSupportedError", ""}, "Audio recording is not supported in this environment."},
}};

}  // namespace

std::string open_failure_text(const AudioError& error) {
  // NoDevice is given the marker text of the first row, so it always maps to "No microphone
  // found".
  const std::string text = error.kind == AudioError::Kind::NoDevice ? "No audio devices found" : error.text();
  for (const auto& row : kUserTexts) {
    for (const std::string_view marker : row.markers) {
      // Empty markers are skipped because an empty search string would match every text. Rows are
      // tried in order, so "NotAllowedError and AbortError" matches the permission row before the
      // abort row.
      if (!marker.empty() && text.find(marker) != std::string::npos) return std::string(row.text);
    }
  }
  // Text that matches no row is passed through as the error's own text.
  return text;
}

CaptureSession::CaptureSession(std::shared_ptr<AudioPipeline> pipeline, std::shared_ptr<ov::audio::AudioHostSlot> hosts,
                               std::shared_ptr<ov::core::runtime::Runtime> runtime)
    : pipeline_(std::move(pipeline)), hosts_(std::move(hosts)), runtime_(std::move(runtime)) {}

bool CaptureSession::is_capturing() const {
  std::lock_guard lock(stream_mutex_);
  return stream_ != nullptr;
}

InputInfo CaptureSession::input_info() const {
  std::lock_guard lock(input_info_mutex_);
  return input_info_;
}

void CaptureSession::set_live_sink(AudioPipeline::LiveSink sink) { pipeline_->set_live_sink(std::move(sink)); }

std::optional<ov::core::audio::TakeStats> CaptureSession::take_stats() { return pipeline_->take_stats(); }

bool CaptureSession::stall_reported() const { return pipeline_->stall_reported.load(std::memory_order_acquire); }

std::expected<void, std::string> CaptureSession::open_microphone(const std::optional<std::string>& device_id) {
  std::lock_guard open_lock(open_mutex_);
  // While a stream is open this returns success without beginning another take; open_mutex_ keeps
  // a second open from getting past this check until the first has stored its stream.
  if (is_capturing()) return {};

  // The callbacks below carry this generation; report_stall ignores reports made under any other
  // generation.
  const std::uint64_t generation = pipeline_->begin_take();
  // The callbacks hold the pipeline weakly, so a running stream does not keep it alive; a stall
  // reported after it is gone does nothing.
  const std::weak_ptr<AudioPipeline> weak = pipeline_;
  auto open = [&](const std::optional<std::string>& id) {
    return ov::audio::open_input_stream(
        *hosts_, id,
        [weak, generation](ov::audio::Chunk chunk) {
          ov::core::audio::process_chunk(weak, generation, std::move(chunk));
        },
        [weak, generation](const std::string& reason) { report_stall(weak, generation, reason); },
        runtime_->clock_ptr());
  };

  auto opened = open(device_id);
  std::optional<std::string> fell_back_from;
  // Only a missing device is retried, on the system default; any other failure, including a
  // failure of the retry, ends the open. The detail of the first error is kept as the requested id
  // for the warning.
  if (!opened && opened.error().kind == AudioError::Kind::DeviceNotFound) {
    fell_back_from = opened.error().detail;
    opened = open(std::nullopt);
  }

  if (!opened) {
    {
      // The take begun above is reset, so a failed open leaves the pipeline inactive.
      auto state = pipeline_->lock_state();
      AudioPipeline::reset(*state);
    }
    return std::unexpected(fmt::format("Audio recording failed: {}", open_failure_text(opened.error())));
  }

  std::unique_ptr<ov::audio::CaptureStream> stream = std::move(*opened);
  {
    std::lock_guard lock(input_info_mutex_);
    input_info_ = InputInfo{.name = stream->name(),
                            .description = stream->description(),
                            .sample_rate = stream->sample_rate(),
                            .used_default = fell_back_from.has_value(),
                            .stalled = false};
  }
  {
    // The warning fires only when this (requested id, default name) pair differs from the last
    // one. An open without a fallback stores none, so the next fallback warns again.
    std::optional<std::pair<std::string, std::string>> noted;
    if (fell_back_from) noted.emplace(*fell_back_from, stream->name());
    std::lock_guard lock(last_fallback_mutex_);
    if (noted && noted != last_fallback_) {
      ov::core::log::warn(kTarget, "Selected mic \"{}\" not connected; using the system default \"{}\" [E-AUD-03]",
                          noted->first, noted->second);
    }
    last_fallback_ = std::move(noted);
  }
  std::unique_ptr<ov::audio::CaptureStream> replaced;
  {
    std::lock_guard lock(stream_mutex_);
    // Whatever stream_ held before is taken out here and released below, outside the lock.
    replaced = std::exchange(stream_, std::move(stream));
  }
  // A stream still there is stopped outside the lock: stopping joins its thread.
  replaced.reset();
  return {};
}

std::optional<ov::core::audio::Take> CaptureSession::finish_capture() {
  std::unique_ptr<ov::audio::CaptureStream> stream;
  {
    std::lock_guard lock(stream_mutex_);
    // Moving the stream out under the lock means only one of several concurrent callers gets it.
    stream = std::move(stream_);
  }
  if (!stream) return std::nullopt;

  // A silent take is only logged; it is still finished and returned.
  const float peak = stream->raw_peak();
  if (peak < kSilentPeak) {
    ov::core::log::warn(kTarget, "Take was silent ({}) [E-AUD-14]",
                        fmt::format("raw peak {:.6f}, {}", peak, stream->description()));
  }
  // Every chunk of the take has passed through the pipeline once this returns.
  stream->stop();
  // finish_take runs after stop, so it sees every chunk of the take.
  return pipeline_->finish_take();
}

void CaptureSession::abandon_capture() {
  // The take is stopped before the stream, so chunks that arrive while the stream is shutting down
  // are dropped.
  pipeline_->stop_take();
  std::unique_ptr<ov::audio::CaptureStream> stream;
  {
    std::lock_guard lock(stream_mutex_);
    stream = std::move(stream_);
  }
  if (!stream) return;
  // Stopping joins the capture thread; the caller does not wait for it.
  std::shared_ptr<ov::audio::CaptureStream> shared(std::move(stream));
  (void)runtime_->spawn_blocking([shared] { shared->stop(); });
}

void stop_capture(CaptureSession& session, const std::weak_ptr<App>& app) {
  session.abandon_capture();
  // The event is sent even when no stream was open, but only while the App still exists.
  if (auto locked = app.lock()) emit_main(*locked, "stop-audio-recording");
}

void report_stall(const std::weak_ptr<AudioPipeline>& pipeline, std::uint64_t generation,
                  const std::string& /*reason*/) {
  const auto locked = pipeline.lock();
  // claim_stall_report lets through only the first report of the current generation, so concurrent
  // reports log once.
  if (!locked || !locked->claim_stall_report(generation)) return;
  // The reason can name the device; the line stays fixed.
  ov::core::log::warn(kTarget, "Mic stopped delivering audio mid-recording [E-AUD-01]");
  if (auto* observer = locked->observer()) observer->on_stalled();
}

void AppCaptureObserver::on_level(double level) {
  // An empty link means levels and pauses go nowhere.
  if (!links_.indicator) return;
  // The indicator is null before it exists and after the App is gone; a failed emit is ignored.
  if (auto indicator = links_.indicator()) (void)indicator->emit_audio_levels(level);
}

void AppCaptureObserver::on_paused(bool paused) {
  if (!links_.indicator) return;
  if (auto indicator = links_.indicator()) (void)indicator->post_capture_paused(paused);
}

void AppCaptureObserver::on_stalled() {
  if (links_.microphone_disconnected) links_.microphone_disconnected();
}

CaptureObserverLinks app_observer_links(std::weak_ptr<App> app) {
  return CaptureObserverLinks{
      .indicator = [app]() -> std::shared_ptr<CaptureIndicator> {
        auto locked = app.lock();
        // The slot is read on every call, so a later indicator is picked up and a gone App yields
        // null.
        return locked ? locked->indicator_handle.get() : nullptr;
      },
      .microphone_disconnected =
          [app] {
            auto locked = app.lock();
            if (!locked) return;
            // With no controller the stall is dropped.
            auto controller = locked->recording_controller.get();
            if (!controller) return;
            // The capture thread only starts the task; the controller's stop
            // joins that very thread. The stop transcribes the take, so it
            // waits: the blocking pool's work.
            (void)locked->runtime->spawn_blocking([controller] { controller->on_microphone_disconnected(); });
          },
  };
}

}  // namespace orvane::recording
