#include "ov-webview/assets.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace ov::webview {
namespace {

class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ov-assets-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base = pattern;
    root = base / "web";
    std::filesystem::create_directories(root / "build");
    write(root / "index.html", "<html></html>");
    write(root / "build" / "renderer.js", "run()");
    write(root / "a b.css", "x");
    write(base / "secret.txt", "secret");
    std::filesystem::create_symlink(base / "secret.txt", root / "leak.txt");
  }
  void TearDown() override { std::filesystem::remove_all(base); }
  static void write(const std::filesystem::path& p, std::string_view text) { std::ofstream(p) << text; }

  std::filesystem::path base, root;
};

TEST_F(AssetsTest, ServesFilesOfTheFolderOnly) {
  DirectoryAssets assets(root);
  EXPECT_EQ(assets.get("/build/renderer.js"), (Bytes{'r', 'u', 'n', '(', ')'}));
  for (std::string_view key : {"/../secret.txt", "/build/../../secret.txt", "/leak.txt", "/build",
                               "/build//renderer.js", "build/renderer.js", "/build\\renderer.js", "/missing.js", "/"}) {
    EXPECT_EQ(assets.get(key), std::nullopt) << key;
  }
}

TEST(AssetUrls, MapOwnContentToKeys) {
  struct Case {
    std::string_view url;
    std::optional<std::string> key;
  };
  for (const auto& c : std::vector<Case>{
           {"orvane://localhost/", "/index.html"},
           {"orvane://localhost", "/index.html"},
           {"orvane://localhost/build/renderer.js?v=3#x", "/build/renderer.js"},
           {"http://orvane.localhost/modern-styles.css?v=3", "/modern-styles.css"},
           {"orvane://localhost/a%20b.css", "/a b.css"},
           {"orvane://localhost/bad%2", "/bad%2"},
           {"orvane://localhostevil/x", std::nullopt},
           {"https://orvane.localhost/x", std::nullopt},
           {"https://example.com/index.html", std::nullopt},
       }) {
    EXPECT_EQ(asset_key_for_url(c.url), c.key) << c.url;
  }
}

TEST_F(AssetsTest, HtmlAnswersCarryThePolicy) {
  DirectoryAssets assets(root);
  auto page = serve_asset(assets, "orvane://localhost/index.html", "default-src 'self'");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.mime, "text/html");
  EXPECT_EQ(page.headers.back(),
            (std::pair<std::string, std::string>{"Content-Security-Policy", "default-src 'self'"}));
  auto script = serve_asset(assets, "orvane://localhost/build/renderer.js", "default-src 'self'");
  EXPECT_EQ(script.mime, "text/javascript");
  EXPECT_EQ(script.headers.size(), 1u);
  EXPECT_EQ(serve_asset(assets, "orvane://localhost/../secret.txt", "").status, 404);
  EXPECT_EQ(serve_asset(assets, "orvane://localhost/a%20b.css", "").status, 200);
}

}  // namespace
}  // namespace ov::webview
