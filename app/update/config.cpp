/*
 * Builds the self-update configuration from the three build-time values, with no run-time input.
 */
#include "app/update/config.h"

#include "app/update/build_config.h"

namespace orvane::update {

UpdateConfig default_update_config() {
  return UpdateConfig{OV_BUILD_UPDATE_BASE_URL, OV_BUILD_UPDATE_CA_FILE, OV_BUILD_UPDATE_PUBLIC_KEY};
}

}  // namespace orvane::update
