#include "ov-core/url.h"

#include <gtest/gtest.h>

#include <clocale>

namespace ov::core {
namespace {

struct UrlCase {
  const char* input;
  const char* href;  // nullptr: the parser must fail
  const char* host;  // "" with has_host false means no host
  const char* origin;
};

class UrlParse : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlParse, AgreesWithBrowsers) {
  const auto& c = GetParam();
  auto url = parse_url(c.input);
  if (!c.href) {
    EXPECT_FALSE(url.has_value()) << c.input << " -> " << (url ? url->href() : "");
    return;
  }
  ASSERT_TRUE(url.has_value()) << c.input;
  EXPECT_EQ(url->href(), c.href) << c.input;
  EXPECT_EQ(url->host.value_or("<none>"), c.host) << c.input;
  EXPECT_EQ(url->origin(), c.origin) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    ::testing::Values(
        UrlCase{"https://Example.COM", "https://example.com/", "example.com", "https://example.com"},
        UrlCase{"  \x01https://a.b/c\t ", "https://a.b/c", "a.b", "https://a.b"},
        UrlCase{"ht\ntps://a.b/p\ra\tth", "https://a.b/path", "a.b", "https://a.b"},
        UrlCase{"https:\\\\a.b\\c\\d", "https://a.b/c/d", "a.b", "https://a.b"},
        UrlCase{"https:a.b", "https://a.b/", "a.b", "https://a.b"},
        UrlCase{"https:////a.b", "https://a.b/", "a.b", "https://a.b"},
        UrlCase{"https://a.b:443/x", "https://a.b/x", "a.b", "https://a.b"},
        UrlCase{"https://a.b:0443/x", "https://a.b/x", "a.b", "https://a.b"},
        UrlCase{"http://a.b:8080", "http://a.b:8080/", "a.b", "http://a.b:8080"},
        UrlCase{"http://a.b:65536", nullptr, "", ""}, UrlCase{"http://a.b:8a", nullptr, "", ""},
        UrlCase{"http://u:p:q@a.b/", "http://u:p%3Aq@a.b/", "a.b", "http://a.b"},
        UrlCase{"http://a@b@c/", "http://a%40b@c/", "c", "http://c"}, UrlCase{"http://@/", nullptr, "", ""},
        UrlCase{"http:///", nullptr, "", ""},
        UrlCase{"https://a.b/./x/../y/%2e%2E/z/.", "https://a.b/z/", "a.b", "https://a.b"},
        UrlCase{"https://a.b/a b?c d#e f", "https://a.b/a%20b?c%20d#e%20f", "a.b", "https://a.b"},
        UrlCase{"https://a.b/?q='x'", "https://a.b/?q=%27x%27", "a.b", "https://a.b"},
        UrlCase{"wss://a.b/?q='x'", "wss://a.b/?q=%27x%27", "a.b", "wss://a.b"},
        UrlCase{"foo://a.b/?q='x'", "foo://a.b/?q='x'", "a.b", "null"},
        UrlCase{"https://bücher.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example",
                "https://xn--bcher-kva.example"},
        UrlCase{"https://FA\xC3\x9F.de", "https://xn--fa-hia.de/", "xn--fa-hia.de", "https://xn--fa-hia.de"},
        UrlCase{"https://xn--/", nullptr, "", ""}, UrlCase{"https://a%00b/", nullptr, "", ""},
        UrlCase{"https://a%25b/", nullptr, "", ""}, UrlCase{"https://a<b/", nullptr, "", ""},
        UrlCase{"https://0x7f.1/", "https://127.0.0.1/", "127.0.0.1", "https://127.0.0.1"},
        UrlCase{"https://2130706433/", "https://127.0.0.1/", "127.0.0.1", "https://127.0.0.1"},
        UrlCase{"https://0300.0250.1.1/", "https://192.168.1.1/", "192.168.1.1", "https://192.168.1.1"},
        UrlCase{"https://1.2.3.4.5/", nullptr, "", ""}, UrlCase{"https://256.1.1.1/", nullptr, "", ""},
        UrlCase{"https://1.2.3.09/", nullptr, "", ""},
        UrlCase{"https://a.0x/", nullptr, "", ""},  // ends in a number, yet "a" is none
        UrlCase{"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/", "[::1]", "https://[::1]"},
        UrlCase{"https://[1:0:0:2:0:0:0:3]:81/", "https://[1:0:0:2::3]:81/", "[1:0:0:2::3]", "https://[1:0:0:2::3]:81"},
        UrlCase{"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]",
                "https://[::ffff:c0a8:1]"},
        UrlCase{"https://[1::2::3]/", nullptr, "", ""}, UrlCase{"https://[::1/", nullptr, "", ""},
        UrlCase{"mailto:Someone@Example.com?subject=a b", "mailto:Someone@Example.com?subject=a%20b", "<none>", "null"},
        UrlCase{"mailto:a\x7f\xC3\xA9@x", "mailto:a%7F%C3%A9@x", "<none>", "null"},
        UrlCase{"mailto://u@h", "mailto://u@h", "h", "null"}, UrlCase{"foo:/.//p", "foo:/.//p", "<none>", "null"},
        UrlCase{"file:///C|/x/../..", "file:///C:/", "", "null"},
        UrlCase{"file://LOCALHOST/etc", "file:///etc", "", "null"},
        UrlCase{"blob:https://a.b:444/uuid", "blob:https://a.b:444/uuid", "<none>", "https://a.b:444"},
        UrlCase{"1http://a", nullptr, "", ""}, UrlCase{"//a.b/", nullptr, "", ""}, UrlCase{"", nullptr, "", ""},
        UrlCase{"https://exa mple.com", nullptr, "", ""}));

TEST(PercentDecode, DecodesOnlyWellFormedEscapes) {
  EXPECT_EQ(percent_decode("a%20b%2x%%41%e2%82%ac%"), "a b%2x%A\xE2\x82\xAC%");
}

}  // namespace
}  // namespace ov::core

TEST(UrlScheme, IsAsciiWhateverTheLocale) {
  // 0xE9 is a letter in Latin-1; a scheme never holds it.
  struct Case {
    std::string_view text;
    bool scheme;
  } cases[] = {{"https://a", true}, {"x-y+z.1:rest", true}, {"mailto:", true}, {":x", false},
               {"1http://a", false}, {"ht tp://a", false}, {"no colon", false}, {"\xe9t\xe9:x", false},
               {"a\xe9:x", false}, {"", false}};
  const auto* before = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = before ? before : "C";
  std::setlocale(LC_CTYPE, "en_US.ISO-8859-1");  // where installed; the C locale otherwise
  for (const auto& c : cases) EXPECT_EQ(ov::core::starts_with_url_scheme(c.text), c.scheme) << c.text;
  std::setlocale(LC_CTYPE, saved.c_str());
}
