#pragma once
// The general pasteboard: whole snapshots and their restore, plain text in and
// out. Nothing here is atomic with respect to the user or other programs.

#include <string>
#include <string_view>

#include "ov-os/pasteboard.h"
#include "ov-platform/platform.h"

namespace ov::platform::macos {

PasteboardSnapshot snapshot_pasteboard(const ov::os::Pasteboard& pasteboard);
// A snapshot without any bytes restores as a no-op. A type the pasteboard
// refuses stops the restore before anything is cleared.
std::expected<void, ServiceError> restore_pasteboard(ov::os::Pasteboard& pasteboard,
                                                     const PasteboardSnapshot& snapshot);
// Empty when the pasteboard holds no plain text.
std::string read_pasteboard_text(const ov::os::Pasteboard& pasteboard);
std::expected<void, ServiceError> write_pasteboard_text(ov::os::Pasteboard& pasteboard, std::string_view text);

}  // namespace ov::platform::macos
