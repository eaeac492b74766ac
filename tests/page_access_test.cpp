// What each page may call through the bridge in the running application: the
// indicator page its own commands, the main page the rest, and both only the
// built-in framework operations their windows are granted. And a start whose
// context cannot be built ends before any window exists.

#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

using ov::webview::CommandAnswer;

CommandAnswer refused(std::string_view name) {
  return std::unexpected(fmt::format("Command {} not allowed by ACL", name));
}

class PageAccess : public AppFixture {
 protected:
  // Starts the application with both windows open, so each page can call.
  void start_with_both_pages() {
    start();
    on_main([&] { ASSERT_TRUE(build_main_window(*app())); });
    ASSERT_TRUE(eventually([&] { return app()->indicator_handle.filled(); }));
    ASSERT_TRUE(app()->indicator_handle.get()->post_window_creation());
    ASSERT_TRUE(eventually([&] { return backend->window_exists("indicator"); }));
  }
};

TEST_F(PageAccess, TheIndicatorPageCannotRunCommandsOrWriteFiles) {
  ASSERT_NO_FATAL_FAILURE(start_with_both_pages());
  const auto marker = home / "hook-ran";
  struct Case {
    std::string window;
    std::string name;
    Json args;
  };
  for (const auto& c : std::vector<Case>{
           {"indicator", "test_hook", Json{{"command", "touch '" + marker.string() + "'"}}},
           {"indicator", "write_history", Json{{"json", "[]"}}},
           {"indicator", "share_save_file", Json{{"filename", "orvane-x.png"}, {"dataBase64", "AA=="}}},
           {"indicator", "get_config", Json::object()},
           {"indicator", "update_config", Json{{"partial", {{"user", {{"launchAtStartup", false}}}}}}},
           {"main", "indicator_ready", Json::object()},
           {"main", "language_confirm_select", Json{{"sessionId", "s"}, {"language", "de"}}},
       }) {
    EXPECT_EQ(call(*backend, c.window, c.name, c.args), refused(c.name)) << c.window << " " << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "history.json"));
  EXPECT_TRUE(app()->settings_store->launch_at_startup()) << "the refused settings change was not made";
  // Each page keeps what it uses.
  EXPECT_TRUE(call(*backend, "indicator", "indicator_ready"));
  EXPECT_TRUE(call(*backend, "main", "write_history", Json{{"json", "[]"}}));
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "history.json"));
  EXPECT_EQ(call(*backend, "main", "no_such_command"),
            CommandAnswer(std::unexpected(std::string("Command no_such_command not found"))));
}

TEST_F(PageAccess, BothPagesReachTheGrantedFrameworkOperationsOnly) {
  ASSERT_NO_FATAL_FAILURE(start_with_both_pages());
  for (std::string window : {"main", "indicator"}) {
    EXPECT_EQ(call(*backend, window, "core:app|version"), CommandAnswer(Json(std::string(kAppVersion)))) << window;
    EXPECT_EQ(call(*backend, window, "core:app|name"), CommandAnswer(Json("Orvane"))) << window;
    // Clipboard, dialogs, the opener and the updater are the core's alone.
    for (std::string name : {"clipboard-manager|read_text", "dialog|message", "opener|open_url", "updater|check",
                             "core:window|close", "notification|notify"}) {
      EXPECT_EQ(call(*backend, window, name), refused(name)) << window << " " << name;
    }
  }
  EXPECT_TRUE(backend->message_boxes().empty());
}

TEST_F(PageAccess, AContextThatCannotBeBuiltEndsTheStartBeforeAnyWindow) {
  auto o = options({"orvane"}, backend);
  o.build_context = []() -> std::expected<AppContext, std::string> { return std::unexpected("no table"); };
  bool built = false;
  o.on_built = [&](const std::shared_ptr<ov::webview::Application>&) { built = true; };
  EXPECT_EQ(run_with(std::move(o)), 1);
  EXPECT_FALSE(built);
  EXPECT_TRUE(backend->window_labels().empty());
  EXPECT_FALSE(std::filesystem::exists(data_dir())) << "setup never ran";
}

}  // namespace
}  // namespace orvane::testing
