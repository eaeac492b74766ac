/*
 * Installs a bundle by building it in a hidden sibling of the destination and renaming it into
 * place, and clears up after an installation that was cut short. install_bundle makes the sibling,
 * lets the Filler write through a TreeWriter over it, has the writer finish, then calls swap_in;
 * swap_in either exchanges the two entries atomically or moves the old bundle aside before
 * renaming the new one in. sync_parent then flushes the folder that holds both. Siblings are named
 * by sibling_prefix plus eight characters of a fresh UUID, and is_sibling recognises exactly that
 * shape. That is how recover_interrupted_install finds what a crash left, then either renames the
 * newest old bundle back or removes it.
 */
#include "app/bundle/bundle.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include <fmt/format.h>

#include "ov-core/files.h"
#include "ov-core/log.h"
#include "ov-core/uuid.h"

namespace orvane::bundle {
namespace {

namespace fs = std::filesystem;

using ov::core::last_error;
constexpr std::string_view kTarget = "orvane_lib::bundle";
constexpr std::string_view kInstallPurpose = "install";
constexpr std::string_view kOldPurpose = "old";
// The length of the suffix taken from a fresh UUID; is_sibling accepts only a suffix of exactly
// this length made of digits and lowercase a to f, so sibling_name and is_sibling must agree on
// it.
constexpr size_t kSuffixLength = 8;


BundleError failure(BundleError::Step step, std::error_code code, std::string text) {
  return BundleError{step, code, std::move(text)};
}

// ".<name>.<purpose>-": hidden, and never a name a user or another
// installation would pick.
std::string sibling_prefix(const fs::path& destination, std::string_view purpose) {
  // For a destination of /x/Orvane.app and the purpose "install" this gives
  // ".Orvane.app.install-"; only the last component of the destination is used.
  return fmt::format(".{}.{}-", destination.filename().string(), purpose);
}

// The sibling sits in the destination's own folder, so that rename, which cannot move an entry
// between file systems, can later put it in place.
fs::path sibling_name(const fs::path& destination, std::string_view purpose) {
  return destination.parent_path() /
         (sibling_prefix(destination, purpose) + ov::core::new_uuid_v4().substr(0, kSuffixLength));
}

bool is_sibling(std::string_view name, const fs::path& destination, std::string_view purpose) {
  const std::string prefix = sibling_prefix(destination, purpose);
  // Example: with the prefix ".Orvane.app.old-", the name ".Orvane.app.old-0123abcd" passes,
  // ".Orvane.app.old-0000000" fails on length, and ".Orvane.app.install-notours" fails on the
  // prefix; uppercase hex digits are refused too.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kSuffixLength) return false;
  return std::all_of(name.begin() + static_cast<ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void at(const InstallHooks& hooks, InstallStep step) {
  if (hooks.at_step) hooks.at_step(step);
}

// The new entry in the parent is durable only once the parent is flushed.
std::expected<void, std::error_code> sync_parent(const fs::path& destination, const InstallHooks& hooks) {
  const fs::path parent = destination.parent_path();
  // A bare name such as "Orvane.app" has an empty parent, so the current folder is opened instead.
  ov::core::UniqueFd fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  // The observer sees the descriptor before it is flushed, which lets tests check that the folder
  // is flushed after the swap.
  if (hooks.synced) hooks.synced(fd.get());
  return ov::core::sync_and_close(fd.release());
}

// The old bundle is out of the way but still takes its room: say so.
void remove_old(const fs::path& old) {
  // A failure here only logs: the new bundle is already in place, and the leftover keeps a sibling
  // name that recover_interrupted_install removes at a later start.
  if (auto ec = remove_tree(old)) {
    ov::core::log::warn(kTarget, "Could not remove the previous bundle {}: {}; the next start tries again",
                        old.string(), ec.message());
  }
}

std::expected<void, BundleError> swap_in(const fs::path& staging, const fs::path& destination,
                                         const InstallHooks& hooks) {
  struct stat st {};
  // lstat rather than stat, so a symbolic link at the destination counts as present and is itself
  // replaced, never its target.
  if (::lstat(destination.c_str(), &st) != 0) {
    // Only a missing destination takes the plain rename; any other lstat failure, or a failed
    // rename, is a Swap error and the sibling is removed.
    if (errno != ENOENT || ::rename(staging.c_str(), destination.c_str()) != 0) {
      const auto ec = last_error();
      (void)remove_tree(staging);
      return std::unexpected(failure(BundleError::Step::Swap, ec, ec.message()));
    }
    at(hooks, InstallStep::Swapped);
    return {};
  }
  // The old bundle (or a link in its place) changes places with the new one
  // in one step; the sibling then holds the old one.
  if (!hooks.without_exchange &&
      ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) {
    at(hooks, InstallStep::Swapped);
    remove_old(staging);
    return {};
  }
  // EINVAL, ENOSYS and ENOTSUP mean the exchange is not available here, so the code falls through
  // to the two renames; any other failure stops the swap. When without_exchange is set, renameat2
  // is never called and errno is not read.
  if (!hooks.without_exchange && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    const auto ec = last_error();
    (void)remove_tree(staging);
    return std::unexpected(failure(BundleError::Step::Swap, ec, ec.message()));
  }
  // No exchange on this file system: the old bundle steps aside first and
  // comes back when the new one cannot take its place.
  const fs::path old = sibling_name(destination, kOldPurpose);
  if (::rename(destination.c_str(), old.c_str()) != 0) {
    const auto ec = last_error();
    (void)remove_tree(staging);
    return std::unexpected(failure(BundleError::Step::Swap, ec, ec.message()));
  }
  at(hooks, InstallStep::OldAside);
  if (::rename(staging.c_str(), destination.c_str()) != 0) {
    const auto ec = last_error();
    (void)::rename(old.c_str(), destination.c_str());
    (void)remove_tree(staging);
    return std::unexpected(failure(BundleError::Step::Swap, ec, ec.message()));
  }
  at(hooks, InstallStep::Swapped);
  remove_old(old);
  return {};
}

}  // namespace

bool valid_bundle_name(std::string_view name) { return ov::core::is_path_component(name); }

// std::filesystem::remove_all removes a symbolic link itself rather than what it points to, and
// reports no error for a path that does not exist.
std::error_code remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec;
}

std::expected<void, BundleError> install_bundle(const fs::path& destination, const Filler& fill,
                                                const InstallHooks& hooks) {
  // Checked before any sibling is made; a destination ending in a separator has an empty filename.
  if (!valid_bundle_name(destination.filename().string())) {
    return std::unexpected(failure(BundleError::Step::Name, {}, "not a bundle name"));
  }
  fs::path staging;
  // Each attempt draws a new random suffix. Only EEXIST retries, up to nine mkdir calls in all
  // (attempt 0 to 8), and any other error fails at once. The mode 0777 is narrowed by the process
  // umask.
  for (int attempt = 0;; ++attempt) {
    staging = sibling_name(destination, kInstallPurpose);
    if (::mkdir(staging.c_str(), 0777) == 0) break;
    if (errno != EEXIST || attempt == 8) {
      const auto ec = last_error();
      return std::unexpected(failure(BundleError::Step::Stage, ec, ec.message()));
    }
  }
  at(hooks, InstallStep::Staged);
  auto writer = ov::core::TreeWriter::open(staging, hooks.synced);
  if (!writer) {
    (void)remove_tree(staging);
    return std::unexpected(failure(BundleError::Step::Stage, writer.error(), writer.error().message()));
  }
  auto filled = fill(*writer);
  // A power cut right after the swap must not leave a bundle of empty files:
  // everything staged reaches the disk first.
  if (filled) {
    // finish runs only after a successful fill; its failure becomes a Fill error carrying the
    // system's code.
    if (auto flushed = writer->finish(); !flushed) {
      filled = std::unexpected(failure(BundleError::Step::Fill, flushed.error(), flushed.error().message()));
    }
  }
  if (!filled) {
    (void)remove_tree(staging);
    // The Filler's own code and text are kept, but the step is reported as Fill whatever the
    // Filler put there.
    auto error = filled.error();
    error.step = BundleError::Step::Fill;
    return std::unexpected(std::move(error));
  }
  at(hooks, InstallStep::Filled);
  // swap_in removes the staging sibling itself on each failure path, so its error is returned as
  // it is.
  if (auto swapped = swap_in(staging, destination, hooks); !swapped) return swapped;
  if (auto flushed = sync_parent(destination, hooks); !flushed) {
    // In place already; only its durability is in doubt.
    ov::core::log::warn(kTarget, "Could not flush {} after installing {}: {}", destination.parent_path().string(),
                        destination.filename().string(), flushed.error().message());
  }
  return {};
}

Recovery recover_interrupted_install(const fs::path& destination) {
  Recovery out;
  // An invalid name returns an empty Recovery and touches nothing.
  if (!valid_bundle_name(destination.filename().string())) return out;
  std::vector<fs::path> install_siblings;
  // Each old sibling with the time it was set aside (a rename changes the
  // entry's status time).
  std::vector<std::pair<fs::path, struct timespec>> old_siblings;
  std::error_code ec;
  // The loop stops at the first iteration error, and then nothing is restored or removed, so a
  // partial listing is never acted on.
  for (fs::directory_iterator it(destination.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    if (is_sibling(name, destination, kInstallPurpose)) {
      install_siblings.push_back(it->path());
    } else if (is_sibling(name, destination, kOldPurpose) && ::lstat(it->path().c_str(), &st) == 0) {
      old_siblings.emplace_back(it->path(), st.st_ctim);
    }
  }
  if (ec) return out;

  struct stat st {};
  // A restore happens only when lstat proves nothing stands at the destination; with a bundle or
  // link there, every old sibling is removed below. Sorting by status time, newest first, picks
  // the one the latest interrupted installation set aside.
  if (!old_siblings.empty() && ::lstat(destination.c_str(), &st) != 0 && errno == ENOENT) {
    std::sort(old_siblings.begin(), old_siblings.end(), [](const auto& a, const auto& b) {
      return std::tie(a.second.tv_sec, a.second.tv_nsec) > std::tie(b.second.tv_sec, b.second.tv_nsec);
    });
    const fs::path& newest = old_siblings.front().first;
    // Never over something that appeared meanwhile, where the file system can
    // say so.
    int renamed = ::renameat2(AT_FDCWD, newest.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
    // Where RENAME_NOREPLACE is refused with EINVAL, the plain rename is used instead.
    if (renamed != 0 && errno == EINVAL) renamed = ::rename(newest.c_str(), destination.c_str());
    if (renamed == 0) {
      ov::core::log::warn(kTarget, "Restored {} that an interrupted installation had set aside as {}",
                          destination.string(), newest.filename().string());
      out.restored = newest;
      // Dropped from the list whether restored or not, so the removal loop below never touches it.
      old_siblings.erase(old_siblings.begin());
    } else {
      out.failures.emplace_back(newest, last_error());
      ov::core::log::error(kTarget, "Could not restore {} from {}: {}", destination.string(), newest.string(),
                           out.failures.back().second.message());
      // Never remove the only copy left.
      old_siblings.erase(old_siblings.begin());
    }
  }
  for (const auto& [path, time] : old_siblings) install_siblings.push_back(path);
  for (const auto& path : install_siblings) {
    // remove_tree returns an empty error_code on success, so a true value is a failure; it is
    // recorded and logged, and the loop goes on.
    if (auto removed = remove_tree(path)) {
      out.failures.emplace_back(path, removed);
      ov::core::log::warn(kTarget, "Could not remove {} left by an interrupted installation: {}", path.string(),
                          removed.message());
    } else {
      out.removed.push_back(path);
      ov::core::log::info(kTarget, "Removed {} left by an interrupted installation", path.string());
    }
  }
  return out;
}

}  // namespace orvane::bundle
