/*
 * Checks the JSON reader against nlohmann's own parser and against its own limits, and checks the
 * streaming PrettyWriter against pretty(). A helper rewrites unpaired surrogate escapes so that
 * the library can parse the same text, and expect_as_library compares both acceptance and the
 * built tree, for handwritten documents and for randomly mutated ones. same_tree is stricter than
 * a plain comparison: the reader's choice of signed, unsigned or fractional number and its member
 * order must match as well. write_tree drives the writer call by call and hands some containers
 * whole to value(), so both routes must give the same bytes as pretty().
 */
#include "ov-core/json.h"

#include <gtest/gtest.h>

#include <random>

#include "ov-core/json_writer.h"

namespace ov::core::json {
namespace {

// depth opening brackets followed by as many closing ones, giving a document nested exactly depth
// levels.
std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
}

TEST(JsonParse, NestingBeyondTheLimitIsRefusedWithAReason) {
  // Exactly kMaxDepth is accepted; the object counts as one level, so kMaxDepth - 1 arrays inside
  // it reach the limit too.
  EXPECT_TRUE(parse(nested(kMaxDepth)).has_value());
  EXPECT_TRUE(parse("{\"a\": " + nested(kMaxDepth - 1) + "}").has_value());
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parse("[\"" + std::string(100'000, '[') + "\\\"[\"]").has_value());

  // The reason comes from counting brackets over the whole text, whether the parse stops at level
  // 513 or the text is merely unbalanced, as 100'000 open braces are.
  for (const std::string& deep :
       {nested(kMaxDepth + 1), nested(100'000), "{\"a\": " + nested(kMaxDepth) + "}", std::string(100'000, '{')}) {
    auto parsed = parse_document(deep);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), "nested deeper than 512 levels");
  }
  // A truncated document within the depth limit is simply invalid.
  EXPECT_EQ(parse_document("{\"a\":").error(), "not valid JSON");
}

TEST(JsonParse, RepeatedKeysAreRefusedOnlyWhereAsked) {
  // The repeat sits in the object at depth 2, so a check down to depth 1 passes and one down to
  // depth 2 refuses it.
  const std::string text = R"({"a": 1, "b": {"c": 1, "c": 2}})";
  EXPECT_EQ((*parse(text))["b"]["c"], 2) << "by default the last one wins";
  EXPECT_TRUE(parse(text, {.unique_keys_depth = 1}).has_value());
  EXPECT_EQ(parse_document(text, {.unique_keys_depth = 2}).error(), "a key appears twice in one object");
  // Equal values do not help: the repeated key alone is refused.
  EXPECT_FALSE(parse(R"({"a": 1, "a": 1})", {.unique_keys_depth = 1}).has_value());
  // Also in an object large enough to have its keys indexed.
  std::string many = "{";
  // 100 members are well past kIndexedObjectSize, so k77 is caught by the hash index rather than
  // the linear scan; k0x shares a prefix with k0 but is a new key.
  for (int i = 0; i < 100; ++i) many += fmt::format("\"k{}\": {}, ", i, i);
  EXPECT_TRUE(parse(many + "\"k0x\": 0}", {.unique_keys_depth = 1}).has_value());
  EXPECT_FALSE(parse(many + "\"k77\": 0}", {.unique_keys_depth = 1}).has_value());
}

// Same kinds (signed, unsigned and fractional numbers apart), same values and
// the same member order, all the way down.
bool same_tree(const Json& a, const Json& b) {
  // Comparing type() first makes, for example, a signed 1 differ from an unsigned 1.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, walking both in step compares keys position by position, so a different
    // member order fails.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_tree(x.value(), y.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_tree(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// True, with the code unit in value, when `at` starts a backslash, a u and four hex digits;
// anything shorter or not hex returns false without setting value.
bool hex_escape_at(const std::string& text, size_t at, uint32_t& value) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
  const auto hex = text.substr(at + 2, 4);
  if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  value = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
  return true;
}

// The text from which the library parser builds our reader's tree: inside
// strings, each surrogate escape without its other half becomes "\ufffd",
// which is how our reader reads it (the library refuses it).
std::string with_unpaired_surrogates_replaced(const std::string& text) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Outside strings, and for any byte but a backslash inside one, the byte is copied, and each
    // quote flips the in-string flag; escaped quotes never get here because escapes are taken two
    // or more bytes at a time below.
    if (!in_string || c != '\\') {
      if (c == '"') in_string = !in_string;
      out += c;
      ++i;
      continue;
    }
    uint32_t unit = 0;
    // Any other escape is copied as its two bytes, so an escaped quote or backslash is not
    // misread; min keeps a backslash at the very end of the text in range.
    if (!hex_escape_at(text, i, unit)) {
      out.append(text, i, std::min<size_t>(2, text.size() - i));
      i += 2;
      continue;
    }
    uint32_t low = 0;
    if (unit >= 0xD800 && unit <= 0xDBFF && hex_escape_at(text, i + 6, low) && low >= 0xDC00 && low <= 0xDFFF) {
      out.append(text, i, 12);
      i += 12;
    } else {
      out += unit >= 0xD800 && unit <= 0xDFFF ? std::string("\\ufffd") : text.substr(i, 6);
      i += 6;
    }
  }
  return out;
}

