// The sign-in, account, survey and usage commands as the main page calls
// them, against the dev service.

#include "app/account/account.h"
#include "ov-backend/api.h"
#include "ov-backend/auth.h"
#include "ov-backend/session_store.h"
#include "ov-core/config/manager.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

namespace backend = ov::backend;
namespace dev = ov::dev_service;
using ov::webview::CommandAnswer;

class CommandsAuth : public AppFixture {
 protected:
  // Starts the application and readies the main page, so commands can be called on it at once.
  void start_ready() {
    start();
    ready_main_page();
  }

  // A rejection or a bytes answer is recorded as a test failure and yields null Json, so the test
  // runs on and reports every mismatch.
  Json value_of(const CommandAnswer& answer) {
    if (!answer) {
      ADD_FAILURE() << "rejected: " << answer.error();
      return Json();
    }
    const Json* value = std::get_if<Json>(&*answer);
    if (!value) ADD_FAILURE() << "answered bytes";
    return value ? *value : Json();
  }
  Json run(const std::string& name, Json args = Json::object()) {
    return value_of(call(*backend, "main", name, std::move(args)));
  }
  // The reverse of run: an accepted call is the failure, and the error text is returned for
  // comparison.
  std::string rejection(const std::string& name, Json args = Json::object()) {
    auto answer = call(*backend, "main", name, std::move(args));
    if (answer) {
      ADD_FAILURE() << name << " was not rejected";
      return {};
    }
    return answer.error();
  }

  std::vector<dev::RecordedRequest> requests_to(std::string_view path) { return service.service().requests_to(path); }
  // Counts the sign-in state events the page has received so far, to check that an action
  // announced exactly one more.
  size_t auth_events() {
    size_t n = 0;
    for (const auto& e : page_events()) n += e.name == "auth-state-changed";
    return n;
  }
  // Starts with a stored sign-in due for renewal, whose renewal stalls, and
  // asks who is signed in while the restore is held up by it.
  std::shared_ptr<ov::core::runtime::Completion<CommandAnswer>> ask_while_the_restore_is_held() {
    // A real token answer from the dev service, made 10 s overdue by the test clock and stored in
    // the keychain under the service's account, forces renewal during the restore.
    auto signed_in = service.service().sign_in("ada@example.com");
    auto session = backend::parse_token_response(signed_in.answer, clock->wall_now());
    EXPECT_TRUE(session);
    session->expires_at = backend::unix_now_secs(*clock) - 10;
    EXPECT_TRUE(desktop->keychain().set_generic_password(backend::kKeychainService,
                                                         backend::keychain_account_for(service.base_url()),
                                                         backend::session_to_text(*session)));
    // The token endpoint stalls, so the renewal and with it the restore hang until release_stalls.
    service.service().add_fault(dev::Fault{.path = "/auth/v1/token", .action = dev::FaultAction::Stall});
    start();
    ready_main_page();
    auto asked = backend->invoke("main", "auth_get_current_user");
    // Waiting until the renewal request has reached the service ensures the restore is held before
    // the test looks at the answer.
    EXPECT_TRUE(service.service().wait_for_request([](const auto& r) { return r.path == "/auth/v1/token"; },
                                                   std::chrono::steady_clock::now() + kLimit));
    return asked;
  }
  // The payload of the latest sign-in state event, or null if none has arrived.
  Json last_auth_event() {
    auto all = page_events();
    std::erase_if(all, [](const auto& e) { return e.name != "auth-state-changed"; });
    return all.empty() ? Json() : all.back().payload;
  }
  // stored_sign_in reads the session text from the store; signed_in_user reads the user held in
  // memory, so the two can be checked apart.
  std::optional<std::string> stored_sign_in() { return app()->auth().store->load(app()->auth().account); }
  std::optional<backend::User> signed_in_user() { return backend::current_user(app()->auth()); }

  // The page's whole sign-in: code request, the code from the e-mail, check.
  Json sign_in_through_page(const std::string& email) {
    EXPECT_EQ(run("request_otp", Json{{"email", email}}), (Json{{"success", true}}));
    // The code is read back from the dev service, as the user would read it from the e-mail. A
    // missing code sends an empty token rather than throwing.
    auto code = service.service().latest_otp(email);
    EXPECT_TRUE(code.has_value());
    return run("verify_otp", Json{{"email", email}, {"token", code.value_or("")}});
  }

