#include "ov-core/json.h"

#include <gtest/gtest.h>

namespace ov::core::json {
namespace {

TEST(JsonMember, FindsMembersOfObjectsOnly) {
  const Json object{{"text", "hi"}, {"count", 3}, {"none", nullptr}};
  ASSERT_NE(member(object, "count"), nullptr);
  EXPECT_EQ(*member(object, "count"), 3);
  ASSERT_NE(member(object, "none"), nullptr);
  EXPECT_EQ(member(object, "missing"), nullptr);
  EXPECT_EQ(member(Json::array({"text"}), "text"), nullptr);
  EXPECT_EQ(member(Json("text"), "text"), nullptr);

  ASSERT_NE(string_member(object, "text"), nullptr);
  EXPECT_EQ(*string_member(object, "text"), "hi");
  EXPECT_EQ(string_member(object, "count"), nullptr);
  EXPECT_EQ(string_member(object, "none"), nullptr);
  EXPECT_EQ(string_member(Json(), "text"), nullptr);
}

}  // namespace
}  // namespace ov::core::json