// Our reader must accept exactly what the library's parser accepts and build
// the same tree from it, unpaired surrogate escapes apart, and text after a
// NUL byte, where the library stops reading (no document holds a raw NUL).
void expect_as_library(const std::string& text) {
  // Parsed without exceptions, so a refusal shows up as a discarded value.
  const Json expected = Json::parse(with_unpaired_surrogates_replaced(text), nullptr, /*allow_exceptions=*/false);
  const auto got = parse_document(text);
  // The reader must refuse any text holding a NUL byte, which the library would accept up to that
  // byte, and otherwise accept exactly what the library accepts.
  ASSERT_EQ(got.has_value(), !expected.is_discarded() && text.find('\0') == std::string::npos) << "text: " << text;
  if (got) {
    EXPECT_TRUE(same_tree(*got, expected)) << "text: " << text << "\ngot: " << compact(*got);
  }
}

TEST(JsonParse, AcceptsAndBuildsExactlyWhatTheLibraryParserDoes) {
  // The cases hold near misses of each rule: broken or trailing byte-order marks, trailing content
  // and commas, leading zeros, integers around the signed and unsigned 64-bit limits, exponents
  // out of range, and overlong, surrogate or out-of-range UTF-8.
  const std::vector<std::string> cases = {
      // Documents and white space.
      "", " ", "{}", "[]", " \t\r\n[ ] \n", "\xEF\xBB\xBF{}", "\xEF\xBB{}", "\xEF{}", "{}\xEF\xBB\xBF", "\f[]", "[]]",
      "[] []", "{} x", "[1,]", "[,1]", "{\"a\":1,}", "{,}", "{\"a\" 1}", "{a:1}", "{'a':1}", "[1 2]",
      std::string("[1]\0", 4), std::string("[1] \0x", 5), std::string("[1\0]", 4), std::string("\0", 1), "/* c */ {}",
      // Literals.
      "true", "false", "null", "tru", "nul", "True", "[true,false,null]", "nullx",
      // Numbers and their kinds.
      "0", "-0", "1", "-1", "01", "-01", "00", "1.", ".5", "1.5", "-1.5e3", "1e5", "1E+5", "1e-5", "1e", "1e+", "+1",
      "-", "--1", "0x10", "1.0", "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "1e308", "1e309", "-1e400", "1e-400",
      "123456789012345678901234567890", "0.1e1", "[1.5,2,-3]", "NaN", "Infinity",
      // Strings: escapes, surrogates, control bytes and UTF-8.
      "\"\"", "\"a\"", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\u0041\\u00e9\\u20AC\"", "\"\\u0000\"",
      "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ud83dx\"", "\"\\ud83d\\u0041\"", "\"\\ude00\"", "\"\\u12\"",
      "\"\\u12G4\"", "\"\\x\"", "\"\\'\"", "\"a", "\"\t\"", "\"\x1f\"", "\"\x7f\"", "\"é ö ß я 😀\"", "\"\xC3\"",
      "\"\xC0\xAF\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF0\x9F\x98\"", "\"\xFF\"",
      "\"\x80\"", "\"\xEF\xBF\xBF\"",
      // Objects: order, repeated keys, many members.
      R"({"b":1,"a":2})", R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1},"a":[2]})", R"({"":0})",
      R"({"a":[{"b":[{"c":{}}]}]})"};
  for (const auto& text : cases) expect_as_library(text);

  std::string many = "{";
  // i % 70 repeats each of 70 keys, so past the 32 members where indexing starts, a repeated key
  // must still keep its first place and take the last value, as the library does.
  for (int i = 0; i < 200; ++i) many += fmt::format("\"k{}\":{},", i % 70, i);
  many += "\"end\":true}";
  expect_as_library(many);
}

TEST(JsonParse, NothingMayFollowTheDocumentNotEvenANulByte) {
  using namespace std::string_literals;
  // Each text is a valid document followed by a NUL, with or without more bytes after it.
  for (const std::string& text : {"{}\0"s, "{\"user\": {}}\0garbage"s, "[1] \0x"s, "\"a\"\0\"b\""s, "0\0"s}) {
    const auto parsed = parse_document(text);
    ASSERT_FALSE(parsed) << compact(*parsed);
    EXPECT_EQ(parsed.error(), "not valid JSON");
  }
}

TEST(JsonParse, AnUnpairedSurrogateEscapeReadsAsTheReplacementCharacter) {
  // A pair reads as one code point only when the low half follows at once, in either case of hex;
  // after an escaped backslash, ude00 is plain text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\ud83d")", "\uFFFD"},
      {R"("Hi \ud83d")", "Hi \uFFFD"},
      {R"("\ude00x")", "\uFFFDx"},
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\\ude00")", "\uFFFD\\ude00"},
      {R"("\uD83D\uDE00")", "\U0001F600"},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_document(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, Json(expected)) << text;
  }
  // A transcript cut in the middle of an emoji keeps everything else.
  auto answer = parse(R"({"text":"Ship it \ud83d","language":"en"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["text"], "Ship it \uFFFD");
  EXPECT_EQ((*answer)["language"], "en");
  // What follows the half pair must still be well formed.
  for (std::string_view bad : {R"("\ud83d\u12G4")", R"("\ud83d\x")", R"("\ud83d)"}) {
    EXPECT_FALSE(parse(bad).has_value()) << bad;
  }
}

