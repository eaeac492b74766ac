#pragma once
// Installing an application bundle in place of another, for the self-update
// and the move into the Applications folder alike.
//
// The new bundle is built in a hidden sibling of the destination and put in
// place with renames (an atomic exchange where the file system has one), so
// a failure at any step leaves the installed bundle as it was and takes the
// sibling away; the old bundle is removed only once the new one stands in its
// place. Removal never follows a symbolic link. Not safe against a crash
// between the two renames of file systems without the exchange: the old
// bundle then waits in a hidden sibling.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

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

// A name that is one folder in its parent: not empty, ".", ".." and no "/".
bool valid_bundle_name(std::string_view name);

// Fills the (empty, existing) folder it is given.
using Filler = std::function<std::expected<void, BundleError>(const std::filesystem::path& staging)>;

std::expected<void, BundleError> install_bundle(const std::filesystem::path& destination, const Filler& fill);

// Removes the path and everything below it; a link is removed, never
// followed. A missing path is no failure.
std::error_code remove_tree(const std::filesystem::path& path);

}  // namespace orvane::bundle
