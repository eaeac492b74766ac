#pragma once
// Test helper: a 16 kHz mono 16-bit WAV file of given samples in the
// temporary folder, named after the running test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ov-core/audio/store.h"

namespace ov::core::testing {

inline std::filesystem::path write_test_wav(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  const auto wav = audio::encode_wav(bytes);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  auto path = std::filesystem::temp_directory_path() /
              ("ov-test-" + std::to_string(::getpid()) + "-" + (test ? test->name() : "wav") + ".wav");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  return path;
}

}  // namespace ov::core::testing
