#pragma once
// The microphone watcher: the thread "ov-microphones" lists the microphones
// every 3 s, keeps App's list (the tray's microphone menu) up to date and
// tells the main window when microphones come, go or are renamed.

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orvane {
class App;
}

namespace orvane::recording {

class MicrophoneWatcher {
 public:
  // Starts "ov-microphones" for `app`; it runs while `app` exists. Fails
  // with the system's text when the thread cannot be started.
  static std::expected<std::unique_ptr<MicrophoneWatcher>, std::string> start(const std::shared_ptr<App>& app);
  // Ends the thread at its next wait instead of at the end of the next 3 s.
  ~MicrophoneWatcher();
  MicrophoneWatcher(const MicrophoneWatcher&) = delete;
  MicrophoneWatcher& operator=(const MicrophoneWatcher&) = delete;

  struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    bool due = false;  // the pause between two passes is over
  };

 private:
  explicit MicrophoneWatcher(std::shared_ptr<Wake> wake) : wake_(std::move(wake)) {}
  std::shared_ptr<Wake> wake_;
};

}  // namespace orvane::recording
