/*
 * Tests the feed address for both channels, the feed reader's acceptance and each of its refusals,
 * and the trusted-comment version lookup.
 */
#include "app/update/feed.h"

#include <gtest/gtest.h>

namespace orvane::update {
namespace {

TEST(Feed, FileNamesFollowTheChannel) {
  // The two calls show the channel flag choosing "latest" or "beta", and a trailing slash on the
  // base dropped.
  EXPECT_EQ(feed_url("https://releases.example/releases", true), "https://releases.example/releases/orvane-latest.json");
  EXPECT_EQ(feed_url("https://releases.example/releases/", false), "https://releases.example/releases/orvane-beta.json");
}

// Unknown members ("extra") and other platforms' entries are ignored; only the darwin-aarch64 url
// and signature are read.
TEST(Feed, ReadsThisPlatformsReleaseAndRefusesOtherShapes) {
  auto release = parse_feed(R"({"version":"1.6.6","notes":"Fixes","pub_date":"2025-06-01T12:00:00Z","extra":1,
      "platforms":{"linux-x86_64":{"url":"https://x/other","signature":"AA=="},
                   "darwin-aarch64":{"url":"https://r.example/Orvane.app.tar.gz","signature":"c2ln"}}})");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version_text, "1.6.6");
  EXPECT_EQ(release->notes, "Fixes");
  EXPECT_EQ(release->pub_date, "2025-06-01T12:00:00Z");
  EXPECT_EQ(release->url, "https://r.example/Orvane.app.tar.gz");
  EXPECT_EQ(release->signature, "c2ln");

  // Each document breaks one rule, listed in the order parse_feed checks them. The expected text
  // is only a prefix, since "not JSON" is followed by the JSON parser's own message.
  const std::pair<const char*, const char*> refused[] = {
      {"", "not JSON"},
      {"[]", "not an object"},
      {R"({"platforms":{}})", "no version"},
      {R"({"version":"v1.6.6","platforms":{}})", "version is not a semantic version"},
      {R"({"version":"1.6.6","platforms":{"linux-x86_64":{"url":"https://x/y","signature":"AA=="}}})",
       "no darwin-aarch64 entry"},
      {R"({"version":"1.6.6","platforms":{"darwin-aarch64":{"url":"https://x/y"}}})",
       "platform entry without url or signature"},
      {R"({"version":"1.6.6","platforms":{"darwin-aarch64":{"url":"http://x/y","signature":"AA=="}}})",
       "package url is not https"},
  };
  for (const auto& [document, reason] : refused) {
    auto parsed = parse_feed(document);
    ASSERT_FALSE(parsed) << document;
    EXPECT_TRUE(parsed.error().starts_with(reason)) << document << ": " << parsed.error();
  }
}

TEST(Feed, TheSignedVersionIsOneFieldOfTheTrustedComment) {
  EXPECT_EQ(signed_version("timestamp:1700000000\tfile:Orvane.app.tar.gz\tversion:1.6.6"), "1.6.6");
  EXPECT_EQ(signed_version("version:2.0.0-beta.1"), "2.0.0-beta.1");
  EXPECT_EQ(signed_version("version:"), "");
  // Fields are split on tabs only, so "version:" inside the file field or after a space is not a
  // field of its own.
  EXPECT_EQ(signed_version("timestamp:1\tfile:version:1.6.6"), std::nullopt);
  EXPECT_EQ(signed_version("timestamp:1 version:1.6.6"), std::nullopt);
  EXPECT_EQ(signed_version(""), std::nullopt);
}

}  // namespace
}  // namespace orvane::update
