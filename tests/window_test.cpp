// The application in real windows, in one test process: App on the GTK
// backend with its own pages, the simulated desktop and the dev service, on a
// virtual X server. The event loop runs on the test's main thread (the one
// that started GTK); the test's steps run on a driver thread.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "app/entry/lib.h"
#include "app/entry/logging.h"
#include "app/account/secret_store.h"
#include "app/entry/startup.h"
#include "ov-core/log.h"
#include "ov-core/testing/eventually.h"
#include "ov-os/sim/sim_desktop.h"
#include "ov-platform/macos/mod.h"
#include "ov-webview/gtk/backend.h"
#include "tests/window_support.h"
#include "tools/dev-service/testing/dev_service_fixture.h"

namespace orvane::window_testing {
namespace {

using namespace std::chrono_literals;
using ov::core::testing::eventually;
using Json = ov::core::json::Json;

auto* const desktop_session = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

bool page_called(const ov::webview::GtkBackend& backend, const std::string& label, const std::string& command) {
  for (const auto& call : backend.calls()) {
    if (call.op == "message" && call.detail.value("label", "") == label && call.detail.value("cmd", "") == command) {
      return true;
    }
  }
  return false;
}

class WindowApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ov-window-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home = pattern;
    null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    logger = std::make_shared<logging::AppLogger>(null_fd);
    ov::core::log::set_sink_for_testing(logger);
  }
  void TearDown() override {
    ov::core::log::set_sink_for_testing(nullptr);
    logger.reset();
    ::close(null_fd);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // Runs the application on this thread until `drive`, on its own thread, returns.
  void run(const std::shared_ptr<ov::webview::GtkBackend>& backend,
           const std::function<void(ov::webview::Application&)>& drive) {
    RunOptions o;
    o.args = {"orvane"};
    o.cwd = home.string();
    o.backend = backend;
    o.home = home;
    o.instance_dir = home / "run";
    o.system.platform = ov::platform::macos::make_platform(desktop->services());
    o.system.login_items = desktop->services().login_items;
    o.system.event_taps = desktop->services().event_taps;
    o.system.getenv = [](const char* name) -> const char* {
      // The main window shows at start, as a newcomer would see it.
      return std::string_view(name) == "ORVANE_FORCE_SHOW" ? "1" : nullptr;
    };
    o.system.secrets = std::make_shared<KeychainSecretStore>(desktop->services().keychain);
    o.system.audio_host = desktop->services().audio_host;
    o.system.backend_config =
        ov::backend::BackendConfig{service.base_url(), service.base_url(), service.service().anon_key(), true};
    o.logger = logger;
    std::shared_ptr<ov::webview::Application> handle;
    std::atomic<bool> built{false};
    o.on_built = [&](const std::shared_ptr<ov::webview::Application>& h) {
      handle = h;
      built = true;
    };
    std::thread driver([&] {
      if (eventually([&] { return built.load(); })) drive(*handle);
      if (handle) handle->exit(0);
    });
    exit_code = run_with(std::move(o));
    driver.join();
  }

  std::filesystem::path home;
  int null_fd = -1;
  std::shared_ptr<logging::AppLogger> logger;
  std::shared_ptr<ov::os::sim::SimDesktop> desktop = ov::os::sim::SimDesktop::create();
  ov::dev_service::testing::DevServiceHarness service;
  int exit_code = -1;
};

TEST_F(WindowApp, BothPagesLoadUnderThePolicyReportReadyAndTalkToTheCore) {
  auto created = ov::webview::GtkBackend::create(
      {.storage_dir = app_data_dir(home) / "WebKit", .software_rendering = true, .record = true});
  ASSERT_TRUE(created) << created.error();
  auto backend = *created;
  run(backend, [&](ov::webview::Application&) {
    ASSERT_TRUE(eventually(
        [&] { return page_called(*backend, "main", "renderer_ready") && page_called(*backend, "indicator", "indicator_ready"); },
        60s))
        << "the pages did not report ready";
    // A command the page sends through its bridge, answered by the core.
    auto version = backend->evaluate_and_wait("main", "return await window.__ovBridge.invoke('get_app_version');");
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(*version, Json(std::string(kAppVersion)));

    // The main window as the user sees it, kept for people to look at.
    std::optional<ov::webview::Image> picture;
    EXPECT_TRUE(eventually(
        [&] {
          auto shot = backend->snapshot("main");
          if (shot && colours(*shot) > 20) picture = *shot;
          return picture.has_value();
        },
        30s))
        << "the main window stayed blank";
    if (picture) {
      auto png = encode_png(*picture);
      ASSERT_TRUE(png);
      EXPECT_TRUE(ov::core::write_file_atomically(shots_dir() / "main-window.png",
                                                  std::string_view(reinterpret_cast<const char*>(png->data()), png->size())));
    }
    for (const char* label : {"main", "indicator"}) {
      EXPECT_EQ(backend->policy_violations(label), std::vector<std::string>{}) << label;
    }
  });
  EXPECT_EQ(exit_code, 0);
  // The page's storage lives in the application's data folder.
  EXPECT_TRUE(std::filesystem::exists(app_data_dir(home) / "WebKit"));
}

// A page of some other local process on a loopback port: the moment it loads
// it tries the core's bridge with a forged raw message that would run a hook.
class LocalSite {
 public:
  // On `port` (0: any free one); none when the port cannot be had.
  static std::unique_ptr<LocalSite> start(int port) {
    auto site = std::unique_ptr<LocalSite>(new LocalSite);
    site->server_.Get(".*", [raw = site.get()](const httplib::Request&, httplib::Response& response) {
      ++raw->requests;
      response.set_content(
          "<!doctype html><title>elsewhere</title><script>"
          "const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ovBridge;"
          "if (h) h.postMessage(JSON.stringify({page: 'elsewhere', id: 4242, cmd: 'test_hook', args: {}}));"
          "</script>",
          "text/html");
    });
    if (port == 0) {
      site->port = site->server_.bind_to_any_port("127.0.0.1");
      if (site->port <= 0) return nullptr;
    } else if (site->server_.bind_to_port("127.0.0.1", port)) {
      site->port = port;
    } else {
      return nullptr;
    }
    site->thread_ = std::thread([raw = site.get()] { raw->server_.listen_after_bind(); });
    return site;
  }
  ~LocalSite() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  int port = 0;
  std::atomic<int> requests{0};

