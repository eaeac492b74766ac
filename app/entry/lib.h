#pragma once
// Process entry and the assembly of the application.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/entry/context.h"
#include "app/entry/logging.h"
#include "app/services.h"
#include "ov-backend/config.h"
#include "ov-backend/session_store.h"
#include "ov-core/runtime/clock.h"
#include "ov-os/accessibility.h"
#include "ov-os/audio_host.h"
#include "ov-os/event_tap.h"
#include "ov-os/hotkey_registrar.h"
#include "ov-os/keyboard.h"
#include "ov-os/login_items.h"
#include "ov-platform/platform.h"
#include "ov-webview/application.h"
#include "ov-webview/driver.h"

namespace orvane {

// The pages' policy: the fixed directives, then connect-src with 'self', the
// two command-bridge sources and, when the base URL parses, the API server's
// origin.
std::string content_security_policy(std::string_view api_base);

// Everything run needs that differs between the executable and a test.
struct RunOptions {
  // This launch's arguments (the program name first) and working directory.
  std::vector<std::string> args;
  std::string cwd;
  std::shared_ptr<ov::webview::Backend> backend;
  std::shared_ptr<ov::core::runtime::Clock> clock;
  std::optional<std::filesystem::path> home;
  // The single-instance socket's folder; none: the per-user default.
  std::optional<std::filesystem::path> instance_dir;
  // Readable once the process is asked to end (a stop signal): a second
  // launch's hand-over gives up then. -1: none.
  int interrupt_fd = -1;
  // The system's services as the application gets them; `runtime` is made by
  // the run on `clock`.
  AppEnvironment system;
  std::shared_ptr<logging::AppLogger> logger;
  // Builds the application context; none: the compiled one
  // (build_app_context). Runs on the context thread.
  std::function<std::expected<AppContext, std::string>()> build_context;
  // Called once the application is built, before its loop runs.
  std::function<void(const std::shared_ptr<ov::webview::Application>&)> on_built;
  // The recording service; none: the application's own.
  std::shared_ptr<RecordingController> recording_controller;
  // Ends the run once setup is done, as if the system asked the loop to end.
  bool quit_after_start = false;
};

// The built-in endpoints moved to another port of the same loopback host, for
// runs against a dev service on a free port. Refused unless both endpoints are
// plain HTTP on 127.0.0.1 or localhost: a build that talks to the real
// service is never redirected from the command line.
std::expected<ov::backend::BackendConfig, std::string> with_dev_service_port(ov::backend::BackendConfig config,
                                                                             std::string_view port);

// Assembles the application and runs its loop on the calling thread; the
// process's exit status.
int run_with(RunOptions options);

// What a run asks of the backend that opens real windows.
struct WindowsRequest {
  // The pages' own storage (local storage), kept across runs.
  std::filesystem::path storage_dir;
  // A scenario run reads what the backend did.
  bool record = false;
  // Tests drive the pages through scripts ("--automation").
  bool automation = false;
  // Runs this program again ("Restart now" after an update): the executable
  // file this run started from, which an update replaced.
  std::function<void()> restart;
};
// The backend that opens real windows, and the same backend as a driver sees it.
struct WindowsBackend {
  std::shared_ptr<ov::webview::Backend> backend;
  std::shared_ptr<ov::webview::Drivable> driver;
};
using WindowsBackendMaker = std::function<std::expected<WindowsBackend, std::string>(const WindowsRequest&)>;

// Whether this run opens real windows: a maker exists, neither "--headless"
// nor "--headless-script=" is among the arguments, and the environment names
// a display (DISPLAY or WAYLAND_DISPLAY not empty).
bool wants_windows(const std::vector<std::string>& args, const std::function<const char*(const char*)>& getenv);

// The executable's run on the simulated desktop: real windows from
// `make_windows` when wants_windows() says so (the headless backend when it
// fails), else the headless backend. Arguments of its own:
// "--quit-after-start", "--headless", "--headless-script=<file>",
// "--dev-service-port=<port>", "--sim-root=<folder>" (the simulated system's
// root: its Applications folder is <folder>/Applications and an executable
// below it runs from its path inside it) and the scenario run's
// "--scenario=<file>", "--transcript=<file>", "--fixtures=<folder>",
// "--sign-in-codes=<file>", "--shots=<folder>" (app/entry/scenario.h), and
// "--automation", which lets a scenario's page steps run scripts in the windows'
// pages (tests only; refused by the windows otherwise). A bad argument ends the
// run with status 2. A restart runs the executable's file again in the
// same process, with the same arguments.
int run(int argc, char** argv, WindowsBackendMaker make_windows = {});

}  // namespace orvane