  // Status defaults to 200 and body to null; a plain string passed as the body becomes a JSON
  // string answer.
  void fault(std::string path, dev::FaultAction action, int status = 200, Json body = nullptr) {
    service.service().add_fault(dev::Fault{.path = std::move(path), .action = action, .status = status, .body = body});
  }
};

// Keys in iteration order, used to check both the answer's fields and their order.
std::vector<std::string> keys_of(const Json& value) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  return keys;
}

// The address is trimmed, including a non-breaking space, a tab and a newline, and lowercased. It
// is sent byte for byte in the fixed body, with the anonymous key as both apikey and bearer. The
// check's differently padded, cased address normalises the same way. The user is then held, stored
// and announced once.
TEST_F(CommandsAuth, ThePageSignsInWithANormalisedAddressAndTheCodeAsTyped) {
  start_ready();
  const size_t events_before = auth_events();

  EXPECT_EQ(run("request_otp", Json{{"email", " \u00a0Ada@Example.COM\t\n"}}), (Json{{"success", true}}));
  const auto otp = requests_to("/auth/v1/otp");
  ASSERT_EQ(otp.size(), 1u);
  EXPECT_EQ(otp[0].body,
            R"({"email":"ada@example.com","data":{},"create_user":true,"gotrue_meta_security":{"captcha_token":null},)"
            R"("code_challenge":null,"code_challenge_method":null})");
  EXPECT_EQ(otp[0].header("apikey"), service.service().anon_key());
  EXPECT_EQ(otp[0].header("Authorization"), "Bearer " + service.service().anon_key());
  EXPECT_EQ(otp[0].header("Content-Type"), "application/json");
  const auto code = service.service().latest_otp("ada@example.com");
  ASSERT_TRUE(code);

  const Json answer = run("verify_otp", Json{{"email", "  ADA@example.com "}, {"token", *code}});
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"success", "data"}));
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(keys_of(answer["data"]), std::vector<std::string>{"user"});
  EXPECT_EQ(keys_of(answer["data"]["user"]), (std::vector<std::string>{"id", "email", "created_at", "updated_at"}));
  EXPECT_EQ(answer["data"]["user"]["email"], "ada@example.com");
  const auto verify = requests_to("/auth/v1/verify");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0].body, R"({"email":"ada@example.com","token":")" + *code +
                                R"(","type":"email","gotrue_meta_security":{"captcha_token":null}})");

  // Held, stored and announced.
  ASSERT_TRUE(signed_in_user());
  EXPECT_EQ(backend::user_to_json(*signed_in_user()), answer["data"]["user"]);
  auto stored = stored_sign_in();
  ASSERT_TRUE(stored);
  // The stored text decodes to the very session held in memory.
  EXPECT_EQ(backend::session_from_text(*stored), backend::current_session(app()->auth()));
  ASSERT_TRUE(eventually([&] { return auth_events() == events_before + 1; }));
  EXPECT_EQ(last_auth_event(), (Json{{"authenticated", true}, {"user", answer["data"]["user"]}}));
  EXPECT_EQ(run("auth_get_current_user"), answer["data"]["user"]);
}

