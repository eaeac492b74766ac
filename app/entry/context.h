#pragma once
// The application context: what the application carries compiled in and hands
// to the web-view framework at start. Its identity (name, version, identifier,
// description), the embedded pages and their script hashes, icons and
// packaging values, the plugins' settings and the built-in framework
// operations each window may call. Nothing in it is read from a file or
// changed by the user; the content-security policy is set by the run.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/semver.h"
#include "ov-webview/application.h"

namespace orvane {

// The identity the application reports. The version is the project version of
// the top CMakeLists.txt, the one place it is set.
inline constexpr std::string_view kProductName = "Orvane";
inline constexpr std::string_view kIdentifier = "com.orvane.app";
inline constexpr std::string_view kAppVersion = OV_APP_VERSION;

// The embedded pages (generated from web/ when the application is built).
ov::webview::EmbeddedAssets embedded_web_assets();

struct ScreenPoint {
  uint32_t x = 0;
  uint32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// What only the packaging step reads.
struct PackagingValues {
  // Oldest macOS the application bundle declares (the executable needs 12).
  std::string macos_minimum_system_version = "10.13";
  // The disk image's window and where its two icons sit.
  uint32_t disk_image_width = 660;
  uint32_t disk_image_height = 400;
  ScreenPoint disk_image_app_position{180, 170};
  ScreenPoint disk_image_applications_link_position{480, 170};
  // The other platforms' defaults.
  std::string mobile_minimum_system_version = "14.0";
  std::string linux_package_release = "1";
};

struct AppContext {
  // Identity, plugins, embedded pages, hashes and the resolved grants, as
  // the framework reads them. Its policy is empty until the run sets it.
  ov::webview::Context framework;
  update::Version version;
  std::string package_name;
  std::string description;
  std::string authors;
  // Where the embedded pages came from, relative to the configuration.
  std::string frontend_dist;
  // The packaging step's icon files, in order.
  std::vector<std::string> bundle_icons;
  ov::webview::Image default_window_icon;
  PackagingValues packaging;
  // What the resolved grants came from.
  std::vector<ov::webview::Capability> capabilities;
};

// Builds the context from the compiled values and `assets`. Fails when the
// version does not parse, the icon does not decode or a grant names an
// unknown permission: none of which a correct build produces.
std::expected<AppContext, std::string> build_app_context(ov::webview::EmbeddedAssets assets);
// The same with the embedded pages.
std::expected<AppContext, std::string> build_app_context();

// The context building allocates a few thousand small objects; it runs on a
// thread of its own with a stack of this size, which the run waits for.
inline constexpr size_t kContextStackSize = size_t{8} << 20;

inline constexpr std::string_view kContextThreadFailure = "unable to create thread with 8MiB stack";

// Runs `build` on a new thread with a stack of `stack_size` bytes and waits
// for it: kContextThreadFailure when the thread cannot be started; a failure
// of `build` (its error, or an exception's text) is carried over.
std::expected<AppContext, std::string> build_on_own_stack(
    const std::function<std::expected<AppContext, std::string>()>& build, size_t stack_size = kContextStackSize);

}  // namespace orvane
