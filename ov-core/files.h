#pragma once
// Whole-file replacement that is safe against a crash during the write: a
// reader sees the old content or the new, never a mixture. It does not guard
// against corruption of the medium; content checks stay with the callers.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ov::core {

enum class FileAccess { Normal, Private };

// Writes `bytes` to "<path>.tmp" (created exclusively, mode 0666 or 0600 less
// the umask), flushes it to disk, renames it over `path` and flushes the
// directory. Missing parent directories are created. Writers of one path are
// serialised within the process. On failure the target is untouched and no
// temporary file is left.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view bytes,
                                                           FileAccess access = FileAccess::Normal);

// The short lower-case description of an operating-system failure's kind
// ("permission denied", "no storage space", "entity not found", …), as log
// lines carry it.
std::string io_error_kind(const std::error_code& ec);

// Reads a whole file.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// The user's home folder: $HOME when set and not empty, else the user database's.
std::filesystem::path home_dir();

}  // namespace ov::core
