/*
 * Tracks the language of the keyboard input source. A short-lived thread subscribes to layout
 * changes, and each change spawns keyboard_language_task on the blocking pool, which runs the
 * process-wide refresher with sinks bound to the App. The refresher runs one query at a time and
 * drops unsupported codes. It stores the result in the settings every time, but announces it and
 * redraws the tray only when it differs from the last announced code.
 */
#include "app/speech/keyboard.h"

#include "app/app.h"
#include "app/ui/tray.h"
#include "app/ui/window.h"
#include "ov-core/config/languages.h"
#include "ov-core/log.h"
#include "ov-core/runtime/thread.h"

namespace orvane {

namespace {

// Never destroyed: the watcher thread is detached and may still be storing
// its subscription while the process exits (the exit ends it anyway).
struct LayoutWatch {
  std::mutex mutex;
  ov::platform::LayoutSubscription subscription;
};
LayoutWatch& layout_watch() {
  // Allocated and never deleted, so no static destructor runs while the detached thread may still
  // be writing the subscription.
  static auto& watch = *new LayoutWatch;
  return watch;
}

KeyboardLanguageRefresher::Sinks app_sinks(App& app) {
  KeyboardLanguageRefresher::Sinks sinks;
  sinks.platform = app.platform_object;
  sinks.runtime = app.runtime;
  sinks.settings = app.settings_store;
  sinks.last_mutex = &app.input_source_language_mutex;
  sinks.last_announced = &app.input_source_language;
  sinks.announce = [&app](const std::optional<std::string>& code) {
    emit_main(app, "keyboard-language-changed", code ? Json(*code) : Json());
  };
  sinks.refresh_tray = [&app] { refresh_tray(app); };
  return sinks;
}

}  // namespace

std::optional<std::string> KeyboardLanguageRefresher::run(const Sinks& sinks) {
  // The completed count is read before waiting for the lock. If it has moved by the time the lock
  // is held, another refresh finished after this call began, and its stored result is returned
  // without querying the system.
  const uint64_t seen = completed_.load();
  waiting_.fetch_add(1);
  std::lock_guard refresh(refresh_lock_);
  waiting_.fetch_sub(1);
  if (completed_.load() != seen) {
    std::lock_guard lock(*sinks.last_mutex);
    return *sinks.last_announced;
  }
  std::optional<std::string> code;
  auto read = sinks.runtime->spawn_blocking([platform = sinks.platform] { return platform->input_source_languages(); });
  // A join that yields nothing leaves the code empty, which is handled as an unknown language.
  if (auto joined = read.join()) code = std::move(*joined);
  // An unsupported code is treated the same as no language at all.
  if (code && !ov::core::config::is_supported_language_code(*code)) code.reset();

  sinks.settings->lock().keyboard_language() = code;

  bool changed = false;
  {
    std::lock_guard lock(*sinks.last_mutex);
    // The comparison and the update happen under one lock, so two refreshes cannot both see the
    // same change.
    changed = *sinks.last_announced != code;
    *sinks.last_announced = code;
  }
  if (changed) {
    ov::core::log::info(kKeyboardLog, "Keyboard language changed to {}", code ? *code : std::string("unknown"));
    if (sinks.announce) sinks.announce(code);
    // The tray is redrawn only when the language setting follows the keyboard.
    if (sinks.settings->language() == "keyboard" && sinks.refresh_tray) sinks.refresh_tray();
  }
  // The count rises while refresh_lock_ is still held, so every waiter that gets the lock next
  // sees it has changed.
  completed_.fetch_add(1);
  return code;
}

KeyboardLanguageRefresher& keyboard_language_refresher() {
  static KeyboardLanguageRefresher refresher;
  return refresher;
}

std::optional<std::string> keyboard_language_task(App& app) {
  return keyboard_language_refresher().run(app_sinks(app));
}

void refresh_keyboard_language(App& app) {
  // The task reads the system on the blocking pool and waits for it there.
  (void)app.runtime->spawn_blocking([self = app.shared_from_this()] { (void)keyboard_language_task(*self); });
}

void watch_keyboard_layout(const std::shared_ptr<ov::platform::Platform>& platform, std::weak_ptr<App> app) {
  auto next = platform->on_keyboard_layout_change([app = std::move(app)] {
    if (auto strong = app.lock()) refresh_keyboard_language(*strong);
  });
  auto& watch = layout_watch();
  std::lock_guard lock(watch.mutex);
  // The subscription is kept in the process-wide watch under its mutex, so it outlives the
  // short-lived thread that made it.
  watch.subscription = std::move(next);
}

void start_keyboard_layout_watcher(const std::shared_ptr<App>& app) {
  auto thread = app->start_thread(
      "ov-keyboard-layout",
      [platform = app->platform_object, weak = std::weak_ptr<App>(app)] { watch_keyboard_layout(platform, weak); });
  if (!thread) {
    // The language is still read at start and on demand; only changes go unseen.
    ov::core::log::warn("orvane_lib::keyboard", "Keyboard language tracking unavailable this session ({}) [E-START-03]",
                        thread.error());
    return;
  }
  // Detached: the thread only subscribes and stores the result, and nothing joins it.
  thread->detach();
}

}  // namespace orvane
