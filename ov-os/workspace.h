#pragma once
// Running applications and the workspace services around them.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::os {

struct RunningApp {
  int32_t pid = 0;
  std::optional<std::string> bundle_id;
  std::optional<std::string> localized_name;
  bool operator==(const RunningApp&) const = default;
};

// Answer of an application launch: nullopt for success, else the error text.
using LaunchResult = std::optional<std::string>;

// Called at most once with the launch's answer. The workspace may also drop it
// without calling it.
using LaunchCompletion = std::function<void(const LaunchResult&)>;

class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::vector<RunningApp> running_applications() const = 0;
  virtual std::optional<RunningApp> frontmost_application() const = 0;
  virtual std::optional<RunningApp> running_application(int32_t pid) const = 0;
  // Brings the running application to the front; false when refused.
  virtual bool activate(int32_t pid) = 0;
  // Location of the installed application with this bundle id.
  virtual std::optional<std::string> application_url(std::string_view bundle_id) const = 0;
  // Opens (launching if needed) and activates the application at `url`; the
  // answer arrives later, possibly on another thread.
  virtual void open_application(std::string_view url, LaunchCompletion completion) = 0;
  // False when the text is not a URL or nothing opens it.
  virtual bool open_url(std::string_view url) = 0;
  // Shows the file selected in the file manager; false when refused.
  virtual bool reveal_file(std::string_view path) = 0;
  // Starts `program` with `args` as a new process and does not wait for it;
  // the error text when it cannot be started.
  virtual std::expected<void, std::string> start_process(std::string_view program,
                                                         const std::vector<std::string>& args) = 0;
  virtual int32_t own_pid() const = 0;
  virtual std::optional<std::string> own_bundle_id() const = 0;
};

}  // namespace ov::os
