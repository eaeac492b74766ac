#include "app/context.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <span>

#include "app/indicator/sender.h"
#include "app/version.h"
#include "app/main_window.h"
#include "app/png.h"
#include "ov-core/runtime/thread.h"

namespace orvane {
namespace assets {
extern const std::span<const uint8_t> app_icon_png;
}

namespace {

constexpr std::string_view kPackageName = "orvane";
constexpr std::string_view kDescription = "AI voice typing that cleans up your speech and types into any app";
constexpr std::string_view kFrontendDist = "../dist";
// The minisign public key of the release service (base64 of the key file).
constexpr std::string_view kUpdatePublicKey = OV_UPDATE_PUBLIC_KEY;

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::string>> parse_identifiers(std::string_view text, bool numeric_without_zeros) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    const bool numeric = std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric_without_zeros && numeric && id.size() > 1 && id.front() == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// Both windows get the same grants: the framework's core defaults, dragging
// the main window by its toolbar, and asking whether notifications may show.
std::vector<ov::webview::Capability> default_capabilities() {
  return {ov::webview::Capability{
      .identifier = "default",
      .windows = {std::string(kMainWindowLabel), std::string(indicator::kIndicatorLabel)},
      .permissions = {"core:default", "core:window:allow-start-dragging", "notification:allow-is-permission-granted"},
  }};
}

}  // namespace

std::string SemanticVersion::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + join(pre_release);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  const size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  auto core = parse_identifiers(text, true);
  if (!core || core->size() != 3) return std::nullopt;
  auto major = parse_number((*core)[0]);
  auto minor = parse_number((*core)[1]);
  auto patch = parse_number((*core)[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::expected<AppContext, std::string> build_app_context(ov::webview::EmbeddedAssets assets) {
  AppContext context;
  auto version = parse_semantic_version(app_version());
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
  auto acl = ov::webview::resolve_capabilities(context.capabilities);
  if (!acl) return std::unexpected(acl.error());

  auto& framework = context.framework;
  framework.product_name = kProductName;
  framework.version = context.version.text();
  framework.identifier = kIdentifier;
  framework.plugins = ov::webview::Json::object();
  framework.plugins["updater"] =
      ov::webview::Json{{"endpoints", ov::webview::Json::array()}, {"pubkey", std::string(kUpdatePublicKey)}};
  framework.assets = std::move(assets);
  framework.acl = std::move(*acl);
  return context;
}

std::expected<AppContext, std::string> build_app_context() { return build_app_context(embedded_web_assets()); }

std::expected<AppContext, std::string> build_on_own_stack(
    const std::function<std::expected<AppContext, std::string>()>& build, size_t stack_size) {
  struct Job {
    const std::function<std::expected<AppContext, std::string>()>* build;
    std::expected<AppContext, std::string> result = std::unexpected(std::string("the context was not built"));
  } job{&build};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(std::string(kContextThreadFailure));
  pthread_t thread{};
  const bool started = pthread_attr_setstacksize(&attr, stack_size) == 0 &&
                       pthread_create(
                           &thread, &attr,
                           [](void* arg) -> void* {
                             auto* j = static_cast<Job*>(arg);
                             ov::core::runtime::set_current_thread_name("ov-context");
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
  pthread_attr_destroy(&attr);
  if (!started) return std::unexpected(std::string(kContextThreadFailure));
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace orvane
