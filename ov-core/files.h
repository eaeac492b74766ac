#pragma once
// Whole-file replacement that is safe against a crash during the write: a
// reader sees the old content or the new, never a mixture. It does not guard
// against corruption of the medium; content checks stay with the callers.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ov::core {

enum class FileAccess { Normal, Private };

// Writes `bytes` to "<path>.tmp" (created exclusively, mode 0666 or 0600 less
// the umask), flushes it to disk, renames it over `path` and flushes the
// directory. Missing parent directories are created. Writers of one file are
// serialised within the process, however its path is spelled. A failed flush
// or close is a failure; only a file system that cannot flush is tolerated. On
// a failure before the rename the target is untouched and no temporary file is
// left; a failure to flush the directory after the rename is reported too,
// though the new content is then in place.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view bytes,
                                                           FileAccess access = FileAccess::Normal);

// The short lower-case description of an operating-system failure's kind
// ("permission denied", "no storage space", "entity not found", …), as log
// lines carry it.
std::string io_error_kind(const std::error_code& ec);

// Writes every byte of `bytes` to `fd`: interrupted and short writes are
// retried, at most 2^31 - 1 bytes per call; a call that writes nothing is a
// failure (EIO), so a stuck descriptor can never make it spin.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Flushes `fd` to stable storage and closes it. The descriptor is closed in
// every case. A file system or file that cannot be flushed is not a failure;
// any other failed flush or close is.
std::expected<void, std::error_code> sync_and_close(int fd);

// Why an existing path cannot serve as a private folder. The codes compare
// equal to the generic conditions too_many_symbolic_link_levels,
// not_a_directory and operation_not_permitted.
enum class PrivateDirRefusal { SymbolicLink = 1, NotAFolder, OtherOwner };
std::error_code make_error_code(PrivateDirRefusal refusal);

// The one way to make a folder that holds private data. A missing `dir` is
// created with mode 0700 from the start (no window in which others can enter
// it); missing parents get the default mode and may be links. An existing
// `dir` must be a real folder (a symbolic link in its place is not followed)
// owned by the effective user; group and other access is then removed, while
// owner bits the user took away stay off. Anything else is refused with a
// PrivateDirRefusal code, whose message says why.
std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& dir);

// Reads a whole file.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Reads a regular file of at most `limit` bytes, reading no more than one byte
// past the limit: a larger file fails with std::errc::file_too_large, and
// anything that is not a regular file (a directory, a FIFO) fails at once.
std::expected<std::string, std::error_code> read_file_at_most(const std::filesystem::path& path, size_t limit);

// The user's home folder: $HOME when set and not empty, else the user database's.
std::filesystem::path home_dir();
// The same with the environment read through `getenv`; none when neither the
// environment nor the user database has one.
std::optional<std::filesystem::path> find_home_dir(const std::function<const char*(const char*)>& getenv);

}  // namespace ov::core

template <>
struct std::is_error_code_enum<ov::core::PrivateDirRefusal> : std::true_type {};
