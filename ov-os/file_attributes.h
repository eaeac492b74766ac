#pragma once
// The file-system calls behind clearing an attribute from a whole tree:
// extended attributes, file types and directory listings, none of them
// following a symbolic link.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::os {

enum class FileKind { File, Directory, SymbolicLink, Other };

class FileAttributes {
 public:
  virtual ~FileAttributes() = default;
  // Removes the named extended attribute from the path itself (a symbolic
  // link loses its own attribute; its target is untouched). False on any
  // failure, an absent attribute included.
  virtual bool remove_attribute(std::string_view path, std::string_view name) = 0;
  // The type of the path itself; nullopt when its metadata cannot be read.
  virtual std::optional<FileKind> kind(std::string_view path) const = 0;
  // The names in a directory except "." and "..", in the order the system
  // returns them. A read error ends the listing: the names read before it are
  // returned.
  virtual std::vector<std::string> directory_entries(std::string_view path) const = 0;
};

}  // namespace ov::os
