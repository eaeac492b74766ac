// The GTK backend under the framework, on a virtual X server: pages served by
// the application's own scheme under its policy, the command bridge in both
// directions, storage across runs, windows, message boxes, the tray and
// notifications. The loop runs on the test's main thread (the one that started
// GTK); each test's steps run on a driver thread.
#include "ov-webview/gtk/backend.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "ov-core/files.h"
#include "ov-core/testing/desktop_session.h"
#include "ov-core/testing/eventually.h"
#include "ov-webview/application.h"
#include "ov-webview/asset_table.h"

namespace ov::webview {
namespace {

using namespace std::chrono_literals;
using core::testing::eventually;

// The policy both the application's context and OpenHost serve pages under. Its script-src 'self'
// without 'unsafe-inline' lets page.js run but refuses index.html's inline script, which the first
// test sees as inline false and exactly one script-src violation.
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; style-src 'self'";

// Pages from memory, as a small table built at run time.
std::shared_ptr<BuiltAssetTable> test_pages() {
  // Keys are absolute paths that asset_url turns into page URLs. The pages request page.css with
  // "?v=3" and the tests fetch data.json with "?v=1#x", so serving must match on the path alone.
  // The background #2a9d8f is what the tests read back as rgb(42, 157, 143) and as the pixel {42,
  // 157, 143}.
  const std::map<std::string, std::string> files{
      {"/index.html",
       "<!doctype html><html><head><meta charset=\"utf-8\"><title>Test page</title>"
       "<script src=\"page.js\"></script><link rel=\"stylesheet\" href=\"page.css?v=3\"></head>"
       "<body><p>page</p><script>window.inlineRan = true;</script></body></html>"},
      {"/page.js", "window.externalRan = true;"},
      {"/page.css", "html { background: #2a9d8f; }"},
      {"/data.json", "{\"answer\":42}"},
      // Fades in for a second and a half beside a spinner that never stops.
      {"/moving.html",
       "<!doctype html><html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"moving.css\"></head>"
       "<body><div class=\"spin\"></div></body></html>"},
      {"/moving.css",
       "html { background: #2a9d8f; animation: fade 1.5s linear both; }"
       "@keyframes fade { from { background: #000000; } to { background: #2a9d8f; } }"
       ".spin { margin: 100px; width: 20px; height: 20px; background: #fff; animation: turn 1s linear infinite; }"
       "@keyframes turn { to { transform: rotate(360deg); } }"},
      // Black but for the last screenful.
      {"/tall.html",
       "<!doctype html><html><head><meta charset=\"utf-8\"><link rel=\"stylesheet\" href=\"tall.css\"></head>"
       "<body><div class=\"far\"></div><div class=\"end\"></div></body></html>"},
      {"/tall.css",
       "html, body { margin: 0; background: #000000; } .far { height: 20000px; }"
       ".end { height: 320px; background: #2a9d8f; }"},
  };
  // Each text becomes its raw bytes, in the map's key order.
  std::vector<std::pair<std::string, Bytes>> plain;
  for (const auto& [key, text] : files) plain.emplace_back(key, Bytes(text.begin(), text.end()));
  auto built = BuiltAssetTable::build(std::move(plain), 1);
  // A failed build is reported here and yields null, and run() then stops at its
  // ASSERT_TRUE(assets).
  EXPECT_TRUE(built) << (built ? "" : built.error());
  return built ? std::make_shared<BuiltAssetTable>(std::move(*built)) : nullptr;
}

// One desktop session for the whole test binary. It starts before the first test and ends after
// the last, so every backend in every test opens the same display.
class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto started = core::testing::DesktopSession::start();
    ASSERT_TRUE(started) << started.error();
    session = std::move(*started);
  }
  void TearDown() override { session.reset(); }
  std::unique_ptr<core::testing::DesktopSession> session;
};
// Registered at static initialisation through a namespace-scope variable; gtest owns the
// environment from here on.
auto* const desktop = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// A command the handler left unanswered, kept with the responder that settles it later; take_held
// finds it by the command's name.
struct Held {
  std::string name;
  Responder responder;
};

// Members written by handlers on the loop thread and read by the driver thread are guarded by
// `mutex`; the two flags are atomics instead.
class GtkBackendTest : public ::testing::Test {
 protected:
  // Every backend made here draws in software and records, because policy_violations and the
  // Drivable queries read what recording keeps.
  std::shared_ptr<GtkBackend> make_backend(GtkBackend::Options options = {}) {
    options.software_rendering = true;
    options.record = true;
    auto created = GtkBackend::create(options);
    EXPECT_TRUE(created) << (created ? "" : created.error());
    return created ? *created : nullptr;
  }

  // Builds the application on `backend` with the test pages and the test's
  // handlers, runs its loop here while `drive` runs on another thread, and
  // ends the run when `drive` returns.
  void run(const std::shared_ptr<GtkBackend>& backend, const std::function<void(Application&)>& drive,
           std::shared_ptr<BuiltAssetTable> assets = test_pages()) {
    ASSERT_TRUE(backend);
    ASSERT_TRUE(assets);
    pages = assets;
    Builder builder(backend);
    // Every call is recorded before dispatch, so calls_named sees held and rejected calls too.
    // echo answers with the caller's window and args, bytes with four bytes, fail with a
    // rejection, and any other name with a "not found" rejection.
    builder.invoke_handler([this](Application&, CommandCall call, Responder responder) {
      {
        std::lock_guard lock(mutex);
        seen.push_back(call);
      }
      if (call.name == "echo") {
        responder.resolve(Json{{"window", call.window}, {"args", call.args}});
      } else if (call.name == "bytes") {
        responder.resolve_bytes(Bytes{1, 2, 3, 250});
      } else if (call.name == "fail") {
        responder.reject("it failed");
      } else if (call.name.starts_with("hold")) {
        std::lock_guard lock(mutex);
        held.push_back(Held{call.name, responder});
      } else {
        responder.reject(fmt::format("command {} not found", call.name));
      }
    });
    // Only finished loads count. open() waits for this count to rise past the value it had before
    // the window was created.
    builder.on_page_load([this](Application&, const std::string& label, PageLoad event) {
      if (event == PageLoad::Finished) {
        std::lock_guard lock(mutex);
        ++loads[label];
      }
    });
    // Only close requests and destructions are kept. While keep_on_close is set, a close request
    // is prevented, so the window stays; the close test uses this to see one refused close.
    builder.on_window_event([this](Application&, const std::string& label, WindowEvent& event) {
      if (event.kind() != WindowEvent::Kind::CloseRequested && event.kind() != WindowEvent::Kind::Destroyed) return;
      std::lock_guard lock(mutex);
      window_events.emplace_back(label, event.kind());
      if (event.kind() == WindowEvent::Kind::CloseRequested && keep_on_close) event.prevent();
    });
    // The hook returns success so the build goes on; `ready` is what releases the driver thread to
    // start its steps.
    builder.setup([&](Application&) -> std::expected<void, std::string> {
      ready = true;
      return {};
    });
    auto built = builder.build(Context{.product_name = "Test",
                                       .version = "1.0.0",
                                       .identifier = "test.gtk",
                                       .csp = std::string(kPolicy),
                                       .assets = EmbeddedAssets{.table = assets->table()}});
    ASSERT_TRUE(built) << built.error();
    auto app = *built;
    // The driver calls exit(0) however drive ends, even when an ASSERT inside it returned early or
    // `ready` never came. Without that, app->run would not return and join would block.
    std::thread driver([&] {
      if (eventually([&] { return ready.load(); })) drive(*app);
      app->exit(0);
    });
    // run blocks on this thread, the one that started GTK in make_backend, until exit. Each run
    // event kind is kept so the close test can look for ExitRequested.
    app->run([this](Application&, RunEvent& event) {
      std::lock_guard lock(mutex);
      run_events.push_back(event.kind());
    });
    driver.join();
  }

