// The simulated microphones play WAV files that scenarios name. Whatever the
// bytes, the reader answers a signal or an error text; the signal it reads,
// written back as 16-bit PCM, reads again to the same samples.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "ov-core/audio/store.h"
#include "ov-os/sim/sim_microphones.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto wav = ov::os::sim::decode_wav(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!wav) return 0;
  if (wav->rate == 0 || wav->samples.size() > size / 2) __builtin_trap();

  std::vector<int16_t> pcm;
  pcm.reserve(wav->samples.size());
  for (float s : wav->samples) {
    const float scaled = std::isfinite(s) ? std::round(s * 32768.0f) : 0.0f;
    pcm.push_back(static_cast<int16_t>(std::fmax(-32768.0f, std::fmin(32767.0f, scaled))));
  }
  std::vector<uint8_t> bytes(pcm.size() * 2);
  if (!bytes.empty()) std::memcpy(bytes.data(), pcm.data(), bytes.size());
  const auto encoded = ov::core::audio::encode_wav(bytes);
  auto again = ov::os::sim::decode_wav(std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
  if (!again || again->rate != 16000 || again->samples.size() != pcm.size()) __builtin_trap();
  for (size_t i = 0; i < pcm.size(); ++i) {
    if (again->samples[i] != static_cast<float>(pcm[i]) / 32768.0f) __builtin_trap();
  }
  return 0;
}