// Each failure answers success false with an error beginning with the service's text. Each sends
// exactly one request, even for an empty address, logs one line, and leaves the held session as it
// was.
TEST_F(CommandsAuth, FailedCodeRequestsAndChecksAnswerTheServiceTextAndKeepTheSignIn) {
  start_ready();
  sign_in();
  const auto before = backend::current_session(app()->auth());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string command;
    Json args;
    std::string error;  // a prefix
    std::string log;
  };
  const std::vector<Case> cases = {
      {"empty address still asks the service", [] {}, "request_otp", Json{{"email", ""}},
       "To authenticate, you must provide an email",
       "Sign-in code request failed (HTTP 400 validation_failed) [E-AUTH-03]"},
      {"no answer to the code request", [&] { fault("/auth/v1/otp", dev::FaultAction::Drop); }, "request_otp",
       Json{{"email", "ada@example.com"}}, "Network error: ", "Sign-in code request failed (Network error: "},
      {"wrong code", [] {}, "verify_otp", Json{{"email", "user@example.com"}, {"token", "000000x"}},
       "Token has expired or is invalid", "Sign-in code verification failed (HTTP 403 otp_expired) [E-AUTH-04]"},
      {"a 2xx check without a session",
       [&] { fault("/auth/v1/verify", dev::FaultAction::Respond, 200, Json::object()); }, "verify_otp",
       Json{{"email", "user@example.com"}, {"token", "123456"}}, "Sign-in failed. Please try again.",
       "Sign-in code verification returned no session [E-AUTH-04]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before arrange, so a faulted request still counts as the one sent.
    const size_t sent = requests_to(c.command == "request_otp" ? "/auth/v1/otp" : "/auth/v1/verify").size();
    c.arrange();
    const Json answer = run(c.command, c.args);
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"success", "error"}));
    EXPECT_EQ(answer["success"], false);
    EXPECT_TRUE(answer.value("error", "").starts_with(c.error)) << answer.dump();
    EXPECT_EQ(requests_to(c.command == "request_otp" ? "/auth/v1/otp" : "/auth/v1/verify").size(), sent + 1);
    EXPECT_EQ(log_count(c.log), 1u) << c.log;
    EXPECT_EQ(backend::current_session(app()->auth()), before);
  }
  // None of the failing cases leaves a stored sign-in behind.
  EXPECT_FALSE(stored_sign_in());
}

// A 2xx code request with a non-JSON body still counts as success. The token is sent exactly as
// typed, spaces included.
TEST_F(CommandsAuth, ACodeRequestAnsweredWithoutJsonSucceedsAndTheCodeTravelsWithItsBlanks) {
  start_ready();
  fault("/auth/v1/otp", dev::FaultAction::Respond, 200, "sent");
  EXPECT_EQ(run("request_otp", Json{{"email", "ada@example.com"}}), (Json{{"success", true}}));
  (void)run("verify_otp", Json{{"email", "ada@example.com"}, {"token", " 12 34 "}});
  auto body = requests_to("/auth/v1/verify").at(0).json_body();
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["token"], " 12 34 ");
}

// Arguments that are missing or of the wrong type are rejected by the command layer, and no
// request reaches either endpoint.
TEST_F(CommandsAuth, MissingArgumentsAreRefusedBeforeAnythingIsSent) {
  start_ready();
  EXPECT_EQ(rejection("request_otp"),
            "invalid args `email` for command `request_otp`: command request_otp missing required key email");
  EXPECT_EQ(rejection("verify_otp", Json{{"email", "ada@example.com"}}),
            "invalid args `token` for command `verify_otp`: command verify_otp missing required key token");
  EXPECT_EQ(rejection("verify_otp", Json{{"email", 5}, {"token", "1"}}),
            "invalid args `email` for command `verify_otp`: wrong type");
  EXPECT_TRUE(requests_to("/auth/v1/otp").empty());
  EXPECT_TRUE(requests_to("/auth/v1/verify").empty());
}

// A check for a different user replaces the session and announces it once. Checking the same user
// again stores new tokens but announces nothing.
TEST_F(CommandsAuth, ACheckForAnotherUserReplacesTheSessionAndOneForTheSameUserWakesNobody) {
  start_ready();
  sign_in();  // user@example.com
  ASSERT_TRUE(eventually([&] { return last_auth_event().value("authenticated", false); }));
  const size_t before = auth_events();

  const Json ada = sign_in_through_page("ada@example.com");
  ASSERT_EQ(ada["success"], true);
  ASSERT_TRUE(eventually([&] { return auth_events() == before + 1; }));
  EXPECT_EQ(last_auth_event()["user"]["email"], "ada@example.com");
  const auto first = backend::current_session(app()->auth());

  // The same user again: new tokens held and stored, no announcement.
  ASSERT_EQ(sign_in_through_page("ada@example.com")["success"], true);
  const auto second = backend::current_session(app()->auth());
  ASSERT_TRUE(first && second);
  EXPECT_NE(second->access_token, first->access_token);
  EXPECT_EQ(backend::session_from_text(stored_sign_in().value_or("")), second);
  // Waiting for the runtime to go idle lets any pending announcement go out before the count is
  // checked.
  app()->runtime->wait_idle();
  EXPECT_EQ(auth_events(), before + 1);
}

