/*
 * Checks the built AppContext against the compiled values and against the web/ tree. The checks
 * cover identity and packaging, the grants each window resolves to, the embedded asset table, the
 * two script hashes, how URLs map to assets and policies, and build_on_own_stack's thread and
 * failure handling. The fixture builds a fresh context for each test. Many expectations are exact
 * counts and sizes, so a change to web/, the grants or the icon means updating them here.
 */
#include "app/entry/context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <set>

#include "app/entry/lib.h"
#include "app/update/config.h"
#include "ov-core/files.h"

namespace orvane {
namespace {

// Turns decompressed bytes into a string so they can be compared with what read_file returns.
std::string text_of(const ov::webview::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class Context : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_app_context();
    // A fatal failure in SetUp stops the test body from running on an empty context.
    ASSERT_TRUE(built) << built.error();
    context = std::move(*built);
  }
  const ov::webview::EmbeddedAssets& assets() const { return context.framework.assets; }
  AppContext context;
};

TEST_F(Context, CarriesTheApplicationsIdentityAndPackaging) {
  const auto& f = context.framework;
  EXPECT_EQ(f.product_name, "Orvane");
  EXPECT_EQ(f.identifier, "com.orvane.app");
  // The framework holds the re-serialised parsed version, so this holds only while kAppVersion is
  // already written in that form.
  EXPECT_EQ(f.version, kAppVersion);
  EXPECT_EQ(update::parse_version(f.version), context.version);
  EXPECT_EQ(context.package_name, "orvane");
  EXPECT_EQ(context.description, "AI voice typing that cleans up your speech and types into any app");
  EXPECT_EQ(context.authors, "");
  EXPECT_EQ(context.frontend_dist, "../dist");
  // The build leaves the policy empty; the run sets it.
  EXPECT_TRUE(f.csp.empty()) << "the run sets the policy";
  EXPECT_EQ(context.bundle_icons, (std::vector<std::string>{"icons/128x128@2x.png", "icons/128x128.png",
                                                            "icons/32x32.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(context.default_window_icon.width, 256u);
  EXPECT_EQ(context.default_window_icon.height, 256u);
  // 256 × 256 pixels × 4 RGBA bytes = 262144.
  EXPECT_EQ(context.default_window_icon.rgba.size(), 262144u);
  EXPECT_EQ(context.packaging.macos_minimum_system_version, "10.13");
  EXPECT_EQ(context.packaging.disk_image_width, 660u);
  EXPECT_EQ(context.packaging.disk_image_height, 400u);
  EXPECT_EQ(context.packaging.disk_image_app_position, (ScreenPoint{180, 170}));
  EXPECT_EQ(context.packaging.disk_image_applications_link_position, (ScreenPoint{480, 170}));
  EXPECT_EQ(context.packaging.mobile_minimum_system_version, "14.0");
  EXPECT_EQ(context.packaging.linux_package_release, "1");
  // One plugin entry: the updater, with no endpoints yet and the key in its transport form.
  ASSERT_EQ(f.plugins.size(), 1u);
  const auto& updater = f.plugins.at("updater");
  // No update endpoints are configured in the built context.
  EXPECT_EQ(updater.at("endpoints"), ov::webview::Json::array());
  // The same key the updater verifies packages with: one source for both.
  const std::string key = updater.at("pubkey").get<std::string>();
  EXPECT_EQ(key, update::default_update_config().public_key);
  EXPECT_EQ(key.size(), 152u);
}

TEST_F(Context, BothWindowsGetTheSame94BuiltInOperations) {
  const auto& acl = context.framework.acl;
  // The 94 operations come from the three permissions in default_capabilities.
  const auto main = acl.allowed("main");
  EXPECT_EQ(main.size(), 94u);
  // Both windows share one capability, so their allowed sets are equal.
  EXPECT_EQ(acl.allowed("indicator"), main);
  // Granted by core:window:allow-start-dragging.
  EXPECT_TRUE(acl.allows("main", "core:window|start_dragging"));
  // Neither the dialog nor the clipboard plugin is in the grant list, so both are refused.
  EXPECT_FALSE(acl.allows("indicator", "dialog|message"));
  EXPECT_FALSE(acl.allows("main", "clipboard-manager|write_text"));
}

TEST_F(Context, TheTableHoldsTheThirtyFourPageFilesAsBuilt) {
  // The exact set of files under web/ that the build embeds; adding or removing a page file means
  // editing this list.
  const std::set<std::string_view> expected = {
      "/index.html",
      "/build/renderer.js",
      "/modern-styles.css",
      "/tokens.css",
      "/recording-indicator-canvas.html",
      "/build/recording-indicator-canvas.js",
      "/logo.svg",
      "/art/noise-dark.png",
      "/art/noise-light.png",
      "/art/meadow-pixel-360.webp",
      "/art/night-sea-pixel-300.webp",
      "/art/night-sea-cropped-pixel-300.webp",
      "/art/butterfly-pixel.webp",
      "/onboarding/film-dark.webm",
      "/onboarding/film-light.webm",
      "/onboarding/film-dark.mp4",
      "/onboarding/film-light.mp4",
      "/onboarding/poster-dark.jpg",
      "/onboarding/poster-light.jpg",
      "/fonts/inter/Inter-Roman-latin.woff2",
      "/fonts/inter/Inter-Roman-latin-ext.woff2",
      "/fonts/inter/Inter-Roman-cyrillic.woff2",
      "/fonts/inter/Inter-Roman-cyrillic-ext.woff2",
      "/fonts/inter/Inter-Roman-greek.woff2",
      "/fonts/inter/Inter-Roman-greek-ext.woff2",
      "/fonts/inter/Inter-Roman-vietnamese.woff2",
      "/fonts/inter/Inter-Italic-latin.woff2",
      "/fonts/messina-sans/MessinaSans-Regular.woff2",
      "/fonts/messina-sans/MessinaSans-Regular.woff",
      "/fonts/messina-sans/MessinaSans-SemiBold.woff2",
      "/fonts/messina-sans/MessinaSans-SemiBold.woff",
      "/fonts/source-serif-4/sourceserif4-roman.woff2",
      "/fonts/source-serif-4/sourceserif4-italic.woff2",
      "/fonts/source-serif-4/OFL.txt",
  };
  std::set<std::string_view> keys;
  size_t plain = 0;
  size_t compressed = 0;
  // For each entry the table lookup must return that very entry, and the decompressed bytes must
  // match the file in web/.
  for (const auto& entry : assets().table.entries()) {
    keys.insert(entry.key);
    plain += entry.plain_size;
    compressed += entry.data.size();
    // Each entry is found through the table and is the file of web/ byte for byte.
    ASSERT_EQ(assets().table.find(entry.key), &entry);
    // plain_size is passed as the expected decompressed length.
    auto bytes = ov::webview::brotli_decompress(entry.data, entry.plain_size);
    ASSERT_TRUE(bytes) << entry.key;
    // OV_SOURCE_DIR points the test at the source tree, so a stale embedded table fails here.
    auto on_disk = ov::core::read_file(std::string(OV_SOURCE_DIR) + "/web" + std::string(entry.key));
    ASSERT_TRUE(on_disk) << entry.key;
    EXPECT_TRUE(text_of(*bytes) == *on_disk) << entry.key << " differs from web/: rebuild";
  }
  EXPECT_EQ(keys, expected);
  // The set compares names; this count also shows the table holds no duplicate keys.
  EXPECT_EQ(assets().table.entries().size(), 34u);
  // Compressed in total smaller than the plain bytes.
  EXPECT_LT(compressed, plain);
}

TEST_F(Context, TheScriptHashesAreThoseOfTheScriptsAsServed) {
  // Hash i belongs to scripts[i]: renderer first, then the indicator canvas.
  ASSERT_EQ(assets().script_hashes.size(), 2u);
  const std::string_view scripts[] = {"/build/renderer.js", "/build/recording-indicator-canvas.js"};
  for (size_t i = 0; i < 2; ++i) {
    auto answer = ov::webview::lookup_asset(assets(), scripts[i], "");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->mime, "text/javascript");
    // Hashed over the body as served after decompression, which is what the page's policy must
    // match.
    EXPECT_EQ(ov::webview::script_hash_source(answer->body), assets().script_hashes[i]) << scripts[i];
    EXPECT_EQ(assets().script_hashes[i].size(), 53u);
  }
}

TEST_F(Context, PagesAndFilesAreAnsweredAsThePagesAskForThem) {
  // A policy built for a local origin, as the run would complete it.
  const std::string policy = content_security_policy("http://127.0.0.1:8787");
  struct Case {
    std::string_view url;
    std::string_view key;
    std::string_view mime;
  };
  // Extensionless routes such as /settings fall back to /index.html, and query strings such as
  // ?v=3 are ignored when looking up the key.
  for (const auto& c : std::vector<Case>{
           {"orvane://localhost/", "/index.html", "text/html"},
           {"orvane://localhost/settings", "/index.html", "text/html"},
           {"orvane://localhost/recording-indicator-canvas.html", "/recording-indicator-canvas.html", "text/html"},
           {"orvane://localhost/modern-styles.css?v=3", "/modern-styles.css", "text/css"},
           {"orvane://localhost/tokens.css", "/tokens.css", "text/css"},
           {"orvane://localhost/logo.svg", "/logo.svg", "image/svg+xml"},
           {"orvane://localhost/art/noise-dark.png", "/art/noise-dark.png", "image/png"},
           {"orvane://localhost/art/butterfly-pixel.webp", "/art/butterfly-pixel.webp", "image/webp"},
           {"orvane://localhost/onboarding/poster-dark.jpg", "/onboarding/poster-dark.jpg", "image/jpeg"},
           {"orvane://localhost/onboarding/poster-light.jpg", "/onboarding/poster-light.jpg", "image/jpeg"},
           {"orvane://localhost/onboarding/film-dark.webm", "/onboarding/film-dark.webm", "video/webm"},
           {"orvane://localhost/onboarding/film-light.mp4", "/onboarding/film-light.mp4", "video/mp4"},
           {"orvane://localhost/fonts/inter/Inter-Roman-latin.woff2", "/fonts/inter/Inter-Roman-latin.woff2",
            "application/font-woff"},
           {"orvane://localhost/fonts/messina-sans/MessinaSans-Regular.woff",
            "/fonts/messina-sans/MessinaSans-Regular.woff", "application/font-woff"},
           {"orvane://localhost/fonts/source-serif-4/OFL.txt", "/fonts/source-serif-4/OFL.txt", "text/plain"},
       }) {
    auto path = ov::webview::asset_path_of_url(c.url, ov::webview::PageOrigins::OwnScheme);
    ASSERT_TRUE(path) << c.url;
    auto answer = ov::webview::lookup_asset(assets(), *path, policy);
    ASSERT_TRUE(answer) << c.url;
    EXPECT_EQ(answer->key, c.key) << c.url;
    EXPECT_EQ(answer->mime, c.mime) << c.url;
    // Only HTML answers carry a policy; other files come back with none.
    EXPECT_EQ(answer->csp.has_value(), c.mime == "text/html") << c.url;
    if (answer->csp) {
      // The served policy lists both script hashes in table order within script-src.
      EXPECT_NE(answer->csp->find(
                    fmt::format("script-src 'self' {} {};", assets().script_hashes[0], assets().script_hashes[1])),
                std::string::npos)
          << *answer->csp;
    }
  }
}

TEST(ContextThread, TheBuildRunsOnAThreadWithTheLargeStackAndItsFailureIsCarriedOver) {
  size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  auto built = build_on_own_stack([&]() -> std::expected<AppContext, std::string> {
    pthread_attr_t attr;
    // pthread_getattr_np reads the running thread's actual stack size; if it fails, stack stays 0
    // and the check below fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    other_thread = !pthread_equal(caller, pthread_self());
    return build_app_context();
  });
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(other_thread);
  // At least the requested size, since the system may round it up.
  EXPECT_GE(stack, kContextStackSize);
  // An error returned by build passes through unchanged.
  auto failed = build_on_own_stack([]() -> std::expected<AppContext, std::string> { return std::unexpected("bad"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "bad");
  auto thrown =
      build_on_own_stack([]() -> std::expected<AppContext, std::string> { throw std::runtime_error("exploded"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "exploded");
  // A stack no thread can have: the thread is never started.
  auto refused =
      build_on_own_stack([]() -> std::expected<AppContext, std::string> { return AppContext{}; }, size_t{1} << 62);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unable to create thread with 8MiB stack");
}

}  // namespace
}  // namespace orvane
