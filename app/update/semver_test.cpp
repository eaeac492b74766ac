/*
 * Checks parsing, printing, ordering and the offer rule against tables of version texts. Table
 * entries go through v, where a failed parse is reported as a test failure rather than stopping
 * the test.
 */
#include "app/update/semver.h"

#include <gtest/gtest.h>

namespace orvane::update {
namespace {

// Returns a default Version (0.0.0) after recording the failure, so one bad text fails its case
// but the remaining rows still run.
Version v(std::string_view text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Version{});
}

TEST(Semver, ReadsTheStandardFormAndNothingElse) {
  for (std::string_view good : {"0.0.0", "1.6.5", "10.20.30", "1.0.0-alpha.1", "1.0.0-x-y.0", "1.0.0+build.007",
                                "1.0.0-rc.1+exp.sha.5114f85"}) {
    auto parsed = parse_version(good);
    ASSERT_TRUE(parsed) << good;
    EXPECT_EQ(to_string(*parsed), good);
  }
  // Each rejected text breaks one rule: a missing or extra number, a leading zero, an empty
  // identifier, a prefix or trailing space, a character outside the identifier set, or a number
  // too long for uint64_t.
  for (std::string_view bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3", "1.2.3-a..b",
                               "1.2.3 ", "1.2.3-a_b", "1.2.-3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(Semver, OrdersAsTheStandardAndThenByBuildMetadata) {
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+01", "1.0.0+1", "1.0.0+2", "1.0.0+009",
                             "1.0.0+10", "1.0.0+0011", "1.0.0+a", "1.0.1", "1.1.0", "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    // Each neighbouring pair is checked both ways, so the order must hold in either argument
    // position.
    EXPECT_TRUE(compare(v(ascending[i]), v(ascending[i + 1])) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare(v(ascending[i + 1]), v(ascending[i])) > 0);
  }
  EXPECT_TRUE(compare(v("1.6.5"), v("1.6.5")) == 0);
}

TEST(Semver, TheRuleOfEachChannelAndBuild) {
  struct Case {
    const char* running;
    bool stable;
    const char* release;
    bool offered;
  };
  const Case cases[] = {
      // A pre-release on the stable channel takes whatever differs, even an older stable release.
      {"1.7.0-beta.1", true, "1.6.5", true},
      {"1.7.0-beta.1", true, "1.7.0-beta.1", false},
      {"1.7.0-beta.1", true, "1.7.0-beta.1+2", true},
      // On beta, and for a stable build, only newer releases.
      {"1.7.0-beta.1", false, "1.6.5", false},
      {"1.7.0-beta.1", false, "1.7.0-beta.2", true},
      {"1.7.0", true, "1.6.5", false},
      {"1.7.0", true, "1.7.0", false},
      {"1.7.0", true, "1.7.1", true},
      {"1.7.0", false, "1.8.0-beta.1", true},
      {"1.7.0", true, "1.7.0-rc.1", false},
  };
  // The rule is computed from the raw running text and then applied to the parsed versions.
  for (const auto& c : cases) {
    const auto rule = version_rule(c.running, c.stable);
    EXPECT_EQ(offers(rule, v(c.running), v(c.release)), c.offered)
        << c.running << (c.stable ? " stable " : " beta ") << c.release;
  }
}

}  // namespace
}  // namespace orvane::update