  // Opens the test page in a new window and waits until it has loaded.
  void open(Application& app, const std::string& label, const std::string& path = "/index.html",
            NavigationFilter filter = {}) {
    // The count is read before creating, so an earlier load of the same label cannot satisfy the
    // wait. Example: in the storage test the second run reopens "main" with loads["main"] already
    // 1, and the wait needs 2.
    const int before = load_count(label);
    // The window is made on the loop thread. label, path and filter are copied into the job
    // because it runs there while this thread goes on to wait.
    ASSERT_TRUE(app.post([&app, label, path, filter] {
      auto created = app.create_window(
          WindowOptions{.label = label, .url = asset_url(path), .title = label, .width = 480, .height = 320}, filter);
      EXPECT_TRUE(created) << (created ? "" : created.error());
    }));
    // Thirty seconds, well above eventually's default, because a first page load starts the
    // engine's process.
    ASSERT_TRUE(eventually([&] { return load_count(label) > before; }, 30s)) << "the page of " << label << " never loaded";
  }
  int load_count(const std::string& label) {
    std::lock_guard lock(mutex);
    return loads[label];
  }
  // Waits up to evaluate_and_wait's default of ten seconds. On failure it records a test failure
  // and returns the string "(failed)", so a later comparison fails visibly instead of reading an
  // empty result.
  static Json eval(GtkBackend& backend, const std::string& label, const std::string& body) {
    auto result = backend.evaluate_and_wait(label, body);
    EXPECT_TRUE(result) << body << ": " << (result ? "" : result.error());
    return result ? *result : Json("(failed)");
  }
  // Returns a copy taken under the lock, so callers can inspect the calls while the loop thread
  // goes on appending.
  std::vector<CommandCall> calls_named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<CommandCall> out;
    for (const auto& call : seen) {
      if (call.name == name) out.push_back(call);
    }
    return out;
  }
  // Removes the first held entry with that name and hands back its responder, or nullopt when none
  // was held.
  std::optional<Responder> take_held(std::string_view name) {
    std::lock_guard lock(mutex);
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (it->name == name) {
        Responder r = it->responder;
        held.erase(it);
        return r;
      }
    }
    return std::nullopt;
  }

  // Set by the setup hook; never cleared, so it stays true across several runs on one fixture.
  std::atomic<bool> ready{false};
  // Guards seen, held, loads, window_events and run_events.
  std::mutex mutex;
  std::vector<CommandCall> seen;
  std::vector<Held> held;
  std::map<std::string, int> loads;
  std::vector<std::pair<std::string, WindowEvent::Kind>> window_events;
  std::vector<RunEvent::Kind> run_events;
  std::atomic<bool> keep_on_close{false};
  // The pages of the current run; the table must outlive it.
  std::shared_ptr<BuiltAssetTable> pages;
};

// A fetch of an unlisted path comes back with the main page's text, which holds its title. A path
// with a query and a fragment is served as the plain path. Together with the checks on the two
// scripts, these show that every page resource comes through the asset table.
TEST_F(GtkBackendTest, PagesComeOnlyFromTheOwnSchemeUnderThePolicy) {
  auto backend = make_backend();
  run(
      backend,
      [&](Application& app) {
        open(app, "main");
        // The body runs as an async function, so await works at its top level and the returned
        // object comes back as JSON.
        const Json seen = eval(*backend, "main",
                               "const missing = await (await fetch('missing.png')).text();"
                               "const data = await (await fetch('data.json?v=1#x')).json();"
                               "return {external: window.externalRan === true, inline: window.inlineRan === true,"
                               " background: getComputedStyle(document.documentElement).backgroundColor,"
                               " missing: missing.includes('Test page'), data, bridge: typeof window.__ovBridge.invoke};");
        EXPECT_EQ(seen, (Json{{"external", true},
                              {"inline", false},
                              {"background", "rgb(42, 157, 143)"},
                              // An unlisted path is answered with the main page.
                              {"missing", true},
                              {"data", {{"answer", 42}}},
                              {"bridge", "function"}}));
        // The inline script was refused by the header's policy, and said so.
        EXPECT_TRUE(eventually([&] { return !backend->policy_violations("main").empty(); }));
        // Violations arrive from the engine asynchronously, hence the wait before reading them.
        // Exactly one is expected because only the inline script breaks the policy.
        const auto violations = backend->policy_violations("main");
        ASSERT_EQ(violations.size(), 1u);
        EXPECT_TRUE(violations[0].starts_with("script-src")) << violations[0];
      });
}

