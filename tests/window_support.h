#pragma once
// What the window tests share: a desktop session of their own for the whole
// program, and looking at pictures of windows.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "app/ui/png.h"
#include "ov-core/files.h"
#include "ov-core/testing/desktop_session.h"

namespace orvane::window_testing {

// Every test of the program runs on one virtual X server with its own bus.
class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto started = ov::core::testing::DesktopSession::start();
    ASSERT_TRUE(started) << started.error();
    session_ = std::move(*started);
  }
  void TearDown() override { session_.reset(); }

 private:
  std::unique_ptr<ov::core::testing::DesktopSession> session_;
};

// Where the pictures of a test run are kept for people to look at.
inline std::filesystem::path shots_dir() { return std::filesystem::path(OV_WINDOW_SHOTS_DIR); }

// How many different colours the picture has: a blank one has one.
inline size_t colours(const ov::webview::Image& image) {
  std::set<uint32_t> seen;
  for (size_t i = 0; i + 3 < image.rgba.size() && seen.size() < 1000; i += 4) {
    seen.insert(uint32_t{image.rgba[i]} << 24 | uint32_t{image.rgba[i + 1]} << 16 | uint32_t{image.rgba[i + 2]} << 8 |
                image.rgba[i + 3]);
  }
  return seen.size();
}

inline std::optional<ov::webview::Image> read_png(const std::filesystem::path& file) {
  auto bytes = ov::core::read_file(file);
  if (!bytes) return std::nullopt;
  return decode_png(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
}

}  // namespace orvane::window_testing
