#pragma once
// The general pasteboard (system clipboard).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::os {

inline constexpr std::string_view kPasteboardTypeString = "public.utf8-plain-text";
inline constexpr std::string_view kPasteboardTypePng = "public.png";

using Bytes = std::vector<uint8_t>;

// One pasteboard item: its representations (type identifier and data), in the
// item's type order.
struct PasteboardItem {
  std::vector<std::pair<std::string, Bytes>> representations;
  bool operator==(const PasteboardItem&) const = default;
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual std::vector<PasteboardItem> items() const = 0;
  // Whether a new item accepts data of this type.
  virtual bool accepts_type(std::string_view type) const = 0;
  virtual void clear_contents() = 0;
  // Adds the items after whatever the pasteboard holds; false when refused.
  virtual bool write_items(const std::vector<PasteboardItem>& items) = 0;
  // The plain text of the first item that has one.
  virtual std::optional<std::string> read_string() const = 0;
  // Adds plain text to the pasteboard; false when refused.
  virtual bool write_string(std::string_view text) = 0;
  // Grows with every change of the pasteboard's contents, by this process or
  // any other: two equal readings mean nobody wrote in between.
  virtual int64_t change_count() const = 0;
};

}  // namespace ov::os
