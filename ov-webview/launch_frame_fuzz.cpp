// A later launch's bytes reach the running instance over its socket, in
// pieces of any size, from any program of the user. Whatever they are and
// however they are cut, the listener waits, takes one launch or refuses. It
// takes one only when the bytes are a single line with nothing after it (no
// NUL byte, no second line) whose text decodes to that launch, and a launch it
// takes, sent the way a launch sends it, is taken again as the same launch.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ov-core/fuzz.h"
#include "ov-webview/single_instance.h"

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ov::webview;
  using Kind = LaunchFrame::Kind;
  if (size < 1) return 0;
  // The first byte sets the size of the pieces the rest arrives in.
  const size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string received;
  LaunchFrame frame;
  for (size_t at = 0; at < bytes.size() && frame.kind == Kind::Incomplete; at += piece) {
    received.append(bytes.substr(at, piece));
    frame = frame_launch_message(received);
  }
  const size_t line_end = received.find('\n');
  switch (frame.kind) {
    case Kind::Incomplete:
      fuzz_expect(line_end == std::string::npos && received.size() < kMaxLaunchMessage);
      break;
    case Kind::TooLong:
      fuzz_expect(line_end == std::string::npos && received.size() >= kMaxLaunchMessage);
      break;
    case Kind::Malformed:
      fuzz_expect(line_end != std::string::npos);
      fuzz_expect(line_end + 1 != received.size() ||
                  !decode_second_launch(std::string_view(received).substr(0, line_end)));
      break;
    case Kind::Launch: {
      fuzz_expect(frame.launch.has_value() && line_end + 1 == received.size());
      fuzz_expect(received.find('\0') == std::string::npos);
      fuzz_expect(decode_second_launch(std::string_view(received).substr(0, line_end)) == frame.launch);
      const auto again = frame_launch_message(encode_second_launch(*frame.launch) + "\n");
      fuzz_expect(again.kind == Kind::Launch && again.launch == frame.launch);
      break;
    }
  }
  return 0;
}