// Every answer goes to the page that asked. The handler sees the window from the message handler
// that received the message, not from any field the page wrote.
TEST_F(GtkBackendTest, CommandsAnswerTheWindowThatCalledWithValuesBytesAndRejections) {
  auto backend = make_backend();
  run(backend, [&](Application& app) {
    open(app, "main");
    open(app, "indicator");
    // The window field in the answer is the label of the window whose page made the call.
    EXPECT_EQ(eval(*backend, "main", "return await window.__ovBridge.invoke('echo', {n: 1});"),
              (Json{{"window", "main"}, {"args", {{"n", 1}}}}));
    EXPECT_EQ(eval(*backend, "indicator", "return await window.__ovBridge.invoke('echo');"),
              (Json{{"window", "indicator"}, {"args", Json::object()}}));
    EXPECT_EQ(eval(*backend, "main", "return Array.from(new Uint8Array(await window.__ovBridge.invoke('bytes')));"),
              (Json{1, 2, 3, 250}));
    // A rejection reaches the page's catch as the plain rejection string.
    EXPECT_EQ(eval(*backend, "main", "try { await window.__ovBridge.invoke('fail'); } catch (e) { return e; }"),
              Json("it failed"));
    // A page cannot speak for another window: the window is the handler's, not the message's.
    eval(*backend, "indicator",
         "window.webkit.messageHandlers.ovBridge.postMessage(JSON.stringify("
         "{page: 'forged', id: 7, cmd: 'echo', window: 'main', args: {forged: true}}));");
    // Three echo calls: one from each window's eval and the forged message posted through
    // indicator's handler. The forged message names 'main', yet the last recorded call's window is
    // indicator.
    ASSERT_TRUE(eventually([&] { return calls_named("echo").size() == 3; }));
    EXPECT_EQ(calls_named("echo").back().window, "indicator");
    // Page script can neither replace the bridge nor its methods.
    EXPECT_EQ(eval(*backend, "main",
                   "const b = window.__ovBridge; try { window.__ovBridge = {}; b.invoke = null; } catch (e) {}"
                   "return window.__ovBridge === b && typeof b.invoke === 'function';"),
              Json(true));
    // Driver calls go the same way as a page's and get their own answers.
    auto answer = backend->invoke("indicator", "echo", Json{{"from", "driver"}});
    // The completion settles on another thread; a resolved answer holds a Json alternative in the
    // CommandAnswer variant.
    ASSERT_TRUE(eventually([&] { return answer->ready(); }));
    ASSERT_TRUE(answer->try_get()->has_value());
    EXPECT_EQ(std::get<Json>(**answer->try_get()), (Json{{"window", "indicator"}, {"args", {{"from", "driver"}}}}));
    // No window named settings exists at this point, so the completion settles with an error
    // instead of hanging.
    auto nowhere = backend->invoke("settings", "echo");
    ASSERT_TRUE(eventually([&] { return nowhere->ready(); }));
    EXPECT_FALSE(nowhere->try_get()->has_value());
  });
}

// The engine's page processes among this process's descendants.
size_t engine_page_processes() {
  // Two maps are built from /proc: each process's parent and its program's base name. Then it
  // counts the WebKitWebProcess processes whose chain of parents reaches this process.
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> program;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit entries are processes. A process that exits between the listing and the reads
    // gives a failed read and is skipped.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    auto stat = core::read_file(entry.path() / "stat");
    auto cmdline = core::read_file(entry.path() / "cmdline");
    if (!stat || !cmdline) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and brackets.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    // After the last ')' come a space, the one-letter state and another space, so the parent pid
    // starts four characters on. Example: "123 (a b) S 45 ..." has ')' at index 8, so atoi reads
    // from index 12 and stops after "45".
    parent[pid] = std::atoi(stat->c_str() + close + 4);
    // cmdline holds NUL-separated arguments, and the first is the program. With no '/', rfind
    // gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    const std::string first = cmdline->substr(0, cmdline->find('\0'));
    program[pid] = first.substr(first.rfind('/') + 1);
  }
  size_t count = 0;
  for (const auto& [pid, name] : program) {
    if (name != "WebKitWebProcess") continue;
    // The walk ends at pid 1 or below. A parent that was not listed reads as 0 through the map's
    // default, which also ends the walk.
    for (pid_t at = parent[pid]; at > 1; at = parent[at]) {
      if (at == ::getpid()) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// One engine page process serves every window. Destroying the window that started it neither ends
// that process nor keeps a later window from joining it and answering commands.
TEST_F(GtkBackendTest, AllWindowsShareOneEngineProcessAndOutliveTheFirst) {
  auto backend = make_backend();
  run(backend, [&](Application& app) {
    open(app, "main");
    open(app, "indicator");
    EXPECT_EQ(engine_page_processes(), 1u);
    // The window that came first goes; a later one joins the process still there.
    ASSERT_TRUE(backend->destroy("main"));
    // Whether the window is gone is waited for rather than assumed right after destroy returns.
    ASSERT_TRUE(eventually([&] { return !backend->window_exists("main"); }));
    open(app, "settings");
    EXPECT_EQ(eval(*backend, "settings", "return await window.__ovBridge.invoke('echo');"),
              (Json{{"window", "settings"}, {"args", Json::object()}}));
    EXPECT_EQ(eval(*backend, "indicator", "return await window.__ovBridge.invoke('echo');"),
              (Json{{"window", "indicator"}, {"args", Json::object()}}));
    EXPECT_EQ(engine_page_processes(), 1u);
  });
}

// The GL drivers mapped into this process (Mesa's DRI drivers, its EGL and GLX vendors).
std::vector<std::string> gl_drivers_mapped() {
  // Lists each matching library mapped into this process, once each. An unreadable maps file gives
  // a one-entry list, so an expectation of none fails instead of passing.
  std::vector<std::string> found;
  auto maps = core::read_file("/proc/self/maps");
  if (!maps) return {"(no /proc/self/maps)"};
  std::istringstream lines(*maps);
  for (std::string line; std::getline(lines, line);) {
    // The path is the line's last field. Anonymous mappings have no '/' and are skipped. A library
    // mapped in several segments appears on several lines, and the find keeps it to one entry.
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash + 1);
    if ((file.ends_with("_dri.so") || file.starts_with("libEGL_mesa") || file.starts_with("libGLX_mesa") ||
         file.starts_with("libLLVM")) &&
        std::ranges::find(found, file) == found.end()) {
      found.push_back(file);
    }
  }
  return found;
}

// The colour the X server shows at (x, y) of the screen, as RGB.
std::optional<std::array<uint8_t, 3>> screen_pixel(int x, int y) {
  // Opens a fresh connection to the default display on each call. xcb_connect returns a connection
  // object even on failure, which is why it is disconnected in every case.
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  std::optional<std::array<uint8_t, 3>> pixel;
  if (!xcb_connection_has_error(connection)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), 1, 1, ~0u),
        nullptr);
    // A 24-bit screen keeps each pixel in 32 bits, blue first.
    if (reply && reply->depth == 24 && xcb_get_image_data_length(reply) >= 4) {
      const uint8_t* data = xcb_get_image_data(reply);
      pixel = std::array<uint8_t, 3>{data[2], data[1], data[0]};
    }
    // The reply is freed with free(); when the request failed it is null and free does nothing.
    free(reply);
  }
  xcb_disconnect(connection);
  return pixel;
}

