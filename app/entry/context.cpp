/*
 * Builds the AppContext the web-view framework starts from, using compiled constants, the embedded
 * pages and the embedded icon, and can run that build on a thread with a chosen stack size.
 * build_app_context stops at the first failure: a version that does not parse, an icon that does
 * not decode or grants that do not resolve. build_on_own_stack gives the thread a Job kept on the
 * caller's stack and joins the thread before reading the result, so the Job outlives the thread.
 */
#include "app/entry/context.h"

#include <fmt/format.h>
#include <pthread.h>

#include <exception>
#include <span>

#include "app/indicator/sender.h"
#include "app/ui/main_window.h"
#include "app/ui/png.h"
#include "app/update/config.h"
#include "app/entry/version.h"
#include "ov-core/runtime/thread.h"

namespace orvane {
namespace assets {
// Encoded PNG bytes of the default window icon, which decode_png turns into an image during the
// build.
extern const std::span<const uint8_t> app_icon_png;
}

namespace {

constexpr std::string_view kPackageName = "orvane";
constexpr std::string_view kDescription = "AI voice typing that cleans up your speech and types into any app";
constexpr std::string_view kFrontendDist = "../dist";

// Both windows get the same grants: the framework's core defaults, dragging
// the main window by its toolbar, and asking whether notifications may show.
std::vector<ov::webview::Capability> default_capabilities() {
  // One capability lists both window labels, so both windows resolve to the same set of allowed
  // operations.
  return {ov::webview::Capability{
      .identifier = "default",
      .windows = {std::string(kMainWindowLabel), std::string(indicator::kIndicatorLabel)},
      .permissions = {"core:default", "core:window:allow-start-dragging", "notification:allow-is-permission-granted"},
  }};
}

}  // namespace

std::expected<AppContext, std::string> build_app_context(ov::webview::EmbeddedAssets assets) {
  AppContext context;
  auto version = update::parse_version(app_version());
  if (!version) return std::unexpected(fmt::format("the version {} is not a semantic version", app_version()));
  context.version = std::move(*version);
  context.package_name = kPackageName;
  context.description = kDescription;
  context.frontend_dist = kFrontendDist;
  context.bundle_icons = {"icons/128x128@2x.png", "icons/128x128.png", "icons/32x32.png", "icons/icon.icns",
                          "icons/icon.ico"};
  auto icon = decode_png(assets::app_icon_png);
  if (!icon) return std::unexpected("the window icon does not decode");
  context.default_window_icon = std::move(*icon);
  context.capabilities = default_capabilities();
  // Resolved from the same list stored in context.capabilities, so the stored grants and the
  // resolved ACL always agree.
  auto acl = ov::webview::resolve_capabilities(context.capabilities);
  if (!acl) return std::unexpected(acl.error());

  auto& framework = context.framework;
  framework.product_name = kProductName;
  // The framework gets the parsed version serialised again, not the raw string, so both fields
  // come from one value.
  framework.version = update::to_string(context.version);
  framework.identifier = kIdentifier;
  framework.plugins = ov::webview::Json::object();
  // No endpoints, and the public key comes from the updater's own default config, so the key the
  // framework carries matches the one packages are checked with.
  framework.plugins["updater"] =
      ov::webview::Json{{"endpoints", ov::webview::Json::array()}, {"pubkey", update::default_update_config().public_key}};
  framework.assets = std::move(assets);
  framework.acl = std::move(*acl);
  return context;
}

std::expected<AppContext, std::string> build_app_context() { return build_app_context(embedded_web_assets()); }

std::expected<AppContext, std::string> build_on_own_stack(
    const std::function<std::expected<AppContext, std::string>()>& build, size_t stack_size) {
  struct Job {
    const std::function<std::expected<AppContext, std::string>()>* build;
    // Starts as an error; every path of the thread body overwrites it.
    std::expected<AppContext, std::string> result = std::unexpected(std::string("the context was not built"));
  } job{&build};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(std::string(kContextThreadFailure));
  pthread_t thread{};
  // The && short-circuits: if the stack size is refused, pthread_create is never called, and both
  // failures give kContextThreadFailure.
  const bool started = pthread_attr_setstacksize(&attr, stack_size) == 0 &&
                       pthread_create(
                           &thread, &attr,
                           [](void* arg) -> void* {
                             auto* j = static_cast<Job*>(arg);
                             ov::core::runtime::set_current_thread_name("ov-context");
                             // No exception may leave the thread entry; any exception becomes the
                             // error text instead.
                             try {
                               j->result = (*j->build)();
                             } catch (const std::exception& e) {
                               j->result = std::unexpected(std::string(e.what()));
                             } catch (...) {
                               j->result = std::unexpected(std::string("unknown failure"));
                             }
                             return nullptr;
                           },
                           &job) == 0;
  // The attributes are destroyed whether or not the thread started; they are not needed after
  // pthread_create.
  pthread_attr_destroy(&attr);
  if (!started) return std::unexpected(std::string(kContextThreadFailure));
  // The join makes the thread's write to job.result visible before it is moved out.
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace orvane
