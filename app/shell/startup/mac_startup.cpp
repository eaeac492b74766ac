/*
 * Moves a running app bundle out of a transient location into the Applications folder when the
 * user agrees. offer_move_to_applications asks through warning dialogs, then hands a staging
 * folder to bundle::install_bundle, whose fill step is copy_app_bundle. That walk recreates
 * symbolic links as links and passes everything else to copy_one_file, which copies the bytes, the
 * mode bits and the "user." extended attributes. After a successful install, the quarantine is
 * cleared from the copy, the copy is opened as a new instance and this instance quits. The first
 * copy failure stops the walk and is returned as an error code.
 */
#include "app/shell/startup/mac_startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "app/install/bundle.h"
#include "app/shell/dialogs.h"
#include "ov-core/files.h"
#include "ov-core/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "orvane_lib::startup";

using ov::core::last_error;

// Owns one descriptor and closes it when the scope ends, so each early return in copy_one_file
// releases what was opened; -1 means nothing is owned.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The owner's extended attributes (the "user." namespace); the others belong
// to the system and are not the file's to carry.
std::expected<void, std::error_code> copy_attributes(int from, int to) {
  // The NUL-separated name list goes into a fixed 64 KiB buffer; a list longer than that makes
  // flistxattr fail, and that failure is returned.
  std::vector<char> names(64 * 1024);
  const ssize_t listed = ::flistxattr(from, names.data(), names.size());
  // A file system without extended attributes (ENOTSUP) counts as success with nothing copied; any
  // other listing error is returned.
  if (listed < 0) return errno == ENOTSUP ? std::expected<void, std::error_code>() : std::unexpected(last_error());
  std::vector<char> value(64 * 1024);
  // Each name in the list ends in a NUL, so the position advances by the name's length plus one;
  // for example, "user.a\0com.x\0" yields "user.a" at 0 and "com.x" at 7.
  for (size_t at = 0; at < static_cast<size_t>(listed);) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (!name.starts_with("user.")) continue;
    // Every value is read into the one reused 64 KiB buffer; a failed read or a failed write ends
    // the copy with errno's error.
    const ssize_t size = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    if (size < 0 || ::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(size), 0) != 0) {
      return std::unexpected(last_error());
    }
  }
  return {};
}

// The system's file copy: contents, permission bits, extended attributes.
std::expected<void, std::error_code> copy_one_file(const fs::path& source, const fs::path& destination) {
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
  // waiting on a FIFO before fstat rejects it.
  Fd in{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(last_error());
  // Only regular files are copied; a socket, FIFO or device ends the whole copy with
  // not_supported.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_supported));
  // O_EXCL makes an existing destination an error instead of overwriting it; the file starts at
  // 0600 and receives the source's mode only after its contents are written.
  Fd out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return std::unexpected(last_error());
  char buffer[128 * 1024];
  while (true) {
    const ssize_t n = ::read(in.fd, buffer, sizeof(buffer));
    // A read interrupted by a signal is retried; a read of zero bytes marks the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    if (auto written = ov::core::write_all(out.fd, std::string_view(buffer, static_cast<size_t>(n))); !written) {
      return std::unexpected(written.error());
    }
  }
  // The 07777 mask keeps the permission bits plus setuid, setgid and sticky, and drops the
  // file-type bits of st_mode.
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return std::unexpected(last_error());
  if (auto copied = copy_attributes(in.fd, out.fd); !copied) return copied;
  // The descriptor is taken out of the guard before closing so it is not closed twice, and a
  // failing close is reported instead of ignored.
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

// Shows a two-button warning and returns the chosen index; the callers treat 0 as the confirm
// button and anything else as a refusal.
size_t ask(App& app, std::string title, std::string message, std::string detail, std::string confirm,
           std::string cancel) {
  return show_message_dialog(*app.app_handle, MessageDialogRequest{
                                                  .title = std::move(title),
                                                  .message = std::move(message),
                                                  .detail = std::move(detail),
                                                  .kind = DialogKind::Warning,
                                                  .buttons = DialogButtons::two(std::move(confirm), std::move(cancel)),
                                              });
}

}  // namespace

