#include "ov-core/json.h"

#include <gtest/gtest.h>

namespace ov::core::json {
namespace {

std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
}

TEST(JsonParse, NestingBeyondTheLimitIsRefusedWithAReason) {
  EXPECT_TRUE(parse(nested(kMaxDepth)).has_value());
  EXPECT_TRUE(parse("{\"a\": " + nested(kMaxDepth - 1) + "}").has_value());
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parse("[\"" + std::string(100'000, '[') + "\\\"[\"]").has_value());

  for (const std::string& deep :
       {nested(kMaxDepth + 1), nested(100'000), "{\"a\": " + nested(kMaxDepth) + "}", std::string(100'000, '{')}) {
    auto parsed = parse_document(deep);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), "nested deeper than 512 levels");
  }
  EXPECT_EQ(parse_document("{\"a\":").error(), "not valid JSON");
}

TEST(JsonParse, RepeatedKeysAreRefusedOnlyWhereAsked) {
  const std::string text = R"({"a": 1, "b": {"c": 1, "c": 2}})";
  EXPECT_EQ((*parse(text))["b"]["c"], 2) << "by default the last one wins";
  EXPECT_TRUE(parse(text, {.unique_keys_depth = 1}).has_value());
  EXPECT_EQ(parse_document(text, {.unique_keys_depth = 2}).error(), "a key appears twice in one object");
  EXPECT_FALSE(parse(R"({"a": 1, "a": 1})", {.unique_keys_depth = 1}).has_value());
}

TEST(JsonMembers, LookupByKindAndOnObjectsOnly) {
  const Json doc = *parse(R"({"s": "text", "b": false, "n": 1, "o": {}})");
  ASSERT_NE(member(doc, "o"), nullptr);
  EXPECT_TRUE(member(doc, "o")->is_object());
  EXPECT_EQ(member(doc, "missing"), nullptr);
  EXPECT_EQ(member(Json::array({1}), "s"), nullptr);
  ASSERT_NE(string_member(doc, "s"), nullptr);
  EXPECT_EQ(*string_member(doc, "s"), "text");
  EXPECT_EQ(string_member(doc, "n"), nullptr);
  EXPECT_EQ(bool_member(doc, "b"), false);
  EXPECT_EQ(bool_member(doc, "s"), std::nullopt);
}

}  // namespace
}  // namespace ov::core::json
