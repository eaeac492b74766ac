// The tray as the user works it: choices from the menu, clicks on the icon,
// the kept recording's items and the recording image.

#include "app/ui/tray.h"

#include "app/ui/window.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

using ov::webview::MenuItem;

// The recording service in place of the application's, holding a kept
// recording the test describes.
class KeptRecordingProbe final : public RecordingController, public KeptRecordings {
 public:
  bool is_recording() const override { return false; }
  SpeakerMuteState& mute_state() override { return mute; }
  void force_stop_recording() override {}
  void set_cancel_hotkey_active(bool) override {}
  void reset_to_idle() override {}
  std::atomic<bool>& first_run_capture() override { return first_run; }
  void on_microphone_disconnected() override {}

  std::optional<KeptRecordingInfo> kept_recording_info() override {
    std::lock_guard lock(mutex);
    return info;
  }
  // Returns an empty function when nothing is kept. Otherwise it clears the kept recording at once
  // and hands back a job, and `retries` counts only when that job runs. A second take therefore
  // yields nothing, which is what the last retry click in
  // ARecentKeptRecordingCanBeRetriedOrDismissed relies on.
  std::function<void()> take_kept_recording_for_retry() override {
    std::lock_guard lock(mutex);
    if (!info) return {};
    info.reset();
    return [this] { ++retries; };
  }
  // Counts every call, even when nothing was kept, so `discards` tells how often the tray asked,
  // not how often something was removed.
  void discard_kept_recording() override {
    std::lock_guard lock(mutex);
    info.reset();
    ++discards;
  }
  std::mutex mutex;
  std::optional<KeptRecordingInfo> info;
  // Atomic so the test thread can poll the counters with eventually while the returned job runs
  // elsewhere.
  std::atomic<int> retries{0};
  std::atomic<int> discards{0};
  SpeakerMuteState mute;
  std::atomic<bool> first_run{false};
};

