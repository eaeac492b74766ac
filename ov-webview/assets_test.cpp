/*
 * Tests the asset protocol against a small built table: path normalization and fallbacks, the
 * own-origin rules for URLs, content types, the policy header on HTML answers, nonce placeholders,
 * policy completion and the two failure kinds. The fixture builds the table for each test and
 * keeps it in a unique_ptr, because EmbeddedAssets only holds views into the BuiltAssetTable's
 * storage.
 */
#include "ov-webview/assets.h"

#include <gtest/gtest.h>

#include <set>

namespace ov::webview {
namespace {

using namespace std::string_view_literals;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// script-src is present, so hashes are appended to it rather than to a new directive made from
// default-src.
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; img-src 'self' data:";
const std::vector<std::string> kHashes = {"'sha256-one'", "'sha256-two'"};

// A small table shaped like the application's: a main page, pages reached by
// the fallbacks, a script, binary files whose content contradicts or lacks
// an extension.
class Assets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = BuiltAssetTable::build(
        {
            {"/index.html", bytes_of("<!doctype html><title>main</title>")},
            {"/docs.html", bytes_of("<p>docs</p>")},
            {"/guide/index.html", bytes_of("<p>guide</p>")},
            {"/build/renderer.js", bytes_of("run()")},
            {"/modern-styles.css", bytes_of("body{}")},
            {"/a b.css", bytes_of("x")},
            {"/caf\xC3\xA9.txt", bytes_of("menu")},
            {"/art/really-a-png.webp", bytes_of("\x89PNG\r\n\x1a\n....")},
            {"/fonts/f.woff2", bytes_of("wOF2....")},
            {"/onboarding/film.mp4", bytes_of("\0\0\0\x20"
                                              "ftypisom"sv)},
            {"/blob", bytes_of("?")},
        },
        5);
    ASSERT_TRUE(built) << built.error();
    table = std::make_unique<BuiltAssetTable>(std::move(*built));
    // assets views the table's keys and streams, so table must stay alive for as long as assets is
    // used.
    assets = EmbeddedAssets{.table = table->table(), .script_hashes = kHashes};
  }

  std::string answered_key(std::string_view path) {
    // An empty policy skips nonce replacement, so no random source is involved; an error comes
    // back as text, so a failing case shows why.
    auto answer = lookup_asset(assets, path, "");
    return answer ? std::string(answer->key) : "error: " + answer.error().text;
  }

  std::unique_ptr<BuiltAssetTable> table;
  EmbeddedAssets assets;
};

TEST_F(Assets, PathsFindTheirEntryOrFallBackToTheMainPage) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  // The empty path and "/" both reduce to "index.html"; "/docs" is found as "/docs.html" and
  // "/guide" as "/guide/index.html"; "%6D" decodes to "m", and "%00" to a NUL byte that no key
  // contains.
  for (const auto& c : std::vector<Case>{
           {"", "/index.html"},
           {"/", "/index.html"},
           {"/build/renderer.js", "/build/renderer.js"},
           {"build/renderer.js", "/build/renderer.js"},
           {"/build/renderer.js/", "/build/renderer.js"},
           {"/docs", "/docs.html"},
           {"/guide", "/guide/index.html"},
           {"/guide/", "/guide/index.html"},
           {"/settings", "/index.html"},
           {"/a%20b.css", "/a b.css"},
           {"/%6Dodern-styles.css", "/modern-styles.css"},
           {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},
           // Invalid UTF-8 is replaced, not refused: nothing matches, the main page answers.
           {"/caf%E9.txt", "/index.html"},
           {"/caf\xE9.txt", "/index.html"},
           // Only one trailing slash goes.
           {"/docs//", "/index.html"},
           // Nothing leaves the table: ".." is part of a key that does not exist.
           {"/../index.html", "/index.html"},
           {"/build/../../secret.txt", "/index.html"},
           {"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
           {"/..%2F..%2Fetc%2Fpasswd", "/index.html"},
           {"/build%2Frenderer.js", "/build/renderer.js"},
           {"/build/renderer.js%00", "/index.html"},
       }) {
    EXPECT_EQ(answered_key(c.path), c.key) << c.path;
  }
}

