// Signing in and out on the running application, and the preferences that
// follow the user through the dev service.

#include "app/account/account.h"
#include "app/ui/main_window.h"
#include "app/account/sync/prefs_sync.h"
#include "app/ui/window.h"
#include "ov-backend/auth.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

using Event = ov::webview::HeadlessBackend::Event;
namespace backend = ov::backend;
namespace config = ov::core::config;

// Drives a whole application through the fixture to test sign-in, sign-out and the preference sync
// against the dev service. Sessions are made on the service and set directly into the app's auth
// state, which skips the sign-in screens. Tests then check three things: the page events named
// auth-state-changed, the requests the service recorded, and the diagnostics log. Most steps wait
// with eventually() and then settle(), so that the background work a session change starts has
// ended before the counts are read.
class Account : public AppFixture {
 protected:
  // Starts the application with its main page ready, so events arrive at once.
  void start_ready() {
    // start() comes first because it registers App, which the main-window build on the loop thread
    // needs.
    start();
    on_main([&] { ASSERT_TRUE(build_main_window(*app())); });
    // renderer_ready marks the page ready; without it events to "main" would not arrive at once.
    auto done = backend->invoke("main", "renderer_ready");
    ASSERT_TRUE(eventually([&] { return done->ready(); }));
  }

  backend::Session session_of(const std::string& email) {
    // The service issues tokens for this email, and they are parsed at the manual clock's wall
    // time, so expiry follows the test's clock.
    auto signed_in = service.service().sign_in(email);
    auto session = backend::parse_token_response(signed_in.answer, clock->wall_now());
    EXPECT_TRUE(session.has_value());
    return *session;
  }
  // Sets the session straight into the auth state; the application reacts as after a completed
  // sign-in.
  void sign_in(const std::string& email) { backend::set_session(app()->auth(), session_of(email)); }
  void sign_out() { backend::set_session(app()->auth(), std::nullopt); }

  std::vector<Event> auth_events() {
    auto all = page_events();
    // Drops every event except auth-state-changed, so other page events never shift the counts.
    std::erase_if(all, [](const Event& e) { return e.name != "auth-state-changed"; });
    return all;
  }
  // Only requests whose body has arrived: the service records a request when
  // its head comes in, and a test that reads the body next must find it whole.
  size_t requests(std::string_view method, std::string_view path) {
    size_t n = 0;
    // A bool adds 0 or 1, so only complete requests with this method are counted.
    for (const auto& r : service.service().requests_to(path)) n += r.method == method && r.complete;
    return n;
  }
  std::optional<Json> server_preferences(const std::string& email) {
    return service.service().preferences(email);
  }
  // Waits until the runtime has nothing left to do.
  void settle() { app()->runtime->wait_idle(); }
};

TEST_F(Account, SignInsReportThePlatformOncePerSignedInPeriodAndTellTheMainWindow) {
  start_ready();
  // Taken before signing in, because the page may already hold a start-up auth event.
  const size_t before = auth_events().size();
  sign_in("ada@example.com");
  ASSERT_TRUE(eventually([&] { return auth_events().size() == before + 1; }));
  const auto in = auth_events().back().payload;
  EXPECT_EQ(in["authenticated"], true);
  EXPECT_EQ(in["user"]["email"], "ada@example.com");
  // The user object must have exactly these four keys, in this order.
  EXPECT_EQ(std::vector<std::string>({"id", "email", "created_at", "updated_at"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& [k, v] : in["user"].items()) keys.push_back(k);
              return keys;
            }());
  ASSERT_TRUE(eventually([&] { return requests("POST", "/api/users/platform") == 1; }));
  // Read from a complete record; every record to the path is listed on a
  // failure, so a second report (which must not happen) shows itself.
  const auto recorded = service.service().requests_to("/api/users/platform");
  std::string listed;
  for (const auto& r : recorded) listed += fmt::format("{} complete={} body={:?}\n", r.method, r.complete, r.body);
  // Searches from the end for the newest complete record; an incomplete one has no full body to
  // read.
  auto sent = std::find_if(recorded.rbegin(), recorded.rend(), [](const auto& r) { return r.complete; });
  ASSERT_NE(sent, recorded.rend()) << listed;
  auto report = sent->json_body();
  ASSERT_TRUE(report) << listed;
  EXPECT_EQ(recorded.size(), 1u) << listed;
  // "mac" follows from the fixture building the application on the macOS platform.
  EXPECT_EQ(*report, (Json{{"platform", "mac"}, {"app_version", app()->version}}));

  // Another user without a sign-out between: no second report.
  sign_in("bob@example.com");
  // A change of user still emits an event (before + 2), yet sends no second platform report.
  ASSERT_TRUE(eventually([&] { return auth_events().size() == before + 2; }));
  // New tokens for the same user are no change.
  const auto before_renewal = backend::current_session(app()->auth()).value();
  const auto renewed = session_of("bob@example.com");
  ASSERT_EQ(renewed.user, before_renewal.user);
  ASSERT_NE(renewed.access_token, before_renewal.access_token);
  backend::set_session(app()->auth(), renewed);

  sign_out();
  ASSERT_TRUE(eventually([&] { return auth_events().size() == before + 3; }));
  EXPECT_EQ(auth_events().back().payload, (Json{{"authenticated", false}, {"user", nullptr}}));
  sign_in("ada@example.com");
  // After a sign-out, the next sign-in starts a new signed-in period and reports again, for 2 in
  // all.
  ASSERT_TRUE(eventually([&] { return requests("POST", "/api/users/platform") == 2; }))
      << log_text() << "\nevents " << auth_events().size();
  settle();
  EXPECT_EQ(auth_events().size(), before + 4);
  // Three sign-ins (ada, bob, ada) are logged; the token renewal is not.
  EXPECT_EQ(log_count("Signed in"), 3u);
  EXPECT_EQ(log_count("Signed out"), 1u);
}

