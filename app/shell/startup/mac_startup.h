#pragma once
// The offer to move a copy that runs from a disk image or a translocated
// place into the Applications folder, where its Accessibility permission
// lasts.

#include <expected>
#include <filesystem>
#include <system_error>

#include "app/app.h"

namespace orvane {

// Runs at every start, first of all (blocking: it shows dialogs). Clears the
// quarantine from the running bundle; from a transient place it offers the
// move, copies the bundle into the Applications folder (in place of an
// existing copy when the user agrees), opens the copy and quits. True only
// when the copy was made and launched and the quit was asked for.
//
// The installed copy is never removed before the new one stands in its
// place: the copy is made in a hidden sibling and swapped in with renames.
bool offer_move_to_applications(App& app);

// Copies a bundle folder: folders recursively, symbolic links as links with
// the same target, everything else as a file with its permission bits and
// extended attributes. The destination and its missing parents are made; the
// first failure ends the copy and is returned (what was copied stays).
std::expected<void, std::error_code> copy_app_bundle(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination);

}  // namespace orvane