TEST_F(Assets, OnlyTheApplicationsOwnSchemeHostAndPortAreItsContent) {
  // The path each URL names: on a backend that serves only the own scheme,
  // and on one that also serves the web-scheme twin. Query and fragment are
  // not part of it.
  struct Case {
    std::string_view url;
    // The path for a backend that serves only the own scheme; nullopt where the URL is not its
    // own.
    std::optional<std::string_view> own_scheme;
    // The same for a backend that also serves the web-scheme twin.
    std::optional<std::string_view> with_web_host;
  };
  for (const auto& c : std::vector<Case>{
           {"orvane://localhost/modern-styles.css?v=3", "/modern-styles.css", "/modern-styles.css"},
           {"orvane://localhost", "", ""},
           {"orvane://localhost/", "/", "/"},
           {"orvane://localhost/build/renderer.js?v=3#x", "/build/renderer.js", "/build/renderer.js"},
           {"orvane://localhost#top", "", ""},
           {"ORVANE://localhost/a%20b.css", "/a%20b.css", "/a%20b.css"},
           // The web-scheme twin: only where the backend serves it, and only on
           // the scheme's own port (any other is some local process).
           {"http://orvane.localhost/a%20b.css", std::nullopt, "/a%20b.css"},
           {"http://ORVANE.localhost:80/index.html", std::nullopt, "/index.html"},
           {"http://orvane.localhost:8080/index.html", std::nullopt, std::nullopt},
           {"https://orvane.localhost/x", std::nullopt, std::nullopt},
           {"ws://orvane.localhost/x", std::nullopt, std::nullopt},
           {"http://orvane.localhost./x", std::nullopt, std::nullopt},
           {"http://user@orvane.localhost/x", std::nullopt, std::nullopt},
           // The own scheme with another host, a port or a user.
           {"orvane://localhost:80/index.html", std::nullopt, std::nullopt},
           {"orvane://localhost:1/x", std::nullopt, std::nullopt},
           {"orvane://user:pw@localhost/x", std::nullopt, std::nullopt},
           {"orvane://LOCALHOST/x", std::nullopt, std::nullopt},
           {"orvane://localhostevil/x", std::nullopt, std::nullopt},
           {"orvane://evil/index.html", std::nullopt, std::nullopt},
           {"orvane:/index.html", std::nullopt, std::nullopt},
           {"orvane:localhost/index.html", std::nullopt, std::nullopt},
           // Other hosts that are this computer.
           {"http://127.0.0.1/index.html", std::nullopt, std::nullopt},
           {"http://localhost/index.html", std::nullopt, std::nullopt},
           {"https://example.com/index.html", std::nullopt, std::nullopt},
           {"", std::nullopt, std::nullopt},
       }) {
    // Each URL is checked under both origin settings, and is_own_page must agree with the
    // own-scheme result.
    EXPECT_EQ(asset_path_of_url(c.url, PageOrigins::OwnScheme), c.own_scheme) << c.url;
    EXPECT_EQ(asset_path_of_url(c.url, PageOrigins::OwnSchemeAndWebHost), c.with_web_host) << c.url;
    EXPECT_EQ(is_own_page(c.url, PageOrigins::OwnScheme), c.own_scheme.has_value()) << c.url;
  }
  // The query "?v=3" is dropped before lookup, so the stylesheet itself answers.
  auto styles = serve_asset(assets, "orvane://localhost/modern-styles.css?v=3", kPolicy);
  EXPECT_EQ(styles.status, 200);
  EXPECT_EQ(text_of(styles.body), "body{}");
  EXPECT_EQ(serve_asset(assets, "https://example.com/index.html", kPolicy).status, 404);
  // The web-scheme twin is not ours under the default OwnScheme setting, so it gets 404.
  EXPECT_EQ(serve_asset(assets, "http://orvane.localhost/modern-styles.css", kPolicy).status, 404);
  EXPECT_EQ(
      serve_asset(assets, "http://orvane.localhost/modern-styles.css", kPolicy, PageOrigins::OwnSchemeAndWebHost).status,
      200);
}

