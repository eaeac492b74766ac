#pragma once
// A service client wired to an in-process dev service, a manual clock whose
// wall time starts at the real time (the service stamps real expiry times),
// the simulated keychain and a temporary data directory.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "ov-backend/api.h"
#include "ov-backend/testing/sim_secret_store.h"
#include "ov-core/runtime/clock.h"
#include "ov-core/runtime/pool.h"
#include "ov-core/testing/log_capture.h"
#include "ov-core/testing/temp_dir.h"
#include "ov-os/sim/sim_keychain.h"
#include "tools/dev-service/testing/dev_service_fixture.h"

namespace ov::backend::testing {

// A bound for every wait on another thread, so no test can hang.
inline constexpr auto kDeadline = std::chrono::seconds(10);

inline std::chrono::steady_clock::time_point real_deadline() { return std::chrono::steady_clock::now() + kDeadline; }

class BackendTest : public dev_service::testing::DevServiceTest {
 protected:
  void SetUp() override {
    DevServiceTest::SetUp();
    clock->set_wall_time(std::chrono::system_clock::now());
    auto created = BackendClient::create(BackendClient::Options{
        .config = BackendConfig{base_url(), base_url(), service().anon_key(), true},
        .app_version = "1.2.3",
        .device_id = std::string("0d4c5d1e-8a7b-4c3d-9e2f-112233445566"),
        .data_dir = data_dir.path() / "orvane",
        .secrets = std::make_shared<SimSecretStore>(keychain),
        .runtime = runtime,
    });
    ASSERT_TRUE(created) << created.error();
    client = *created;
  }
  void TearDown() override {
    if (client) {
      std::lock_guard slot(client->auth->refresh_task_mutex);
      if (client->auth->refresh_task) client->auth->refresh_task->abort();
    }
    // Lets any renewal still in its backoff run out before waiting for the pools.
    unblock([&] { return clock->blocked_waiters() == 0; });
    runtime->wait_idle();
    DevServiceTest::TearDown();
  }

  AuthClient& auth() { return *client->auth; }
  const std::string& account() const { return client->auth->account; }

  // A session of `email` issued by the service, in the cell and in storage.
  Session sign_in(const std::string& email = "user@example.com") {
    auto answer = service().sign_in(email).answer;
    auto session = parse_token_response(answer, clock->wall_now());
    EXPECT_TRUE(session);
    save_session(auth(), *session);
    set_session(auth(), *session);
    return *session;
  }
  // `s` expiring `left` from now on the client's clock.
  Session due_in(Session s, std::chrono::seconds left) {
    s.expires_at = unix_now_secs(*clock) + left.count();
    return s;
  }
  // Makes `s` the current session, in the cell and in storage.
  void publish(const Session& s) {
    save_session(auth(), s);
    set_session(auth(), s);
  }
  size_t hits(std::string_view path) { return service().requests_to(path).size(); }
  std::optional<std::string> stored() { return keychain->password(kKeychainService, account()); }

  // Work on its own thread. When a test leaves it unfinished (a failed
  // assertion), the destructor frees it: stalls are released and the manual
  // clock moves on until it ends; work that still does not end aborts the
  // process rather than hanging it.
  template <class T>
  class Background {
   public:
    Background(BackendTest& test, std::future<T> future) : test_(test), future_(std::move(future)) {}
    Background(Background&&) = default;
    ~Background() {
      if (future_.valid())
        test_.unblock([&] { return future_.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready; });
    }
    std::future_status wait_for(std::chrono::milliseconds timeout) const { return future_.wait_for(timeout); }
    T get() { return future_.get(); }

   private:
    BackendTest& test_;
    std::future<T> future_;
  };

  template <class F>
  auto in_background(F&& fn) {
    using T = std::invoke_result_t<F>;
    return Background<T>(*this, std::async(std::launch::async, std::forward<F>(fn)));
  }

  // Releases stalls and moves the manual clock on until `done()` holds.
  template <class Done>
  void unblock(Done&& done) {
    const auto deadline = real_deadline();
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "work on another thread did not end";
        std::abort();
      }
      service().release_stalls();
      if (clock->blocked_waiters() > 0) clock->advance(std::chrono::seconds(30));
    }
  }

  std::shared_ptr<core::runtime::ManualClock> clock = std::make_shared<core::runtime::ManualClock>();
  std::shared_ptr<core::runtime::Runtime> runtime = std::make_shared<core::runtime::Runtime>(clock, 4, 16);
  std::shared_ptr<os::sim::SimKeychain> keychain = std::make_shared<os::sim::SimKeychain>();
  ov::core::testing::TempDir data_dir;
  core::testing::LogCapture logs;
  std::shared_ptr<BackendClient> client;
};

}  // namespace ov::backend::testing
