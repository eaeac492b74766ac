#pragma once
// The offer to move a copy that runs from a disk image or a translocated
// place into the Applications folder, where its Accessibility permission
// lasts.

#include <expected>
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "ov-core/file_tree.h"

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

// Copies a bundle folder into the writer's root (ov::core::copy_tree):
// folders, regular files with their permission bits and the owner's extended
// attributes, symbolic links as links with the same target. Unlike a plain
// file copy it refuses, without opening it, anything else (a FIFO, a device)
// and never follows a link. The first failure ends the copy and is returned
// (what was copied stays for the caller to remove).
std::expected<void, std::error_code> copy_app_bundle(const std::filesystem::path& source,
                                                     ov::core::TreeWriter& into);

// Runs at start before anything else uses the bundle: undoes what an
// interrupted self-update or move left beside the running bundle and beside
// its place in the Applications folder (bundle::recover_interrupted_install).
void recover_interrupted_installs(App& app);

}  // namespace orvane
