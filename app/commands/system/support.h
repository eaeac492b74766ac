#pragma once
// The diagnostics support archive: the log files of the data directory and a
// short description of the machine in one ZIP file under "support", and the
// file manager showing what a command wrote.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/app.h"

namespace orvane::commands {

// One log file of the data directory: "diagnostics.log" (no rotation) or
// "diagnostics.log.<n>".
struct DiagnosticsLogEntry {
  std::optional<uint64_t> rotation;
  std::string name;
  bool operator==(const DiagnosticsLogEntry&) const = default;
};

// The rotation a log file's name stands for: none for "diagnostics.log", n for
// "diagnostics.log.<digits>" (saturating at the largest value); an empty
// outer optional for every other name.
std::optional<std::optional<uint64_t>> diagnostics_log_rotation(std::string_view name);

// The next log file of an open listing, in listing order, or none at its end.
// Only regular files count; a link is never followed, so the archive can only
// hold what the logger itself wrote. Entries that cannot be read, and names
// that are not UTF-8, are skipped.
std::optional<DiagnosticsLogEntry> list_diagnostics_logs(std::filesystem::directory_iterator& listing);

// A failure of the archive build: the operating-system kind and the full text.
struct SupportBundleError {
  std::error_code code;
  std::string text;
};

struct SupportBundle {
  std::filesystem::path archive_path;
  std::string archive_name;
  Json summary;
};

// Builds the archive in "<data dir>/support". Blocking: run it on the blocking
// pool. A failure leaves no archive of this build behind; the archive is
// written beside its final name and moved there only when complete, so two
// builds within one second never mix their content.
std::expected<SupportBundle, SupportBundleError> build_support_bundle(App& app);

// Shows `path` selected in the file manager; a failure is logged (E-CMD-02),
// never returned.
void reveal_in_file_manager(App& app, const std::filesystem::path& path);

}  // namespace orvane::commands