// With nobody signed in, sign-out succeeds without sending a request. When signed in, it always
// clears the held and stored sign-in and announces the signed-out state. An accepted logout and a
// 404 both answer success; only a dropped request answers success false with a network error.
TEST_F(CommandsAuth, SignOutIsLocalFirstAndOnlyAnUnexpectedLogoutFailureIsReported) {
  start_ready();
  // Nobody signed in: nothing is sent.
  EXPECT_EQ(run("auth_sign_out"), (Json{{"success", true}}));
  EXPECT_TRUE(requests_to("/auth/v1/logout").empty());

  struct Case {
    std::string name;
    std::optional<dev::FaultAction> action;
    int status;
    Json answer;
  };
  const std::vector<Case> cases = {
      {"logout accepted", std::nullopt, 0, Json{{"success", true}}},
      {"session already gone", dev::FaultAction::Respond, 404, Json{{"success", true}}},
      {"no answer", dev::FaultAction::Drop, 0, Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sign_in_through_page("ada@example.com")["success"], true);
    ASSERT_TRUE(eventually([&] { return last_auth_event().value("authenticated", false); }));
    const size_t sent = requests_to("/auth/v1/logout").size();
    // The body is used only by the 404 case; a dropped request never answers.
    if (c.action) fault("/auth/v1/logout", *c.action, c.status, Json{{"msg", "gone"}});
    const Json answer = run("auth_sign_out");
    if (c.answer.is_null()) {
      EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"success", "error"}));
      EXPECT_EQ(answer["success"], false);
      EXPECT_TRUE(answer.value("error", "").starts_with("Network error: ")) << answer.dump();
    } else {
      EXPECT_EQ(answer, c.answer);
    }
    EXPECT_EQ(requests_to("/auth/v1/logout").size(), sent + 1);
    EXPECT_FALSE(signed_in_user());
    EXPECT_FALSE(stored_sign_in());
    ASSERT_TRUE(eventually([&] { return last_auth_event() == (Json{{"authenticated", false}, {"user", nullptr}}); }));
    EXPECT_EQ(run("auth_get_current_user"), Json());
  }
}

// The who-is-signed-in answer waits for the held restore. Once the stall is released, it names the
// restored user and the restore is marked done.
TEST_F(CommandsAuth, WhoIsSignedInIsAnsweredOnlyOnceTheStoredSignInIsRestored) {
  auto asked = ask_while_the_restore_is_held();
  // A short real-time look: the restore is held, so is the answer.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(asked->ready());
  service.service().release_stalls();
  ASSERT_TRUE(eventually([&] { return asked->ready(); }));
  auto answer = value_of(*asked->try_get());
  EXPECT_EQ(answer["email"], "ada@example.com");
  EXPECT_TRUE(app()->auth().restore_done.get());
}

// If the restore stays held, the answer comes with null once kSignInRestoreWait has passed on the
// test clock. The restore is not done at that point, and it announces the user when it finally
// completes.
TEST_F(CommandsAuth, WhoIsSignedInWaitsForAHeldRestoreNoLongerThanStartUpDoes) {
  const auto asked_at = clock->now();
  auto asked = ask_while_the_restore_is_held();
  // Time moves in small steps until the answer comes; however late the
  // command began its wait, it answers within its bound of it.
  ASSERT_TRUE(eventually([&] {
    if (asked->ready() || clock->now() - asked_at > std::chrono::seconds(60)) return true;
    clock->advance(std::chrono::milliseconds(50));
    return false;
  }));
  ASSERT_TRUE(asked->ready()) << "still waiting after a minute";
  // asked_at precedes the command's start, so time measured from it is at least the command's own
  // wait.
  EXPECT_GE(clock->now() - asked_at, kSignInRestoreWait);
  EXPECT_EQ(value_of(*asked->try_get()), Json()) << "nobody is signed in yet";
  EXPECT_FALSE(app()->auth().restore_done.get());
  // The restore goes on, and the page hears of the user it brings.
  service.service().release_stalls();
  ASSERT_TRUE(eventually([&] { return last_auth_event().value("authenticated", false); }));
  EXPECT_EQ(last_auth_event()["user"]["email"], "ada@example.com");
}

