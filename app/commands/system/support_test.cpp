/*
 * Checks the log-name parser against a table of names, and the listing against a scratch directory
 * that mixes logs with a folder, a link and unrelated files.
 */
#include "app/commands/system/support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <limits>

namespace orvane::commands {
namespace {

namespace fs = std::filesystem;

TEST(DiagnosticsLogs, OnlyTheLogAndItsNumberedCopiesAreSelected) {
  using Rotation = std::optional<std::optional<uint64_t>>;
  // Leading zeros still give the number and an overflowing rotation saturates; a bare trailing
  // dot, letters, a sign, a longer stem or a different case are not logs.
  const std::vector<std::pair<std::string, Rotation>> cases = {
      {"diagnostics.log", std::optional<uint64_t>()},
      {"diagnostics.log.1", std::optional<uint64_t>(1)},
      {"diagnostics.log.01", std::optional<uint64_t>(1)},
      {"diagnostics.log.10", std::optional<uint64_t>(10)},
      {"diagnostics.log.99999999999999999999999", std::optional<uint64_t>(std::numeric_limits<uint64_t>::max())},
      {"diagnostics.log.", std::nullopt},
      {"diagnostics.log.old", std::nullopt},
      {"diagnostics.log.1a", std::nullopt},
      {"diagnostics.log.-1", std::nullopt},
      {"diagnostics.logs", std::nullopt},
      {"diagnostics.log.bak", std::nullopt},
      {"Diagnostics.log", std::nullopt},
      {"config.json", std::nullopt},
  };
  for (const auto& [name, rotation] : cases) EXPECT_EQ(diagnostics_log_rotation(name), rotation) << name;
}

TEST(DiagnosticsLogs, TheListingSkipsFoldersLinksAndOtherFiles) {
  std::string pattern = (fs::temp_directory_path() / "ov-logs-XXXXXX").string();
  // mkdtemp replaces the X's in place, creating a fresh directory.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  for (const char* name : {"diagnostics.log", "diagnostics.log.2", "diagnostics.log.1", "config.json", "history.json"})
    std::ofstream(dir / name) << "x";
  // The folder and the link both carry log names, yet each must be skipped because only regular
  // files count.
  fs::create_directory(dir / "diagnostics.log.3");
  fs::create_symlink(dir / "diagnostics.log", dir / "diagnostics.log.4");

  fs::directory_iterator listing(dir);
  std::vector<DiagnosticsLogEntry> found;
  while (auto log = list_diagnostics_logs(listing)) found.push_back(*log);
  // Once the end is reached, further calls must keep returning none.
  EXPECT_FALSE(list_diagnostics_logs(listing)) << "the end stays the end";
  // Listing order is unspecified, so the results are sorted by name before comparing.
  std::ranges::sort(found, {}, &DiagnosticsLogEntry::name);
  EXPECT_EQ(found, (std::vector<DiagnosticsLogEntry>{
                       {std::nullopt, "diagnostics.log"}, {1, "diagnostics.log.1"}, {2, "diagnostics.log.2"}}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane::commands
