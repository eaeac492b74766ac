#pragma once
// The simulated desktop's system services: the microphone permission with its
// prompt, the application's install location, and a view of the file system
// that knows types, symbolic links and extended attributes.
//
// The file-system view holds absolute paths only. Symbolic links behave as on
// a Mac: attribute removal and type reads act on the link itself, while a
// directory listing (like opendir) and the parent components of any path
// follow links. Nothing here touches the real disk, except below a disk root
// when one is set: there the view is the real files, their extended
// attributes those of the "user." namespace ("com.apple.quarantine" is
// "user.com.apple.quarantine"), and the Applications folders lie below it.
//
// Thread-safe; completions run outside the lock. The control API throws
// std::invalid_argument for a path that is not absolute or does not exist.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ov-os/bundle.h"
#include "ov-os/file_attributes.h"
#include "ov-os/microphone_access.h"

namespace ov::os::sim {

// How the user answers the microphone prompt.
enum class MicrophonePromptAnswer {
  Grant,
  Deny,
  Drop,  // the system releases the completion without calling it
  Hold,  // the prompt stays open until the test answers it
};

class SimSystem final : public MicrophoneAccess, public Bundle, public FileAttributes {
 public:
  // Starts installed in "/Applications", microphone status not determined,
  // prompts granted; the bundle's folders exist in the file-system view.
  SimSystem();

  // ---- Control: microphone permission
  void set_audio_media_type_available(bool available);
  // Any value, to model statuses a newer system may add.
  void set_microphone_status(int64_t status);
  void set_microphone_prompt_answer(MicrophonePromptAnswer answer);
  // Prompts shown so far (requests answered from a settled status show none).
  int microphone_prompts() const;
  size_t waiting_microphone_requests() const;
  // Answers the open prompt: the status becomes 3 or 2 and every request
  // waiting on it hears the answer. False when no prompt is open.
  bool answer_microphone_prompt(bool granted);

  // ---- Control: install location
  void set_main_bundle_path(std::string path);
  // nullopt: the executable's path cannot be read.
  void set_executable_path(std::optional<std::string> path);
  void set_application_directories(std::vector<std::string> directories);

  // ---- Control: the part of the view that is real files
  // Paths below `root` (an existing folder) are read and changed on disk; the
  // Applications folders become "<root>/Applications" (made when missing) and
  // the others of the user, network and system domains below it.
  void set_disk_root(std::string root);
  // The application runs from this real executable: the bundle is the
  // enclosing "X.app/Contents/MacOS" bundle, or the executable's folder when
  // there is none; the system reports the executable's path as seen from the
  // disk root when it lies below it (so "<root>/Volumes/..." runs from a disk
  // image).
  void run_from(const std::string& executable);

  // ---- Control: file-system view (missing parent folders are created)
  void add_directory(std::string_view path, std::set<std::string> attributes = {});
  void add_file(std::string_view path, std::set<std::string> attributes = {});
  void add_symlink(std::string_view path, std::string target, std::set<std::string> attributes = {});
  // The attributes of the path itself.
  std::set<std::string> attributes_of(std::string_view path) const;
  // Every attribute-removal request, in order, with the path as asked.
  std::vector<std::string> attribute_removals() const;
  // The path's attributes can no longer be removed (like a file owned by
  // another user).
  void protect_attributes(std::string_view path, bool protect);
  // Reading the path's metadata fails.
  void fail_metadata(std::string_view path, bool fail);
  // Listing the directory fails after this many entries; nullopt lists all.
  void fail_listing_after(std::string_view path, std::optional<size_t> entries);

  // ---- MicrophoneAccess
  bool audio_media_type_available() const override;
  int64_t authorization_status() const override;
  void request_access(AccessCompletion completion) override;

  // ---- Bundle
  std::string main_bundle_path() const override;
  std::optional<std::string> executable_path() const override;
  std::vector<std::string> application_directories() const override;
  std::string applications_folder() const override;

  // ---- FileAttributes
  bool remove_attribute(std::string_view path, std::string_view name) override;
  std::optional<FileKind> kind(std::string_view path) const override;
  std::vector<std::string> directory_entries(std::string_view path) const override;

 private:
  struct Node {
    FileKind kind = FileKind::File;
    std::string link_target;
    std::set<std::string, std::less<>> attributes;
    // Directory entries in the order they were added.
    std::vector<std::string> entries;
    bool attributes_protected = false;
    bool metadata_fails = false;
    std::optional<size_t> listing_fails_after;
  };

  // The node the path names, resolving links in its parent components and,
  // when asked, in its last one. Lock held by the caller.
  std::optional<std::string> resolve_locked(std::string_view path, bool follow_last) const;
  Node& existing_locked(std::string_view path);
  void add_node_locked(std::string_view path, Node node);

  mutable std::mutex mutex_;
  bool media_available_ = true;
  int64_t microphone_status_ = 0;
  MicrophonePromptAnswer prompt_answer_ = MicrophonePromptAnswer::Grant;
  int prompts_ = 0;
  std::vector<AccessCompletion> waiting_;

  std::string bundle_path_;
  std::optional<std::string> executable_path_;
  std::vector<std::string> application_directories_;

  // The path itself when it lies below the disk root. Lock held.
  std::optional<std::string> on_disk_locked(std::string_view path) const;

  std::string disk_root_;
  std::map<std::string, Node, std::less<>> nodes_;
  std::vector<std::string> removals_;
};

}  // namespace ov::os::sim
