#pragma once
// Where the running application is installed.

#include <optional>
#include <string>
#include <vector>

namespace ov::os {

class Bundle {
 public:
  virtual ~Bundle() = default;
  // The path of the application bundle (the ".app" folder).
  virtual std::string main_bundle_path() const = 0;
  // The running executable's path as the system gives it (bytes, not
  // necessarily UTF-8); nullopt when it cannot be read.
  virtual std::optional<std::string> executable_path() const = 0;
  // The Applications folders of every domain (user, local, network, system),
  // with "~" expanded; an entry may be empty.
  virtual std::vector<std::string> application_directories() const = 0;
  // The system-wide Applications folder ("/Applications" on a Mac), where a
  // copy of the application is moved to.
  virtual std::string applications_folder() const = 0;
};

}  // namespace ov::os
