#pragma once
// The capture session: the application's side of the microphone. It opens
// the microphone for a take (falling back to the system default when the
// chosen one is gone, with fixed user texts for the usual failures), finishes
// a take or abandons it, and reports what the capture hears to the indicator
// and a stalled microphone to the recording controller.
//
// One session per application, shared by reference count. Opens are
// serialised, so two opens can never both leave a stream behind.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/services.h"
#include "ov-audio/devices.h"
#include "ov-core/audio/pipeline.h"
#include "ov-core/runtime/pool.h"

namespace orvane {
class App;
}

namespace orvane::recording {

// What the last successful open used.
struct InputInfo {
  std::string name;         // empty when the device's name could not be read
  std::string description;  // for example "f32 via CoreAudio"
  std::uint32_t sample_rate = 0;
  // The selected microphone was missing and the system default was opened.
  bool used_default = false;
  // Always false here; the dictation summary fills it from the pipeline.
  bool stalled = false;
  bool operator==(const InputInfo&) const = default;
};

class CaptureSession {
 public:
  // `hosts` is the audio host the microphones are listed and opened on;
  // `runtime` runs the blocking stop of an abandoned take.
  CaptureSession(std::shared_ptr<ov::core::audio::AudioPipeline> pipeline,
                 std::shared_ptr<ov::audio::AudioHostSlot> hosts, std::shared_ptr<ov::core::runtime::Runtime> runtime);
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // Opens the microphone `device_id` ("coreaudio:<uid>"), or the system
  // default when none is given, and starts a take. Succeeds at once while a
  // stream is already open. The failure is the user text, "Audio recording
  // failed: {}". Blocking: run it on the blocking pool.
  std::expected<void, std::string> open_microphone(const std::optional<std::string>& device_id);

  // Stops the stream after its last chunk went through the pipeline and hands
  // back the take; none when no stream was open (the pipeline is left alone).
  // Blocking: run it on the blocking pool.
  std::optional<ov::core::audio::Take> finish_capture();

  // Ends the take without a result: late chunks are dropped, held audio is
  // discarded, and the stream is stopped on the blocking pool. Returns at once.
  // stop_capture() is the application's form, which also tells the main window.
  void abandon_capture();

  bool is_capturing() const;
  // A copy of the record of the last successful open.
  InputInfo input_info() const;

  // Installs (or, with an empty sink, clears) the live-upload sink.
  void set_live_sink(ov::core::audio::AudioPipeline::LiveSink sink);
  // The statistics of the last finished take.
  std::optional<ov::core::audio::TakeStats> take_stats();
  // Whether the current take's microphone stopped delivering audio.
  bool stall_reported() const;

  const std::shared_ptr<ov::core::audio::AudioPipeline>& pipeline() const { return pipeline_; }
  const std::shared_ptr<ov::audio::AudioHostSlot>& hosts() const { return hosts_; }

 private:
  std::shared_ptr<ov::core::audio::AudioPipeline> pipeline_;
  std::shared_ptr<ov::audio::AudioHostSlot> hosts_;
  std::shared_ptr<ov::core::runtime::Runtime> runtime_;

  // Held for a whole open.
  std::mutex open_mutex_;
  mutable std::mutex stream_mutex_;
  std::unique_ptr<ov::audio::CaptureStream> stream_;
  mutable std::mutex input_info_mutex_;
  InputInfo input_info_;
  // The fallback last warned about: the selected id and the default's name.
  std::mutex last_fallback_mutex_;
  std::optional<std::pair<std::string, std::string>> last_fallback_;
};

// Ends the current take without a result and emits "stop-audio-recording" to
// the main window while the application exists (also when no stream was open).
void stop_capture(CaptureSession& session, const std::weak_ptr<App>& app);

// The stall handler of a take: logs the first stall of the current take once
// and tells the pipeline's observer; reports of older takes, and reports after
// the pipeline is gone, are ignored.
void report_stall(const std::weak_ptr<ov::core::audio::AudioPipeline>& pipeline, std::uint64_t generation,
                  const std::string& reason);

// The user text for an open failure's error text.
std::string open_failure_text(const ov::audio::AudioError& error);

// Where the capture's observer sends its reports.
struct CaptureObserverLinks {
  // The indicator, or none once (or before) it exists.
  std::function<std::shared_ptr<CaptureIndicator>()> indicator;
  // Starts the microphone-disconnected task; does nothing once the
  // application is gone.
  std::function<void()> microphone_disconnected;
};

// The application's observer: levels and pause changes go to the indicator
// thread as posted jobs, a stall starts the disconnect task; nothing blocks
// the capture thread.
class AppCaptureObserver final : public ov::core::audio::CaptureObserver {
 public:
  explicit AppCaptureObserver(CaptureObserverLinks links) : links_(std::move(links)) {}
  void on_level(double level) override;
  void on_paused(bool paused) override;
  void on_stalled() override;

 private:
  CaptureObserverLinks links_;
};

// The links of the observer of `app`: its indicator slot, and the recording
// controller's disconnect handling run as a task on its runtime.
CaptureObserverLinks app_observer_links(std::weak_ptr<App> app);

}  // namespace orvane::recording
