// Password sign-in with the login limiter and the account lock, and the
// automatic sign-in of single-user mode, which answers the same way.
#include <fmt/format.h>

#include "api/admission/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/auth/handler_support.hpp"
#include "api/routes/auth/handlers.hpp"
#include "api/routes/auth/sign_in_guard.hpp"
#include "api/routes/auth/sign_in_records.hpp"
#include "core/logging.hpp"
#include "identity/accounts.hpp"
#include "identity/sessions.hpp"

namespace tallvane::api::routes::auth {

namespace {

using core::json::Json;
using storage::DomainError;

constexpr std::string_view kDefaultLocale = "nl-NL";

DomainError invalid_credentials() {
  return DomainError::auth_failed("error.auth.invalid_credentials");
}

struct SignedInUser {
  std::string id;
  std::string username;
  std::string display_name;
  std::string locale;
};

// Reads everything the answer needs, then makes the session: a failure
// before the insert leaves no session behind.
storage::Result<Json> open_session(storage::Connection& conn, const SignedInUser& user,
                                   const core::Timestamp& now, std::string_view audit_action,
                                   std::string_view audit_details) {
  auto companies = identity::user_company_ids(conn, user.id);
  if (!companies) return std::unexpected(std::move(companies.error()));
  auto groups = identity::read_user_group_names(conn, user.id);
  if (!groups) return std::unexpected(std::move(groups.error()));
  auto session = identity::insert_session(conn, user.id, /*verified=*/true, now);
  if (!session) return std::unexpected(std::move(session.error()));
  identity::audit_account_event(conn, identity::kSystemCompany, audit_action, "user", user.id,
                                audit_details);
  Json body = Json::object();
  body["status"] = "ok";
  body["session_id"] = session->token;
  body["user"] =
      user_json(user.id, user.username, user.display_name, *groups, *companies, user.locale);
  return body;
}

// The user row as the sign-in needs it.
struct Account {
  SignedInUser user;
  std::string password_hash;
  bool active = true;
  std::optional<std::string> locked_until;
  std::int64_t failed_attempts = 0;
  bool totp_enabled = false;
};

// The limiter and lock checks before the password is looked at. Answers the
// account, none for an unknown user (counted and audited as a failure), or
// the refusal.
storage::Result<std::optional<Account>> admit_attempt(
    const AppState& state, storage::Connection& conn, const std::string& client,
    const SignInKeys& keys, const LoginRequest& body, const core::Timestamp& now) {
  if (auto refused =
          refuse_over_login_limit(state, conn, keys, client, body.username, "login_blocked");
      !refused) {
    return std::unexpected(std::move(refused.error()));
  }

  auto row = identity::find_sign_in_account(conn, body.username);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    count_failed_sign_in(state, keys);
    identity::audit_account_event(conn, identity::kSystemCompany, "login_failed", "user",
                                  body.username, fmt::format("unknown user, ip={}", client));
    return std::optional<Account>();
  }
  identity::SignInAccount& u = **row;
  Account account;
  account.user = SignedInUser{std::move(u.id), std::move(u.username), std::move(u.display_name),
                              u.locale.value_or(std::string(kDefaultLocale))};
  account.password_hash = std::move(u.password_hash);
  account.active = u.active;
  account.failed_attempts = u.failed_attempts;
  account.locked_until = std::move(u.locked_until);
  account.totp_enabled = u.totp_enabled;

