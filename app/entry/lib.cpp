#include "app/entry/lib.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/commands/registry.h"
#include "app/entry/events.h"
#include "app/install/packaging.h"
#include "app/indicator/setup.h"
#include "app/ui/main_window.h"
#include "app/entry/scenario.h"
#include "app/account/secret_store.h"
#include "app/entry/startup.h"
#include "app/entry/version.h"
#include "app/ui/window.h"
#include "ov-backend/http.h"
#include "ov-core/files.h"
#include "ov-core/log.h"
#include "ov-core/runtime/pool.h"
#include "ov-core/runtime/thread.h"
#include "ov-core/url.h"
#include "ov-os/sim/sim_desktop.h"
#include "ov-platform/macos/mod.h"
#include "ov-webview/headless.h"
#include "ov-webview/relaunch.h"

namespace orvane {
namespace {

constexpr std::string_view kTarget = "orvane_lib::startup";

constexpr std::string_view kPolicyTemplate =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data:; media-src "
    "'self' blob:; frame-src 'self'; font-src 'self' data:; object-src 'none'; base-uri 'self'; form-action "
    "'self'; connect-src ";

// The two sources through which pages reach the command bridge.
constexpr std::string_view kBridgeScheme = "ipc:";
constexpr std::string_view kBridgeOrigin = "http://ipc.localhost";

// Libraries loaded with the executable (the web engine's) start threads
// before main, with every signal open; a stop signal the kernel hands to one
// of them would end the process on the spot. Such a thread keeps the stop
// signals closed from then on and raises the signal again for the process,
// where the stop descriptor reads it.
void forward_stop_signal(int signal, siginfo_t*, void* context) {
  const int saved = errno;
  auto* interrupted = static_cast<ucontext_t*>(context);
  sigaddset(&interrupted->uc_sigmask, SIGINT);
  sigaddset(&interrupted->uc_sigmask, SIGTERM);
  ::kill(::getpid(), signal);
  errno = saved;
}

}  // namespace

std::string content_security_policy(std::string_view api_base) {
  std::string sources = fmt::format("'self' {} {}", kBridgeScheme, kBridgeOrigin);
  if (auto url = ov::core::parse_url(api_base)) sources += " " + url->origin();
  return std::string(kPolicyTemplate) + sources;
}

std::expected<ov::backend::BackendConfig, std::string> with_dev_service_port(ov::backend::BackendConfig config,
                                                                             std::string_view port) {
  uint32_t number = 0;
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    for (char c : port) number = number * 10 + uint32_t(c - '0');
  }
  if (!digits || number == 0 || number > 65535) return std::unexpected(fmt::format("not a port: {}", port));
  auto moved = [&](std::string& base) -> bool {
    auto url = ov::core::parse_url(base);
    if (!url || url->scheme != "http" || !url->host || (*url->host != "127.0.0.1" && *url->host != "localhost")) {
      return false;
    }
    base = fmt::format("http://{}:{}", *url->host, number);
    return true;
  };
  if (!moved(config.api_base) || !moved(config.auth_url)) {
    return std::unexpected("this build's service endpoints are not the loopback dev service");
  }
  return config;
}

