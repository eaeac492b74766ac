#pragma once
// The audio pipeline: turns the 16 kHz 16-bit chunks of the capture thread into
// what the rest of the application needs from one take: a live input level for
// the indicator, the whole take as PCM bytes, the gated audio for the live
// upload (long pauses held back, keep-alives while paused), pause changes and
// the take's statistics.
//
// One shared object serves every take. Its per-take state sits behind one lock;
// observer and sink calls are made after that lock is released, so they may
// take other locks (the settings lock is taken inside, the indicator's outside).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ov-core/audio/types.h"
#include "ov-core/runtime/clock.h"

namespace ov::core::audio {

// What the application hears from the capture. Called on the capture thread
// and on the thread that finishes a take; implementations only post work.
class CaptureObserver {
 public:
  virtual ~CaptureObserver() = default;
  virtual void on_level(double level) = 0;
  virtual void on_paused(bool paused) = 0;
  virtual void on_stalled() = 0;
};

class AudioPipeline {
 public:
  // Returns the current pause sensitivity setting (normally 1..5).
  using PauseSensitivity = std::function<std::uint8_t()>;
  using LiveSink = std::function<void(LiveSinkMessage)>;

  struct FinishResult {
    std::vector<PipelineEvent> events;
    std::optional<Take> take;
  };

  // The state together with the lock that guards it.
  class LockedState {
   public:
    explicit LockedState(AudioPipeline& p) : lock_(p.state_mutex_), state_(p.state_) {}
    PipelineState& operator*() { return state_; }
    PipelineState* operator->() { return &state_; }

   private:
    std::unique_lock<std::mutex> lock_;
    PipelineState& state_;
  };

  // `clock` spaces the keep-alives with its steady time, so a wall clock set
  // back (or forward) neither stops nor bunches them.
  AudioPipeline(std::shared_ptr<CaptureObserver> observer, PauseSensitivity pause_sensitivity,
                std::shared_ptr<runtime::Clock> clock);
  AudioPipeline(const AudioPipeline&) = delete;
  AudioPipeline& operator=(const AudioPipeline&) = delete;

  LockedState lock_state() { return LockedState(*this); }

  // Clears the state for a new take; keeps the last pause sensitivity. The
  // caller holds the state lock.
  static void reset(PipelineState& state);
  // Ends the take: flushes the gate, computes the statistics and hands back the
  // take unless it was empty. The caller holds the state lock.
  static FinishResult finish(PipelineState& state);

  // Take boundaries as the capture session drives them.
  // Starts a take and returns the generation its chunks must carry.
  std::uint64_t begin_take();
  // Finishes the take (after its stream has delivered its last chunk):
  // dispatches the flushed events, retires the generation and drops the level to 0.
  std::optional<Take> finish_take();
  // Abandons the take: late chunks are dropped, held audio is discarded.
  void stop_take();

  // For the stall handler of the take `take_generation`: true only for the
  // first report of the current take; reports from older takes are ignored.
  bool claim_stall_report(std::uint64_t take_generation);

  // Installs or clears the live-upload sink; waits for a delivery in progress.
  void set_live_sink(LiveSink sink);
  // Calls the sink under the sink lock; without a sink the message is dropped.
  void forward_to_live_sink(LiveSinkMessage message);
  // The statistics of the last finished take, until the next reset.
  std::optional<TakeStats> take_stats();

  CaptureObserver* observer() const { return observer_.get(); }

  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> stall_reported{false};

 private:
  friend void process_chunk(const std::weak_ptr<AudioPipeline>& weak, std::uint64_t generation,
                            std::vector<std::int16_t> chunk);

  std::uint64_t steady_ms() const;

  std::shared_ptr<CaptureObserver> observer_;
  PauseSensitivity pause_sensitivity_;
  std::shared_ptr<runtime::Clock> clock_;
  std::mutex state_mutex_;
  PipelineState state_;
  std::mutex sink_mutex_;
  LiveSink live_sink_;
};

// The pipeline step for one chunk of the take `generation`; chunks of another
// generation, or arriving after the pipeline is gone, are dropped.
void process_chunk(const std::weak_ptr<AudioPipeline>& weak, std::uint64_t generation,
                   std::vector<std::int16_t> chunk);

// Hands events, in order, to the observer and the live sink. Never called with
// the state lock held.
void dispatch_pipeline_events(AudioPipeline& pipeline, std::vector<PipelineEvent> events);

}  // namespace ov::core::audio
