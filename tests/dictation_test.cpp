// Starting (and undoing) a dictation in the whole application: the simulated
// desktop's microphone, speakers and permission, the dev service's session
// and live upload, user hooks as real shell commands.

#include <future>

#include "app/main_window.h"
#include "app/recording/controller.h"
#include "ov-backend/auth.h"
#include "ov-os/sim/sim_microphones.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

using ov::os::sim::SimOutputDevice;
using Controller = recording::RecordingController;

class Dictation : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    desktop->system().set_microphone_status(3);
    speakers =
        desktop->add_output_device(SimOutputDevice{.uid = "speakers", .mute = {{0, {0.0f}}}, .volume = {{0, {0.5f}}}});
    desktop->set_default_output(speakers);
    desktop->microphones().plug(ov::os::sim::simple_microphone("mic-1", "Studio Mic", 16000), true);
    start();
    on_main([&] { ASSERT_TRUE(build_main_window(*app())); });
    auto ready = backend->invoke("main", "renderer_ready");
    ASSERT_TRUE(eventually([&] { return ready->ready(); }));
    controller = std::dynamic_pointer_cast<Controller>(app()->recording_controller.get());
    ASSERT_NE(controller, nullptr);
  }

  void sign_in() {
    auto session =
        ov::backend::parse_token_response(service.service().sign_in("user@example.com").answer, clock->wall_now());
    ASSERT_TRUE(session);
    ov::backend::set_session(*app()->backend->auth, *session);
  }
  bool speakers_muted() const { return desktop->output_device(speakers).mute.at(0).value == 1.0f; }
  size_t events_named(std::string_view name) const {
    size_t n = 0;
    for (const auto& e : page_events()) n += e.name == name ? 1 : 0;
    return n;
  }
  bool box_titled(std::string_view title) const {
    for (const auto& box : backend->message_boxes()) {
      if (box.title == title) return true;
    }
    return false;
  }
  // The hold-to-talk key goes down and the start runs, as the hotkey handler spawns it.
  std::future<bool> press() {
    controller->state->key_held = true;
    return std::async(std::launch::async, [c = controller] { return c->begin_recording(); });
  }
  std::string file(const std::string& name) { return ov::core::read_file(home / name).value_or(""); }
  void set_hooks() {
    const std::string dir = home.string();
    app()->settings_store->update_user([&](ov::core::config::UserConfig& u) {
      u.hooks.hooks = {
          {.id = "wait",
           .trigger = ov::core::config::HookTrigger::BeforeStart,
           .command = "touch '" + dir + "/before'; while [ ! -e '" + dir + "/go' ]; do sleep 0.01; done"},
          {.id = "note",
           .trigger = ov::core::config::HookTrigger::AfterStop,
           .command = "echo $ORVANE_HOOK >> '" + dir + "/after'"},
      };
    });
  }

  ov::os::AudioDeviceId speakers = 0;
  std::shared_ptr<Controller> controller;
};

TEST_F(Dictation, AStartRecordsWithMutedSpeakersAndAnOpenLiveUpload) {
  sign_in();
  ASSERT_TRUE(press().get());
  EXPECT_TRUE(controller->is_recording());
  EXPECT_EQ(events_named("recording-started"), 1u);
  EXPECT_TRUE(speakers_muted());
  EXPECT_EQ(desktop->microphones().running_streams("mic-1"), 1u);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(controller->processor.mutex);
    return controller->processor.buffer && controller->processor.buffer->upload() != nullptr;
  }));
  EXPECT_EQ(controller->focus_target().status, recording::FocusStatus::Failed) << "no application is frontmost";

  // A second start: logged while recording, silent while another is starting.
  EXPECT_FALSE(controller->begin_recording());
  EXPECT_EQ(log_count("Recording already in progress, ignoring start request"), 1u);
  controller->state->recording = false;
  controller->starting = true;
  EXPECT_FALSE(controller->begin_recording());
  controller->starting = false;
  controller->state->recording = true;
  EXPECT_EQ(log_count("ignoring start request"), 1u);

  controller->cancel_dictation("the cancel hotkey");
  EXPECT_FALSE(controller->is_recording());
  EXPECT_EQ(log_count("Recording cancelled by the cancel hotkey during recording"), 1u);
  EXPECT_TRUE(eventually([&] { return !speakers_muted(); }));
  EXPECT_TRUE(eventually([&] { return desktop->microphones().running_streams("mic-1") == 0; }));
  const auto events = page_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "recording-stopped");
  EXPECT_EQ(events.back().payload, (Json{{"outcome", "cancelled"}}));
  EXPECT_EQ(events_named("recording-stopped"), 1u);
}