TEST_F(Account, AFailedPlatformReportIsLoggedWithItsStatus) {
  start_ready();
  // Every POST to the platform path now answers 500.
  service.service().add_fault({.path = "/api/users/platform", .status = 500});
  sign_in("ada@example.com");
  ASSERT_TRUE(eventually([&] { return log_count("Usage check-in failed (HTTP 500) [E-NET-04]") == 1; }));
  // Signed out: nothing is sent and nothing logged.
  sign_out();
  settle();
  const size_t sent = requests("POST", "/api/users/platform");
  // Called directly while signed out; the count and the single E-NET-04 line show that nothing was
  // sent or logged.
  report_platform(*app());
  EXPECT_EQ(requests("POST", "/api/users/platform"), sent);
  EXPECT_EQ(log_count("E-NET-04"), 1u);
}

std::vector<std::string> names_of(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// The shape of a stored preferences record on the service: version, stamp and data.
Json record(std::string_view updated_at, Json data) {
  return Json{{"version", 1}, {"updatedAt", updated_at}, {"data", std::move(data)}};
}

TEST_F(Account, TheNewerSideWinsAtSignIn) {
  struct Case {
    std::string name;
    std::function<void(config::ConfigManager&)> local;
    std::optional<Json> remote;
    // Whether the server's record was taken locally, seen as the language becoming "de".
    bool applied;
    // Whether exactly one PUT of the local preferences followed the sign-in.
    bool uploaded;
  };
  const std::vector<Case> cases = {
      {"defaults without a time take the server's record", [](config::ConfigManager&) {},
       record("2026-01-01T00:00:00.000Z", Json{{"language", "de"}}), true, false},
      {"changed settings without a time are uploaded", [](config::ConfigManager& s) { s.set_language("fr"); },
       record("2026-01-01T00:00:00.000Z", Json{{"language", "de"}}), false, true},
      {"equal times do nothing",
       [](config::ConfigManager& s) {
         // The same stamp as the server's record, so neither side is newer.
         s.lock().sync().updated_at = "2026-01-01T00:00:00.000Z";
       },
       record("2026-01-01T00:00:00.000Z", Json{{"language", "de"}}), false, false},
      {"a later server time is applied",
       [](config::ConfigManager& s) { s.lock().sync().updated_at = "2025-01-01T00:00:00.000Z"; },
       record("2026-01-01T00:00:00.000Z", Json{{"language", "de"}}), true, false},
      {"a later local time is uploaded",
       [](config::ConfigManager& s) { s.lock().sync().updated_at = "2027-01-01T00:00:00.000Z"; },
       record("2026-01-01T00:00:00.000Z", Json{{"language", "de"}}), false, true},
      {"no record on the server is an upload", [](config::ConfigManager&) {}, std::nullopt, false, true},
      {"a record whose data is no object counts as none", [](config::ConfigManager&) {},
       Json{{"version", 1}, {"updatedAt", "2026-01-01T00:00:00.000Z"}, {"data", "x"}}, false, true},
      {"an unreadable local time does nothing",
       [](config::ConfigManager& s) { s.lock().sync().updated_at = "yesterday"; },
       record("2026-01-01T00:00:00.000Z", Json{{"language", "de"}}), false, false},
  };
  start_ready();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh email per case keeps server records apart, and the n-th case makes the n-th GET
    // overall.
    const std::string email = fmt::format("user{}@example.com", ++n);
    // Signing out first makes the later sign_in a new session for the new user.
    sign_out();
    settle();
    auto& store = *app()->settings_store;
    {
      auto locked = store.lock();
      // Resets the user config and sync state, so each case starts from defaults or only what
      // c.local sets.
      locked.user() = config::default_user_config();
      locked.sync() = {};
    }
    c.local(store);
    // Without a remote record the service has nothing stored for this fresh email.
    if (c.remote) service.service().set_preferences(email, *c.remote);
    const size_t puts = requests("PUT", "/api/users/preferences");
    // Counts are taken as deltas, because page events and PUTs pile up across cases.
    const size_t synced = std::ranges::count(names_of(page_events()), std::string("config-synced"));
    sign_in(email);
    ASSERT_TRUE(eventually([&] { return requests("GET", "/api/users/preferences") == static_cast<size_t>(n); }));
    settle();
    EXPECT_EQ(store.language() == "de", c.applied);
    EXPECT_EQ(std::ranges::count(names_of(page_events()), std::string("config-synced")) - synced,
              c.applied ? 1 : 0);
    EXPECT_EQ(requests("PUT", "/api/users/preferences") - puts, c.uploaded ? 1u : 0u);
    if (c.applied) {
      // An applied record also takes on the server's stamp locally.
      EXPECT_EQ(store.sync_updated_at().updated_at, "2026-01-01T00:00:00.000Z");
    }
    if (c.uploaded) {
      auto server = server_preferences(email);
      ASSERT_TRUE(server);
      // An upload carries the local stamp; its data holds textInsertion but never hooks.
      EXPECT_EQ((*server)["updatedAt"], store.sync_updated_at().updated_at.value());
      EXPECT_FALSE((*server)["data"].contains("hooks"));
      EXPECT_TRUE((*server)["data"].contains("textInsertion"));
    }
  }
}

