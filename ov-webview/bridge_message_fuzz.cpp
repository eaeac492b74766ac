// Page messages are outside input. Whatever the bytes, decoding answers a call
// or a refusal; a call encodes back to a message that decodes to itself; and
// the id read without parsing agrees with the parsed document's wherever the
// text is JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-webview/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ov::webview::Json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = ov::webview::decode_bridge_message(text);
  if (decoded) {
    Json again = Json::object();
    again["id"] = decoded->id;
    again["cmd"] = decoded->cmd;
    again["args"] = decoded->args;
    auto redecoded = ov::webview::decode_bridge_message(ov::core::json::compact(again));
    if (!redecoded || *redecoded != *decoded) __builtin_trap();
  }
  if (auto parsed = ov::core::json::parse(text)) {
    const Json* id = ov::core::json::member(*parsed, "id");
    const bool has_id = id && id->is_number_unsigned();
    const auto recovered = ov::webview::recover_call_id(text);
    if (recovered.has_value() != has_id || (has_id && *recovered != id->get<uint64_t>())) __builtin_trap();
  }
  return 0;
}