TEST(JsonParse, MutatedDocumentsParseAsTheLibraryParsesThem) {
  const std::string base =
      R"({"version": 5, "user": {"language": "de", "dictionary": {"entries": [{"id": "x", "incorrect": "t\u00e9h",)"
      R"( "correction": "the", "caseSensitive": false}], "version": 1}, "n": [-1, 2.5, 1e3, null, true]}, "s": {}})";
  // Edits draw from JSON syntax, bytes that start or continue UTF-8, and a control byte, so the
  // mutations reach the reader's branches rather than plain text.
  const std::string alphabet = "{}[]\",:\\ -+.eE0123456789tfnu\x80\xC3\xA9\x1F";
  // A fixed seed makes every run try the same 3000 mutated texts.
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    const int edits = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
      const char c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
      switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          text.erase(at, 1);
      }
    }
    expect_as_library(text);
    // Stops at the first mismatch, so a broken reader reports one text instead of thousands.
    if (HasFailure()) break;
  }
}

// Writes `value` call by call; numbers other than integers, and every
// `keep_whole`-th container, go through value() instead.
void write_tree(PrettyWriter& out, const Json& value, int keep_whole, int& count) {
  // Floats always go whole, since the writer has no number() for doubles; with keep_whole 2, every
  // second container counted in pre-order goes through value() and must be reindented to match.
  if ((value.is_structured() && keep_whole > 0 && ++count % keep_whole == 0) || value.is_number_float()) {
    out.value(value);
  } else if (value.is_object()) {
    out.begin_object();
    for (const auto& [k, v] : value.items()) {
      out.key(k);
      write_tree(out, v, keep_whole, count);
    }
    out.end_object();
  } else if (value.is_array()) {
    out.begin_array();
    for (const auto& v : value) write_tree(out, v, keep_whole, count);
    out.end_array();
  } else if (value.is_string()) {
    out.string(value.get_ref<const std::string&>());
  } else if (value.is_boolean()) {
    out.boolean(value.get<bool>());
  } else if (value.is_null()) {
    out.null();
  } else if (value.is_number_unsigned()) {
    out.number(value.get<uint64_t>());
  } else {
    out.number(value.get<int64_t>());
  }
}

TEST(JsonWriter, WritesWhatPrettyPrintsByteForByte) {
  Json odd = Json::object();
  odd["quote \" \\ /"] = "line\nbreak\ttab\r\b\f\x01\x1f\x7f";
  odd[std::string("nul\0", 4)] = std::string("\0x", 2);
  odd["unit"] = "unit \x1f separator";
  // Broken UTF-8 and control bytes push escaped() onto the library route, so that route must match
  // too.
  odd["é ö 😀 \u2028"] = Json::array({"broken \xC3 \xFF \xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80"});
  // Extreme integers and -0.0 check that number() and value() print what pretty() prints.
  odd["numbers"] = Json::array({0, -1, 18446744073709551615u, -9223372036854775807 - 1, 2.5, 1e300, -0.0});
  odd["empty"] = Json::array({Json::object(), Json::array(), Json::array({Json::object()})});
  odd["deep"] = Json::parse(R"({"a": {"b": [[{"c": [1, {"d": {}}]}]]}})");
  const std::vector<Json> docs = {Json::object(), Json::array(), Json("text"),           Json(nullptr),
                                  Json(7),        odd,           Json::array({odd, odd})};
  for (const auto& doc : docs) {
    // 0 writes everything call by call, while 1 hands the outermost container to value() whole.
    for (int keep_whole : {0, 1, 2, 3}) {
      std::string text;
      PrettyWriter out(text);
      int count = 0;
      write_tree(out, doc, keep_whole, count);
      EXPECT_EQ(text, pretty(doc)) << "every " << keep_whole << "th container whole";
    }
  }
}

TEST(JsonMembers, LookupByKindAndOnObjectsOnly) {
  const Json doc = *parse(R"({"s": "text", "b": false, "n": 1, "o": {}})");
  ASSERT_NE(member(doc, "o"), nullptr);
  EXPECT_TRUE(member(doc, "o")->is_object());
  EXPECT_EQ(member(doc, "missing"), nullptr);
  // An array has no members, even for a key that exists elsewhere.
  EXPECT_EQ(member(Json::array({1}), "s"), nullptr);
  ASSERT_NE(string_member(doc, "s"), nullptr);
  EXPECT_EQ(*string_member(doc, "s"), "text");
  EXPECT_EQ(string_member(doc, "n"), nullptr);
  EXPECT_EQ(bool_member(doc, "b"), false);
  // A member of another kind gives nullopt, not false.
  EXPECT_EQ(bool_member(doc, "s"), std::nullopt);
}

}  // namespace
}  // namespace ov::core::json