TEST_F(Account, ADirtyDictionarySurvivesANewerServerRecordAndIsUploadedAtOnce) {
  start_ready();
  auto& store = *app()->settings_store;
  ASSERT_TRUE(store.upsert_dictionary_entry(Json{{"incorrect", "teh"}, {"correction", "the"}}));
  // Local is older than the server record, so the server's settings are applied at sign-in.
  store.lock().sync().updated_at = "2025-01-01T00:00:00.000Z";
  service.service().set_preferences(
      "ada@example.com",
      record("2026-01-01T00:00:00.000Z",
             Json{{"language", "de"}, {"dictionary", Json{{"version", 1}, {"entries", Json::array()}}}}));
  sign_in("ada@example.com");
  // Even so, an upload follows at once, because the dictionary is dirty.
  ASSERT_TRUE(eventually([&] { return requests("PUT", "/api/users/preferences") == 1; }));
  settle();
  EXPECT_EQ(store.language(), "de");
  // The local entry survives the server's empty entry list, and the merged set is what gets
  // uploaded.
  ASSERT_EQ(store.dictionary_config().entries.size(), 1u);
  EXPECT_FALSE(store.sync_updated_at().dictionary_dirty.has_value());
  auto server = server_preferences("ada@example.com").value();
  ASSERT_EQ(server["data"]["dictionary"]["entries"].size(), 1u);
  EXPECT_EQ(server["data"]["dictionary"]["entries"][0]["incorrect"], "teh");
  EXPECT_EQ(server["data"]["language"], "de");
  const auto file = ov::core::read_file(data_dir() / "config.json").value();
  // The dirty mark is never written to config.json once cleared.
  EXPECT_EQ(file.find("dictionaryDirty"), std::string::npos);
}

