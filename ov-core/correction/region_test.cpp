/*
 * Tests region.cpp through FakeField, a FieldText over a UTF-16 string whose reads are counted and
 * can be made to fail. Each expected start, prefix and suffix follows from exact unit offsets in
 * the field strings as typed. The relocation tests pass prefix, suffix and previous start by hand,
 * or take them from a locate_inserted_text result as a later poll would.
 */
#include "ov-core/correction/region.h"

#include <gtest/gtest.h>

#include "ov-core/unicode.h"

namespace ov::core::correction {
namespace {

// A text field held as UTF-16 units; reads are counted and can be made to fail.
class FakeField : public FieldText {
 public:
  explicit FakeField(std::string_view text) { set(text); }
  void set(std::string_view text) { units_ = unicode::to_utf16(text); }
  size_t count() const { return units_.size(); }
  // A location past the end gives an empty string rather than a failure, and substr clamps the
  // length, so reads near the end come back short.
  std::optional<std::string> text_in_range(size_t location, size_t length) override {
    // Every call counts, failed ones included.
    ++reads;
    if (fail) return std::nullopt;
    if (location > units_.size()) return std::string();
    return unicode::from_utf16(std::u16string_view(units_).substr(location, length));
  }
  int reads = 0;
  bool fail = false;

 private:
  std::u16string units_;
};

TEST(FindUnique, OnlyASingleOccurrenceCounts) {
  struct Case {
    const char16_t* text;
    const char16_t* needle;
    std::optional<size_t> expected;
  };
  // "abd" occurs only at 3; "aa" occurs at 0 and 1 in "aaa", overlapping; an empty needle and one
  // longer than the text give none.
  for (const auto& c : std::vector<Case>{{u"abcabd", u"abd", 3},
                                         {u"abcabc", u"abc", std::nullopt},
                                         {u"aaa", u"aa", std::nullopt},
                                         {u"abc", u"", std::nullopt},
                                         {u"ab", u"abc", std::nullopt}}) {
    EXPECT_EQ(find_unique(c.text, c.needle), c.expected);
  }
}

TEST(LocateInsertedText, CaretFormToleratesDroppedWhitespaceOnly) {
  FakeField dropped("Hello world");
  // The inserted text is 12 units but the caret is at 11, so the window starts at 0 and the
  // dropped trailing space is not needed.
  auto found = locate_inserted_text(dropped, "Hello world ", dropped.count(), 11);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (LocatedRegion{0, "Hello world", "", ""}));

  FakeField doubled("Hello  world ");
  // Caret 13 minus 12 reads units 1..13, "ello  world ", which lacks the 'H'.
  EXPECT_FALSE(locate_inserted_text(doubled, "Hello world ", doubled.count(), 13));

  FakeField elsewhere("Hello world and more");
  // Caret 20 reads "rld and more", whose last unit 'e' does not match the needle's final 'd'.
  EXPECT_FALSE(locate_inserted_text(elsewhere, "Hello world ", elsewhere.count(), 20));
}

TEST(LocateInsertedText, CaretFormReadsContextsAroundTheRegion) {
  FakeField field("Note: Hello world, then the rest");
  // Caret 18 minus 12 units gives start 6; the prefix is units 0..6 and the suffix the 14 units
  // after 18.
  auto found = locate_inserted_text(field, "Hello world,", field.count(), 18);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (LocatedRegion{6, "Hello world,", "Note: ", " then the rest"}));
}

TEST(LocateInsertedText, WholeFieldFormNeedsOneOccurrence) {
  FakeField twice("Hello world. Hello world.");
  // The compacted field "Helloworld.Helloworld." holds the needle twice.
  EXPECT_FALSE(locate_inserted_text(twice, "Hello world.", twice.count(), std::nullopt));
  FakeField overlapping("aaa");
  EXPECT_FALSE(locate_inserted_text(overlapping, "aa", overlapping.count(), std::nullopt));

  FakeField spaces("ok   next");
  // Needle "ok" matches at 0, and two trailing spaces extend the end from 2 to 4, leaving " next"
  // as the suffix.
  auto found = locate_inserted_text(spaces, "ok  ", spaces.count(), std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (LocatedRegion{0, "ok  ", "", " next"}));
}

TEST(LocateInsertedText, CountsUtf16UnitsAndFailsOnUnreadablePrefix) {
  // The emoji before the region counts two units.
  FakeField field("😀 Hi there");
  auto found = locate_inserted_text(field, "Hi there", field.count(), std::nullopt);
  ASSERT_TRUE(found);
  // Two units for the emoji plus one for the space.
  EXPECT_EQ(found->start, 3u);
  EXPECT_EQ(found->prefix, "😀 ");

  FakeField unreadable("x Hi there");
  unreadable.fail = true;
  // With every read failing, the whole-field read already fails.
  EXPECT_FALSE(locate_inserted_text(unreadable, "Hi there", unreadable.count(), std::nullopt));
}

TEST(RelocateRegion, RegionAtTheStartNeedsNoPrefixRead) {
  FakeField field("Hello wrld and more");
  field.reads = 0;
  // An empty prefix with start 0 skips the prefix read; the 11-unit baseline gives limit 86, and
  // the 19 remaining units fit in one window that ends with the suffix.
  auto out = relocate_region(field, "Hello world", "", " and more", 0, field.count());
  EXPECT_EQ(out, (RelocateOutcome{RelocateOutcome::Kind::Found, 0, "Hello wrld"}));
  EXPECT_EQ(field.reads, 1);  // the window only
}