int run_with(RunOptions options) {
  // Runs made without run() report their threads' failures the same way.
  ov::core::runtime::install_failure_hook(kTarget);
  auto backend = options.backend ? options.backend : std::make_shared<ov::webview::HeadlessBackend>();
  auto clock = options.clock
                   ? options.clock
                   : std::static_pointer_cast<ov::core::runtime::Clock>(ov::core::runtime::SystemClock::instance());

  ov::webview::Builder builder(backend);
  builder.single_instance(on_second_instance, ov::webview::SecondLaunch{options.args, options.cwd},
                          {.dir = options.instance_dir, .clock = clock, .interrupt_fd = options.interrupt_fd});
  builder.plugin(ov::webview::Plugin::Dialog)
      .plugin(ov::webview::Plugin::Notification)
      .plugin(ov::webview::Plugin::Opener)
      .plugin(ov::webview::Plugin::Clipboard);

  // The compiled context, built on a thread with a large stack that this
  // thread waits for.
  auto context = build_on_own_stack(options.build_context ? options.build_context : [] { return build_app_context(); });
  if (!context) {
    if (context.error() == kContextThreadFailure) {
      ov::core::log::error(kTarget, "{}", context.error());
    } else {
      ov::core::log::error(kTarget, "The application context cannot be created: {}", context.error());
    }
    return 1;
  }
  context->framework.csp = content_security_policy(options.system.backend_config.api_base);
  // Only a standalone build updates itself; the feed comes with each check.
  const std::function<const char*(const char*)> environment =
      options.system.getenv ? options.system.getenv : [](const char* name) -> const char* { return ::getenv(name); };
  if (packaging_kind(environment) == PackagingKind::Standalone) {
    context->framework.plugins["updater"] =
        Json{{"pubkey", options.system.update_config.public_key}, {"endpoints", Json::array()}};
    builder.plugin(ov::webview::Plugin::Updater);
  } else {
    context->framework.plugins.erase("updater");
  }

  AppEnvironment system = std::move(options.system);
  system.runtime = std::make_shared<ov::core::runtime::Runtime>(clock);
  // Done once the start-up task has logged its record, not when setup returns.
  if (options.quit_after_start) system.on_started = [](App& app) { app.app_handle->exit(0); };
  SetupEnvironment env{
      .home = options.home,
      .logger = options.logger,
      .recording_controller = options.recording_controller,
      .app = std::move(system),
  };
  builder.invoke_handler(commands::invoke_handler);
  builder.on_page_load([](ov::webview::Application& handle, const std::string& label, ov::webview::PageLoad event) {
    on_main_page_load(handle, label, event);
    indicator::on_indicator_page_load(handle, label, event);
  });
  builder.on_window_event(
      [](ov::webview::Application& handle, const std::string& label, ov::webview::WindowEvent& event) {
        on_main_window_event(handle, label, event);
        indicator::on_indicator_window_event(handle, label, event);
      });
  builder.setup([env = std::move(env)](ov::webview::Application& handle) { return setup(handle, env); });

  auto built = builder.build(std::move(context->framework));
  if (!built) {
    ov::core::log::error(kTarget, "error while building Orvane: {}", built.error());
    return 1;
  }
  if (options.on_built) options.on_built(*built);
  return (*built)->run(on_run_event);
}

bool wants_windows(const std::vector<std::string>& args, const std::function<const char*(const char*)>& getenv) {
  for (const auto& arg : args) {
    if (arg == "--headless" || arg.starts_with("--headless-script=")) return false;
  }
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = getenv(name);
    if (value && value[0] != '\0') return true;
  }
  return false;
}

