#pragma once
// Follows the language of the selected keyboard input source, for the
// transcription language "keyboard": stores it where the settings read it,
// tells the main window when it changes and refreshes the tray menu.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ov-core/config/manager.h"
#include "ov-core/runtime/pool.h"
#include "ov-platform/platform.h"

namespace orvane {

class App;

inline constexpr std::string_view kKeyboardLog = "orvane_lib::keyboard";

// Runs one refresh at a time; a refresh that waited while another completed
// returns that one's result without asking the system again, so a burst of
// input-source notifications costs one query.
class KeyboardLanguageRefresher {
 public:
  struct Sinks {
    std::shared_ptr<ov::platform::Platform> platform;
    std::shared_ptr<ov::core::runtime::Runtime> runtime;
    std::shared_ptr<ov::core::config::ConfigManager> settings;
    // The last announced language and its lock.
    std::mutex* last_mutex = nullptr;
    std::optional<std::string>* last_announced = nullptr;
    // Sends "keyboard-language-changed" with the code or null.
    std::function<void(const std::optional<std::string>&)> announce;
    // Redraws the tray menu; may be empty before the tray exists.
    std::function<void()> refresh_tray;
  };

  // Blocking: run it on the blocking pool.
  std::optional<std::string> run(const Sinks& sinks);
  // Refreshes that have noted the count and wait for their turn.
  size_t waiting() const { return waiting_.load(); }

 private:
  std::mutex refresh_lock_;
  std::atomic<uint64_t> completed_{0};
  std::atomic<size_t> waiting_{0};
};

// The process-wide refresher the application uses.
KeyboardLanguageRefresher& keyboard_language_refresher();

// The current keyboard language code; blocking.
std::optional<std::string> keyboard_language_task(App& app);
// Starts keyboard_language_task and returns at once.
void refresh_keyboard_language(App& app);
// Subscribes to input-source changes; each change refreshes while the App lives.
void watch_keyboard_layout(const std::shared_ptr<ov::platform::Platform>& platform, std::weak_ptr<App> app);
// Runs watch_keyboard_layout on the short-lived thread "ov-keyboard-layout";
// warns E-START-03 when that thread cannot be started.
void start_keyboard_layout_watcher(const std::shared_ptr<App>& app);

}  // namespace orvane
