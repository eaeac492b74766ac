/*
 * Runs the release service end to end through a TLS client that trusts only the service's CA file.
 * An empty feed answers 204, and a published stable release shows up in the stable feed only. Its
 * signature verifies with the service's public key and names the version in its trusted comment.
 * The package is served with a length and then chunked without one, and withdrawing the release
 * empties the feed again. A second test checks that the signing-key parser takes the default key
 * and refuses empty, non-hex and short text.
 */
#include "tools/dev-service/releases.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "ov-core/json.h"
#include "ov-core/minisign.h"
#include "tools/dev-service/testing/dev_service_fixture.h"

namespace ov::dev_service {
namespace {

namespace minisign = ov::core::minisign;

class Releases : public ::testing::Test {
 protected:
  // Each call opens its own connection with certificate verification on, so a server certificate
  // not issued by ca_file() makes the Result empty instead of returning a response.
  httplib::Result get(const std::string& path) {
    httplib::SSLClient tls("127.0.0.1", harness.service().port());
    tls.set_ca_cert_path(harness.service().ca_file().c_str());
    tls.enable_server_certificate_verification(true);
    return tls.Get(path);
  }
  Json feed(const std::string& path) {
    auto r = get(path);
    EXPECT_TRUE(r && r->status == 200);
    return r ? ov::core::json::parse(r->body).value_or(Json()) : Json();
  }
  testing::ReleaseServiceHarness harness;
};

TEST_F(Releases, PublishesSignedReleasesPerChannelOverTrustedTls) {
  EXPECT_EQ(get("/releases/orvane-latest.json")->status, 204);
  harness.service().publish({.channel = ReleaseChannel::Stable, .version = "3.1.4", .package = "the package"});
  const Json doc = feed("/releases/orvane-latest.json");
  EXPECT_EQ(doc["version"], "3.1.4");
  EXPECT_EQ(get("/releases/orvane-beta.json")->status, 204) << "channels are separate";

  const Json entry = doc["platforms"]["darwin-aarch64"];
  auto key = minisign::parse_public_key_base64(harness.service().public_key());
  auto text = minisign::base64_decode(entry["signature"].get<std::string>());
  ASSERT_TRUE(key && text);
  auto signature = minisign::parse_signature(*text);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(minisign::verify(*key, *signature, "the package"));
  EXPECT_TRUE(signature->trusted_comment.ends_with("\tversion:3.1.4")) << signature->trusted_comment;

  const std::string url = entry["url"];
  // The feed's URL is absolute; only its part from "/releases/" on is requested, because get()
  // already fixes host and port.
  auto package = get(url.substr(url.find("/releases/")));
  ASSERT_TRUE(package);
  EXPECT_EQ(package->body, "the package");
  // 11 is the byte length of "the package".
  EXPECT_EQ(package->get_header_value("Content-Length"), "11");

  harness.service().publish({.channel = ReleaseChannel::Stable,
                             .version = "3.1.5",
                             .package = "chunked package",
                             .omit_content_length = true});
  const Json chunked = feed("/releases/orvane-latest.json");
  const std::string chunked_url = chunked["platforms"]["darwin-aarch64"]["url"];
  auto streamed = get(chunked_url.substr(chunked_url.find("/releases/")));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->body, "chunked package");
  EXPECT_FALSE(streamed->has_header("Content-Length"));
  // The first release's package path stops resolving once 3.1.5 replaces it in the same channel.
  EXPECT_EQ(get(url.substr(url.find("/releases/")))->status, 404) << "only the published package is served";

  harness.service().withdraw(ReleaseChannel::Stable);
  EXPECT_EQ(get("/releases/orvane-latest.json")->status, 204);
}

TEST(ReleaseKeysText, ReadsOnlyEightyHexDigits) {
  EXPECT_TRUE(parse_update_secret_key(default_update_secret_key()));
  EXPECT_FALSE(parse_update_secret_key(""));
  EXPECT_FALSE(parse_update_secret_key(std::string(80, 'g')));
  EXPECT_FALSE(parse_update_secret_key(std::string(78, '0')));
}

}  // namespace
}  // namespace ov::dev_service
