/*
 * Tests for the dictionary pass, mostly as parameterised tables: each DictCase gives entries, a
 * text and the expected output of apply_dictionary, grouped by literal word and exact modes, smart
 * mode, word edges next to non-ASCII letters, and scripts written without spaces. Further tests
 * check how built-in corrections merge with user entries, how backslash escapes are read, the
 * order compile_dictionary gives literals, and that DictionaryCache reuses its compiled form and
 * stays correct across threads. The last two tests generate random entries and texts and require
 * apply_compiled_dictionary to agree with reference_literal_pass, a plain scan of every byte
 * position.
 */
#include "ov-core/dictionary.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <set>
#include <thread>

#include "ov-core/config/rules.h"
#include "ov-core/line_tidy.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::core::dictionary {
namespace {

using config::MatchMode;

// Builds a test entry whose id is "id-" plus the phrase, so two entries with the same phrase share
// an id. The braced list is evaluated left to right, so the id is built from incorrect before
// incorrect is moved into the next field.
DictionaryEntry entry(std::string incorrect, std::string correction, MatchMode mode = MatchMode::Word,
                      bool case_sensitive = false) {
  return {"id-" + incorrect, std::move(incorrect), std::move(correction), case_sensitive, mode};
}

// One row of the parameterised tables; the name is what gtest prints for the case.
struct DictCase {
  const char* name;
  std::vector<DictionaryEntry> entries;
  const char* text;
  const char* expected;
  // Makes gtest print only the case name instead of dumping the entries vector.
  friend void PrintTo(const DictCase& c, std::ostream* os) { *os << c.name; }
};

class ApplyDictionaryTest : public ::testing::TestWithParam<DictCase> {};

// apply_dictionary also adds the built-in corrections, which is why texts holding "orvain" change
// even when no user entry mentions it.
TEST_P(ApplyDictionaryTest, RewritesTheTranscript) {
  const auto& c = GetParam();
  EXPECT_EQ(apply_dictionary(c.entries, c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Literal, ApplyDictionaryTest,
    ::testing::Values(
        DictCase{"longer first, later entries see earlier output",
                 {entry("york", "Yorkshire"), entry("new york", "New York")},
                 "I love new york",
                 "I love New Yorkshire"},
        DictCase{"snippet with breaks tidies lines",
                 {entry("new paragraph", "\\n\\n")},
                 "thanks for the update new paragraph see you soon",
                 "thanks for the update,\n\nsee you soon"},
        DictCase{"word mode inside a word", {entry("cat", "dog")}, "concatenate cat_1 _cat", "concatenate cat_1 _cat"},
        DictCase{"word mode at punctuation", {entry("cat", "dog")}, "cat-like (cat) «cat»", "dog-like (dog) «dog»"},
        // Words end where letters of any script end.
        DictCase{"word mode next to letters of other scripts",
                 {entry("cat", "dog")},
                 "catété écat catов cat",
                 "catété écat catов dog"},
        DictCase{"word mode whole Cyrillic words",
                 {entry("привет", "hello")},
                 "привет приветствие, Zпривет привет!",
                 "hello приветствие, Zпривет hello!"},
        // A combining mark belongs to the letter before it: "cafe" is not the
        // first four letters of a decomposed "café" in any mode.
        DictCase{
            "word mode before a combining mark", {entry("cafe", "coffee")}, "cafe\u0301 cafe", "cafe\u0301 coffee"},
        DictCase{"exact mode before a combining mark",
                 {entry("cafe", "coffee", MatchMode::Exact)},
                 "cafe\u0301 cafeteria",
                 "cafe\u0301 coffeeteria"},
        DictCase{"smart mode before a combining mark",
                 {entry("cafe", "Coffee", MatchMode::Smart)},
                 "cafe\u0301, Cafe",
                 "cafe\u0301, Coffee"},
        DictCase{"exact mode anywhere", {entry("cat", "dog", MatchMode::Exact)}, "concatenate", "condogenate"},
        DictCase{"ASCII case folding only",
                 {entry("CAT", "dog"), entry("élan", "verve")},
                 "Cat cAt Élan élan",
                 "dog dog Élan verve"},
        DictCase{"case-sensitive", {entry("Cat", "dog", MatchMode::Word, true)}, "cat Cat", "cat dog"},
        DictCase{
            "matches do not overlap and are not rescanned", {entry("aa", "aaa", MatchMode::Exact)}, "aaaaa", "aaaaaaa"},
        DictCase{"deletion tidies lines", {entry("um", "")}, "well um I think\nok um", "well  I think.\nok "},
        DictCase{"blank correction is a deletion too", {entry("um", "  ")}, "so um\n, yes", "so.\nyes"},
        DictCase{"unchanged text triggers no tidying",
                 {entry("sign off", "Best\\nAnna")},
                 "hello there \nfoo",
                 "hello there \nfoo"},
        DictCase{"escapes inside a correction", {entry("sig", "a\\tb\\\\n\\x\\")}, "sig", "a\tb\\n\\x\\"},
        DictCase{"empty incorrect is ignored", {entry("", "X", MatchMode::Exact)}, "abc", "abc"},
        DictCase{"blank text untouched", {entry("a", "b", MatchMode::Exact)}, " \n\t", " \n\t"},
        DictCase{"empty text untouched", {entry("a", "b", MatchMode::Exact)}, "", ""},
        DictCase{
            "built-ins without user entries", {}, "I use orvain and OR VANE daily", "I use Orvane and Orvane daily"},
        DictCase{"built-in suppressed by an equal key", {entry("Orvain", "Orvain")}, "orvain", "Orvain"},
        DictCase{"built-in kept for another mode", {entry("orvain", "Orvain", MatchMode::Exact)}, "orvain", "Orvane"}));

// The thresholds read off these cases: "abcde" (5 characters) only matches exactly; "abcdefgh" (8)
// accepts one changed letter but not two; an 11-character phrase rejects two changes, while a
// 12-character one accepts them. Block corrections accept a change inside the phrase but not at
// its last letter.
INSTANTIATE_TEST_SUITE_P(
    Smart, ApplyDictionaryTest,
    ::testing::Values(
        DictCase{"misspelled and split forms",
                 {entry("kuber netes", "Kubernetes", MatchMode::Smart)},
                 "deploy to kubernetis now and Kuber-Netes later",
                 "deploy to Kubernetes now and Kubernetes later"},
        DictCase{"joined, hyphenated, upper-case and punctuated",
                 {entry("new york", "New York", MatchMode::Smart)},
                 "newyork, New-York, NEW YORK and new, york.",
                 "New York, New York, New York and New York."},
        DictCase{"four and 4 read as for",
                 {entry("4ever", "Forever", MatchMode::Smart)},
                 "for ever four ever forever",
                 "Forever Forever Forever"},
        DictCase{"short windows only match exactly", {entry("abcde", "X", MatchMode::Smart)}, "abcdf abcde", "abcdf X"},
        DictCase{"two edits need twelve characters",
                 {entry("abcdefghijk", "X", MatchMode::Smart), entry("mnopqrstuvwx", "Y", MatchMode::Smart)},
                 "abcdefghiZZ mnopqrstuvZZ",
                 "abcdefghiZZ Y"},
        DictCase{"one edit within eight characters",
                 {entry("abcdefgh", "X", MatchMode::Smart)},
                 "abcdefgZ abcdefZZ",
                 "X abcdefZZ"},
        DictCase{"block correction needs both ends",
                 {entry("sign off now please", "Best,\\nAnna", MatchMode::Smart)},
                 "ok sign of now please",
                 "ok Best,\nAnna"},
        DictCase{"block correction rejects a changed end",
                 {entry("sign off now please", "Best,\\nAnna", MatchMode::Smart)},
                 "ok sign off now pleasx",
                 "ok sign off now pleasx"},
        DictCase{"equally good windows of two groups",
                 {entry("abc def", "One", MatchMode::Smart), entry("abcdef", "Two", MatchMode::Smart)},
                 "abc-def",
                 "abc-def"},
        DictCase{"case-sensitive compares without folding",
                 {entry("IoT", "Internet of Things", MatchMode::Smart, true)},
                 "the iot hub and I-o-T",
                 "the iot hub and Internet of Things"},
        DictCase{
            "no ASCII letters at all", {entry("new york", "New York", MatchMode::Smart)}, "日本 — ¿?", "日本 — ¿?"},
        // A phrase may run over a line break but never over a paragraph break.
        DictCase{"smart match stops at a paragraph break",
                 {entry("new york", "New York", MatchMode::Smart)},
                 "new\n\nyork, new \r\n \r\nyork, new\u2029york; new\nyork",
                 "new\n\nyork, new \r\n \r\nyork, new\u2029york; New York"},
        DictCase{"smart resemblance stops at a paragraph break",
                 {entry("Kubernetes", "Kubernetes", MatchMode::Smart)},
                 "kuber\n\nnetis or kuber-netis",
                 "kuber\n\nnetis or Kubernetes"}));

// A smart window never starts or ends inside a word of any script: text next
// to a letter, number or mark outside ASCII is left as it is, not corrupted.
INSTANTIATE_TEST_SUITE_P(
    SmartInsideWords, ApplyDictionaryTest,
    ::testing::Values(
        // Only the whole precomposed word matches, through the literal pass.
        DictCase{"accented entry, precomposed text",
                 {entry("café", "coffee", MatchMode::Smart)},
                 "two cafés, a café",
                 "two cafés, a coffee"},
        DictCase{"accented entry, decomposed text",
                 {entry("café", "coffee", MatchMode::Smart)},
                 "cafe\u0301 and cafe\u0301s",
                 "cafe\u0301 and cafe\u0301s"},
        DictCase{"ASCII entry, accented word", {entry("cafe", "Coffee", MatchMode::Smart)}, "cafés Cafe", "cafés Coffee"},
        DictCase{"phrase ending in a longer word",
                 {entry("new york", "New York", MatchMode::Smart)},
                 "new yorké, newyorkов, new-york",
                 "new yorké, newyorkов, New York"},
        DictCase{"phrase starting in a longer word",
                 {entry("new york", "New York", MatchMode::Smart)},
                 "Ünew york, ünewyork",
                 "Ünew york, ünewyork"},
        DictCase{"a word of another script inside the window",
                 {entry("new york", "New York", MatchMode::Smart)},
                 "newé york",
                 "newé york"},
        DictCase{"resemblance next to other scripts",
                 {entry("kubernetes", "Kubernetes", MatchMode::Smart)},
                 "kubernetisов овkubernetis kubernetis",
                 "kubernetisов овkubernetis Kubernetes"},
        DictCase{"numbers and marks of other scripts",
                 {entry("abc", "X", MatchMode::Smart)},
                 "abc² ٣abc a\u0300bc abc\u20dd abc",
                 "abc² ٣abc a\u0300bc abc\u20dd X"},
        DictCase{"the correction spelled with an accent",
                 {entry("zurich", "Zürich", MatchMode::Smart)},
                 "Zürich, zurich, Zu\u0308rich",
                 "Zürich, Zürich, Zu\u0308rich"},
        // Punctuation and spaces of any script are boundaries.
        DictCase{"punctuation of other scripts",
                 {entry("new york", "New York", MatchMode::Smart)},
                 "«newyork» new\u00a0york—NEW YORK…",
                 "«New York» New York—New York…"}));

// Chinese, Japanese, Thai, Lao, Khmer and Burmese run their words together:
// beside a letter of theirs, on either side of the edge, a word-mode or
// smart match is at a word boundary. Spaced scripts keep whole words, and a
// combining mark still belongs to the letter before it.
INSTANTIATE_TEST_SUITE_P(
    UnspacedScripts, ApplyDictionaryTest,
    ::testing::Values(
        DictCase{"Latin word in Japanese, Chinese, Thai, Lao, Khmer and Burmese",
                 {entry("slack", "Slack")},
                 "slackで送って 请用slack发 ใช้slackนะ ໃຊ້slackເດີ ប្រើslackណា သုံးslackပါ",
                 "Slackで送って 请用Slack发 ใช้Slackนะ ໃຊ້Slackເດີ ប្រើSlackណា သုံးSlackပါ"},
        DictCase{"Han word in running Chinese and beside Latin letters",
                 {entry("大模型", "LLM")},
                 "我们的大模型很好, AI大模型2",
                 "我们的LLM很好, AILLM2"},
        DictCase{"kana and Thai words in running text",
                 {entry("スラック", "Slack"), entry("สวัสดี", "hello")},
                 "スラックで送って、スラックー สวัสดีครับ",
                 "Slackで送って、Slackー helloครับ"},
        DictCase{"still inside a Latin word, and before a combining mark",
                 {entry("slack", "Slack")},
                 "slackerで 用slacks slacḱで",
                 "slackerで 用slacks slacḱで"},
        DictCase{"spaced scripts keep whole words",
                 {entry("안녕", "hi"), entry("cat", "dog")},
                 "안녕하세요 안녕 catов",
                 "안녕하세요 hi catов"},
        DictCase{"exact mode anywhere, as before",
                 {entry("模型", "model", MatchMode::Exact)},
                 "大模型很好",
                 "大model很好"},
        DictCase{"smart windows beside Chinese and Thai",
                 {entry("new york", "New York", MatchMode::Smart)},
                 "去newyork玩 在new-york。ไปNEW YORKนะ",
                 "去New York玩 在New York。ไปNew Yorkนะ"},
        DictCase{"smart resemblance beside Japanese",
                 {entry("kubernetes", "Kubernetes", MatchMode::Smart)},
                 "kubernetisにデプロイ、kubernetisé",
                 "Kubernetesにデプロイ、kubernetisé"}));

// Expected layout: user entries first in their order, then every built-in except one whose phrase
// equals a user phrase. With two user entries and builtins[3] suppressed the total is 2 + 18 − 1 =
// 19, and all[2..4] hold builtins 0, 1, 2, so all[5] is builtins[4].
TEST(EffectiveDictionaryEntries, UserEntriesThenUnsuppressedBuiltIns) {
  const auto& builtins = builtin_corrections();
  ASSERT_EQ(builtins.size(), 18u);
  std::set<std::string> ids;
  for (const auto& b : builtins) {
    EXPECT_TRUE(b.id.starts_with("builtin-brand-")) << b.id;
    EXPECT_EQ(b.id.find(' '), std::string::npos);
    EXPECT_EQ(b.correction, "Orvane");
    EXPECT_EQ(b.match_mode, MatchMode::Word);
    EXPECT_FALSE(b.case_sensitive);
    ids.insert(b.id);
  }
  EXPECT_EQ(ids.size(), builtins.size());
  // Exactly one built-in's phrase is its own correction in lower case.
  EXPECT_EQ(std::count_if(builtins.begin(), builtins.end(), [](const auto& b) { return b.incorrect == "orvane"; }), 1);

  // The second user entry reuses builtins[3]'s phrase, which is what suppresses that built-in.
  const auto user = std::vector<DictionaryEntry>{entry("x", "y"), entry(builtins[3].incorrect, "Z")};
  const auto all = effective_dictionary_entries(user);
  ASSERT_EQ(all.size(), 2 + builtins.size() - 1);
  EXPECT_EQ(all[0], user[0]);
  EXPECT_EQ(all[1], user[1]);
  EXPECT_EQ(all[2], builtins[0]);
  EXPECT_EQ(all[5], builtins[4]);  // builtins[3] suppressed
}

// Pairs are read left to right in one pass: in "\\\\n" the escaped backslash is consumed first, so
// the n stays a letter. Unknown escapes such as "\\N" or "\\x" and a lone trailing backslash are
// kept as written, so three backslashes give two.
TEST(UnescapeBackslashes, OnePassOverPairs) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{{"a\\nb", "a\nb"},
                                         {"\\r\\t", "\r\t"},
                                         {"\\\\n", "\\n"},
                                         {"\\x\\", "\\x\\"},
                                         {"\\\\\\", "\\\\"},
                                         {"\\N", "\\N"}}) {
    EXPECT_EQ(unescape_backslashes(c.in), c.out) << c.in;
  }
}

// Lengths are counted in UTF-16 units, not bytes: "😀a" is five bytes but three units, tying with
// "abc" and "!!!" and keeping its input position ahead of them. The empty phrase is dropped, and
// the punctuation-only smart entry still becomes a literal although it forms no smart group.
TEST(CompileDictionary, OrdersByUtf16LengthStably) {
  // "😀a" counts three units, "abc" three, "ab" two; equal lengths keep their order.
  const auto compiled = compile_dictionary(
      {entry("ab", "1"), entry("😀a", "2"), entry("abc", "3"), entry("", "4"), entry("!!!", "5", MatchMode::Smart)});
  ASSERT_EQ(compiled.literals.size(), 4u);
  EXPECT_EQ(compiled.literals[0].incorrect, "😀a");
  EXPECT_EQ(compiled.literals[1].incorrect, "abc");
  EXPECT_EQ(compiled.literals[2].incorrect, "!!!");
  EXPECT_EQ(compiled.literals[3].incorrect, "ab");
  EXPECT_TRUE(compiled.groups().empty());  // punctuation only: no smart group
}

// apply_dictionary compiles the entries it is given on every call, so edits to the vector take
// effect at once; in exact mode "alpha" matches inside "alphabet".
TEST(ApplyDictionary, FollowsChangedEntries) {
  std::vector<DictionaryEntry> entries{entry("alpha", "beta")};
  EXPECT_EQ(apply_dictionary(entries, "alpha"), "beta");
  entries[0].correction = "gamma";
  EXPECT_EQ(apply_dictionary(entries, "alpha"), "gamma");
  entries[0].match_mode = MatchMode::Exact;
  EXPECT_EQ(apply_dictionary(entries, "alphabet"), "gammabet");
}

// The cache decides by the rows' content: a copy sharing rows and a freshly built list with equal
// rows both return the same compiled pointer as first. edit() copies shared rows before changing
// them, so the copy still holds "beta" and still applies as "beta". An empty list still applies
// the built-ins.
TEST(DictionaryCache, KeepsItsCompiledDictionaryUntilTheEntriesChange) {
  DictionaryCache cache;
  config::DictionaryEntries entries{entry("alpha", "beta")};
  const auto first = cache.compiled(entries);
  EXPECT_EQ(cache.apply(entries, "alpha orvain"), "beta Orvane");
  // A reader's copy shares the rows, and a list read anew holds equal rows:
  // neither is compiled again.
  const config::DictionaryEntries copy = entries;
  EXPECT_EQ(cache.compiled(copy), first);
  EXPECT_EQ(cache.compiled(config::DictionaryEntries{entry("alpha", "beta")}), first);
  // A change copies the shared rows first: the copy and the kept form keep theirs.
  entries.edit()[0].correction = "gamma";
  EXPECT_EQ(copy[0].correction, "beta");
  EXPECT_EQ(cache.apply(entries, "alpha"), "gamma");
  EXPECT_NE(cache.compiled(entries), first);
  EXPECT_EQ(cache.apply(copy, "alpha"), "beta");
  entries.edit()[0].match_mode = MatchMode::Exact;
  EXPECT_EQ(cache.apply(entries, "alphabet"), "gammabet");
  entries = config::DictionaryEntries{};
  EXPECT_EQ(cache.apply(entries, "alpha orvain"), "alpha Orvane");
  EXPECT_EQ(cache.apply(entries, " \n "), " \n ");
}

// Six threads each run 60 iterations. Every seventh iteration prepares the list the thread is not
// about to apply, so the prepared list and the passed list often differ; apply must still match by
// the list passed.
TEST(DictionaryCache, ThreadsApplyWhileTheListChanges) {
  // Texts are matched by whichever list each caller passes, whatever another
  // thread prepares or applies meanwhile.
  DictionaryCache cache;
  const config::DictionaryEntries one{entry("alpha", "one"), entry("new york", "New York", MatchMode::Smart)};
  const config::DictionaryEntries two{entry("alpha", "two"), entry("kuber netes", "Kubernetes", MatchMode::Smart)};
  std::vector<std::thread> threads;
  // Six threads increment this together, so it must be atomic; the single check after the joins
  // reports any mismatch.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const bool first = (i + t) % 3 == 0;
        if (i % 7 == 0) cache.prepare(first ? two : one);
        const std::string got = cache.apply(first ? one : two, "alpha in newyork on kubernetis");
        const std::string want =
            first ? "one in New York on kubernetis" : "two in newyork on Kubernetes";
        if (got != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

// The literal pass exactly as the rules describe it: every entry scans the
// whole current text character by character.
std::string reference_literal_pass(const CompiledDictionary& d, std::string text) {
  // Folds only ASCII capitals, matching the table case where "Élan" does not match "élan".
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Letters of every script are word characters; a combining mark belongs to
  // the character before it. A letter of a script written without spaces, on
  // either side, never continues a word across the edge.
  auto joins = [](char32_t outside, char32_t inside) {
    // Example: in "slackで", the character after the match is "で", a letter of an unspaced script,
    // so it does not join and "slack" ends at a word boundary; before "é" it would join, since é
    // is a word character of a spaced script.
    return unicode::is_word_character(outside) && !unicode::is_unspaced_script(outside) &&
           !unicode::is_unspaced_script(inside);
  };
  // True when the character ending before p joins with the character starting at p, so a match
  // beginning at p would start inside a word.
  auto word_before = [&](const std::string& t, size_t p) {
    return p > 0 && joins(decode_utf8_before(t, p).first, decode_utf8(t, p).first);
  };
  // True when the character starting at p joins with the one ending before it, so a match ending
  // at p would stop inside a word.
  auto word_after = [&](const std::string& t, size_t p) {
    return p < t.size() && joins(decode_utf8(t, p).first, decode_utf8_before(t, p).first);
  };
  auto at = [](const std::string& t, size_t p, auto is) { return p < t.size() && is(decode_utf8(t, p).first); };
  // Set once any block entry changes the text; tidying then runs once over the final text, not
  // after each entry.
  bool tidy = false;
  // Entries run in the compiled order, longest first, each over the text the earlier ones left.
  for (const auto& e : d.literals) {
    const size_t n = e.incorrect.size();
    std::string out;
    size_t copied = 0;
    for (size_t p = 0; p + n <= text.size();) {
      // A match may start only on a UTF-8 lead or ASCII byte; continuation bytes have the top two
      // bits 10, that is value & 0xC0 == 0x80.
      bool match = (static_cast<unsigned char>(text[p]) & 0xC0) != 0x80;
      for (size_t i = 0; match && i < n; ++i)
        match = e.case_sensitive ? text[p + i] == e.incorrect[i] : fold(text[p + i]) == fold(e.incorrect[i]);
      // Rejects a match followed by a combining mark, since the mark belongs to the last matched
      // character: "cafe" before U+0301 is not matched.
      if (match) match = !at(text, p + n, unicode::is_combining_mark);
      // whole_words is set for word mode; exact-mode entries skip this test and match inside
      // words.
      if (match && e.whole_words) match = !word_before(text, p) && !word_after(text, p + n);
      if (!match) {
        // Advances one byte; lead-byte filtering above keeps starts on character boundaries.
        ++p;
        continue;
      }
      // Copies the unmatched stretch and then the correction; p jumps past the match, so the same
      // entry never rescans text it just wrote.
      out += text.substr(copied, p - copied) + e.correction;
      copied = p += n;
    }
    out += text.substr(copied);
    // Only a real change counts: a correction equal to the matched text leaves out unchanged and
    // triggers no tidying.
    if (out != text) {
      text = out;
      tidy = tidy || e.block;
    }
  }
  // Line tidying happens once, and only when some block entry actually changed the text.
  return tidy ? tidy_block_lines(text) : text;
}

// 300 rounds of one to eight entries built from one to three fragments, word or exact mode, one in
// three case-sensitive, each applied to five texts of up to 40 fragments. The fragments mix ASCII
// cases, underscores and hyphens, accented and Cyrillic letters, combining marks and letters of
// unspaced scripts, so every boundary rule of the reference is exercised.
TEST(ApplyCompiledDictionary, LiteralPassAgreesWithAScanOfEveryPosition) {
  std::mt19937 rng(1213);
  const std::vector<std::string> fragments = {"a", "b", "ab",     "ba",  "A",   "B",   " ", "_",
                                              "-", "é", "\u0301", "\\n", "aab", "bb ", "я", "日",
                                              "で", "ー", "ก", "\u0E31"};
  auto pick = [&](const auto& list) { return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)]; };
  auto make = [&](int max_parts) {
    std::string s;
    const int n = std::uniform_int_distribution<int>(1, max_parts)(rng);
    for (int i = 0; i < n; ++i) s += pick(fragments);
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<DictionaryEntry> entries;
    const int n = std::uniform_int_distribution<int>(1, 8)(rng);
    for (int i = 0; i < n; ++i) {
      const auto mode = std::uniform_int_distribution<int>(0, 1)(rng) ? MatchMode::Word : MatchMode::Exact;
      entries.push_back(entry(make(3), make(3), mode, std::uniform_int_distribution<int>(0, 2)(rng) == 0));
    }
    const auto compiled = compile_dictionary(entries);
    for (int t = 0; t < 5; ++t) {
      std::string text = make(40);
      // Turns about half the backslashes into line breaks, so texts hold both real breaks and
      // escape-like backslashes.
      for (char& c : text)
        if (c == '\\' && std::uniform_int_distribution<int>(0, 1)(rng)) c = '\n';
      // ASSERT stops the test at the first disagreement and prints the text that caused it.
      ASSERT_EQ(apply_compiled_dictionary(compiled, text), reference_literal_pass(compiled, text)) << text;
    }
  }
}


// Prose-like texts with punctuation (where the pass cuts the text into
// chunks) and entries whose corrections hold other entries' phrases, end in
// punctuation or other scripts, or delete: later entries match inside and
// across earlier replacements, and replacements at a chunk's ends join it to
// its neighbour. One set of working memory serves every text, long and short.
TEST(ApplyCompiledDictionary, LiteralPassAgreesOnProseWithChainedEntries) {
  // Fixed seed, so any failure replays identically.
  std::mt19937 rng(4711);
  const std::vector<std::string> words = {"the", "a", "new", "york", "cat", "Cat", "at", "he", "the cat",
                                          "caté", "cafe\u0301", "up", "go", "orvain", "日本", "で",
                                          "ใช้"};
  // Repeated single spaces make plain word gaps the most likely; the other gaps add punctuation,
  // line breaks, hyphens and underscores where chunks are cut.
  const std::vector<std::string> gaps = {" ", " ", " ", " ", ", ", ". ", "\n", "-", "; ", " — ", "_"};
  const std::vector<std::string> ends = {"", "", "", ",", ".", " ", "é", "\u0301", "\\n", "-"};
  auto pick = [&](const auto& list) { return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)]; };
  auto phrase = [&] {
    std::string s = pick(words);
    for (int k = std::uniform_int_distribution<int>(0, 2)(rng); k > 0; --k) s += " " + pick(words);
    return s;
  };
  // A single set of buffers reused for every round and text checks that state left by one text
  // never leaks into the next.
  MatchBuffers buffers;
  for (int round = 0; round < 150; ++round) {
    std::vector<DictionaryEntry> entries;
    for (int i = std::uniform_int_distribution<int>(1, 30)(rng); i > 0; --i) {
      const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
      // Kind 0 puts an end fragment before the phrase and kind 1 after it; other kinds use a bare
      // phrase.
      const std::string incorrect = kind == 0 ? pick(ends) + phrase() : phrase() + (kind == 1 ? pick(ends) : "");
      // Kind 2 deletes, kind 3 replaces with only an end fragment, and the rest wrap another
      // phrase, so corrections can hold other entries' phrases and chain.
      const std::string correction = kind == 2 ? "" : kind == 3 ? pick(ends) : pick(ends) + phrase() + pick(ends);
      entries.push_back(entry(incorrect, correction,
                              std::uniform_int_distribution<int>(0, 2)(rng) ? MatchMode::Word : MatchMode::Exact,
                              std::uniform_int_distribution<int>(0, 4)(rng) == 0));
    }
    // Built-ins are included, so "orvain" from the word list also meets a built-in entry.
    const auto compiled = compile_dictionary(effective_dictionary_entries(entries));
    for (int t = 0; t < 4; ++t) {
      std::string text;
      // Even t draws up to 400 words and odd t up to 20, so the shared buffers alternate between
      // long and short texts.
      for (int w = std::uniform_int_distribution<int>(1, t % 2 ? 20 : 400)(rng); w > 0; --w)
        text += pick(words) + pick(gaps);
      ASSERT_EQ(apply_compiled_dictionary(compiled, text, buffers), reference_literal_pass(compiled, text))
          << "round " << round << ": " << text;
    }
  }
}

}  // namespace
}  // namespace ov::core::dictionary
