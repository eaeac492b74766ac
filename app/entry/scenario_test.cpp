/*
 * Checks the scenario layer from the outside with no run: parse_scenario on literal documents,
 * key_codes_for on accelerator text, with_dev_service_port on endpoint configs, and
 * runner_options_from_args on argument lists. Each test feeds inputs directly and compares the
 * answer or the start of the error text, so failures name the offending input.
 */
#include "app/entry/scenario.h"

#include <gtest/gtest.h>

#include "app/entry/lib.h"

namespace orvane::scenario {
namespace {

// Documents that parse keep their steps in order, with "atMs" moved into Step::at; a time equal to
// the run's limit is accepted, one above it is not.
TEST(Scenario, StepsAreCheckedBeforeTheRun) {
  auto parsed = parse_scenario(*ov::core::json::parse(R"({"timeoutSeconds": 5, "steps": [
      {"do": "microphonePermission", "status": "denied"},
      {"do": "tap", "keys": "Control+Space", "atMs": 250},
      {"do": "wait", "ms": 10}]})"));
  // On failure the parser's reason is printed so the broken member shows in the test log.
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->timeout, std::chrono::seconds(5));
  ASSERT_EQ(parsed->steps.size(), 3u);
  EXPECT_EQ(parsed->steps[1].kind, "tap");
  EXPECT_EQ(parsed->steps[1].at, std::chrono::milliseconds(250));
  // The wait step gives no "atMs", so it runs as soon as the step before it ends.
  EXPECT_FALSE(parsed->steps[2].at);
  // A time equal to the run's limit is within it.
  EXPECT_TRUE(parse_scenario(*ov::core::json::parse(
      R"({"timeoutSeconds": 5, "steps": [{"do": "wait", "ms": 5000, "atMs": 5000, "timeoutMs": 5000}]})")));

  // Documents without "timeoutSeconds" get the default 60 s limit, which is why several messages
  // say 60000 ms. The 5001 hold against a 5 s run shows the bound is inclusive. Negative,
  // fractional-looking (1e30) and out-of-range numbers are all refused.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"steps": [{"do": "wait", "ms": -1}]})", "step 1 (wait): \"ms\" is missing or of the wrong type"},
      {R"({"steps": [{"ms": 1}]})", "step 1: \"do\" must name the step"},
      {R"({"steps": [{"do": "quit"}, {"do": "wait", "ms": 1, "atMs": "soon"}]})",
       "step 2: atMs must be a whole number"},
      {R"({"steps": [{"do": "microphonePermission", "status": "maybe"}]})",
       "step 1 (microphonePermission): unknown status"},
      {R"({"steps": [{"do": "keyDown", "keys": ""}]})", "step 1 (keyDown): "},
      {R"({"steps": [], "timeoutSeconds": 7200})", "timeoutSeconds must be a whole number from 1 to 3600"},
      {R"({"steps": [{"do": "screenshot"}]})", "step 1 (screenshot): \"window\" is missing or of the wrong type"},
      {R"({"steps": [{"do": "screenshot", "window": "main", "name": "../up"}]})",
       "step 1 (screenshot): the name may hold only letters, digits"},
      {R"({"steps": [{"do": "screenshot", "window": "a/b"}]})", "step 1 (screenshot): the name may hold"},
      {R"({"steps": [{"do": "page", "until": true}]})", "step 1 (page): \"script\" is missing or of the wrong type"},
      {R"({"steps": [{"do": "close"}]})", "step 1 (close): \"window\" is missing or of the wrong type"},
      // Times beyond the run's limit, which the clock's arithmetic could not hold.
      {R"({"steps": [{"do": "wait", "ms": 9223372036854775807}]})",
       "step 1 (wait): \"ms\" is beyond the run's limit of 60000 ms"},
      {R"({"steps": [{"do": "wait", "ms": 18446744073709551615}]})",
       "step 1 (wait): \"ms\" is beyond the run's limit of 60000 ms"},
      {R"({"timeoutSeconds": 5, "steps": [{"do": "tap", "keys": "Fn", "holdMs": 5001}]})",
       "step 1 (tap): \"holdMs\" is beyond the run's limit of 5000 ms"},
      {R"({"steps": [{"do": "quit", "atMs": 60001}]})", "step 1 (quit): \"atMs\" is beyond the run's limit"},
      {R"({"steps": [{"do": "waitFor", "log": "x", "timeoutMs": 1e30}]})",
       "step 1 (waitFor): \"timeoutMs\" must be a whole number"},
      {R"({"steps": [{"do": "answerDialog", "confirm": true, "timeoutMs": -1}]})",
       "step 1 (answerDialog): \"timeoutMs\" must be a whole number"},
  };
  for (const auto& [text, error] : bad) {
    auto result = parse_scenario(*ov::core::json::parse(text));
    ASSERT_FALSE(result) << text;
    EXPECT_TRUE(result.error().starts_with(error)) << result.error();
  }
}