// --- account deletion --------------------------------------------------------

TEST_F(CommandsAuth, DeletingTheAccountResetsTheSettingsAndSignsOut) {
  // Deleting needs a sign-in, and no request is sent without one. After a DELETE that succeeds,
  // the settings file settles to the default text, the language goes back to its default, and the
  // user is signed out and announced as such.
  start_ready();
  EXPECT_EQ(run("auth_delete_account"),
            (Json{{"success", false}, {"error", "Please sign in before deleting your account."}}));
  EXPECT_TRUE(requests_to("/api/users/me").empty());

  ASSERT_EQ(sign_in_through_page("ada@example.com")["success"], true);
  ASSERT_TRUE(app()->settings_store->set_language("de"));
  {
    // The locked view changes the sync fields as well as the language, so the reset must undo more
    // than one part of the file.
    auto locked = app()->settings_store->lock();
    locked.sync().updated_at = "2026-01-01T00:00:00.000Z";
    locked.sync().dictionary_dirty = true;
    ASSERT_TRUE(locked.save());
  }
  EXPECT_EQ(run("auth_delete_account"), (Json{{"success", true}}));
  ASSERT_EQ(requests_to("/api/users/me").size(), 1u);
  EXPECT_EQ(requests_to("/api/users/me")[0].method, "DELETE");
  // Other writers of the file may still be busy with it for a moment after
  // the answer; it settles on the defaults.
  const auto defaults = ov::core::config::settings_file_text(ov::core::config::default_user_config(), {});
  EXPECT_TRUE(eventually([&] { return ov::core::read_file(app()->settings_store->path()) == defaults; }))
      << ov::core::read_file(app()->settings_store->path()).value_or("(unreadable)");
  EXPECT_EQ(app()->settings_store->language(), ov::core::config::default_user_config().language);
  EXPECT_FALSE(stored_sign_in());
  EXPECT_EQ(run("auth_get_current_user"), Json());
  ASSERT_TRUE(eventually([&] { return last_auth_event() == (Json{{"authenticated", false}, {"user", nullptr}}); }));
}

// Each refusal answers success false with the service's text. A missing body, an empty text or a
// success given as a string instead gets the generic text. The user stays signed in, and the
// settings file is unchanged byte for byte.
TEST_F(CommandsAuth, ARefusedDeletionChangesNothing) {
  start_ready();
  sign_in();
  ASSERT_TRUE(app()->settings_store->set_language("de"));
  // The preferences download that follows the sign-in has written its part.
  app()->runtime->wait_idle();
  const auto settings = ov::core::read_file(app()->settings_store->path());
  struct Case {
    std::string name;
    dev::FaultAction action;
    int status;
    Json body;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"refused with its own text", dev::FaultAction::Respond, 403, Json{{"error", "Subscription active"}},
       "Subscription active"},
      {"refused without a body", dev::FaultAction::Respond, 403, nullptr, "Failed to delete account"},
      {"refused with an empty text", dev::FaultAction::Respond, 500, Json{{"error", ""}}, "Failed to delete account"},
      {"success as a text", dev::FaultAction::Respond, 200, Json{{"success", "true"}}, "Failed to delete account"},
      {"not confirmed, with a reason", dev::FaultAction::Respond, 200, Json{{"success", false}, {"error", "Busy"}},
       "Busy"},
      {"no answer", dev::FaultAction::Drop, 0, nullptr, "Network error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault("/api/users/me", c.action, c.status, c.body);
    const Json answer = run("auth_delete_account");
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"success", "error"}));
    EXPECT_EQ(answer["success"], false);
    EXPECT_TRUE(answer.value("error", "").starts_with(c.error)) << answer.dump();
    // The network text has details after its prefix, so only that case is checked by prefix alone.
    if (c.error != "Network error: ") {
      EXPECT_EQ(answer["error"], c.error);
    }
    EXPECT_TRUE(signed_in_user());
    EXPECT_EQ(ov::core::read_file(app()->settings_store->path()), settings);
  }
}