class Tray : public AppFixture {
 protected:
  // Order matters here. The tray must exist before the renderer is declared ready, and the reply
  // must arrive before preference sync is filled. Only then is the upload generation read as a
  // baseline, so uploads() counts just the uploads the test's own clicks cause.
  void start_with_tray() {
    start();
    ASSERT_TRUE(eventually([&] { return app()->tray_ready.load(); }));
    auto done = backend->invoke("main", "renderer_ready");
    ASSERT_TRUE(eventually([&] { return done->ready(); }));
    ASSERT_TRUE(app()->preference_sync.filled());
    uploads_before = app()->prefs_sync.prefs_upload_generation.load();
  }
  // The click's job, then the menu rebuild it posted.
  void click(const std::string& id) {
    backend->click_tray_item(id);
    on_main([] {});
    on_main([] {});
  }
  std::vector<MenuItem> menu() { return backend->tray("main")->options.menu; }
  // The submenu labelled `label`, as "id=checked" entries of its check items.
  std::vector<std::string> checks(const std::string& label) {
    // Keeps only Check items and skips separators and plain items. Entries of every submenu
    // carrying `label` are concatenated, and an absent submenu gives an empty vector. Example:
    // with favourites en, fr and language fr, the Language submenu gives {"lang:keyboard=off",
    // "lang:auto=off", "lang:en=off", "lang:fr=on"}.
    std::vector<std::string> out;
    for (const auto& entry : menu()) {
      if (entry.kind != MenuItem::Kind::Submenu || entry.text != label) continue;
      for (const auto& item : entry.items) {
        if (item.kind == MenuItem::Kind::Check) out.push_back(item.id + (item.checked ? "=on" : "=off"));
      }
    }
    return out;
  }
  std::vector<ov::webview::HeadlessBackend::Event> events_since(size_t from) {
    auto all = page_events();
    // `from` is clamped to the event count, so an index past the end gives an empty vector instead
    // of an invalid iterator.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  using Event = ov::webview::HeadlessBackend::Event;

  // Preference uploads scheduled since the tray was ready.
  uint64_t uploads() const { return app_generation() - uploads_before; }
  // The cast is there because app() is not const while uploads() is.
  uint64_t app_generation() const { return const_cast<Tray*>(this)->app()->prefs_sync.prefs_upload_generation.load(); }
  uint64_t uploads_before = 0;
};

TEST_F(Tray, LanguageToneAndMicrophoneChoicesSaveAnnounceAndRedraw) {
  start_with_tray();
  auto a = app();
  // The language submenu lists keyboard and auto before the favourites, in the order given here,
  // so en sits at index 2 of checks("Language").
  ASSERT_TRUE(a->settings_store->apply_settings_patch(
      Json::parse(R"({"user": {"favoriteLanguages": ["en", "fr"], "language": "fr"}})")));
  refresh_tray(*a);
  on_main([] {});
  EXPECT_EQ(checks("Language"),
            (std::vector<std::string>{"lang:keyboard=off", "lang:auto=off", "lang:en=off", "lang:fr=on"}));
  size_t seen = page_events().size();

  click("lang:en");
  EXPECT_EQ(a->settings_store->language(), "en");
  EXPECT_EQ(events_since(seen), (std::vector<Event>{{"language-changed", Json("en")}}));
  EXPECT_EQ(checks("Language")[2], "lang:en=on");
  EXPECT_EQ(uploads(), 1u);
  seen = page_events().size();

  // Unlike the tone, choosing the language already in force is still announced and uploaded,
  // taking uploads from 1 to 2.
  click("lang:en");
  EXPECT_EQ(events_since(seen), (std::vector<Event>{{"language-changed", Json("en")}})) << "announced again";
  EXPECT_EQ(uploads(), 2u);
  seen = page_events().size();

  // Three clicks give two events. The repeat of veryCasual is ignored, and an unknown tone id is
  // read as formal. Uploads go from 2 to 4, one per actual change.
  click("tone:veryCasual");
  click("tone:veryCasual");  // already chosen: nothing
  click("tone:whatever");    // reads as formal
  EXPECT_EQ(events_since(seen),
            (std::vector<Event>{{"tone-changed", Json("veryCasual")}, {"tone-changed", Json("formal")}}));
  EXPECT_EQ(a->settings_store->tone_preset(), ov::core::config::TonePreset::Formal);
  EXPECT_EQ(uploads(), 4u);
  seen = page_events().size();

  // The empty id after "mic:" is the system default, already chosen, so it sends nothing. The USB
  // choice is announced and saved, but the upload count stays at 4.
  click("mic:");  // the system default is already chosen
  click("mic:coreaudio:usb-1");
  EXPECT_EQ(events_since(seen), (std::vector<Event>{{"input-device-changed", Json("coreaudio:usb-1")}}));
  EXPECT_EQ(a->settings_store->input_device(), "coreaudio:usb-1");
  EXPECT_EQ(uploads(), 4u) << "the microphone is not synchronised";
  EXPECT_EQ(checks("Microphone"), std::vector<std::string>{"disabled:0=on"}) << "no microphones listed";

  seen = page_events().size();
  // Neither the placeholder shown when no microphone is listed nor an unknown id produces any page
  // event.
  click("disabled:0");
  click("nonsense");
  EXPECT_EQ(events_since(seen).size(), 0u);
}

TEST_F(Tray, WindowItemsAndIconClicksShowTheWindowAndQuitEndsTheRun) {
  start_with_tray();
  const size_t seen = page_events().size();
  click("settings");
  on_main([] {});
  EXPECT_TRUE(backend->window("main")->visible);
  EXPECT_EQ(events_since(seen), (std::vector<Event>{{"navigate-to-settings", Json()}}));

  using E = ov::webview::TrayIconEvent;
  // Baseline taken before the icon events. Right clicks, a left press (button down), hovering in
  // and a right double-click must leave it unchanged. A left release and a left double-click must
  // add exactly two shows.
  const size_t shows = backend->count("show");
  for (E ignored : {E{E::Kind::Click, E::Button::Right, E::ButtonState::Up},
                    E{E::Kind::Click, E::Button::Left, E::ButtonState::Down}, E{E::Kind::Enter},
                    E{E::Kind::DoubleClick, E::Button::Right}}) {
    backend->tray_icon_event(ignored);
  }
  on_main([] {});
  on_main([] {});
  EXPECT_EQ(backend->count("show"), shows);
  backend->tray_icon_event(E{E::Kind::Click, E::Button::Left, E::ButtonState::Up});
  backend->tray_icon_event(E{E::Kind::DoubleClick, E::Button::Left});
  ASSERT_TRUE(eventually([&] { return backend->count("show") == shows + 2; }));

  // Quitting from the tray ends the run with exit code 0 and logs its reason exactly once.
  backend->click_tray_item("quit");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(log_count("Quitting (tray)"), 1u);
}

TEST_F(Tray, ARecentKeptRecordingCanBeRetriedOrDismissed) {
  auto kept = std::make_shared<KeptRecordingProbe>();
  recording_controller_override = kept;
  start_with_tray();
  auto a = app();
  ASSERT_EQ(a->kept_recordings.get(), kept) << "the recording service's kept recording";
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall_now().time_since_epoch()).count();
  auto has_retry = [&] {
    auto items = menu();
    return std::any_of(items.begin(), items.end(), [](const MenuItem& m) { return m.id == "retry"; });
  };

