/*
 * Runs check_external_link on a table of links, one parameterised test per row. Each row pairs a
 * link with the exact failure text it must get, or with kOk when it must pass. The Web rows cover
 * malformed links, schemes other than https, hosts that only look allowed, and host forms that
 * normalise onto an allowed domain. The Mail rows cover recipient lists, the recipient fields in
 * the query, and bad percent-encoding.
 */
#include "ov-core/config/links.h"

#include <gtest/gtest.h>

namespace ov::core::config {
namespace {

// Marks a row whose link must be allowed; the test compares each row's failure with it to choose
// which checks run.
constexpr std::string_view kOk = "";

struct LinkCase {
  const char* url;
  std::string_view failure;  // kOk when allowed
};

class LinkPolicy : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkPolicy, Answers) {
  const auto& c = GetParam();
  auto r = check_external_link(c.url);
  if (c.failure == kOk) {
    // r.error() is read only when r holds an error, because a std::expected that holds a value has
    // no error to give.
    EXPECT_TRUE(r.has_value()) << c.url << " -> " << (r ? std::string() : r.error());
  } else {
    // ASSERT rather than EXPECT, so a link that wrongly passes ends the test before r.error() is
    // read on a success.
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error(), c.failure) << c.url;
  }
}

// As the rows show, surrounding whitespace and an embedded newline are ignored, backslashes act as
// slashes and case does not matter. The host is the part after any user info, so a link whose host
// is written after an @ is judged by that host. A host that merely ends with an allowed name
// fails, because only the name itself or a dot-separated subdomain passes.
INSTANTIATE_TEST_SUITE_P(
    Web, LinkPolicy,
    ::testing::Values(
        LinkCase{"not a url", "Invalid URL"}, LinkCase{"orvane.app/help", "Invalid URL"},
        LinkCase{"ht tps://orvane.app", "Invalid URL"}, LinkCase{"https://", "Invalid URL"},
        LinkCase{"https://exa mple.com", "Invalid URL"},
        LinkCase{"ftp://orvane.app/file", "Only HTTPS URLs are allowed"},
        LinkCase{"http://orvane.app", "Only HTTPS URLs are allowed"},
        LinkCase{"file:///etc/passwd", "Only HTTPS URLs are allowed"},
        LinkCase{"data:text/html,hi", "Only HTTPS URLs are allowed"},
        LinkCase{"javascript:alert(1)", "Only HTTPS URLs are allowed"}, LinkCase{"https://orvane.app", kOk},
        LinkCase{"HTTPS://WWW.ORVANE.APP/Pricing?x=1#y", kOk}, LinkCase{"https://docs.help.orvane.app:8443/a", kOk},
        LinkCase{"  https://orvane.app\t", kOk}, LinkCase{"https://orv\nane.app", kOk},
        LinkCase{"https:\\\\orvane.app\\x", kOk}, LinkCase{"https://user:pw@orvane.app/", kOk},
        LinkCase{"https://evilorvane.app", "Domain not allowed"},
        LinkCase{"https://orvane.app.evil.com", "Domain not allowed"},
        LinkCase{"https://evil.com/orvane.app", "Domain not allowed"},
        LinkCase{"https://orvane.app@evil.com", "Domain not allowed"},
        LinkCase{"https://evil.com\\@orvane.app", "Domain not allowed"},
        LinkCase{"https://1.2.3.4/", "Domain not allowed"}, LinkCase{"https://[::1]/", "Domain not allowed"},
        // Full-width letters fold to ASCII under IDNA.
        LinkCase{"https://\xEF\xBD\x8F\xEF\xBD\x92\xEF\xBD\x96\xEF\xBD\x81\xEF\xBD\x8E\xEF\xBD\x85.app/", kOk},
        LinkCase{"https://orvane%2Eapp/", kOk}));

INSTANTIATE_TEST_SUITE_P(
    Mail, LinkPolicy,
    ::testing::Values(
        LinkCase{"mailto:support@orvane.app", kOk},
        LinkCase{"mailto:SUPPORT@Orvane.App?subject=Hi%20there&body=x", kOk},
        LinkCase{"mailto:%20support@orvane.app%20,,", kOk}, LinkCase{"mailto:", "Missing email recipient"},
        LinkCase{"mailto:%20,%20", "Missing email recipient"}, LinkCase{"mailto:?subject=x", "Missing email recipient"},
        LinkCase{"mailto:support@orvane.app,other@example.com", "Email recipient not allowed"},
        LinkCase{"mailto:other@example.com", "Email recipient not allowed"},
        LinkCase{"mailto:support@orvane.app?cc=spy@example.com", "Email recipient not allowed"},
        LinkCase{"mailto:support@orvane.app?subject=x&BCC=spy%40example.com", "Email recipient not allowed"},
        LinkCase{"mailto:support@orvane.app?%74o=spy@example.com", "Email recipient not allowed"},
        LinkCase{"mailto:?to=support@orvane.app", kOk},
        LinkCase{"mailto:support@orvane.app?to=support@orvane.app,%20", kOk},
        LinkCase{"mailto://spy@example.com?to=support@orvane.app", "Email recipient not allowed"},
        LinkCase{"mailto:%FF", "Invalid URL"}, LinkCase{"mailto:support@orvane.app?cc=%C3", "Invalid URL"}));

}  // namespace
}  // namespace ov::core::config