// The backend is created without make_backend, so software drawing is not forced. The backend must
// choose it on its own because this display has no GPU.
TEST_F(GtkBackendTest, PagesOnADisplayWithoutAGpuAreDrawnWithoutIt) {
  // The virtual display shares no buffers with a graphics device: the GPU
  // path would be a GL rasteriser in software.
  auto created = GtkBackend::create({.record = true});
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE((*created)->software_rendering());
  run(*created, [&](Application& app) {
    open(app, "main");
    EXPECT_EQ(eval(**created, "main", "return await window.__ovBridge.invoke('echo');"),
              (Json{{"window", "main"}, {"args", Json::object()}}));
    // The window on screen shows the page (its background), and this process
    // got it without a GL driver of its own: only the page process draws.
    ASSERT_TRUE((*created)->show("main"));
    std::optional<std::array<uint8_t, 3>> shown;
    ASSERT_TRUE(eventually([&] {
      auto at = (*created)->outer_position("main");
      auto size = (*created)->outer_size("main");
      if (!at || !size) return false;
      // Samples the centre of the window's outer frame. Example: a frame at (10, 20) sized 480 by
      // 320 is sampled at (250, 180). The loop retries for up to twenty seconds while the window
      // maps and its first frame is drawn.
      shown = screen_pixel(at->x + static_cast<int>(size->width / 2), at->y + static_cast<int>(size->height / 2));
      return shown == std::array<uint8_t, 3>{42, 157, 143};
    }, 20s)) << (shown ? fmt::format("{},{},{}", (*shown)[0], (*shown)[1], (*shown)[2]) : "no pixel");
    // Empty means none of the listed GL libraries was mapped into this process.
    EXPECT_EQ(gl_drivers_mapped(), std::vector<std::string>{});
  });
}

// Call numbers restart with each page load, so an answer must be matched to the load that asked
// and not only to its number.
TEST_F(GtkBackendTest, AnAnswerMeantForAReloadedPageNeverSettlesACallOfTheNewOne) {
  auto backend = make_backend();
  run(backend, [&](Application& app) {
    open(app, "main");
    // The promise is not awaited, so the eval returns null while the held call stays pending.
    eval(*backend, "main", "window.__ovBridge.invoke('hold-old'); return null;");
    ASSERT_TRUE(eventually([&] { return calls_named("hold-old").size() == 1; }));
    const int loads = load_count("main");
    // The reload is deferred so this evaluation can return its null before the page is replaced.
    eval(*backend, "main", "setTimeout(() => location.reload(), 0); return null;");
    ASSERT_TRUE(eventually([&] { return load_count("main") > loads; }, 30s));
    // The new page's first call has the same number the old page's had.
    eval(*backend, "main",
         "window.__result = 'pending'; window.__ovBridge.invoke('hold-new').then(v => window.__result = v);"
         "return null;");
    ASSERT_TRUE(eventually([&] { return calls_named("hold-new").size() == 1; }));
    // This settles the old page's call, whose number equals the new page's pending one. The 200 ms
    // wait that follows shows it did not resolve the new page's promise.
    take_held("hold-old")->resolve(Json("stale"));
    EXPECT_EQ(eval(*backend, "main", "await new Promise(r => setTimeout(r, 200)); return window.__result;"),
              Json("pending"));
    take_held("hold-new")->resolve(Json("fresh"));
    // The new page's own answer does reach it, so only the stale one was dropped.
    EXPECT_TRUE(eventually(
        [&] { return backend->evaluate_and_wait("main", "return window.__result;").value_or(Json()) == "fresh"; }));
  });
}

// A host that lets its windows go anywhere: what the backend itself hands to
// a page is then all that keeps the core's answers and events from a page
// that is not the application's.
class OpenHost final : public BackendHost {
 public:
  // Keeps the asset table alive for as long as the host serves from it.
  explicit OpenHost(std::shared_ptr<BuiltAssetTable> pages) : pages_(std::move(pages)) {}
  void on_page_load(const std::string&, PageLoad event, const std::string&) override {
    if (event == PageLoad::Finished) ++loads;
  }
  void on_window_event(const std::string&, WindowEvent&) override {}
  // Allows any navigation, so the later move to about:blank goes through.
  bool allow_navigation(const std::string&, const std::string&) override { return true; }
  // Parses each raw page message and keeps the latest call id for each command name. Messages
  // without an id are ignored.
  void on_message(const std::string&, const std::string& text) override {
    auto message = core::json::parse(text);
    if (!message || !message->contains("id")) return;
    std::lock_guard lock(mutex);
    calls[message->value("cmd", "")] = message->value("id", uint64_t{0});
  }
  // Serves the test pages under the same policy the application's context uses.
  AssetResponse on_asset_request(const std::string& url) override {
    return serve_asset(EmbeddedAssets{.table = pages_->table()}, url, kPolicy);
  }
  void on_tray_menu(const std::string&) override {}
  void on_tray_icon(const TrayIconEvent&) override {}
  void on_reopen() override {}
  // The loop may end whenever it is asked to.
  bool on_loop_exit_request() override { return true; }
  std::optional<uint64_t> call_id(const std::string& command) {
    std::lock_guard lock(mutex);
    auto it = calls.find(command);
    return it == calls.end() ? std::nullopt : std::optional(it->second);
  }

  // Counts finished loads of any window; atomic because the driver thread reads it.
  std::atomic<int> loads{0};

 private:
  std::shared_ptr<BuiltAssetTable> pages_;
  std::mutex mutex;
  std::map<std::string, uint64_t> calls;
};

