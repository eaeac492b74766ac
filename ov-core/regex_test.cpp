/*
 * Checks the wrapper through its public calls: end-only $, ASCII-only folding and boundaries in
 * Bytes mode, Unicode property classes and the UTF-8 gate, $-expansion with empty matches, and
 * group spans from find.
 */
#include "ov-core/regex.h"

#include <gtest/gtest.h>

namespace ov::core::regex {
namespace {

TEST(Regex, DollarMatchesOnlyAtTheVeryEnd) {
  const Regex re("ab$", Syntax::Bytes);
  EXPECT_TRUE(re.is_match("xab"));
  EXPECT_FALSE(re.is_match("xab\n"));
}

TEST(Regex, ByteSyntaxFoldsAndBoundsAsciiOnly) {
  const Regex word("\\bit\\b", Syntax::Bytes, Case::Insensitive);
  EXPECT_TRUE(word.is_match("IT is"));
  EXPECT_TRUE(word.is_match("éit"));  // a non-ASCII byte is not a word character
  EXPECT_FALSE(word.is_match("bit"));
  const Regex accented("é", Syntax::Bytes, Case::Insensitive);
  // Bytes mode folds ASCII only, so É's bytes do not match é's.
  EXPECT_FALSE(accented.is_match("É"));
}

TEST(Regex, UnicodeSyntaxHasPropertyClasses) {
  const Regex letters("^\\p{L}+$", Syntax::Unicode);
  EXPECT_TRUE(letters.is_match("Łódź"));
  EXPECT_FALSE(letters.is_match("Łódź1"));
  EXPECT_FALSE(letters.is_match("ab\xFF"));  // not UTF-8: never matches
}

TEST(Regex, ReplaceAllWithGroupsAndEmptyMatches) {
  const Regex re("[ \\t]+(\\r?\\n)", Syntax::Bytes);
  EXPECT_EQ(re.replace_all("a \t\nb  \r\nc", "$1"), "a\nb\r\nc");
  const Regex maybe("x*", Syntax::Unicode);
  EXPECT_EQ(maybe.replace_all("aé", "-"), "-a-é-");
  const Regex dollars("(a)(b)?", Syntax::Bytes);
  // In the second match the absent (b)? makes $2 give nothing.
  EXPECT_EQ(dollars.replace_all("ab a", "[$1$2$$]"), "[ab$] [a$]");
}

TEST(Regex, FindReportsGroupSpans) {
  const Regex re("(https?:|www\\.)[^ ]*$", Syntax::Unicode);
  auto m = re.find("see www.example.com");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 4u);
  EXPECT_EQ(m->end(), 19u);
  EXPECT_TRUE(m->groups[1].matched);
  EXPECT_EQ(m->groups[1].end, 8u);
  // Start 20 is past the 19-byte subject, so find returns nullopt without searching.
  EXPECT_FALSE(re.find("see www.example.com", 20));
}

}  // namespace
}  // namespace ov::core::regex
