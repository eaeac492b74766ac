/*
 * Removes files and folders that a previous version left in the data folder and in the user's
 * Caches and LaunchAgents folders. The work runs on a detached thread, so start-up does not wait
 * for it. Each failed removal gets its own warning, and the removed paths are listed together in
 * one info line. Entries that are already gone produce no message.
 */
#include "app/install/cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ov-core/files.h"
#include "ov-core/log.h"
#include "ov-core/runtime/thread.h"

namespace orvane {
namespace {

constexpr std::string_view kTarget = "orvane_lib::cleanup";

void warn_not_removed(const std::filesystem::path& path, const std::error_code& ec) {
  ov::core::log::warn(kTarget, "Could not remove {} from a previous version: {} [E-START-06]", path.string(),
                      ec.message());
}

using ov::core::last_error;

}  // namespace

using enum LeftoverBase;

// The array size must change with the list: too many initializers fail to compile, and too few
// leave default entries at the end. Each entry's base says which folder its name is relative to.
const std::array<Leftover, 43> kPreviousVersionLeftovers{{
    {DataDir, ".updaterId"},
    {DataDir, "blob_storage"},
    {DataDir, "Cache"},
    {DataDir, "Code Cache"},
    {DataDir, "Cookies"},
    {DataDir, "Cookies-journal"},
    {DataDir, "Crashpad"},
    {DataDir, "DawnGraphiteCache"},
    {DataDir, "DawnWebGPUCache"},
    {DataDir, "DevToolsActivePort"},
    {DataDir, "Dictionaries"},
    {DataDir, "DIPS"},
    {DataDir, "DIPS-wal"},
    {DataDir, "GPUCache"},
    {DataDir, "IndexedDB"},
    {DataDir, "Local State"},
    {DataDir, "Network"},
    {DataDir, "Network Persistent State"},
    {DataDir, "Partitions"},
    {DataDir, "pending-update.json"},
    {DataDir, "Platform Notifications"},
    {DataDir, "Preferences"},
    {DataDir, "QuotaManager"},
    {DataDir, "QuotaManager-journal"},
    {DataDir, "Service Worker"},
    {DataDir, "Session Storage"},
    {DataDir, "Shared Dictionary"},
    {DataDir, "shared_proto_db"},
    {DataDir, "SharedStorage"},
    {DataDir, "SharedStorage-wal"},
    {DataDir, "TransportSecurity"},
    {DataDir, "Trust Tokens"},
    {DataDir, "Trust Tokens-journal"},
    {DataDir, "VideoDecodeStats"},
    {DataDir, "WebrtcVideoStats"},
    {DataDir, "WebStorage"},
    {DataDir, "SingletonCookie"},
    {DataDir, "SingletonLock"},
    {DataDir, "SingletonSocket"},
    {Caches, "orvane-updater"},
    {Caches, "com.orvane.app.ShipIt"},
    {DataDir, "macos-version-state.json"},
    {LaunchAgents, "Orvane.plist"},
}};

void clean_previous_version_files(const std::filesystem::path& data_dir,
                                  const std::optional<std::filesystem::path>& caches_dir,
                                  const std::optional<std::filesystem::path>& launch_agents_dir) {
  std::vector<std::string> removed;
  for (const auto& entry : kPreviousVersionLeftovers) {
    // Caches and LaunchAgents entries are skipped when their folder is unknown, which happens when
    // the home path was empty.
    const std::filesystem::path* base = &data_dir;
    if (entry.base == Caches) base = caches_dir ? &*caches_dir : nullptr;
    if (entry.base == LaunchAgents) base = launch_agents_dir ? &*launch_agents_dir : nullptr;
    if (!base) continue;
    const auto path = *base / entry.name;
    struct stat st {};
    // lstat rather than stat, so a symbolic link is judged as itself. A missing path is the common
    // case and is not warned about.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) warn_not_removed(path, last_error());
      continue;
    }
    std::error_code ec;
    // Only real directories are removed recursively. A file or a link is unlinked, which leaves a
    // link's target untouched.
    if (S_ISDIR(st.st_mode)) {
      // remove_all never follows the links it meets below the directory.
      std::filesystem::remove_all(path, ec);
    } else if (::unlink(path.c_str()) != 0) {
      ec = last_error();
    }
    if (ec) {
      warn_not_removed(path, ec);
      continue;
    }
    removed.push_back(path.string());
  }
  // When nothing was removed there is no info line. With two removals the line reads "Cleaned up 2
  // files from a previous version: a, b".
  if (removed.empty()) return;
  std::string list;
  for (const auto& path : removed) {
    if (!list.empty()) list += ", ";
    list += path;
  }
  ov::core::log::info(kTarget, "Cleaned up {} files from a previous version: {}", removed.size(), list);
}

bool start_previous_version_cleanup(const std::filesystem::path& data_dir, const std::filesystem::path& home,
                                    const ov::core::runtime::ThreadStarter& start_thread) {
  // An empty home leaves both optionals empty, so only data-folder entries are tried.
  std::optional<std::filesystem::path> caches, agents;
  if (!home.empty()) {
    caches = home / "Library" / "Caches";
    agents = home / "Library" / "LaunchAgents";
  }
  // Captures copies because the detached thread outlives this call's arguments.
  auto body = [data_dir, caches, agents] { clean_previous_version_files(data_dir, caches, agents); };
  // An injected starter, when set, replaces try_spawn_thread. A false result means no thread was
  // started and nothing will be cleaned.
  auto thread = start_thread ? start_thread("", body) : ov::core::runtime::try_spawn_thread("", body);
  if (!thread) return false;
  thread->detach();
  return true;
}

}  // namespace orvane
