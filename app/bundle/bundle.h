#pragma once
// Installing an application bundle in place of another, for the self-update
// and the move into the Applications folder alike.
//
// The new bundle is built in a hidden sibling of the destination
// (".<name>.install-<8 hex digits>"), flushed to disk file by file and folder
// by folder, and put in place with renames (an atomic exchange where the file
// system has one), after which the parent folder is flushed too. A failure at
// any step leaves the installed bundle as it was and takes the sibling away;
// the old bundle is removed only once the new one stands in its place.
// Removal never follows a symbolic link. A crash can leave a sibling behind,
// and, between the two renames of a file system without the exchange, the
// old bundle hidden (".<name>.old-<8 hex digits>") with nothing in its place:
// recover_interrupted_install, run at start, undoes both.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ov-core/file_tree.h"

namespace orvane::bundle {

struct BundleError {
  enum class Step {
    Name,   // the destination's name cannot be a bundle's
    Stage,  // the hidden sibling could not be made
    Fill,   // building the new bundle failed
    Swap,   // putting it in place failed
  };
  Step step = Step::Fill;
  // The system's failure; empty when the content itself was refused.
  std::error_code code;
  std::string text;
};

// A name that is one folder in its parent (ov::core::is_path_component).
bool valid_bundle_name(std::string_view name);

// Fills the (empty, existing) hidden sibling through the writer it is given;
// install_bundle finishes the writer.
using Filler = std::function<std::expected<void, BundleError>(ov::core::TreeWriter& staging)>;

// The points an installation passes, in order.
enum class InstallStep {
  Staged,    // the hidden sibling exists, empty
  Filled,    // the new bundle is whole and flushed in the sibling
  OldAside,  // without the exchange: the old bundle stepped aside, none in place
  Swapped,   // the new bundle stands in place; the old one is in a sibling
};

// For tests: a stop at each step (a crash there), the descriptors flushed,
// and the way of file systems without the atomic exchange.
struct InstallHooks {
  std::function<void(InstallStep)> at_step;
  ov::core::SyncObserver synced;
  bool without_exchange = false;
};

std::expected<void, BundleError> install_bundle(const std::filesystem::path& destination, const Filler& fill,
                                                const InstallHooks& hooks = {});

// Removes the path and everything below it; a link is removed, never
// followed. A missing path is no failure.
std::error_code remove_tree(const std::filesystem::path& path);

// What recover_interrupted_install found and did.
struct Recovery {
  // The hidden old bundle put back in the bundle's place.
  std::optional<std::filesystem::path> restored;
  std::vector<std::filesystem::path> removed;
  std::vector<std::pair<std::filesystem::path, std::error_code>> failures;
};

// Run at start, before anything else uses the bundle at `destination`: when
// nothing stands at `destination` and an old bundle waits hidden beside it,
// the newest is renamed back; then the hidden siblings that interrupted
// installations leave are removed. Each step is logged.
Recovery recover_interrupted_install(const std::filesystem::path& destination);

}  // namespace orvane::bundle
