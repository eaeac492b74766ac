/*
 * Tests the refresher against a scripted platform, a runtime on a manual clock and settings loaded
 * from a temporary folder. The sinks record announcements and tray refreshes under their own mutex
 * because the burst test calls them from several threads. The cases show that only real changes
 * are announced, that the tray is left alone unless the language follows the keyboard, and that a
 * burst of refreshes queries once.
 */
#include "app/speech/keyboard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "app/testing/scripted_platform.h"
#include "ov-core/testing/eventually.h"
#include "ov-core/testing/log_capture.h"
#include "ov-core/uuid.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

class KeyboardLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir);
    settings = ov::core::config::load_settings(dir, "1.0.0", clock);
    sinks.platform = platform;
    sinks.runtime = runtime;
    sinks.settings = settings;
    sinks.last_mutex = &last_mutex;
    sinks.last_announced = &last;
    sinks.announce = [this](const std::optional<std::string>& code) {
      std::lock_guard lock(record_mutex);
      announced.push_back(code);
    };
    sinks.refresh_tray = [this] {
      std::lock_guard lock(record_mutex);
      ++tray_refreshes;
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A UUID-named folder keeps concurrent runs apart; TearDown removes it.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ov-keyboard-" + ov::core::new_uuid_v4());
  std::shared_ptr<ov::core::runtime::ManualClock> clock = std::make_shared<ov::core::runtime::ManualClock>();
  std::shared_ptr<ov::core::runtime::Runtime> runtime = std::make_shared<ov::core::runtime::Runtime>(clock);
  std::shared_ptr<testing::ScriptedPlatform> platform = std::make_shared<testing::ScriptedPlatform>();
  std::shared_ptr<ov::core::config::ConfigManager> settings;
  std::mutex last_mutex;
  std::optional<std::string> last;
  std::mutex record_mutex;
  std::vector<std::optional<std::string>> announced;
  int tray_refreshes = 0;
  KeyboardLanguageRefresher::Sinks sinks;
  KeyboardLanguageRefresher refresher;
};

TEST_F(KeyboardLanguageTest, AnnouncesOnlyRealLanguageChanges) {
  ASSERT_TRUE(settings->set_language("keyboard"));
  ov::core::testing::LogCapture logs;
  platform->set_language("en");
  // The last announced value starts empty, so the first "en" counts as a change.
  EXPECT_EQ(refresher.run(sinks), "en");  // the first refresh announces once
  platform->set_language("en");           // another English layout
  EXPECT_EQ(refresher.run(sinks), "en");
  EXPECT_EQ(announced.size(), 1u);
  platform->set_language("fr");
  EXPECT_EQ(refresher.run(sinks), "fr");
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[1], "fr");
  // Two tray refreshes, for "en" and "fr", because the language setting is "keyboard"; the
  // repeated "en" caused none.
  EXPECT_EQ(tray_refreshes, 2);
  EXPECT_EQ(settings->lock().keyboard_language(), "fr");
  EXPECT_TRUE(logs.contains("Keyboard language changed to fr"));

  platform->set_language(std::nullopt);
  // A missing language is announced as nullopt and stored as nullopt, and the log shows "unknown".
  EXPECT_EQ(refresher.run(sinks), std::nullopt);
  EXPECT_EQ(announced.back(), std::nullopt);
  EXPECT_EQ(settings->lock().keyboard_language(), std::nullopt);
  EXPECT_TRUE(logs.contains("Keyboard language changed to unknown"));
}

TEST_F(KeyboardLanguageTest, TrayIsLeftAloneUnlessTheLanguageSettingFollowsTheKeyboard) {
  // Without set_language("keyboard") the refresh still announces, but the tray is not touched.
  platform->set_language("de");
  EXPECT_EQ(refresher.run(sinks), "de");
  EXPECT_EQ(announced.size(), 1u);
  EXPECT_EQ(tray_refreshes, 0);
}

TEST_F(KeyboardLanguageTest, ABurstOfNotificationsQueriesOnce) {
  platform->set_language("en");
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool querying = false;
  bool released = false;
  // The scripted query blocks until released, which keeps the first refresh inside refresh_lock_
  // while the others arrive.
  platform->on_language = [&] {
    std::unique_lock lock(gate_mutex);
    querying = true;
    gate_cv.notify_all();
    gate_cv.wait_for(lock, 10s, [&] { return released; });
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] { EXPECT_EQ(refresher.run(sinks), "en"); });
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate_cv.wait_for(lock, 10s, [&] { return querying; }));
  }
  // The other four note the finished-refresh count before the first completes.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(refresher.run(sinks), "en"); });
  // Four waiters means every later call read the completed count as 0 before the first finished;
  // each then finds it at 1 and returns the stored "en".
  ASSERT_TRUE(ov::core::testing::eventually([&] { return refresher.waiting() == 4; }));
  {
    std::lock_guard lock(gate_mutex);
    released = true;
    gate_cv.notify_all();
  }
  for (auto& t : threads) t.join();
  // One system query and one announcement for all five calls.
  EXPECT_EQ(platform->count("language"), 1u);
  EXPECT_EQ(announced.size(), 1u);
}

}  // namespace
}  // namespace orvane