TEST_F(Account, AnEditDuringAnUploadKeepsItsDirtyMark) {
  start_ready();
  sign_in("ada@example.com");
  ASSERT_TRUE(eventually([&] { return requests("PUT", "/api/users/preferences") == 1; }));
  settle();
  auto& store = *app()->settings_store;
  ASSERT_TRUE(store.upsert_dictionary_entry(Json{{"incorrect", "teh"}, {"correction", "the"}}));
  // Holds the next PUT for 300 ms, leaving time to edit while the upload is in flight.
  service.service().add_fault({.path = "/api/users/preferences",
                               .method = "PUT",
                               .action = ov::dev_service::FaultAction::Delay,
                               .delay = std::chrono::milliseconds(300)});
  auto upload = app()->runtime->spawn_blocking([a = app()] {
    // Uploads run under prefs_upload_lock, as the test's own later calls do.
    std::lock_guard lock(a->prefs_sync.prefs_upload_lock);
    return upload_preferences(*a, true);
  });
  // A second recorded PUT means its head has arrived, so the upload's data is already sent.
  ASSERT_TRUE(eventually([&] { return requests("PUT", "/api/users/preferences") == 2; }));
  ASSERT_TRUE(store.upsert_dictionary_entry(Json{{"incorrect", "adn"}, {"correction", "and"}}));
  auto result = upload.join();
  ASSERT_TRUE(result.has_value());
  // No error text means the upload succeeded.
  EXPECT_EQ(*result, std::nullopt);
  // The edit came after the upload's data was taken, so the mark stays for the next upload.
  EXPECT_EQ(store.sync_updated_at().dictionary_dirty, true);

  // The next upload carries both entries and clears the mark.
  std::lock_guard lock(app()->prefs_sync.prefs_upload_lock);
  EXPECT_EQ(upload_preferences(*app(), true), std::nullopt);
  EXPECT_FALSE(store.sync_updated_at().dictionary_dirty.has_value());
  EXPECT_EQ(server_preferences("ada@example.com").value()["data"]["dictionary"]["entries"].size(), 2u);
}

TEST_F(Account, SchedulesWithinTheQuietTimeUploadOnceAndFailuresAreLoggedOncePerRun) {
  start_ready();
  sign_in("ada@example.com");
  ASSERT_TRUE(eventually([&] { return requests("PUT", "/api/users/preferences") == 1; }));
  settle();
  auto a = app();
  std::optional<std::string> last_stamp;
  for (int i = 0; i < 3; ++i) {
    // Each schedule writes a new local stamp at once, checked against the previous one.
    schedule_preference_upload(a);
    auto stamp = a->settings_store->sync_updated_at().updated_at;
    EXPECT_NE(stamp, last_stamp);
    last_stamp = stamp;
    clock->advance(std::chrono::milliseconds(100));
    settle();
  }
  // The last schedule lies 100 + 649 = 749 ms back, and no upload has happened yet.
  clock->advance(std::chrono::milliseconds(649));
  settle();
  EXPECT_EQ(requests("PUT", "/api/users/preferences"), 1u);
  // At 750 ms of quiet the three schedules end in one upload.
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return requests("PUT", "/api/users/preferences") == 2; }));
  settle();
  // Five more seconds bring no further upload, so the schedules yielded only one.
  clock->advance(std::chrono::seconds(5));
  settle();
  EXPECT_EQ(requests("PUT", "/api/users/preferences"), 2u);

  // The next three PUTs fail with 500.
  service.service().add_fault({.path = "/api/users/preferences", .method = "PUT", .count = 3, .status = 500});
  for (int i = 0; i < 3; ++i) {
    std::lock_guard lock(a->prefs_sync.prefs_upload_lock);
    // A failure returns its cause as text.
    EXPECT_EQ(upload_preferences(*a, true), "HTTP 500");
  }
  // Three failures in a row are logged once.
  EXPECT_EQ(log_count("Settings sync (upload) failed (HTTP 500) [E-ACC-03]"), 1u);
  {
    std::lock_guard lock(a->prefs_sync.prefs_upload_lock);
    // A success ends the run of failures.
    EXPECT_EQ(upload_preferences(*a, true), std::nullopt);
  }
  service.service().add_fault({.path = "/api/users/preferences", .method = "PUT", .status = 500});
  {
    std::lock_guard lock(a->prefs_sync.prefs_upload_lock);
    (void)upload_preferences(*a, false);
  }
  // A failure after that success starts a new run and is logged again, making two lines.
  EXPECT_EQ(log_count("[E-ACC-03]"), 2u);

  sign_out();
  settle();
  std::lock_guard lock(a->prefs_sync.prefs_upload_lock);
  // Without a session there is no API service, and the upload returns this text.
  EXPECT_EQ(upload_preferences(*a, true), "Cannot upload preferences without an API service");
}

}  // namespace
}  // namespace orvane::testing
