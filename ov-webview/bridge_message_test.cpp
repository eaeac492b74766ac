/*
 * Checks both outcomes of decode_bridge_message against literal texts: calls with their arguments,
 * and refusals with the call id the page can still be answered by. When the JSON does not parse,
 * the refusal's id comes from recover_call_id's scan of the raw text.
 */
#include "ov-webview/bridge_message.h"

#include <gtest/gtest.h>

namespace ov::webview {
namespace {

// The fourth case expects a lone high surrogate to arrive as U+FFFD rather than cause a refusal.
TEST(BridgeMessage, ACallDecodesWithItsArgumentsOrAnEmptyObject) {
  const std::vector<std::pair<std::string, BridgeCallMessage>> cases = {
      {R"({"id":1,"cmd":"update_config","args":{"partial":{"user":{}}}})",
       {1, "update_config", Json{{"partial", Json{{"user", Json::object()}}}}}},
      {R"({"cmd":"get_config","id":2})", {2, "get_config", Json::object()}},
      {R"({"id":3,"cmd":"renderer_ready","args":null})", {3, "renderer_ready", Json::object()}},
      // Half a surrogate pair, as text cut by UTF-16 units holds it.
      {R"({"id":4,"cmd":"save","args":{"text":"Ship it \ud83d"}})", {4, "save", Json{{"text", "Ship it \uFFFD"}}}},
  };
  for (const auto& [text, call] : cases) {
    auto decoded = decode_bridge_message(text);
    // ASSERT rather than EXPECT: dereferencing a failed result below would be undefined.
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, call) << text;
  }
}

TEST(BridgeMessage, ARefusalKeepsTheCallIdWheneverTheTextShowsOne) {
  // Nested 600 deep, the text is refused as JSON, yet the scanner counts brackets without
  // recursion and still finds id 9.
  const std::string too_deep =
      R"({"id":9,"cmd":"write_history","args":)" + std::string(600, '[') + std::string(600, ']') + "}";
  // The scanner keeps the last outermost "id": {"id":3,"id":11} yields 11, while {"id":4,"id":"4"}
  // yields none because the later string clears it. A value cut at the end of the text, or written
  // with a leading zero as in 05, never counts.
  const std::vector<std::pair<std::string, BridgeMessageRefusal>> cases = {
      {R"({"id":5,"cmd":"echo","args":[1]})", {5, "invalid arguments for command echo"}},
      {R"({"id":5,"args":{}})", {5, "invalid command message"}},
      {R"({"id":5,"cmd":7})", {5, "invalid command message"}},
      // Not readable as JSON, the id still shows.
      {too_deep, {9, "invalid command message"}},
      {"{\"id\":6,\"cmd\":\"echo\",\"args\":{\"t\":\"\xff\"}}", {6, "invalid command message"}},
      {R"({"cmd":"echo","id":7,"args":{"t":)", {7, "invalid command message"}},
      {R"({"cmd":nope,"id":8})", {8, "invalid command message"}},
      {R"(  {"\u0069d" : 10 , "cmd": })", {10, "invalid command message"}},
      {R"({"id":3,"id":11,"cmd":)", {11, "invalid command message"}},
      // No id that can be told: nobody is answered.
      {"not json", {std::nullopt, "invalid command message"}},
      {R"({"cmd":"x"})", {std::nullopt, "invalid command message"}},
      {R"([{"id":1}])", {std::nullopt, "invalid command message"}},
      {R"({"id":"1","cmd":"x"})", {std::nullopt, "invalid command message"}},
      {R"({"id":-1,"cmd":"x"})", {std::nullopt, "invalid command message"}},
      {R"({"id":1.5,"cmd":"x"})", {std::nullopt, "invalid command message"}},
      {R"({"id":18446744073709551616,"cmd":"x"})", {std::nullopt, "invalid command message"}},
      // Cut inside the number: 12 may be the start of 123.
      {R"({"id":12)", {std::nullopt, "invalid command message"}},
      {R"({"id":05,"cmd":)", {std::nullopt, "invalid command message"}},
      {R"({"id":4,"id":"4","cmd":)", {std::nullopt, "invalid command message"}},
      // An "id" that is not a member of the outermost object.
      {R"({"args":{"id":5},"cmd":)", {std::nullopt, "invalid command message"}},
      {R"({"cmd":"\"id\":5","x":)", {std::nullopt, "invalid command message"}},
  };
  for (const auto& [text, refusal] : cases) {
    auto decoded = decode_bridge_message(text);
    // Stops the loop on an unexpected call, since error() needs a failed result.
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), refusal) << text;
  }
}

}  // namespace
}  // namespace ov::webview