// Drives the backend directly with OpenHost in place of an Application, and runs the loop on this
// thread itself.
TEST_F(GtkBackendTest, AnAnswerGoesOnlyToThePageLoadThatAskedNeverToThePageShownSince) {
  auto backend = make_backend();
  ASSERT_TRUE(backend);
  OpenHost host(test_pages());
  backend->attach(&host);
  std::atomic<bool> started{false};
  std::thread driver([&] {
    // The loop ends with the driver, whatever it found.
    struct StopAtEnd {
      GtkBackend* backend;
      ~StopAtEnd() { backend->stop_loop(); }
    } stop_at_end{backend.get()};
    if (!eventually([&] { return started.load(); })) return;
    ASSERT_TRUE(backend->create_window(
        WindowOptions{.label = "main", .url = asset_url("/index.html"), .title = "main", .width = 480, .height = 320}));
    ASSERT_TRUE(eventually([&] { return host.loads.load() == 1; }, 30s));
    // Answers reach the page that asked.
    eval(*backend, "main",
         "window.__ovBridge.invoke('hold');"
         "window.__first = 'pending'; window.__ovBridge.invoke('first').then(v => window.__first = v); return null;");
    // Both ids must be known before answering; 'hold' stays unanswered until after the navigation.
    ASSERT_TRUE(eventually([&] { return host.call_id("hold") && host.call_id("first"); }));
    backend->answer("main", *host.call_id("first"), Json("answered"));
    EXPECT_TRUE(eventually(
        [&] { return backend->evaluate_and_wait("main", "return window.__first;").value_or(Json()) == "answered"; }));

    // The window moves on to a page that is not the application's and would
    // take whatever the core evaluates into it.
    ASSERT_TRUE(backend->navigate("main", "about:blank"));
    // The second finished load is the about:blank page.
    ASSERT_TRUE(eventually([&] { return host.loads.load() == 2; }, 30s));
    // The page defines window.__ovHost with functions that store every argument they get in
    // window.leaked. Anything the backend evaluated through those names would be kept there.
    ASSERT_EQ(eval(*backend, "main",
                   "const keep = (...a) => { (window.leaked = window.leaked || []).push(a); };"
                   "window.__ovHost = {answer: keep, answerBytes: keep, emit: keep}; return location.href;"),
              Json("about:blank"));
    // This answers a call from the earlier page load, then sends an event; neither may reach the
    // page shown now. The emit itself still reports success.
    backend->answer("main", *host.call_id("hold"), Json("meant for the page before"));
    ASSERT_TRUE(backend->emit("main", "ping", R"({"n":1})"));
    // Scripts reach a page in the order they were sent: had the answer or the
    // event been evaluated, this would see it.
    EXPECT_EQ(eval(*backend, "main", "return window.leaked ?? null;"), Json());
  });
  // The loop runs on the thread that created the backend. on_ready flips `started`, which releases
  // the driver.
  backend->run_loop([&] { started = true; });
  driver.join();
  // The host is detached before it goes out of scope at the end of the test.
  backend->attach(nullptr);
}

// The second listener changes its payload, yet the first listener's stored payload keeps n: 1, so
// each listener gets its own copy.
TEST_F(GtkBackendTest, EventsReachOnlyTheListenersOfTheirWindow) {
  auto backend = make_backend();
  run(backend, [&](Application& app) {
    open(app, "main");
    open(app, "indicator");
    const std::string listen =
        "window.__got = []; window.__stop = await window.__ovBridge.listen('ping', p => window.__got.push(p));"
        "await window.__ovBridge.listen('ping', p => { p.n = -1; }); return null;";
    eval(*backend, "main", listen);
    eval(*backend, "indicator", listen);
    // The pong has no listener and is ignored. The indicator window hears neither event because
    // emit_to targets main only.
    ASSERT_TRUE(app.emit_to("main", "ping", Json{{"n", 1}}));
    ASSERT_TRUE(app.emit_to("main", "pong", Json{{"n", 2}}));
    ASSERT_TRUE(eventually([&] {
      return backend->evaluate_and_wait("main", "return window.__got;").value_or(Json()) == Json::array({{{"n", 1}}});
    }));
    EXPECT_EQ(eval(*backend, "indicator", "return window.__got;"), Json::array());
    eval(*backend, "main", "window.__stop(); return null;");
    // After __stop the first listener is gone. The 100 ms wait shows that n: 3 never reaches it,
    // so the length stays 1.
    ASSERT_TRUE(app.emit_to("main", "ping", Json{{"n", 3}}));
    EXPECT_EQ(eval(*backend, "main", "await new Promise(r => setTimeout(r, 100)); return window.__got.length;"),
              Json(1));
    // The name is refused in the page with this message before any listener is registered.
    EXPECT_EQ(eval(*backend, "main", "try { await window.__ovBridge.listen('no spaces', () => {}); } catch (e) { return e; }"),
              Json("invalid event name \"no spaces\""));
    // A payload that is not JSON never becomes script.
    EXPECT_FALSE(backend->emit("main", "ping", "1); alert(1"));
  });
  // Three deliveries are recorded: ping 1, pong 2 and ping 3. The refused non-JSON payload is not
  // among them, and the first entry keeps the payload as sent.
  const auto events = backend->events("main");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (DeliveredEvent{"ping", Json{{"n", 1}}}));
}

TEST_F(GtkBackendTest, ARestartRunsWhatTheApplicationGaveAndNothingWithoutIt) {
  // The application decides what runs again (after an update: the replaced
  // file); the backend never starts the image it was itself started from.
  int restarts = 0;
  // The restart callback only counts, so the test process goes on.
  auto given = make_backend({.restart = [&] { ++restarts; }});
  ASSERT_TRUE(given);
  // The count is 1 right after the call, so the callback ran before restart_process returned.
  given->restart_process();
  EXPECT_EQ(restarts, 1);
  given.reset();
  // Without one, the request is refused and this process goes on.
  auto without = make_backend();
  ASSERT_TRUE(without);
  // With no callback the request returns with nothing run, and the count stays 1.
  without->restart_process();
  EXPECT_EQ(restarts, 1);
}

