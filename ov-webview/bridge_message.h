#pragma once
// The command bridge's call message as a page posts it:
// {"id": <unsigned integer>, "cmd": <name>, "args": <object, null or absent>}.
// Text from a page is outside input: whatever it holds, decoding answers a
// call or a refusal. A refusal keeps the call id whenever the text still shows
// one, so that the page's promise can be answered instead of hanging.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ov-webview/types.h"

namespace ov::webview {

struct BridgeCallMessage {
  uint64_t id = 0;
  std::string cmd;
  // An object; an absent or null "args" is the empty object.
  Json args = Json::object();
  bool operator==(const BridgeCallMessage&) const = default;
};

struct BridgeMessageRefusal {
  // None: nobody can be answered.
  std::optional<uint64_t> id;
  // The rejection text for the page.
  std::string reason;
  bool operator==(const BridgeMessageRefusal&) const = default;
};

std::expected<BridgeCallMessage, BridgeMessageRefusal> decode_bridge_message(std::string_view text);

// The call id as the outermost object's last "id" member gives it, read
// without parsing the document, so that it is found also in text that is not
// valid JSON (cut short, nested too deep, malformed further on): the member's
// value must be an unsigned integer in JSON's form that fits 64 bits. On valid
// JSON it agrees with the parsed document.
std::optional<uint64_t> recover_call_id(std::string_view text);

}  // namespace ov::webview