TEST_F(Dictation, SignedOutOrWithoutAMicrophoneNothingStarts) {
  app()->settings_store->update_user(
      [](ov::core::config::UserConfig& u) { u.mute_system_audio_during_recording = false; });
  ASSERT_TRUE(press().get());
  EXPECT_TRUE(eventually([&] { return box_titled("Sign in required"); }));
  EXPECT_EQ(log_count("Recording blocked: user not authenticated"), 1u);
  // The microphone opened while the session was checked is closed again.
  EXPECT_TRUE(eventually([&] { return desktop->microphones().running_streams("mic-1") == 0; }));

  sign_in();
  desktop->microphones().unplug("mic-1");
  ASSERT_TRUE(press().get());
  EXPECT_TRUE(eventually([&] { return box_titled("Recording error"); }));
  EXPECT_EQ(log_count("Recording failed to start: no-mic [E-AUD-02]"), 1u);
  for (const auto& box : backend->message_boxes()) {
    if (box.title == "Recording error") {
      EXPECT_NE(box.text.find("No microphone found"), std::string::npos);
    }
  }
  EXPECT_FALSE(controller->is_recording());
  EXPECT_EQ(events_named("recording-started"), 0u);
  EXPECT_EQ(events_named("recording-stopped"), 0u);
  EXPECT_TRUE(desktop->audio_writes().empty()) << "the speakers are not touched with the setting off";
}

TEST_F(Dictation, StartsUndoneDuringTheStartHookEndOnceAndRunTheAfterHookOnce) {
  sign_in();
  set_hooks();
  auto first = press();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home / "before"); }));
  controller->state->key_released();
  (void)ov::core::write_file_atomically(home / "go", "");
  ASSERT_EQ(first.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_EQ(log_count("Recording start cancelled: key released after"), 1u);
  EXPECT_EQ(log_count(" (during start hook)"), 1u);
  EXPECT_TRUE(eventually([&] { return file("after") == "afterStop\n"; }));
  EXPECT_EQ(events_named("recording-started"), 0u);
  EXPECT_EQ(events_named("recording-stopped"), 1u);

  // A cancel while the hook runs: one "recording-stopped" although the start
  // undoes itself afterwards too.
  std::filesystem::remove(home / "before");
  std::filesystem::remove(home / "go");
  auto second = press();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home / "before"); }));
  controller->cancel_dictation("the indicator's cancel button");
  (void)ov::core::write_file_atomically(home / "go", "");
  ASSERT_EQ(second.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(log_count("Recording cancelled by the indicator's cancel button during startup"), 1u);
  EXPECT_TRUE(eventually([&] { return file("after") == "afterStop\nafterStop\n"; }));
  EXPECT_EQ(events_named("recording-stopped"), 2u);
  EXPECT_FALSE(controller->is_recording());
  EXPECT_FALSE(controller->starting.load());
}

TEST_F(Dictation, AStoppedTakeIsTranscribedAndLands) {
  sign_in();
  desktop->microphones().play_tone("mic-1", 300.0, 0.4f);
  ASSERT_TRUE(press().get());
  // Half a second of audio, one device buffer at a time; a step taken before
  // the microphone's thread waits again delivers nothing and is repeated.
  for (int i = 0; i < 1000 && desktop->microphones().frames_delivered("mic-1") < 8000; ++i) {
    const auto before = desktop->microphones().frames_delivered("mic-1");
    clock->advance(10ms);
    (void)eventually([&] { return desktop->microphones().frames_delivered("mic-1") > before; }, 20ms);
  }
  ASSERT_GE(desktop->microphones().frames_delivered("mic-1"), 8000u);
  controller->state->key_released();
  auto stop = std::async(std::launch::async, [c = controller] { return c->request_stop(); });
  // The insertion's own pauses run on the clock.
  for (int i = 0; i < 400 && stop.wait_for(5ms) != std::future_status::ready; ++i) clock->advance(25ms);
  ASSERT_EQ(stop.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(stop.get());
  EXPECT_FALSE(controller->is_recording());
  EXPECT_EQ(controller->processing_count.load(), 0u);
  EXPECT_FALSE(speakers_muted());
  EXPECT_FALSE(service.service().requests_to("/api/ai/transcribe").empty());
  ASSERT_EQ(events_named("recording-stopped"), 1u);
  EXPECT_EQ(page_events().back().payload["outcome"], "landed");
  EXPECT_EQ(events_named("stop-audio-recording"), 1u);

  // A second stop finds nothing to stop.
  EXPECT_FALSE(controller->request_stop());
  EXPECT_EQ(log_count("No recording in progress, ignoring stop request"), 1u);
  EXPECT_EQ(events_named("recording-stopped"), 1u);
}

}  // namespace
}  // namespace orvane::testing