TEST_F(GtkBackendTest, LocalStorageSurvivesARestartOnlyWithAStorageFolder) {
  // mkdtemp replaces the X's in place, which is why it gets the string's writable buffer.
  std::string pattern = (std::filesystem::temp_directory_path() / "ov-gtk-storage-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  struct Case {
    std::optional<std::filesystem::path> storage;
    Json after_restart;
  };
  // With a folder, the value written in the first run is read back in the second. In memory, the
  // second run gets null, which Json() stands for here.
  for (const auto& c : {Case{folder / "WebKit", Json("kept")}, Case{std::nullopt, Json()}}) {
    SCOPED_TRACE(c.storage ? "with a folder" : "in memory");
    auto first = make_backend({.storage_dir = c.storage});
    run(first, [&](Application& app) {
      open(app, "main");
      eval(*first, "main", "localStorage.setItem('note', 'kept'); return null;");
    });
    // The first backend is released before the second one opens the same storage.
    first.reset();
    auto second = make_backend({.storage_dir = c.storage});
    run(second, [&](Application& app) {
      open(app, "main");
      EXPECT_EQ(eval(*second, "main", "return localStorage.getItem('note');"), c.after_restart);
    });
  }
  // The error_code overload keeps a failed cleanup from throwing.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

TEST_F(GtkBackendTest, WindowsCloseAsTheApplicationDecidesAndNavigationPassesTheFilter) {
  auto backend = make_backend();
  std::vector<std::string> filtered;
  std::mutex filtered_mutex;
  run(backend, [&](Application& app) {
    // The filter records every URL it is asked about and passes only the application's own scheme.
    open(app, "main", "/index.html", [&](const std::string& url) {
      std::lock_guard lock(filtered_mutex);
      filtered.push_back(url);
      return url.starts_with("orvane://");
    });
    // A link out of the application's content stays out of the window.
    eval(*backend, "main", "location.href = 'https://example.com/elsewhere'; return null;");
    // The wait ends once the filter has seen the outgoing URL. The page's location is then checked
    // to show it stayed on the application's page.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(filtered_mutex);
      return !filtered.empty() && filtered.back() == "https://example.com/elsewhere";
    }));
    EXPECT_EQ(eval(*backend, "main", "return location.href;"), Json("orvane://localhost/index.html"));

    ASSERT_TRUE(backend->show("main"));
    ASSERT_TRUE(backend->set_size("main", 500, 300));
    // The size is applied asynchronously, hence the wait for outer_size to read 500 by 300.
    EXPECT_TRUE(eventually([&] { return backend->outer_size("main").value_or(PhysicalSize{}) == PhysicalSize{500, 300}; }));
    EXPECT_EQ(backend->is_visible("main").value_or(false), true);

    // The first close is prevented, so only CloseRequested is recorded and the window still
    // exists.
    keep_on_close = true;
    ASSERT_TRUE(backend->close("main"));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return !window_events.empty();
    }));
    EXPECT_TRUE(backend->window_exists("main"));
    keep_on_close = false;
    // With keep_on_close cleared, the second request closes the window.
    ASSERT_TRUE(backend->close("main"));
    EXPECT_TRUE(eventually([&] { return !backend->window_exists("main"); }));
  });
  std::lock_guard lock(mutex);
  // The expected sequence: one refused request, then one request that goes through, followed by
  // the destruction.
  EXPECT_EQ(window_events, (std::vector<std::pair<std::string, WindowEvent::Kind>>{
                               {"main", WindowEvent::Kind::CloseRequested},
                               {"main", WindowEvent::Kind::CloseRequested},
                               {"main", WindowEvent::Kind::Destroyed}}));
  // The last window closed by the user asked the loop to end.
  EXPECT_NE(std::find(run_events.begin(), run_events.end(), RunEvent::Kind::ExitRequested), run_events.end());
}

// A queued answer is taken by the next box without showing it. A later box stays open until
// answer_message_box settles it. A box still open at the end of the run is dropped without its
// callback being called.
TEST_F(GtkBackendTest, MessageBoxesTakeQueuedAnswersOrWaitForOne) {
  auto backend = make_backend();
  std::vector<bool> answers;
  std::mutex answers_mutex;
  auto keep = [&](bool confirmed) {
    std::lock_guard lock(answers_mutex);
    answers.push_back(confirmed);
  };
  std::atomic<bool> dropped{false};
  struct Guard {
    std::atomic<bool>* dropped;
    ~Guard() { *dropped = true; }
  };
  run(backend, [&](Application& app) {
    const MessageBox box{.title = "Delete?", .text = "It cannot be undone.", .ok_label = "Delete",
                         .cancel_label = "Cancel"};
    backend->queue_dialog_answer(false);
    // The first box takes the queued false. The second waits, which is why one box is open
    // afterwards.
    ASSERT_TRUE(app.show_message_box(box, keep));
    ASSERT_TRUE(app.show_message_box(box, keep));
    ASSERT_TRUE(eventually([&] { return backend->open_message_boxes() == 1; }));
    EXPECT_TRUE(backend->answer_message_box(true));
    ASSERT_TRUE(eventually([&] { return backend->open_message_boxes() == 0; }));
    // With no box open there is nothing to answer, so this returns false.
    EXPECT_FALSE(backend->answer_message_box(true));
    // Still open when the run ends: its answer is never called.
    ASSERT_TRUE(app.show_message_box(box, [guard = std::shared_ptr<Guard>(new Guard{&dropped})](bool) { FAIL(); }));
    ASSERT_TRUE(eventually([&] { return backend->open_message_boxes() == 1; }));
  });
  // The answers arrive in order: false from the queue, then true from answer_message_box.
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
  EXPECT_TRUE(dropped.load());
}

// A missing address, or one set to "disabled:", means there is no session bus to run services on.
bool have_session_bus() {
  const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
  return address && std::string_view(address) != "disabled:";
}