int run(int argc, char** argv, WindowsBackendMaker make_windows) {
  // Before anything else touches them, so that no library clean-up runs at
  // exit under a transfer still in flight; a failure shows where the HTTP
  // client is made.
  (void)ov::backend::init_network_libraries();

  // Ctrl-C and SIGTERM end the run through the quit path. Blocked before any
  // thread starts and read from a descriptor, so that a second launch's
  // hand-over can watch for them too.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The forwarder goes in before the block: a library's thread that does not
  // block them would otherwise meet the default action (the process ends) in
  // between.
  struct sigaction forward {};
  forward.sa_sigaction = forward_stop_signal;
  forward.sa_mask = stop_signals;
  forward.sa_flags = SA_SIGINFO | SA_RESTART;
  ::sigaction(SIGINT, &forward, nullptr);
  ::sigaction(SIGTERM, &forward, nullptr);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int stop_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);

  auto logger = logging::install_logger();
  if (!logger) std::fprintf(stderr, "A logger was installed before the application's own; keeping it\n");
  ov::core::runtime::install_failure_hook(kTarget);

  RunOptions options;
  options.interrupt_fd = stop_fd;
  if (logger) options.logger = *logger;
  options.args.assign(argv, argv + argc);
  char cwd[4096];
  if (::getcwd(cwd, sizeof(cwd))) options.cwd = cwd;

  auto scenario_options = scenario::runner_options_from_args(options.args);
  if (!scenario_options) {
    std::fprintf(stderr, "Could not use the scenario: %s\n", scenario_options.error().c_str());
    return 2;
  }

  // The simulated system sees the bundle this executable really runs from,
  // which an update replaces and a restart runs again, whichever backend asks.
  std::error_code exe_error;
  const std::string executable = std::filesystem::canonical("/proc/self/exe", exe_error).string();
  auto restart = [executable, args = options.args] {
    const auto failed = ov::webview::relaunch(executable, args);
    ov::core::log::error(kTarget, "Could not restart {}: {}", executable, failed.message());
  };

  auto headless = std::make_shared<ov::webview::HeadlessBackend>();
  headless->set_restart_handler(restart);
  std::shared_ptr<ov::webview::Drivable> driver = headless;
  options.backend = headless;
  if (make_windows && wants_windows(options.args, ::getenv)) {
    const bool automation = std::ranges::find(options.args, "--automation") != options.args.end();
    auto windows = make_windows(WindowsRequest{.storage_dir = app_data_dir(ov::core::home_dir()) / "WebKit",
                                               .record = scenario_options->has_value(),
                                               .automation = automation,
                                               .restart = restart});
    if (windows) {
      options.backend = windows->backend;
      driver = windows->driver;
    } else {
      ov::core::log::warn(kTarget, "Could not open windows ({}); running without them", windows.error());
    }
  }
  std::optional<std::string> sim_root;
  for (const auto& arg : options.args) {
    if (arg == "--quit-after-start") options.quit_after_start = true;
    constexpr std::string_view kSimRoot = "--sim-root=";
    if (arg.starts_with(kSimRoot)) {
      std::error_code ec;
      const auto root = std::filesystem::canonical(arg.substr(kSimRoot.size()), ec);
      if (ec || !std::filesystem::is_directory(root)) {
        std::fprintf(stderr, "Could not use the simulated root: %s is not a folder\n", arg.substr(kSimRoot.size()).c_str());
        return 2;
      }
      sim_root = root.string();
    }
    constexpr std::string_view kPort = "--dev-service-port=";
    if (arg.starts_with(kPort)) {
      auto config = with_dev_service_port(options.system.backend_config, std::string_view(arg).substr(kPort.size()));
      if (!config) {
        std::fprintf(stderr, "Could not use the dev service port: %s\n", config.error().c_str());
        return 2;
      }
      options.system.backend_config = *config;
    }
    constexpr std::string_view kScript = "--headless-script=";
    if (arg.starts_with(kScript)) {
      auto text = ov::core::read_file(arg.substr(kScript.size()));
      auto script = text ? ov::core::json::parse(*text) : std::nullopt;
      auto applied = script ? headless->apply_script(*script)
                            : std::expected<void, std::string>(std::unexpected("not readable JSON"));
      if (!applied) {
        std::fprintf(stderr, "Could not use the headless script: %s\n", applied.error().c_str());
        return 2;
      }
    }
  }

  // The simulated system's keychain lives in the user's home, as a Mac's does,
  // so a stored sign-in outlasts the run.
  auto desktop = ov::os::sim::SimDesktop::create({.home = ov::core::home_dir()});
  if (sim_root) desktop->system().set_disk_root(*sim_root);
  if (!exe_error) desktop->system().run_from(executable);
  auto services = desktop->services();
  options.system.platform = ov::platform::macos::make_platform(services);
  options.system.login_items = services.login_items;
  options.system.event_taps = services.event_taps;
  options.system.keyboard = services.keyboard;
  options.system.accessibility = services.accessibility;
  options.system.hot_keys = services.hot_keys;
  options.system.secrets = std::make_shared<KeychainSecretStore>(services.keychain);
  options.system.audio_host = services.audio_host;

  std::shared_ptr<scenario::ScenarioRunner> runner;
  if (*scenario_options) {
    auto created = scenario::ScenarioRunner::create(std::move(**scenario_options), driver, desktop,
                                                    ov::core::runtime::SystemClock::instance());
    if (!created) {
      std::fprintf(stderr, "Could not use the scenario: %s\n", created.error().c_str());
      return 2;
    }
    runner = *created;
  }
  options.on_built = [stop_signals, stop_fd, runner](const std::shared_ptr<ov::webview::Application>& handle) {
    ov::core::runtime::spawn_thread("ov-signals", [stop_signals, stop_fd, weak = std::weak_ptr(handle)] {
      for (;;) {
        if (stop_fd >= 0) {
          signalfd_siginfo info{};
          const ssize_t n = ::read(stop_fd, &info, sizeof info);
          if (n < 0 && errno == EINTR) continue;
          if (n != ssize_t(sizeof info)) return;
        } else if (int signal = 0; sigwait(&stop_signals, &signal) != 0) {
          return;
        }
        auto locked = weak.lock();
        if (!locked) return;
        on_stop_signal(*locked);
      }
    }).detach();
    if (runner) runner->start(handle);
  };
  int status = run_with(std::move(options));
  // Still here after a restart: starting again failed, the quit itself did not.
  if (status == ov::webview::kRestartExitCode) status = 0;
  return runner ? runner->finish(status) : status;
}

}  // namespace orvane
