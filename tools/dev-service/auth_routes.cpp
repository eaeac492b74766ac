// The authentication service's routes under /auth/v1: the e-mailed sign-in
// code, its check, token renewal and sign-out.

#include "ov-core/uuid.h"
#include "tools/dev-service/state.h"

namespace ov::dev_service {

// Checks the apikey header against options.anon_key, with separate 401 messages for a missing and
// a wrong key. false means the response is already written.
bool DevService::Impl::check_apikey(const httplib::Request& req, httplib::Response& res) const {
  if (!req.has_header("apikey")) {
    send_json(res, 401, Json{{"message", "No API key found in request"}});
    return false;
  }
  if (req.get_header_value("apikey") != options.anon_key) {
    send_json(res, 401, Json{{"message", "Invalid API key"}});
    return false;
  }
  return true;
}

// Issues a six-digit sign-in code for an address, creating the user unless create_user forbids it.
void DevService::Impl::auth_otp(const std::string& body, httplib::Response& res) {
  const auto json = json_object_body(body);
  if (!json) return auth_error(res, 400, "bad_json", "Could not parse request body as JSON");
  const auto email = string_member(*json, "email");
  if (!email || email->empty())
    return auth_error(res, 400, "validation_failed", "To authenticate, you must provide an email");
  const auto at = email->find('@');
  // The first @ must be neither first nor last, and the address may hold no space: a@b passes,
  // while @b and a@ do not.
  if (at == std::string::npos || at == 0 || at + 1 >= email->size() || email->find(' ') != std::string::npos)
    return auth_error(res, 400, "validation_failed", "Unable to validate email address: invalid format");
  const auto* create = member(*json, "create_user");
  // An absent create_user allows sign-up. Any present value other than boolean true, even the
  // string true, forbids it for unknown addresses with 422.
  const bool create_user = create == nullptr || (create->is_boolean() && create->get<bool>());
  std::string code;
  {
    std::lock_guard lock(mutex);
    if (!users.contains(*email) && !create_user)
      return auth_error(res, 422, "otp_disabled", "Signups not allowed for otp");
    ensure_user(*email);
    code = codec::random_digits(6);
    // A new request replaces any earlier code for the address, so only the latest code verifies.
    otps[*email] = Otp{code, now() + kOtpLifetime};
  }
  // The callback runs after the lock is released.
  if (options.on_otp) options.on_otp(*email, code);
  send_json(res, 200, Json::object());
}

// Exchanges an e-mailed code for a new session, checking type before email and token. The code is
// single-use: it is erased on success, while a wrong code leaves it in place for another try. A
// code is refused at or after its expiry.
void DevService::Impl::auth_verify(const std::string& body, httplib::Response& res) {
  const auto json = json_object_body(body);
  if (!json) return auth_error(res, 400, "bad_json", "Could not parse request body as JSON");
  const auto email = string_member(*json, "email");
  const auto token = string_member(*json, "token");
  const auto type = string_member(*json, "type");
  if (!type || *type != "email")
    return auth_error(res, 400, "validation_failed", "Verify requires a verification type");
  if (!email || email->empty() || !token || token->empty())
    return auth_error(res, 400, "validation_failed", "Verify requires either a token or a token hash");
  std::lock_guard lock(mutex);
  const auto it = otps.find(*email);
  if (it == otps.end() || it->second.code != *token || it->second.expires_at <= now())
    return auth_error(res, 403, "otp_expired", "Token has expired or is invalid");
  otps.erase(it);
  send_json(res, 200, new_session(users.at(*email)));
}

// Renews tokens for a refresh token, using the last grant_type in the query. A refresh token stays
// in the map after use. Presented again within refresh_reuse_interval, it issues tokens for the
// same session again; presented later, it ends that session. The comparison is strict, so a retry
// exactly at the interval still succeeds.
void DevService::Impl::auth_token(const HeaderList& query, const std::string& body, httplib::Response& res) {
  std::string grant;
  for (const auto& [k, v] : query) {
    if (k == "grant_type") grant = v;
  }
  if (grant != "refresh_token") return auth_error(res, 400, "validation_failed", "unsupported_grant_type");
  const auto json = json_object_body(body);
  if (!json) return auth_error(res, 400, "bad_json", "Could not parse request body as JSON");
  const auto refresh = string_member(*json, "refresh_token");
  if (!refresh || refresh->empty()) return auth_error(res, 400, "validation_failed", "Refresh token is required");
  std::lock_guard lock(mutex);
  const auto it = refresh_tokens.find(*refresh);
  if (it == refresh_tokens.end())
    return auth_error(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  auto& session = sessions.at(it->second.session_id);
  if (session.ended) return auth_error(res, 400, "session_not_found", "Invalid Refresh Token: Session Not Found");
  if (it->second.used && now() - it->second.used_at > options.refresh_reuse_interval.count()) {
    // A rotated token presented again long after: treat the session as compromised.
    session.ended = true;
    return auth_error(res, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
  }
  // Within the reuse interval a retry after a lost answer gets a session too.
  if (!it->second.used) {
    // Only the first use sets used_at, so retries do not extend the reuse interval.
    it->second.used = true;
    it->second.used_at = now();
  }
  const auto* user = user_by_id(session.user_id);
  if (user == nullptr) return auth_error(res, 400, "user_not_found", "Invalid Refresh Token: User Not Found");
  send_json(res, 200, issue_tokens(it->second.session_id, *user));
}

// Ends sessions of the token's user according to scope: local ends only the token's session,
// global all of them, others all but it. The last scope value counts, and global is the default.
// Without a token the state is Unknown and the answer is 403 session_not_found; success answers
// 204 with no body.
void DevService::Impl::auth_logout(const httplib::Request& req, const HeaderList& query, httplib::Response& res) {
  std::string scope = "global";
  for (const auto& [k, v] : query) {
    if (k == "scope") scope = v;
  }
  if (scope != "local" && scope != "global" && scope != "others")
    return auth_error(res, 400, "validation_failed", "Unsupported logout scope \"" + scope + "\"");
  const auto token = bearer(req);
  std::lock_guard lock(mutex);
  std::string session_id;
  const auto state = token ? check_access(*token, &session_id) : TokenState::Unknown;
  if (state == TokenState::Expired)
    return auth_error(res, 403, "bad_jwt",
                      "invalid JWT: unable to parse or verify signature, token has invalid "
                      "claims: token is expired");
  if (state != TokenState::Valid)
    return auth_error(res, 403, "session_not_found", "Session from session_id claim in JWT does not exist");
  const auto user_id = sessions.at(session_id).user_id;
  for (auto& [id, s] : sessions) {
    const bool mine = id == session_id;
    if (s.user_id != user_id) continue;
    if ((scope == "local" && mine) || scope == "global" || (scope == "others" && !mine)) s.ended = true;
  }
  res.status = 204;
}

}  // namespace ov::dev_service
