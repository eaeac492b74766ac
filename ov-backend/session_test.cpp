/*
 * Checks the stored session text: its fixed member order and compact form, the escaping applied to
 * strings, the inputs the strict reader accepts and refuses, and the user's serialised form.
 */
#include "ov-backend/session.h"

#include <gtest/gtest.h>

namespace ov::backend {
namespace {

Session sample() { return Session{"acc", "ref", 1700000000, User{"u-1", "a@b.c", "2024-01-01", "2024-02-02"}}; }

// The exact text pins the member order, including the nested user's, and the absence of
// whitespace.
TEST(SessionText, IsCompactInFixedOrder) {
  EXPECT_EQ(session_to_text(sample()),
            R"({"access_token":"acc","refresh_token":"ref","expires_at":1700000000,)"
            R"("user":{"id":"u-1","email":"a@b.c","created_at":"2024-01-01","updated_at":"2024-02-02"}})");
}

// Only the quote, the backslash and control characters below 0x20 are escaped. DEL (0x7f), UTF-8
// bytes and the solidus pass through, and a negative expiry survives the round trip.
TEST(SessionText, EscapesOnlyWhatJsonRequires) {
  Session s = sample();
  s.access_token = "q\"b\\n\n\t\x01\x1f\x7f\xc3\xa9/";
  s.expires_at = -5;
  const std::string text = session_to_text(s);
  EXPECT_NE(text.find(R"("access_token":"q\"b\\n\n\t\u0001\u001f)"
                      "\x7f\xc3\xa9/\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"expires_at\":-5,"), std::string::npos);
  auto back = session_from_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(SessionText, ReadingIsStrict) {
  const std::string user = R"({"id":"u","email":"e","created_at":"c","updated_at":"d"})";
  // Wraps member text in braces, so each case lists only what it changes.
  auto with = [&](std::string members) { return "{" + members + "}"; };
  struct Case {
    std::string text;
    bool readable;
  };
  // Unknown members, both ends of the signed 64-bit range and trailing whitespace are accepted.
  // One past the maximum, 1.0 and 1e3 are refused, even though they are whole numbers.
  const Case cases[] = {
      {with(R"("access_token":"a","refresh_token":"r","expires_at":1,"user":)" + user), true},
      {with(R"("extra":[1,2],"access_token":"a","refresh_token":"r","expires_at":1,"user":)" + user), true},
      {with(R"("access_token":"a","refresh_token":"r","expires_at":9223372036854775807,"user":)" + user), true},
      {with(R"("access_token":"a","refresh_token":"r","expires_at":-9223372036854775808,"user":)" + user), true},
      {with(R"("access_token":"a","refresh_token":"r","expires_at":1,"user":)" + user) + " \n", true},
      // missing member, wrong types, out of range, fractions, exponents
      {with(R"("access_token":"a","expires_at":1,"user":)" + user), false},
      {with(R"("access_token":"a","refresh_token":"r","expires_at":1)"), false},
      {with(R"("access_token":1,"refresh_token":"r","expires_at":1,"user":)" + user), false},
      {with(R"("access_token":"a","refresh_token":"r","expires_at":"1","user":)" + user), false},
      {with(R"("access_token":"a","refresh_token":"r","expires_at":9223372036854775808,"user":)" + user), false},
      {with(R"("access_token":"a","refresh_token":"r","expires_at":1.0,"user":)" + user), false},
      {with(R"("access_token":"a","refresh_token":"r","expires_at":1e3,"user":)" + user), false},
      {with(R"("access_token":"a","refresh_token":"r","expires_at":1,"user":{"id":"u","email":"e","created_at":"c"}})"),
       false},
      {with(
           R"("access_token":"a","refresh_token":"r","expires_at":1,"user":{"id":"u","email":null,"created_at":"c","updated_at":"d"}})"),
       false},
      // a member twice, at the top or inside the user
      {with(R"("access_token":"a","access_token":"b","refresh_token":"r","expires_at":1,"user":)" + user), false},
      {with(
           R"("access_token":"a","refresh_token":"r","expires_at":1,"user":{"id":"u","id":"v","email":"e","created_at":"c","updated_at":"d"}})"),
       false},
      // trailing content, not an object
      {with(R"("access_token":"a","refresh_token":"r","expires_at":1,"user":)" + user) + "x", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_from_text(c.text).has_value(), c.readable) << c.text;
  }
}

// An empty email is still written, and user_to_json compacts to the same text, so the two forms
// agree.
TEST(UserJson, SerialisesAllFourTextsInOrder) {
  User u{"i\"d", "", "c", "u"};
  EXPECT_EQ(serialize_user(u), R"({"id":"i\"d","email":"","created_at":"c","updated_at":"u"})");
  EXPECT_EQ(core::json::compact(user_to_json(u)), serialize_user(u));
}

}  // namespace
}  // namespace ov::backend