TEST_F(Assets, TypesComeFromTheSignatureThenTheExtension) {
  struct Case {
    std::string_view path;
    std::string_view mime;
  };
  // "/" and "/settings" are text/html because the main page answers and its key ends in ".html";
  // the ".webp" file is image/png by its signature; "/blob" has neither a signature nor an
  // extension.
  for (const auto& c : std::vector<Case>{
           {"/", "text/html"},
           {"/settings", "text/html"},
           {"/build/renderer.js", "text/javascript"},
           {"/modern-styles.css", "text/css"},
           {"/caf%C3%A9.txt", "text/plain"},
           {"/art/really-a-png.webp", "image/png"},
           {"/fonts/f.woff2", "application/font-woff"},
           {"/onboarding/film.mp4", "video/mp4"},
           {"/blob", "application/octet-stream"},
       }) {
    auto answer = lookup_asset(assets, c.path, kPolicy);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->mime, c.mime) << c.path;
  }
  // SVG has no signature here, so its extension decides.
  EXPECT_EQ(asset_mime_type("/x.svg", bytes_of("<svg/>")), "image/svg+xml");
  EXPECT_EQ(asset_mime_type("/x.webm", bytes_of("\x1A\x45\xDF\xA3")), "video/webm");
  // RIFF at offset 0 and WEBP at offset 8 are enough, with no extension at all.
  EXPECT_EQ(asset_mime_type("/x", bytes_of("RIFF\0\0\0\0WEBPVP8 "sv)), "image/webp");
  EXPECT_EQ(asset_mime_type("/x", bytes_of("\xFF\xD8\xFF\xE0")), "image/jpeg");
  EXPECT_EQ(asset_mime_type("/x", bytes_of("wOFF")), "application/font-woff");
}

