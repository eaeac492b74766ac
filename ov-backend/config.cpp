/*
 * Returns the compiled-in service endpoints, anonymous key and production flag, and the
 * development API host.
 */
#include "ov-backend/config.h"

#include "ov-backend/build_config.h"

namespace ov::backend {

BackendConfig default_backend_config() {
  return BackendConfig{OV_BUILD_API_BASE, OV_BUILD_AUTH_URL, OV_BUILD_ANON_KEY, OV_BUILD_BACKEND_PRODUCTION};
}

std::string_view development_api_host() { return OV_BUILD_DEV_API_HOST; }

}  // namespace ov::backend
