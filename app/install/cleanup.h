#pragma once
// Removal of what the previous version of the application left behind: its
// browser profile in the data directory, two cache entries and a launch agent.
// Runs once per start on its own thread; after the first successful run it
// finds nothing and says nothing.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ov-core/runtime/thread.h"

namespace orvane {

enum class LeftoverBase { DataDir, Caches, LaunchAgents };

struct Leftover {
  LeftoverBase base;
  std::string_view name;
};

// In the order they are tried and reported.
extern const std::array<Leftover, 43> kPreviousVersionLeftovers;

// Removes every leftover that exists. A symbolic link is removed itself and
// never followed; a directory goes with everything below it. Each failure is
// a warning (E-START-06); one info line lists what was removed. An absent base
// skips its entries.
void clean_previous_version_files(const std::filesystem::path& data_dir,
                                  const std::optional<std::filesystem::path>& caches_dir,
                                  const std::optional<std::filesystem::path>& launch_agents_dir);

// Starts the clean-up on an unnamed detached thread through `start_thread`
// (none: try_spawn_thread); `home` empty: no caches or launch-agent entries.
// False when the thread cannot be started.
bool start_previous_version_cleanup(const std::filesystem::path& data_dir, const std::filesystem::path& home,
                                    const ov::core::runtime::ThreadStarter& start_thread = {});

}  // namespace orvane