  if (auto refused = refuse_locked_account(conn, account.user.id, body.username, client,
                                           account.locked_until, now, "login_blocked");
      !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  if (!account.active) {
    return storage::fail(DomainError::auth_failed("error.auth.account_deactivated"));
  }
  return std::optional<Account>(std::move(account));
}

// Counts a wrong password (see count_wrong_password) and audits it.
DomainError wrong_password(const AppState& state, storage::Connection& conn,
                           const std::string& client, const SignInKeys& keys,
                           const LoginRequest& body, const Account& account,
                           const core::Timestamp& now) {
  const std::int64_t attempts = count_wrong_password(state, conn, keys, account.user.id,
                                                     body.username, account.failed_attempts, now);
  identity::audit_account_event(conn, identity::kSystemCompany, "login_failed", "user",
                                account.user.id,
                                fmt::format("wrong password, ip={}, attempt={}", client, attempts));
  return invalid_credentials();
}

storage::Result<Json> sign_in(const AppState& state, const http::Request& request,
                              const LoginRequest& body) {
  const std::string client = client_address(request);
  const SignInKeys keys = sign_in_keys(request, body.username);

  storage::Result<std::optional<Account>> admitted =
      [&]() -> storage::Result<std::optional<Account>> {
    auto conn = state.db->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return admit_attempt(state, **conn, client, keys, body, state.clock->now());
  }();
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  if (!*admitted) {
    // An unknown user takes as long as a wrong password: the verification
    // runs all the same, against a hash of no one's password.
    (void)identity::verify_password(body.password, identity::dummy_password_hash());
    return storage::fail(invalid_credentials());
  }
  const std::optional<Account>& account = *admitted;

  // Argon2 takes a while: no pool connection is held during the check.
  auto matches = identity::verify_password(body.password, account->password_hash);
  if (!matches) {
    return storage::fail(
        DomainError::auth_failed("Password verification failed: " + matches.error().message));
  }

  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  const core::Timestamp now = state.clock->now();
  if (!*matches)
    return storage::fail(wrong_password(state, **conn, client, keys, body, *account, now));

  forget_wrong_passwords(state, **conn, keys, account->user.id);

  const std::string details = fmt::format("{}, ip={}", body.username, client);
  if (account->totp_enabled) {
    // The session grants nothing until the second factor is given.
    auto session = identity::insert_session(**conn, account->user.id, /*verified=*/false, now);
    if (!session) return std::unexpected(std::move(session.error()));
    identity::audit_account_event(**conn, identity::kSystemCompany, "login_2fa_pending", "user",
                                  account->user.id, details);
    Json answer_body = Json::object();
    answer_body["status"] = "requires_2fa";
    answer_body["session_id"] = session->token;
    answer_body["message"] = "TOTP verification required";
    return answer_body;
  }
  return open_session(**conn, account->user, now, "login", details);
}

// The earliest active member of a group named Admin, in any company.
storage::Result<Json> single_user_sign_in(const AppState& state, const http::Request& request) {
  // Single-user mode signs in without a password, so it serves only callers
  // on this machine, and only while the server is bound to loopback (start-up
  // enables the mode only then).
  if (!state.single_user || !state.loopback_bind || !is_local_caller(request)) {
    return storage::fail(DomainError::auth_failed("error.auth.single_user_disabled"));
  }
  const std::string client = client_address(request);
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto row = identity::find_first_admin_account(**conn);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return storage::fail(DomainError::auth_failed("error.auth.no_admin_user"));
  identity::SignInAccount& u = **row;
  if (u.totp_enabled) {
    return storage::fail(DomainError::auth_failed("error.auth.single_user_totp_blocked"));
  }
  SignedInUser user{std::move(u.id), std::move(u.username), std::move(u.display_name),
                    u.locale.value_or(std::string(kDefaultLocale))};

  const SignInKeys keys = sign_in_keys(request, user.username);
  forget_wrong_passwords(state, **conn, keys, user.id);
  return open_session(**conn, user, state.clock->now(), "login_single_user",
                      fmt::format("{}, ip={}", user.username, client));
}

}  // namespace

http::Response password_login(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_LoginRequest);
  if (!body) return std::move(body.error());
  return answer(sign_in(state, request, *body));
}

http::Response auto_login(const AppState& state, http::Request& request) {
  return answer(single_user_sign_in(state, request));
}

}  // namespace tallvane::api::routes::auth
