/*
 * Converts between the OS pasteboard's items and a flat PasteboardSnapshot, and reads and writes
 * plain text. snapshot_pasteboard numbers each item and puts that index in front of every type
 * key. restore_pasteboard splits the keys again and rebuilds items by grouping adjacent entries
 * that share an index part. Restore checks every type before clearing, so a refused type leaves
 * the pasteboard untouched, while a write that fails after the clear leaves it empty.
 */
#include "ov-platform/macos/pasteboard.h"

#include <fmt/format.h>

#include <algorithm>

namespace ov::platform::macos {

PasteboardSnapshot snapshot_pasteboard(const ov::os::Pasteboard& pasteboard) {
  PasteboardSnapshot snapshot;
  const auto items = pasteboard.items();
  for (size_t index = 0; index < items.size(); ++index) {
    for (const auto& [type, data] : items[index].representations) {
      // The key is the item index, a space, then the type, e.g. the second item's PNG becomes "1
      // public.png"; type_part later splits at the first space only.
      snapshot.entries.push_back(PasteboardEntry{fmt::format("{} {}", index, type), data});
    }
  }
  return snapshot;
}

namespace {

std::string_view item_part(std::string_view key) {
  const size_t space = key.find(' ');
  return space == std::string_view::npos ? std::string_view() : key.substr(0, space);
}

std::string_view type_part(std::string_view key) {
  const size_t space = key.find(' ');
  return space == std::string_view::npos ? key : key.substr(space + 1);
}

}  // namespace

std::expected<void, ServiceError> restore_pasteboard(ov::os::Pasteboard& pasteboard,
                                                     const PasteboardSnapshot& snapshot) {
  const auto& entries = snapshot.entries;
  // Also true for a snapshot with no entries, so both kinds restore as a no-op without clearing
  // the pasteboard.
  if (std::all_of(entries.begin(), entries.end(), [](const auto& e) { return e.data.empty(); })) return {};
  std::vector<ov::os::PasteboardItem> items;
  for (size_t i = 0; i < entries.size(); ++i) {
    // A new item starts whenever the index part differs from the previous entry's, so "0 a", "1
    // b", "0 c" rebuild as three items; keys without a space share the empty index part.
    if (i == 0 || item_part(entries[i].key) != item_part(entries[i - 1].key)) items.emplace_back();
    const std::string_view type = type_part(entries[i].key);
    if (!pasteboard.accepts_type(type)) {
      return std::unexpected(ServiceError{fmt::format("could not restore {} to the pasteboard", type)});
    }
    items.back().representations.emplace_back(std::string(type), entries[i].data);
  }
  pasteboard.clear_contents();
  if (!pasteboard.write_items(items)) return std::unexpected(ServiceError{"could not restore the pasteboard"});
  return {};
}

std::string read_pasteboard_text(const ov::os::Pasteboard& pasteboard) {
  return pasteboard.read_string().value_or(std::string());
}

std::expected<void, ServiceError> write_pasteboard_text(ov::os::Pasteboard& pasteboard, std::string_view text) {
  pasteboard.clear_contents();
  if (!pasteboard.write_string(text)) return std::unexpected(ServiceError{"could not write the pasteboard"});
  return {};
}

}  // namespace ov::platform::macos