// --- survey --------------------------------------------------------------------

TEST_F(CommandsAuth, TheSurveyIsAskedAndAnsweredOnlyForASignedInUser) {
  start_ready();
  EXPECT_EQ(run("get_heard_from_ask"), false);
  EXPECT_EQ(run("save_heard_from", Json{{"source", "friend"}}), false);
  EXPECT_TRUE(requests_to("/api/users/heard-from").empty());

  sign_in();
  EXPECT_EQ(run("get_heard_from_ask"), true);
  const std::vector<std::pair<Json, std::string>> saves = {
      {Json{{"source", "friend"}, {"detail", ""}}, R"({"source":"friend"})"},
      {Json{{"source", "friend"}, {"detail", nullptr}}, R"({"source":"friend"})"},
      {Json{{"source", "friend"}}, R"({"source":"friend"})"},
      {Json{{"source", "podcast"}, {"detail", "Tech Talk"}}, R"({"source":"podcast","detail":"Tech Talk"})"},
  };
  for (const auto& [args, body] : saves) {
    SCOPED_TRACE(args.dump());
    // Cleared for each case, so exactly its own request is found.
    service.service().clear_requests();
    EXPECT_EQ(run("save_heard_from", args), true);
    auto sent = requests_to("/api/users/heard-from");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].body, body);
  }
  // Answered: no longer asked.
  EXPECT_EQ(run("get_heard_from_ask"), false);
  EXPECT_EQ(rejection("save_heard_from", Json{{"source", "x"}, {"detail", 3}}),
            "invalid args `detail` for command `save_heard_from`: wrong type");
}

// Only a 200 whose body has success and ask as the boolean true asks the question. Saving fails on
// a 500 whatever the body says, and succeeds on a 200 even when the body is not JSON.
TEST_F(CommandsAuth, TheSurveyAnswersFalseForEveryUnclearAnswer) {
  start_ready();
  sign_in();
  const std::vector<std::pair<int, Json>> asks = {
      {200, Json{{"ask", true}}},
      {200, Json{{"success", false}, {"ask", true}}},
      {200, Json{{"success", true}, {"ask", "true"}}},
      {500, Json{{"success", true}, {"ask", true}}},
  };
  for (const auto& [status, body] : asks) {
    SCOPED_TRACE(body.dump());
    fault("/api/users/heard-from", dev::FaultAction::Respond, status, body);
    EXPECT_EQ(run("get_heard_from_ask"), false);
  }
  fault("/api/users/heard-from", dev::FaultAction::Respond, 500, Json{{"success", true}});
  EXPECT_EQ(run("save_heard_from", Json{{"source", "friend"}}), false);
  fault("/api/users/heard-from", dev::FaultAction::Respond, 200, "ok");
  EXPECT_EQ(run("save_heard_from", Json{{"source", "friend"}}), true);
}

// --- usage ---------------------------------------------------------------------

TEST_F(CommandsAuth, UsageQueriesTravelAsDaysThenTheJoinedIncludeList) {
  start_ready();
  EXPECT_EQ(rejection("get_usage_stats", Json{{"query", Json{{"days", 7}}}}),
            "Your session expired. Please sign in again.");
  EXPECT_TRUE(requests_to("/api/ai/usage").empty());

  sign_in();
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"days", 7}}, "days=7"},
      {Json{{"days", 7}, {"include", Json::array()}}, "days=7"},
      {Json{{"days", 30}, {"include", Json::array({"comparison"})}}, "days=30&include=comparison"},
      {Json{{"days", 30}, {"include", Json::array({"comparison", "streak"})}}, "days=30&include=comparison%2Cstreak"},
      {Json{{"days", 0}, {"unknown", "x"}}, "days=0"},
      {Json{{"days", 4294967295u}}, "days=4294967295"},
      {Json::array({Json(14)}), "days=14"},
      {Json::array({Json(14), Json::array({"comparison"})}), "days=14&include=comparison"},
  };
  for (const auto& [query, sent] : cases) {
    SCOPED_TRACE(query.dump());
    service.service().clear_requests();
    const Json answer = run("get_usage_stats", Json{{"query", query}});
    auto requests = requests_to("/api/ai/usage");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, sent);
    EXPECT_TRUE(answer.is_object()) << answer.dump();
  }
}

