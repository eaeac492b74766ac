#pragma once
// Test helper: what may stand at the name of a file that code reads, in place
// of the file, and how a reader that refuses it reports it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace ov::core::testing {

struct NotTheFile {
  const char* name;
  bool fifo;           // a FIFO nobody writes to or reads; otherwise a link to another file
  const char* kind;    // the failure kind, as io_error_kind gives it
  const char* reason;  // the refusal's own message
};

inline constexpr NotTheFile kNotTheFile[] = {
    {"link", false, "filesystem loop or indirection limit (e.g. symlink loop)", "a symbolic link is in the file's place"},
    {"fifo", true, "invalid input parameter", "something that is not a regular file is in its place"},
};

// Puts `what` at `path`; a link points to `target`, which is left as it is.
inline void put_not_the_file(const NotTheFile& what, const std::filesystem::path& path,
                             const std::filesystem::path& target) {
  if (what.fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  } else {
    std::filesystem::create_symlink(target, path);
  }
}

inline void PrintTo(const NotTheFile& what, std::ostream* out) { *out << what.name; }

}  // namespace ov::core::testing
