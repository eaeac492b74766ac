#pragma once
// The service configuration, built in when the application is compiled
// (CMake cache variables OV_API_BASE, OV_AUTH_URL, OV_ANON_KEY,
// OV_ALLOW_DEV_PAGE_SERVER, OV_DEV_API_HOST). By default the endpoints are the
// loopback dev service. Nothing at run time changes it.

#include <string>
#include <string_view>

namespace ov::backend {

struct BackendConfig {
  // Base URL of the API server (origin, no path).
  std::string api_base;
  // Project URL of the authentication service.
  std::string auth_url;
  // The authentication service's anonymous (public) key.
  std::string anon_key;
  // When false the shell also allows a local development page server; it does
  // not say whether the endpoints are the real service (OV_ALLOW_DEV_PAGE_SERVER).
  bool production = true;
};

BackendConfig default_backend_config();

// Host name of the development API server, which selects the "dev" keychain account.
std::string_view development_api_host();

}  // namespace ov::backend