// A service on the private session bus: a notification server or a tray
// host's watcher, each keeping what it is sent.
class BusService {
 public:
  // The constructor starts serve() on its own thread and waits for it to report. owned() then
  // tells whether the bus name was obtained.
  enum class Kind { Notifications, TrayWatcher };
  // `answer_after`: how long the service keeps each caller of Notify waiting.
  explicit BusService(Kind kind, std::chrono::milliseconds answer_after = {}) : kind_(kind), answer_after_(answer_after) {
    thread_ = std::thread([this] { serve(); });
    core::testing::eventually([&] { return started_.load(); });
  }
  // The loop is quit from this thread and the service thread is joined. When the name was not
  // owned the loop never ran, and serve has already returned.
  ~BusService() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_.load(); }
  // Whether a caller kept waiting has had its answer.
  bool answered() const { return answered_.load(); }
  // Notifications: (title, body); tray icons registered: (their bus name or path, "").
  std::vector<std::pair<std::string, std::string>> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // Notify's fourth and fifth inputs are the summary and body that on_call reads at child indices
  // 3 and 4.
  static constexpr const char* kNotifications =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "</interface></node>";
  static constexpr const char* kWatcher =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "</interface></node>";

  // Handles every method call of the registered object on the service thread. It keeps what it is
  // sent and returns a fixed reply for each method.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<BusService*>(data);
    if (g_str_equal(method, "Notify")) {
      const gchar *summary = nullptr, *body = nullptr;
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      {
        std::lock_guard lock(self->mutex_);
        self->received_.emplace_back(summary, body);
      }
      // With no delay, the caller is answered at once.
      if (self->answer_after_.count() == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        return;
      }
      // Otherwise the reply is sent from a timeout on the service thread. The service pointer and
      // the invocation travel in a heap pair that the destroy notify frees once the callback
      // removes the source. `answered_` turns true only when the reply goes out.
      GSource* later = g_timeout_source_new(static_cast<guint>(self->answer_after_.count()));
      g_source_set_callback(
          later,
          [](gpointer data) -> gboolean {
            auto* held = static_cast<std::pair<BusService*, GDBusMethodInvocation*>*>(data);
            held->first->answered_ = true;
            g_dbus_method_invocation_return_value(held->second, g_variant_new("(u)", 1u));
            return G_SOURCE_REMOVE;
          },
          new std::pair<BusService*, GDBusMethodInvocation*>(self, invocation),
          [](gpointer data) { delete static_cast<std::pair<BusService*, GDBusMethodInvocation*>*>(data); });
      // The source is attached to the thread-default context that serve pushed, so it fires on the
      // service loop.
      g_source_attach(later, g_main_context_get_thread_default());
      g_source_unref(later);
    } else if (g_str_equal(method, "RegisterStatusNotifierItem")) {
      const gchar* item = nullptr;
      g_variant_get_child(params, 0, "&s", &item);
      {
        std::lock_guard lock(self->mutex_);
        self->received_.emplace_back(item, "");
      }
      // No output arguments, so the reply carries no value.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_str_equal(method, "GetCapabilities")) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(['body'],)"));
    } else if (g_str_equal(method, "GetServerInformation")) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "ov", "1", "1.2"));
    } else {
      // Any other call, CloseNotification for instance, gets an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                         gpointer) {
    // ProtocolVersion reads 0. The only other property is IsStatusNotifierHostRegistered, which
    // reads TRUE, so clients see a tray host as present.
    return g_str_equal(property, "ProtocolVersion") ? g_variant_new_int32(0) : g_variant_new_boolean(TRUE);
  }

  // Runs on the service thread with its own main context pushed as thread default, so the object's
  // calls and the timeout sources dispatch here and not on the GTK loop.
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // A connection of its own: the name goes when the service does.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The service uses a connection of its own rather than the shared session bus.
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr)
                : nullptr;
    g_free(address);
    const bool notifications = kind_ == Kind::Notifications;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(notifications ? kNotifications : kWatcher, nullptr);
    // Static so it outlives the registration; there is no property setter.
    static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
    if (bus && node) {
      g_dbus_connection_register_object(bus, notifications ? "/org/freedesktop/Notifications" : "/StatusNotifierWatcher",
                                        node->interfaces[0], &vtable, this, nullptr, nullptr);
      const char* name = notifications ? "org.freedesktop.Notifications" : "org.kde.StatusNotifierWatcher";
      // The name is requested synchronously on this thread before the loop runs.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // The name counts as owned only when the daemon replies 1. Any other reply, or none,
        // leaves the loop unrun.
        owned_ = result == 1;
        g_variant_unref(reply);
      }
    }
    // `started_` is set whether or not the name was taken, so the constructor never waits out its
    // full limit on failure.
    started_ = true;
    // Returns when the destructor quits the loop.
    if (owned_) g_main_loop_run(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      // The connection is closed before the context is popped and freed.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop_);
    g_main_context_unref(context);
  }

  Kind kind_;
  std::chrono::milliseconds answer_after_;
  std::atomic<bool> answered_{false};
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> started_{false};
  std::atomic<bool> owned_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> received_;
};

TEST_F(GtkBackendTest, TrayMenuShowsWhatItWasGivenAndReportsChoices) {
  if (!have_session_bus()) GTEST_SKIP() << "no session bus (dbus-daemon) for a tray host";
  auto backend = make_backend();
  std::vector<std::string> chosen;
  std::mutex chosen_mutex;
  // Two tiny images with different pixels, so the second set_tray_icon writes a different file.
  const Image violet{.width = 2, .height = 1, .rgba = {0x7C, 0x3A, 0xED, 255, 0x7C, 0x3A, 0xED, 255}};
  const Image red{.width = 2, .height = 1, .rgba = {255, 0, 0, 255, 255, 0, 0, 255}};
  // The menu includes a disabled checked item inside a submenu. tray_menu must report back the
  // same ids, texts, checks and enabled state.
  const std::vector<MenuItem> menu{
      {.kind = MenuItem::Kind::Item, .id = "show", .text = "Show window"},
      {.kind = MenuItem::Kind::Separator},
      {.kind = MenuItem::Kind::Submenu,
       .text = "Tone",
       .items = {{.kind = MenuItem::Kind::Check, .id = "tone:formal", .text = "Normal", .checked = true},
                 {.kind = MenuItem::Kind::Check, .id = "tone:casual", .text = "Casual"},
                 {.kind = MenuItem::Kind::Check, .id = "disabled:2", .text = "Auto", .enabled = false,
                  .checked = true}}},
      {.kind = MenuItem::Kind::Item, .id = "quit", .text = "Quit"},
  };
  run(backend, [&](Application& app) {
    const TrayIconOptions options{.id = "main", .icon = violet, .icon_is_template = true, .tooltip = "Test", .menu = menu};
    // A desktop that shows no tray icons gets none: the application then shows its window instead.
    auto nowhere = backend->create_tray(options);
    // Before any watcher owns its name, the desktop shows no tray icons and creation fails with
    // this message.
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "this desktop shows no tray icons");

    // With the watcher running, the tray is created through the application on the loop thread.
    BusService watcher(BusService::Kind::TrayWatcher);
    ASSERT_TRUE(watcher.owned());
    ASSERT_TRUE(app.post([&] {
      auto created = app.create_tray(
          options,
          [&](Application&, const std::string& id) {
            std::lock_guard lock(chosen_mutex);
            chosen.push_back(id);
          },
          {});
      EXPECT_TRUE(created) << (created ? "" : created.error());
    }));
    // The tray is built after the posted job runs, hence the wait.
    ASSERT_TRUE(eventually([&] { return backend->tray_menu("main").has_value(); }));
    EXPECT_EQ(*backend->tray_menu("main"), menu);
    // The icon went to the desktop's tray host.
    EXPECT_TRUE(eventually([&] { return watcher.received().size() == 1; })) << watcher.received().size();
    // An enabled item activates. A disabled item and an unknown id both return false.
    EXPECT_TRUE(backend->activate_tray_item("main", "tone:casual"));
    EXPECT_FALSE(backend->activate_tray_item("main", "disabled:2"));
    EXPECT_FALSE(backend->activate_tray_item("main", "nothing"));

    // The icon file changes with each image, and the new file is not empty.
    const auto first_icon = backend->tray_icon_file("main");
    ASSERT_TRUE(first_icon && std::filesystem::exists(*first_icon));
    ASSERT_TRUE(backend->set_tray_icon("main", red, false));
    const auto second_icon = backend->tray_icon_file("main");
    ASSERT_TRUE(second_icon && std::filesystem::exists(*second_icon));
    EXPECT_NE(*first_icon, *second_icon);
    EXPECT_NE(core::read_file(*second_icon).value_or(""), "");

    const std::vector<MenuItem> shorter{{.kind = MenuItem::Kind::Item, .id = "quit", .text = "Quit"}};
    // The menu is replaced wholesale. An unknown tray id makes set_tray_menu fail.
    ASSERT_TRUE(backend->set_tray_menu("main", shorter));
    EXPECT_EQ(*backend->tray_menu("main"), shorter);
    EXPECT_TRUE(backend->activate_tray_item("main", "quit"));
    EXPECT_FALSE(backend->set_tray_menu("other", shorter));
  });
  std::lock_guard lock(chosen_mutex);
  // Only the two activations reached the handler, in order; the disabled and unknown items never
  // did.
  EXPECT_EQ(chosen, (std::vector<std::string>{"tone:casual", "quit"}));
}