// Modifiers come before the key whatever order they are written in, a modifier without a side uses
// its left key, and an unknown key name fails the whole text.
TEST(Scenario, KeysArePressedModifiersFirstWithTheirMacCodes) {
  EXPECT_EQ(key_codes_for("Control+Space"), (std::vector<uint16_t>{59, 49}));
  EXPECT_EQ(key_codes_for("RightAlt+Shift+A"), (std::vector<uint16_t>{56, 61, 0}));
  EXPECT_EQ(key_codes_for("Fn"), (std::vector<uint16_t>{63}));
  EXPECT_EQ(key_codes_for("Escape"), (std::vector<uint16_t>{53}));
  EXPECT_FALSE(key_codes_for("Control+Nothing"));
}

// The port replaces the port in both endpoints and leaves the key alone. Empty, zero, above 65535,
// non-digit and too-long ports are refused, as is a config where either endpoint is not a loopback
// host.
TEST(Scenario, TheDevServicePortMovesOnlyLoopbackEndpoints) {
  ov::backend::BackendConfig local{"http://127.0.0.1:8787", "http://localhost:8787", "key", true};
  auto moved = with_dev_service_port(local, "40123");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->api_base, "http://127.0.0.1:40123");
  EXPECT_EQ(moved->auth_url, "http://localhost:40123");
  EXPECT_EQ(moved->anon_key, "key");

  for (const char* port : {"", "0", "65536", "12a", "-1", "123456"}) {
    EXPECT_FALSE(with_dev_service_port(local, port)) << port;
  }
  ov::backend::BackendConfig hosted{"https://api.example.com", "http://127.0.0.1:8787", "key", true};
  EXPECT_FALSE(with_dev_service_port(hosted, "40123"));
  hosted = {"http://127.0.0.1:8787", "http://auth.example.com", "key", true};
  EXPECT_FALSE(with_dev_service_port(hosted, "40123"));
}

TEST(Scenario, RunOptionsComeFromTheArguments) {
  // No runner option at all means a normal launch: no runner, and no error.
  EXPECT_EQ(runner_options_from_args({"orvane", "--toggle"}), std::nullopt);
  // A runner option without "--scenario=" is an error, not silently ignored.
  auto orphan = runner_options_from_args({"orvane", "--transcript=/tmp/t.jsonl"});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "these options need --scenario=FILE");
  auto pictures = runner_options_from_args({"orvane", "--shots=/tmp/shots"});
  ASSERT_FALSE(pictures);
  EXPECT_EQ(pictures.error(), "these options need --scenario=FILE");
  // The scenario file is read while the arguments are parsed, so a missing file fails here with
  // its path in the message.
  auto missing = runner_options_from_args({"orvane", "--scenario=/nonexistent/s.json"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot read /nonexistent/s.json")) << missing.error();
}

}  // namespace
}  // namespace orvane::scenario
