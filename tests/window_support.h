#pragma once
// What the window tests share: a desktop session of their own for the whole
// program, and looking at pictures of windows.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

// A rectangle of a picture, in its pixels.
struct Area {
  uint32_t x = 0, y = 0, width = 0, height = 0;
};

// How many pixels of `area` (clipped to the picture) pass `test` on their
// red, green, blue and alpha values.
inline size_t count_pixels(const ov::webview::Image& image, Area area, const std::function<bool(const uint8_t*)>& test) {
  const uint32_t x1 = std::min(image.width, area.x + area.width), y1 = std::min(image.height, area.y + area.height);
  size_t n = 0;
  for (uint32_t y = area.y; y < y1; ++y)
    for (uint32_t x = area.x; x < x1; ++x) n += test(image.rgba.data() + (size_t{y} * image.width + x) * 4) ? 1 : 0;
  return n;
}

// The mean red, green and blue of each of `cols` x `rows` cells laid over
// `area` of the picture.
inline std::vector<std::array<double, 3>> cell_means(const ov::webview::Image& image, Area area, uint32_t cols,
                                                     uint32_t rows) {
  std::vector<std::array<double, 3>> out(size_t{cols} * rows);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      const uint32_t x0 = area.x + c * area.width / cols, x1 = area.x + (c + 1) * area.width / cols;
      const uint32_t y0 = area.y + r * area.height / rows, y1 = area.y + (r + 1) * area.height / rows;
      std::array<double, 3> sum{};
      for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x)
          for (size_t k = 0; k < 3; ++k) sum[k] += image.rgba[(size_t{y} * image.width + x) * 4 + k];
      const double n = std::max<double>(1.0, double(x1 - x0) * double(y1 - y0));
      for (auto& v : sum) v /= n;
      out[size_t{r} * cols + c] = sum;
    }
  }
  return out;
}

// How far `area` of `a` and the whole of `b`, two pictures of one thing at any
// two sizes, differ as a reader sees them: the largest difference (0-255) in
// mean colour between matching cells, `cols` across. Font smoothing and a pixel
// of rounding stay small; a word wrapped onto another line does not.
inline double largest_cell_difference(const ov::webview::Image& a, Area area, const ov::webview::Image& b,
                                      uint32_t cols) {
  if (area.width == 0 || area.x + area.width > a.width || area.y + area.height > a.height) return 255;
  const auto rows = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(double(cols) * area.height / area.width)));
  const auto ma = cell_means(a, area, cols, rows);
  const auto mb = cell_means(b, Area{0, 0, b.width, b.height}, cols, rows);
  double worst = 0;
  for (size_t i = 0; i < ma.size(); ++i)
    for (size_t k = 0; k < 3; ++k) worst = std::max(worst, std::abs(ma[i][k] - mb[i][k]));
  return worst;
}

inline std::optional<ov::webview::Image> read_png(const std::filesystem::path& file) {
  auto bytes = ov::core::read_file(file);
  if (!bytes) return std::nullopt;
  return decode_png(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
}

}  // namespace orvane::window_testing
