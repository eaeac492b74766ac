#pragma once
// One running instance per user. The first launch listens on a unix socket in
// a private (0700) folder; a later launch connects, hands over its arguments
// and working directory, and ends. Only a peer of the allowed user (checked
// with SO_PEERCRED) is heard; anything else is refused and logged.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ov::webview {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const SecondLaunch&) const = default;
};

// "$XDG_RUNTIME_DIR/<identifier>" when that variable names an absolute path,
// else "/tmp/<identifier>-<uid>".
std::filesystem::path default_single_instance_dir(std::string_view identifier);

class SingleInstance {
 public:
  struct Options {
    std::filesystem::path dir;
    std::string name = "instance";
    // The one user whose launches are heard; the calling user by default.
    uid_t allowed_uid = ::getuid();
  };

  enum class Role { Primary, Secondary };

  // Becomes the listening instance, or hands `launch` to the one that runs
  // and answers Secondary. `on_launch` runs on the listener thread
  // ("ov-single-instance") for each later launch.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
      Options options, const SecondLaunch& launch, std::function<void(SecondLaunch)> on_launch, Role* role);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const { return path_; }

 private:
  SingleInstance(std::filesystem::path path, int fd, uid_t allowed_uid, std::function<void(SecondLaunch)> on_launch);
  void listen_loop();

  std::filesystem::path path_;
  int fd_;
  uid_t allowed_uid_;
  std::function<void(SecondLaunch)> on_launch_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The message a later launch sends; exposed for tests.
std::string encode_second_launch(const SecondLaunch& launch);
std::optional<SecondLaunch> decode_second_launch(std::string_view text);

}  // namespace ov::webview
