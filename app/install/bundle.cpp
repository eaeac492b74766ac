#include "app/install/bundle.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "ov-core/files.h"
#include "ov-core/uuid.h"

namespace orvane::bundle {
namespace {

namespace fs = std::filesystem;

using ov::core::last_error;

BundleError failure(BundleError::Step step, std::error_code code, std::string text) {
  return BundleError{step, code, std::move(text)};
}

// ".<name>.<purpose>-<random>" beside the destination: hidden, and never a
// name a user or another installation would pick.
fs::path sibling_name(const fs::path& destination, std::string_view purpose) {
  return destination.parent_path() /
         fmt::format(".{}.{}-{}", destination.filename().string(), purpose, ov::core::new_uuid_v4().substr(0, 8));
}

}  // namespace

bool valid_bundle_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::error_code remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec;
}

std::expected<void, BundleError> install_bundle(const fs::path& destination, const Filler& fill) {
  if (!valid_bundle_name(destination.filename().string())) {
    return std::unexpected(failure(BundleError::Step::Name, {}, "not a bundle name"));
  }
  fs::path staging;
  for (int attempt = 0;; ++attempt) {
    staging = sibling_name(destination, "install");
    if (::mkdir(staging.c_str(), 0777) == 0) break;
    if (errno != EEXIST || attempt == 8) {
      const auto ec = last_error();
      return std::unexpected(failure(BundleError::Step::Stage, ec, ec.message()));
    }
  }
  if (auto filled = fill(staging); !filled) {
    (void)remove_tree(staging);
    auto error = filled.error();
    error.step = BundleError::Step::Fill;
    return std::unexpected(std::move(error));
  }

  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0) {
    if (errno != ENOENT || ::rename(staging.c_str(), destination.c_str()) != 0) {
      const auto ec = last_error();
      (void)remove_tree(staging);
      return std::unexpected(failure(BundleError::Step::Swap, ec, ec.message()));
    }
    return {};
  }
  // The old bundle (or a link in its place) changes places with the new one
  // in one step; the sibling then holds the old one.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) {
    (void)remove_tree(staging);
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    const auto ec = last_error();
    (void)remove_tree(staging);
    return std::unexpected(failure(BundleError::Step::Swap, ec, ec.message()));
  }
  // No exchange on this file system: the old bundle steps aside first and
  // comes back when the new one cannot take its place.
  const fs::path old = sibling_name(destination, "old");
  if (::rename(destination.c_str(), old.c_str()) != 0) {
    const auto ec = last_error();
    (void)remove_tree(staging);
    return std::unexpected(failure(BundleError::Step::Swap, ec, ec.message()));
  }
  if (::rename(staging.c_str(), destination.c_str()) != 0) {
    const auto ec = last_error();
    (void)::rename(old.c_str(), destination.c_str());
    (void)remove_tree(staging);
    return std::unexpected(failure(BundleError::Step::Swap, ec, ec.message()));
  }
  (void)remove_tree(old);
  return {};
}

}  // namespace orvane::bundle
