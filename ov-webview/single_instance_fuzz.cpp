// A second launch's line comes from another process over the instance
// socket. Whatever the bytes, decoding gives a launch or nothing, and a
// decoded launch encodes to a line that decodes to the same launch.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-webview/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto launch = ov::webview::decode_second_launch(text)) {
    auto again = ov::webview::decode_second_launch(ov::webview::encode_second_launch(*launch));
    if (!again || *again != *launch) __builtin_trap();
  }
  return 0;
}
