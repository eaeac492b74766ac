#pragma once
// The self-update's built-in configuration (CMake cache variables
// OV_UPDATE_BASE_URL, OV_UPDATE_CA_FILE and OV_UPDATE_PUBLIC_KEY). By default
// it is the dev service's release service. Nothing at run time changes it;
// the environment variable ORVANE_UPDATE_FEED_URL replaces the feed of a
// check (app/install/updater.h).

#include <string>

namespace orvane::update {

struct UpdateConfig {
  // The release service's base URL, an https URL whose path ends in "/releases".
  std::string release_base;
  // Certificates to trust for the release service instead of the system's;
  // empty for the system's.
  std::string ca_file;
  // The minisign public key that verifies packages: base64 of its file.
  std::string public_key;
};

UpdateConfig default_update_config();

}  // namespace orvane::update