// A days value that is not a whole number from 0 to 4294967295, a missing days, an include that is
// null or holds a non-string, and a query array of the wrong length or any other shape are all
// rejected, naming the offending part. Nothing is sent.
TEST_F(CommandsAuth, UsageQueriesThatBreakTheRulesAreRefusedBeforeAnythingIsSent) {
  start_ready();
  sign_in();
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"days", 7.5}}, "`days`"},
      {Json{{"days", -1}}, "`days`"},
      {Json{{"days", "7"}}, "`days`"},
      {Json{{"days", 4294967296u}}, "`days`"},
      {Json{{"include", Json::array()}}, "missing field `days`"},
      {Json{{"days", 7}, {"include", nullptr}}, "`include`"},
      {Json{{"days", 7}, {"include", Json::array({Json("a"), Json(1)})}}, "`include`"},
      {Json::array(), "struct UsageStatsQuery"},
      {Json::array({Json(1), Json::array(), Json(3)}), "struct UsageStatsQuery"},
      {Json("days=7"), "struct UsageStatsQuery"},
      {Json(nullptr), "struct UsageStatsQuery"},
  };
  for (const auto& [query, fragment] : cases) {
    SCOPED_TRACE(query.dump());
    const std::string error = rejection("get_usage_stats", Json{{"query", query}});
    EXPECT_TRUE(error.starts_with("invalid args `query` for command `get_usage_stats`: ")) << error;
    EXPECT_NE(error.find(fragment), std::string::npos) << error;
  }
  EXPECT_EQ(rejection("get_usage_stats"),
            "invalid args `query` for command `get_usage_stats`: command get_usage_stats missing required key query");
  EXPECT_TRUE(requests_to("/api/ai/usage").empty());
}

// A success with data passes the data on, and one without data answers null. A non-boolean success
// or an empty text gets the generic text, while a reason is passed on as the error. A 500 rejects
// with exactly "HTTP 500", without the body's text, and a dropped request with a network error.
TEST_F(CommandsAuth, UsageAnswersPassTheDataOnOrRejectWithTheirText) {
  start_ready();
  sign_in();
  const Json data{{"totalWords", 120}, {"days", Json::array({Json{{"date", "2026-12-01"}, {"words", 120}}})}};
  struct Case {
    std::string name;
    dev::FaultAction action;
    int status;
    Json body;
    std::optional<Json> value;
    std::string error;  // a prefix, when rejected
  };
  const std::vector<Case> cases = {
      {"data", dev::FaultAction::Respond, 200, Json{{"success", true}, {"data", data}}, data, ""},
      {"no data", dev::FaultAction::Respond, 200, Json{{"success", true}}, Json(), ""},
      {"not a success, empty text", dev::FaultAction::Respond, 200, Json{{"success", false}, {"error", ""}},
       std::nullopt, "Failed to get usage stats"},
      {"success as a text", dev::FaultAction::Respond, 200, Json{{"success", "true"}, {"data", data}}, std::nullopt,
       "Failed to get usage stats"},
      {"not a success, with a reason", dev::FaultAction::Respond, 200,
       Json{{"success", false}, {"error", "Usage is being computed"}}, std::nullopt, "Usage is being computed"},
      {"refused", dev::FaultAction::Respond, 500, Json{{"error", "database down"}}, std::nullopt, "HTTP 500"},
      {"no answer", dev::FaultAction::Drop, 0, nullptr, std::nullopt, "Network error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault("/api/ai/usage", c.action, c.status, c.body);
    auto answer = call(*backend, "main", "get_usage_stats", Json{{"query", Json{{"days", 7}}}});
    if (c.value) {
      EXPECT_EQ(value_of(answer), *c.value);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
      if (c.error != "Network error: ") {
        EXPECT_EQ(answer.error(), c.error);
      }
    }
  }
  // Unfaulted, the dev service's own statistics come through as an object.
  EXPECT_TRUE(run("get_usage_stats", Json{{"query", Json{{"days", 7}}}}).is_object());
}

}  // namespace
}  // namespace orvane::testing
