#pragma once
// A service client signed in to an in-process dev service on a free loopback
// port, on the system clock: for benchmarks that measure real transfers.

#include <chrono>
#include <memory>
#include <string>

#include "ov-backend/api.h"
#include "ov-backend/testing/sim_secret_store.h"
#include "ov-core/runtime/clock.h"
#include "ov-core/runtime/pool.h"
#include "ov-core/testing/temp_dir.h"
#include "ov-os/sim/sim_keychain.h"
#include "tools/dev-service/testing/dev_service_fixture.h"

namespace ov::backend::testing {

class LoopbackClient {
 public:
  // The dev service keeps only the last few requests: benchmarks send many.
  LoopbackClient() : harness_(dev_service::Options{.max_logged_requests = 4}) {
    auto created = BackendClient::create(BackendClient::Options{
        .config = BackendConfig{harness_.base_url(), harness_.base_url(), harness_.service().anon_key(), true},
        .app_version = "1.0.0",
        .device_id = std::string("0d4c5d1e-8a7b-4c3d-9e2f-112233445566"),
        .data_dir = dir_.path() / "orvane",
        .secrets = std::make_shared<SimSecretStore>(std::make_shared<os::sim::SimKeychain>()),
        .runtime = runtime,
    });
    if (!created) std::abort();
    client = *created;
    auto answer = harness_.service().sign_in("bench@example.com").answer;
    set_session(*client->auth, *parse_token_response(answer, runtime->clock().wall_now()));
  }

  std::shared_ptr<core::runtime::Runtime> runtime =
      std::make_shared<core::runtime::Runtime>(core::runtime::SystemClock::instance(), 4, 16);
  std::shared_ptr<BackendClient> client;

 private:
  dev_service::testing::DevServiceHarness harness_;
  ov::core::testing::TempDir dir_;
};

}  // namespace ov::backend::testing