TEST_F(Assets, OnlyHtmlAnswersCarryThePolicyWithTheScriptHashes) {
  // The path "/" falls back to the main page, which is HTML.
  auto page = serve_asset(assets, "orvane://localhost/", kPolicy);
  EXPECT_EQ(page.status, 200);
  // The hashes land at the end of the existing script-src, and img-src keeps its place.
  const auto expected = std::vector<std::pair<std::string, std::string>>{
      {"Content-Type", "text/html"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self' 'sha256-one' 'sha256-two'; img-src 'self' data:"},
  };
  EXPECT_EQ(page.headers, expected);
  // The page has no placeholders, so the body is unchanged.
  EXPECT_EQ(text_of(page.body), "<!doctype html><title>main</title>");
  // A fallback page is HTML because the page that answers is.
  EXPECT_TRUE(lookup_asset(assets, "/settings", kPolicy)->csp.has_value());
  auto script = serve_asset(assets, "orvane://localhost/build/renderer.js", kPolicy);
  // A non-HTML answer has only the Content-Type header.
  EXPECT_EQ(script.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/javascript"}}));
  // Without a policy of the application's, HTML goes out without one.
  EXPECT_FALSE(lookup_asset(assets, "/", "")->csp.has_value());
}

TEST(AssetPolicy, NoncePlaceholdersGetFreshNoncesThatThePolicyAllows) {
  // The script placeholder appears twice and the style one once; the trailing byte is invalid
  // UTF-8.
  const std::string html = fmt::format(
                               "<script nonce=\"{0}\"></script><style nonce=\"{1}\"></style>"
                               "<script nonce=\"{0}\"></script>",
                               kScriptNoncePlaceholder, kStyleNoncePlaceholder) +
                           "\xFF";
  auto built = BuiltAssetTable::build({{"/index.html", bytes_of(html)}}, 5);
  ASSERT_TRUE(built);
  EmbeddedAssets assets{.table = built->table(), .script_hashes = {"'sha256-h'"}};
  auto first = lookup_asset(assets, "/", "default-src 'self'; style-src 'self'; script-src 'self'");
  ASSERT_TRUE(first);
  const std::string page = text_of(first->body);
  EXPECT_EQ(page.find("__OV_"), std::string::npos) << page;
  EXPECT_TRUE(page.ends_with("</script>\xEF\xBF\xBD")) << "invalid UTF-8 is replaced";
  // Each placeholder got its own nonce, and the policy allows exactly those.
  std::vector<std::string> nonces;
  // 7 is the length of nonce=", so each nonce is the text from there to the next quote.
  for (size_t at = page.find("nonce=\""); at != std::string::npos; at = page.find("nonce=\"", at + 1)) {
    nonces.push_back(page.substr(at + 7, page.find('"', at + 7) - at - 7));
  }
  ASSERT_EQ(nonces.size(), 3u);
  EXPECT_EQ(std::set<std::string>(nonces.begin(), nonces.end()).size(), 3u);
  // Nonces go to their own directive in page order, with script nonces before the hashes; the
  // policy's own order, style-src first, is kept.
  EXPECT_EQ(*first->csp, fmt::format("default-src 'self'; style-src 'self' 'nonce-{1}'; script-src 'self' "
                                     "'nonce-{0}' 'nonce-{2}' 'sha256-h'",
                                     nonces[0], nonces[1], nonces[2]));
  auto second = lookup_asset(assets, "/", "default-src 'self'; style-src 'self'; script-src 'self'");
  ASSERT_TRUE(second);
  EXPECT_NE(*second->csp, *first->csp) << "nonces are fresh per answer";
  // Without a source of randomness there is no answer rather than a guessable nonce.
  core::RandomSource broken = [](std::span<uint8_t>) -> std::expected<void, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  };
  // This page has placeholders, so a nonce is needed and the failure surfaces.
  auto refused = lookup_asset(assets, "/", "script-src 'self'", broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AssetError::Kind::NoNonce);
}

TEST(AssetPolicy, MissingDirectivesStartFromTheDefaultSources) {
  const std::vector<std::string> script = {"'sha256-h'"};
  const std::vector<std::string> style = {"'nonce-n'"};
  // The missing space after ";" and the trailing " ;" are normalized, and both new directives copy
  // default-src's sources, script-src first.
  EXPECT_EQ(complete_policy("default-src 'self' data:;img-src 'none' ;", script, style),
            "default-src 'self' data:; img-src 'none'; script-src 'self' data: 'sha256-h'; style-src 'self' data: "
            "'nonce-n'");
  // Without default-src, the created directive holds only the new sources.
  EXPECT_EQ(complete_policy("img-src 'none'", script, {}), "img-src 'none'; script-src 'sha256-h'");
  // The name matches in any case and keeps the case it was written in.
  EXPECT_EQ(complete_policy("SCRIPT-SRC 'self'", script, {}), "SCRIPT-SRC 'self' 'sha256-h'");
  // With no sources the policy comes back as given.
  EXPECT_EQ(complete_policy("script-src 'self'", {}, {}), "script-src 'self'");
}

TEST(AssetFailures, ATableWithoutAMainPageAnswersNotFoundAndABrokenStreamIsAFault) {
  auto built = BuiltAssetTable::build({{"/a.js", bytes_of("a")}}, 5);
  ASSERT_TRUE(built);
  EmbeddedAssets assets{.table = built->table(), .script_hashes = {}};
  // lookup_asset does not remove the query, so "/settings?" is just a path with no key and, with
  // no main page, no fallback either; the error text quotes it as received.
  auto missing = lookup_asset(assets, "/settings?", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "asset not found: /settings?");
  EXPECT_EQ(serve_asset(assets, "orvane://localhost/nothing", "").status, 404);

  // A hand-built table: the single slot holds 1, which is entry 0 plus one, and that entry's four
  // bytes do not decompress to the declared 10.
  static const uint8_t kGarbage[] = {1, 2, 3, 4};
  const WebAsset entries[] = {{"/index.html", kGarbage, 10}};
  const uint16_t slots[] = {1};
  EmbeddedAssets broken{.table = AssetTable(entries, slots, 0), .script_hashes = {}};
  // "/" becomes "/index.html", which reaches the broken entry, so decompression fails as Corrupt.
  auto fault = lookup_asset(broken, "/", "");
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().kind, AssetError::Kind::Corrupt);
  // serve_asset maps Corrupt to 500, unlike the 404 for NotFound.
  EXPECT_EQ(serve_asset(broken, "orvane://localhost/", "").status, 500);
}

}  // namespace
}  // namespace ov::webview
