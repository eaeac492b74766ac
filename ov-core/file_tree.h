#pragma once
// Writing and copying trees of folders, regular files and symbolic links
// through descriptors, for the update's unpacking and the bundle copy alike.
//
// Guarantees: nothing is written through a symbolic link, whatever stands in
// the tree (every step below the root is an openat with O_NOFOLLOW, and a
// name that already exists is never reused); a copied entry's type is read
// before it is opened, so a FIFO or a device is refused, never opened; each
// file and folder written is flushed to disk before the writer reports it
// finished. Folders stay private (0700) while they are filled and get their
// modes at the end, so a read-only folder can still be filled. Not a
// transaction: a failure leaves what was written for the caller to remove.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ov::core {

// One name inside a folder: not empty, ".", ".." or holding "/" or a NUL byte.
bool is_path_component(std::string_view name);

// An owned descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Sees each descriptor a tree writer flushes, just before the flush; lets
// tests check that nothing written is left unflushed.
using SyncObserver = std::function<void(int fd)>;

class TreeWriter {
 public:
  // Writes below `root`, an existing folder (not a link in its place).
  static std::expected<TreeWriter, std::error_code> open(const std::filesystem::path& root,
                                                         SyncObserver observer = {});
  TreeWriter(TreeWriter&&) noexcept;
  TreeWriter& operator=(TreeWriter&&) noexcept;
  ~TreeWriter();

  const std::filesystem::path& root() const;

  // Paths are the components below the root: none empty, ".", ".." or
  // holding "/" (std::errc::invalid_argument otherwise). Missing folders above
  // an entry are made and get `implied_folder_mode` at the end.
  static constexpr uint32_t implied_folder_mode = 0755;

  // Makes the folder when missing and sets the mode it gets at the end; the
  // empty path is the root.
  std::expected<void, std::error_code> make_folder(std::span<const std::string> path, uint32_t mode);
  // A new regular file (private until finish_file); an existing name fails.
  std::expected<UniqueFd, std::error_code> create_file(std::span<const std::string> path);
  // Gives a file from create_file its mode, flushes and closes it.
  std::expected<void, std::error_code> finish_file(UniqueFd file, uint32_t mode);
  // A symbolic link holding `target` as it is (never resolved here).
  std::expected<void, std::error_code> make_link(std::span<const std::string> path, const std::string& target);
  // Gives every folder its mode and flushes it, innermost first and the root
  // last. The writer takes nothing more afterwards.
  std::expected<void, std::error_code> finish();

 private:
  struct Impl;
  explicit TreeWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Copies everything below the folder `source` into the writer's root, which
// gets the source's mode: folders, regular files (contents, permission bits
// and the owner's "user." extended attributes) and symbolic links (their
// target text, never followed). `source` itself may be reached through links;
// nothing below it is followed. Any other type of entry fails the copy with
// std::errc::not_supported without being opened, as does an entry replaced
// by another between the type check and its opening. The writer is not
// finished here.
std::expected<void, std::error_code> copy_tree(const std::filesystem::path& source, TreeWriter& into);

}  // namespace ov::core