TEST(RelocateRegion, FollowsTextTypedBeforeTheRegion) {
  FakeField field("Intro: Hello world. End");
  auto located = locate_inserted_text(field, "Hello world.", field.count(), std::nullopt);
  ASSERT_TRUE(located);
  field.set("A longer intro: Hello word. End");
  // The first 7 units, "A longe", differ from the prefix, so the whole field is searched.
  auto out = relocate_region(field, located->text, located->prefix, located->suffix, located->start, field.count());
  // Neither the prefix "Intro: " nor the baseline can be found any more.
  EXPECT_EQ(out.kind, RelocateOutcome::Kind::Lost);

  field.set("More. Intro: Hello word. End");
  out = relocate_region(field, located->text, located->prefix, located->suffix, located->start, field.count());
  // "Intro: " found at 6 gives start 13, and the window "Hello word. End" ends with the suffix "
  // End".
  EXPECT_EQ(out, (RelocateOutcome{RelocateOutcome::Kind::Found, 13, "Hello word."}));
}

TEST(RelocateRegion, DuplicatedPrefixFallsBackToTheBaseline) {
  FakeField field("ab: one two | ab: one two");
  // The prefix "ab: " occurs twice; the baseline "one two" as well.
  auto out = relocate_region(field, "one two", "ab: ", " |", 30, field.count());
  EXPECT_EQ(out.kind, RelocateOutcome::Kind::Lost);

  field.set("ab: xx | ab: one two |");
  out = relocate_region(field, "one two", "ab: ", " |", 30, field.count());
  // With the prefix at 0 and 9, the unique baseline at 13 becomes the start itself, not a position
  // after a prefix.
  EXPECT_EQ(out, (RelocateOutcome{RelocateOutcome::Kind::Found, 13, "one two"}));
}

TEST(RelocateRegion, RegionAtTheEndOfTheField) {
  FakeField field("Say: hi");
  EXPECT_EQ(relocate_region(field, "hi", "Say: ", "", 5, field.count()),
            (RelocateOutcome{RelocateOutcome::Kind::Found, 5, "hi"}));
  field.set("Say: ");
  // No units remain after start 5, so the region is Emptied.
  EXPECT_EQ(relocate_region(field, "hi", "Say: ", "", 5, field.count()).kind, RelocateOutcome::Kind::Emptied);
  // Grown beyond twice its length plus 64 units.
  field.set("Say: " + std::string(2 * 2 + 65, 'x'));
  // The limit is 68 and 69 units remain.
  EXPECT_EQ(relocate_region(field, "hi", "Say: ", "", 5, field.count()).kind, RelocateOutcome::Kind::Lost);
  field.set("Say: " + std::string(2 * 2 + 64, 'x'));
  EXPECT_EQ(relocate_region(field, "hi", "Say: ", "", 5, field.count()).kind, RelocateOutcome::Kind::Found);
}

TEST(RelocateRegion, SuffixMustFollowTheRegion) {
  FakeField field("Say: hello there, friend");
  // The window "hello there, friend" does not end with the suffix, so the first " there" ends the
  // region.
  EXPECT_EQ(relocate_region(field, "hello", "Say: ", " there", 5, field.count()),
            (RelocateOutcome{RelocateOutcome::Kind::Found, 5, "hello"}));
  field.set("Say: hello here, friend");
  EXPECT_EQ(relocate_region(field, "hello", "Say: ", " there", 5, field.count()).kind, RelocateOutcome::Kind::Lost);
  field.set("Say:  there");
  // The suffix directly at start 5 leaves an empty region.
  EXPECT_EQ(relocate_region(field, "hello", "Say: ", " there", 5, field.count()).kind,
            RelocateOutcome::Kind::Emptied);
  field.fail = true;
  // The first read is the window, and its failure gives ReadFailed.
  EXPECT_EQ(relocate_region(field, "hello", "", " there", 0, 20).kind, RelocateOutcome::Kind::ReadFailed);
}

TEST(IsRewrite, ComparesTheChangedMiddleWithHalfTheLength) {
  struct Case {
    const char* a;
    const char* b;
    bool expected;
  };
  // "bcdefghX" shares no prefix or suffix, yet its distance of 2 keeps it below half the length;
  // "ab" against "" has a 2-unit middle at distance 2, and 4 > 2.
  for (const auto& c : std::vector<Case>{{"abcdefgh", "abXYZWgh", false},
                                         {"abcdefgh", "aXYZWVgh", true},
                                         {"abcdefgh", "bcdefghX", false},
                                         {"abcdefgh", "abcdefgh", false},
                                         {"ab", "", true}}) {
    EXPECT_EQ(is_rewrite(c.a, c.b), c.expected) << c.a << " / " << c.b;
  }
  // Middles too large to measure count as a rewrite.
  EXPECT_TRUE(is_rewrite(std::string(600, 'a'), std::string(600, 'b')));
}

}  // namespace
}  // namespace ov::core::correction
