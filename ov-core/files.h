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

// The calling thread's errno as an error code of the generic category.
std::error_code last_error();

// Why an existing path cannot serve as one of the application's own folders
// or files. Each code compares equal to a generic condition too: NotAFolder
// and LinkToNoFolder to not_a_directory, OtherOwner and OtherUsersLink to
// operation_not_permitted, SymbolicLink to too_many_symbolic_link_levels,
// NotARegularFile to invalid_argument.
enum class PathRefusal { NotAFolder = 1, LinkToNoFolder, OtherOwner, OtherUsersLink, SymbolicLink, NotARegularFile };
std::error_code make_error_code(PathRefusal refusal);

// The one way to make a folder that holds private data. A missing `dir` is
// created with mode 0700 from the start (no window in which others can enter
// it); missing parents get the default mode and may be links. An existing
// `dir` must be a folder owned by the effective user; a symbolic link in its
// place is followed when the link is the user's or root's (dotfile managers
// and synced folders make such links; in a shared folder another user's link
// could pick which of the user's folders is used). The owner is judged on the
// opened folder, and its group and other access is then removed, while owner
// bits the user took away stay off. Anything else is refused with a
// PathRefusal code, whose message says why.
std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& dir);

// Reads a whole file.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Reads a regular file of at most `limit` bytes, reading no more than one byte
// past the limit: a larger file fails with std::errc::file_too_large; a
// directory fails with is_a_directory and anything else that is not a regular
// file (a FIFO, a device) with PathRefusal::NotARegularFile, at once.
std::expected<std::string, std::error_code> read_file_at_most(const std::filesystem::path& path, size_t limit);

// Files the application keeps in its data folder. What stands at one of their
// names need not be the file: a symbolic link there is never followed (reading
// through it takes in another file, writing through it destroys one), and a
// FIFO, socket or device is never opened in a way that waits for a peer or
// read or written as if it were the file.

// Reads a data-folder file as read_file_at_most does, except that a symbolic
// link at `path` is refused (PathRefusal::SymbolicLink) and never followed.
std::expected<std::string, std::error_code> read_data_file(const std::filesystem::path& path, size_t limit);

// Replaces the content of a data-folder file in place: the file is created
// (mode 0600) or truncated, then written; no crash safety, for files that need
// none (write_file_atomically is the safe way). What stands at the name and is
// not a regular file with that one name (a symbolic link, whose target stays
// untouched; a FIFO, socket or device; a file with other names too) is removed
// and a new file made in its place. A folder there is an error.
std::expected<void, std::error_code> write_data_file(const std::filesystem::path& path, std::string_view bytes);

// Opens a data-folder file for appending, created 0600 when missing; what
// stands at the name is treated as by write_data_file. The descriptor is the
// caller's to close.
std::expected<int, std::error_code> open_data_file_for_append(const std::filesystem::path& path);

// The largest document the application reads whole from its data folder
// (settings, history, learning state, the fallback sign-in): far above what
// any of them grows to, and a bound on what a stray file there can make it
// allocate.
inline constexpr size_t kDataDocumentLimit = size_t{64} << 20;

// The user's home folder: $HOME when set and not empty, else the user database's.
std::filesystem::path home_dir();
// The same with the environment read through `getenv`; none when neither the
// environment nor the user database has one.
std::optional<std::filesystem::path> find_home_dir(const std::function<const char*(const char*)>& getenv);

}  // namespace ov::core

template <>
struct std::is_error_code_enum<ov::core::PathRefusal> : std::true_type {};