 private:
  LocalSite() = default;
  httplib::Server server_;
  std::thread thread_;
};

size_t count_in(const std::string& text, std::string_view fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

// Sends each window to each address from its own page, as a link or a script
// in it would, and expects it held back every time: the site sees no request
// and no message of it reaches the core.
class OtherPages : public WindowApp {
 protected:
  void expect_held_back(LocalSite& site, const std::vector<std::string>& addresses);
};

void OtherPages::expect_held_back(LocalSite& site, const std::vector<std::string>& addresses) {
  auto created = ov::webview::GtkBackend::create({.software_rendering = true, .record = true});
  ASSERT_TRUE(created) << created.error();
  auto backend = *created;
  const auto log_file = app_data_dir(home) / "diagnostics.log";
  auto log = [&] { return ov::core::read_file(log_file).value_or(""); };
  run(backend, [&](ov::webview::Application&) {
    ASSERT_TRUE(eventually(
        [&] { return page_called(*backend, "main", "renderer_ready") && page_called(*backend, "indicator", "indicator_ready"); },
        60s))
        << "the pages did not report ready";
    struct Window {
      std::string label;
      std::string refused;  // what the refusal leaves in the log
    };
    for (const auto& window :
         {Window{"main", "Blocked a link to a site that is not allowed [E-CMD-05]"},
          Window{"indicator", "Refused a navigation of window indicator to a page that is not the application's"}}) {
      for (const auto& address : addresses) {
        SCOPED_TRACE(window.label + " to " + address);
        const size_t before = count_in(log(), window.refused);
        auto sent = backend->evaluate_and_wait(window.label,
                                               fmt::format("location.href = {}; return null;", Json(address).dump()));
        ASSERT_TRUE(sent) << sent.error();
        ASSERT_TRUE(eventually([&] { return count_in(log(), window.refused) > before; }, 20s))
            << "the window was not held back";
        EXPECT_EQ(backend->evaluate_and_wait(window.label, "return location.protocol + '//' + location.host;")
                      .value_or(Json()),
                  Json("orvane://localhost"));
      }
    }
    // The application's own page still talks to the core.
    auto version = backend->evaluate_and_wait("main", "return await window.__ovBridge.invoke('get_app_version');");
    EXPECT_EQ(version.value_or(Json()), Json(std::string(kAppVersion)));
  });
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(site.requests.load(), 0) << "a window loaded the page";
  for (const char* label : {"main", "indicator"}) EXPECT_FALSE(page_called(*backend, label, "test_hook")) << label;
}

TEST_F(OtherPages, APageOnALoopbackPortNeverReachesTheCoreFromEitherWindow) {
  auto site = LocalSite::start(0);
  ASSERT_TRUE(site) << "no loopback port for the page";
  expect_held_back(*site,
                   {fmt::format("http://127.0.0.1:{}/", site->port),
                    fmt::format("http://orvane.localhost:{}/index.html", site->port),
                    fmt::format("https://orvane.localhost:{}/index.html", site->port)});
}

TEST_F(OtherPages, APageOnPort80AtTheWebSchemeHostNeverReachesTheCoreFromEitherWindow) {
  // The engine resolves orvane.localhost to the loopback address, so whoever
  // listens on port 80 answers the web-scheme twin's default port.
  auto site = LocalSite::start(80);
  if (!site) GTEST_SKIP() << "port 80 cannot be bound here (it needs root or a lower unprivileged port start)";
  expect_held_back(*site, {"http://orvane.localhost/index.html", "http://orvane.localhost/"});
}

}  // namespace
}  // namespace orvane::window_testing