  // 1,800,001 ms is one millisecond past 30 minutes (1,800,000 ms), so no retry item is offered.
  // The next case, 60,000 ms, is one minute old and is offered.
  kept->info = KeptRecordingInfo{now_ms - 1'800'001, 1000};
  refresh_tray(*a);
  on_main([] {});
  EXPECT_FALSE(has_retry()) << "older than 30 minutes";

  kept->info = KeptRecordingInfo{now_ms - 60'000, 1000};
  refresh_tray(*a);
  on_main([] {});
  EXPECT_TRUE(has_retry());
  click("retry");
  ASSERT_TRUE(eventually([&] { return kept->retries == 1; }));

  // Same fresh timestamp as "now", with only the size changed from 1000 to 62,914,561. The missing
  // retry item is therefore due to size alone.
  kept->info = KeptRecordingInfo{now_ms, 62'914'561};
  refresh_tray(*a);
  on_main([] {});
  EXPECT_FALSE(has_retry()) << "too large";
  // Dismiss is still handled although retry is hidden. The probe clears its recording, so the
  // following retry gets an empty job and `retries` stays at 1.
  click("dismiss");
  EXPECT_EQ(kept->discards, 1);
  click("retry");
  EXPECT_EQ(kept->retries, 1) << "nothing kept, nothing retried";
}

TEST_F(Tray, RecordingTurnsTheIconRedAndRepeatedFailuresWarnOnce) {
  start_with_tray();
  auto a = app();
  // While recording, the icon is the red image and is not a template. When idle, it goes back to
  // the template image.
  on_main([&] { update_tray_icon(*a, true); });
  EXPECT_EQ(backend->tray("main")->options.icon, tray_icon_image(true));
  EXPECT_FALSE(backend->tray("main")->options.icon_is_template);
  on_main([&] { update_tray_icon(*a, false); });
  EXPECT_EQ(backend->tray("main")->options.icon, tray_icon_image(false));
  EXPECT_TRUE(backend->tray("main")->options.icon_is_template);

  backend->set_failure("set_tray_icon", "gone");
  backend->set_failure("set_tray_menu", "gone");
  // Two rounds of failing icon and menu updates must log each error code only once.
  for (int i = 0; i < 2; ++i) {
    on_main([&] { update_tray_icon(*a, true); });
    refresh_tray(*a);
    on_main([] {});
  }
  EXPECT_EQ(log_count("Tray icon update failed [E-WIN-17]"), 1u);
  EXPECT_EQ(log_count("Tray menu update failed [E-WIN-16]"), 1u);
  // Clearing the failures lets one icon and menu update succeed. That success re-arms both
  // warnings, so the next failure logs each code a second time.
  backend->set_failure("set_tray_icon", "");
  backend->set_failure("set_tray_menu", "");
  on_main([&] { update_tray_icon(*a, true); });
  refresh_tray(*a);
  on_main([] {});
  backend->set_failure("set_tray_icon", "gone");
  backend->set_failure("set_tray_menu", "gone");
  on_main([&] { update_tray_icon(*a, false); });
  refresh_tray(*a);
  on_main([] {});
  EXPECT_EQ(log_count("E-WIN-17"), 2u) << "a success re-arms the warning";
  EXPECT_EQ(log_count("E-WIN-16"), 2u);
}

}  // namespace
}  // namespace orvane::testing