TEST_F(GtkBackendTest, NotificationsGoToTheDesktopsNotificationService) {
  if (!have_session_bus()) GTEST_SKIP() << "no session bus (dbus-daemon) for a notification service";
  // The server owns its name before the backend exists, so the backend finds the service from the
  // start.
  BusService server(BusService::Kind::Notifications);
  ASSERT_TRUE(server.owned());
  auto backend = make_backend();
  run(backend, [&](Application&) {
    ASSERT_TRUE(backend->notify(Notification{.id = 1, .title = "Retry now", .body = "The recording was kept."}));
    EXPECT_TRUE(eventually([&] { return !server.received().empty(); }));
  });
  // The server received exactly the title and body that were sent.
  EXPECT_EQ(server.received(), (std::vector<std::pair<std::string, std::string>>{{"Retry now", "The recording was kept."}}));
}

TEST_F(GtkBackendTest, ANotificationNeverWaitsForTheDesktopsAnswer) {
  if (!have_session_bus()) GTEST_SKIP() << "no session bus (dbus-daemon) for a notification service";
  // The server holds each Notify reply for three seconds.
  BusService server(BusService::Kind::Notifications, 3s);
  ASSERT_TRUE(server.owned());
  auto backend = make_backend();
  run(backend, [&](Application&) {
    ASSERT_TRUE(backend->notify(Notification{.id = 1, .title = "Repaste failed", .body = "first"}));
    ASSERT_TRUE(backend->notify(Notification{.id = 2, .title = "Repaste failed", .body = "second"}));
    // Both were handed over while the service still kept the first one's answer.
    EXPECT_FALSE(server.answered());
    // Up to twenty seconds, well above the three-second reply delay.
    EXPECT_TRUE(eventually([&] { return server.received().size() == 2; }, 20s));
  });
  EXPECT_EQ(server.received(), (std::vector<std::pair<std::string, std::string>>{{"Repaste failed", "first"},
                                                                               {"Repaste failed", "second"}}));
}

TEST_F(GtkBackendTest, APictureOfAPageShowsWhatItDraws) {
  auto backend = make_backend();
  run(backend, [&](Application& app) {
    open(app, "main");
    ASSERT_TRUE(backend->show("main"));
    Result<Image> picture = std::unexpected(std::string("none yet"));
    // The first frame may still be on its way.
    ASSERT_TRUE(eventually([&] {
      picture = backend->snapshot("main");
      // The first pixel's red value of 42 is the sign the page's background has been drawn.
      return picture && picture->width > 0 && picture->rgba.size() >= 4 && picture->rgba[0] == 42;
    }, 20s)) << (picture ? "" : picture.error());
    // The picture has the window's content size from open(), 480 by 320.
    EXPECT_EQ(picture->width, 480u);
    EXPECT_EQ(picture->height, 320u);
    // The page's background, opaque.
    EXPECT_EQ((std::array<uint8_t, 4>{picture->rgba[0], picture->rgba[1], picture->rgba[2], picture->rgba[3]}),
              (std::array<uint8_t, 4>{42, 157, 143, 255}));
    // An unknown label gives an error.
    EXPECT_FALSE(backend->snapshot("nowhere"));
  });
}

TEST_F(GtkBackendTest, APictureWaitsForThePageToComeToRestButNotForAnEndlessAnimation) {
  auto backend = make_backend();
  // A failed picture records a failure and gives four zeros, so the comparison that follows fails
  // instead of reading out of range.
  auto top_left = [](const Result<Image>& picture) {
    EXPECT_TRUE(picture) << (picture ? "" : picture.error());
    if (!picture || picture->rgba.size() < 4) return std::array<uint8_t, 4>{};
    return std::array<uint8_t, 4>{picture->rgba[0], picture->rgba[1], picture->rgba[2], picture->rgba[3]};
  };
  const std::array<uint8_t, 4> teal{42, 157, 143, 255};
  run(backend, [&](Application& app) {
    open(app, "main", "/moving.html");
    ASSERT_TRUE(backend->show("main"));
    // Two running animations, the fade and the spinner, show that the stylesheet has applied.
    ASSERT_TRUE(eventually([&] { return eval(*backend, "main", "return document.getAnimations().length;") == Json(2); },
                           20s));
    // Taken at once, the fade would still be on its way from black.
    EXPECT_EQ(top_left(backend->snapshot("main")), teal) << "the fade had not ended";

    // A smooth scroll is no animation of the page's, and is waited for too.
    open(app, "tall", "/tall.html");
    ASSERT_TRUE(backend->show("tall"));
    // 20320 is the 20000 px block plus the 320 px end. The scroll stops at the page's end, where
    // the teal block fills the view. A scrollY still below 20000 right after the call shows the
    // smooth scroll is under way when the snapshot starts.
    EXPECT_EQ(eval(*backend, "tall", "scrollTo({ top: 20320, behavior: 'smooth' }); return scrollY < 20000;"), Json(true));
    EXPECT_EQ(top_left(backend->snapshot("tall")), teal) << "the scroll had not ended";
  });
}

}  // namespace
}  // namespace ov::webview