// Entry names are collected and the directory is closed before any recursion, so open directory
// handles do not pile up with the depth of the tree.
std::expected<void, std::error_code> copy_app_bundle(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(ec);
  DIR* dir = ::opendir(source.c_str());
  if (!dir) return std::unexpected(last_error());
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; errno is cleared first so that only a
  // nonzero value afterwards means the listing failed.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int listing_error = errno;
  ::closedir(dir);
  if (listing_error != 0) return std::unexpected(std::error_code(listing_error, std::generic_category()));

  for (const auto& name : names) {
    const fs::path from = source / name;
    const fs::path to = destination / name;
    struct stat st {};
    // lstat, not stat, so a link is seen as a link and never followed into its target.
    if (::lstat(from.c_str(), &st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(st.st_mode)) {
      if (auto copied = copy_app_bundle(from, to); !copied) return copied;
    } else if (S_ISLNK(st.st_mode)) {
      // The target text as it is: relative stays relative, nothing is followed.
      std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
      // readlink adds no NUL and returns the byte count, so the target string is built from
      // exactly n bytes of a buffer one larger than the size lstat reported.
      const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(last_error());
      if (::symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), to.c_str()) != 0) {
        return std::unexpected(last_error());
      }
    } else if (auto copied = copy_one_file(from, to); !copied) {
      return copied;
    }
  }
  return {};
}

bool offer_move_to_applications(App& app) {
  auto& platform = *app.platform_object;
  const auto location = platform.is_in_applications_folder();
  const std::string bundle_path = platform.main_bundle_path();
  // Quarantine is cleared from the running bundle before the location check, so it happens on
  // every start, including when the app is already installed.
  platform.remove_quarantine_recursive(bundle_path);
  if (!ov::platform::is_transient_location(location)) return false;

  const size_t move = ask(app, "Move to Applications folder", "Move Orvane to your Applications folder?",
                          "Running from the disk image causes macOS to ask for Accessibility permission on every "
                          "launch. Moving to Applications makes the permission persistent.",
                          "Move to Applications", "Not now");
  ov::core::log::info(kTarget, "Move to Applications {}", move == 0 ? "accepted" : "declined");
  // Any answer other than the confirm button leaves the app where it is.
  if (move != 0) return false;

  // The bundle's own name, which must be one folder in the Applications folder.
  const std::string name = fs::path(bundle_path).filename().string();
  // A name that valid_bundle_name rejects ends the offer without a dialog or a log line.
  if (!bundle::valid_bundle_name(name)) return false;
  const fs::path destination = fs::path(platform.applications_folder()) / name;

  // Whatever stands there, a link included, counts: it would be replaced.
  struct stat st {};
  const bool exists = ::lstat(destination.c_str(), &st) == 0;
  if (exists) {
    const size_t replace = ask(app, "Replace existing Orvane?", "Orvane already exists in your Applications folder.",
                               "Replace the existing version with this one?", "Replace", "Cancel");
    if (replace != 0) {
      ov::core::log::info(kTarget, "Move to Applications: replacing the existing copy declined");
      return false;
    }
  }

  // Copied beside the installed copy first, which goes only once the new one
  // stands in its place: a failed copy never leaves the user without one.
  auto installed =
      bundle::install_bundle(destination, [&](const fs::path& staging) -> std::expected<void, bundle::BundleError> {
        // A copy error is reported as the Fill step with its message, which lets the log below
        // tell it apart from a failed swap.
        auto copied = copy_app_bundle(bundle_path, staging);
        if (!copied) {
          return std::unexpected(
              bundle::BundleError{bundle::BundleError::Step::Fill, copied.error(), copied.error().message()});
        }
        return {};
      });
  if (!installed) {
    const auto& e = installed.error();
    // Only a Swap failure over an existing copy gets E-MAC-01; every other failure, including a
    // swap with nothing in place, logs E-MAC-02.
    if (e.step == bundle::BundleError::Step::Swap && exists) {
      ov::core::log::error(kTarget, "Move to Applications: could not replace the existing copy ({}) [E-MAC-01]",
                           e.text);
    } else {
      ov::core::log::error(kTarget, "Move to Applications failed ({}) [E-MAC-02]", e.text);
    }
    return false;
  }

  platform.remove_quarantine_recursive(destination.string());
  // "open -n" starts a new instance even though this one is still running; this instance asks to
  // quit only after that launch succeeds.
  if (auto opened = platform.start_process("/usr/bin/open", {"-n", destination.string()}); !opened) {
    ov::core::log::error(kTarget, "Could not reopen the app from Applications ({}) [E-MAC-03]", opened.error().text);
    return false;
  }
  app.quit("moved to Applications");
  return true;
}

}  // namespace orvane
