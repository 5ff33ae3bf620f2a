/*
 * Decides whether a request may act: it works out who is calling, then tests a permission key or
 * company access for that caller. An identity attached to the request is consulted first, and what
 * it carries can spare a database read; without one, a live session is looked up. Refusals come
 * back as error values, so a handler has to test the result before it acts. Single-user mode
 * passes require_permission and require_company_access before a caller is sought, while
 * require_session_permission has no such exit.
 */
#include "api/permissions/check.hpp"

#include "api/identity.hpp"
#include "identity/access.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::permissions {

namespace {

using storage::DomainError;

DomainError unauthorized() { return DomainError::validation("error.unauthorized"); }
DomainError permission_denied() { return DomainError::validation("error.permission_denied"); }

// The keys the layer read for this very request, when they are for this
// company and caller; otherwise a fresh query.
bool holds_permission(const AppState& state, const http::Request& request,
                      std::string_view company_id, std::string_view user_id, std::string_view key) {
  // An API-key identity goes to the query even when company and user match. The null test on
  // checked_permissions has to stay ahead of the dereference below.
  if (const AuthIdentity* id = identity_of(request);
      id && !id->is_api_key() && id->checked_permissions && id->checked_company == company_id &&
      id->user_id == user_id) {
    // A set that lacks the key is a final no; there is no second try against the database.
    return id->checked_permissions->contains(std::string(key));
  }
  return identity::user_has_permission(*state.db, company_id, user_id, key);
}

}  // namespace

// Judges only the kind of credential. A request without any identity passes too, so a permission
// check is still needed beside it.
storage::Result<void> refuse_api_key(const http::Request& request) {
  if (const AuthIdentity* id = identity_of(request); id && id->is_api_key()) {
    return storage::fail(DomainError::access_denied("error.access_denied.api_key"));
  }
  return {};
}

std::optional<Caller> caller_of(const AppState& state, const http::Request& request) {
  if (const AuthIdentity* id = identity_of(request)) {
    Caller caller{id->user_id, std::nullopt};
    // For a session key_company stays unset, so the company-binding tests in the checks do not
    // apply to it.
    if (id->is_api_key()) caller.key_company = id->key_company;
    return caller;
  }
  if (auto user = session_user_id(state, request)) return Caller{std::move(*user), std::nullopt};
  return std::nullopt;
}

std::optional<std::string> session_user_id(const AppState& state, const http::Request& request) {
  if (const AuthIdentity* id = identity_of(request)) {
    // Ends here instead of going on to the header, so a request admitted by a key yields no
    // session user even if it also carries a session id.
    if (id->is_api_key()) return std::nullopt;
    return id->user_id;
  }
  // Not admitted by the layer: an API key is never trusted here, since
  // nothing has verified it; only a session header is looked up.
  auto token = usable_header(request, kSessionHeader);
  if (!token) return std::nullopt;
  auto conn = state.db->acquire();
  // A pool or lookup error is folded into "none", so the checks then refuse as if nobody had
  // called.
  if (!conn) return std::nullopt;
  auto session = identity::find_live_session(**conn, *token, state.clock->now());
  // The outer test is a failed lookup, the inner one a token without a live session.
  if (!session || !*session) return std::nullopt;
  return std::move((*session)->user_id);
}

storage::Result<void> require_permission(const AppState& state, const http::Request& request,
                                         std::string_view company_id, std::string_view key) {
  // Tested here as well as in the other overload, because caller_of in the call below would
  // otherwise look up a session before that overload could pass.
  if (state.single_user) return {};
  return require_permission(state, request, company_id, key, caller_of(state, request));
}

storage::Result<void> require_permission(const AppState& state, const http::Request& request,
                                         std::string_view company_id, std::string_view key,
                                         const std::optional<Caller>& caller) {
  if (state.single_user) return {};
  if (!caller) return storage::fail(unauthorized());
  // A key bound to a company acts there only.
  if (caller->key_company && !caller->key_company->empty() && *caller->key_company != company_id) {
    // A key bound to company "b" and asked about "a" stops here, before its user's permissions are
    // looked at. An unbound key goes on and is judged by them.
    return storage::fail(permission_denied());
  }
  if (!holds_permission(state, request, company_id, caller->user_id, key)) {
    return storage::fail(permission_denied());
  }
  return {};
}

storage::Result<void> require_company_access(const AppState& state, const http::Request& request,
                                             std::string_view company_id) {
  if (state.single_user) return {};
  // The empty test keeps an identity with no checked company from matching an empty company_id. A
  // key bound to another company does not take this shortcut and is refused further down.
  if (const AuthIdentity* id = identity_of(request);
      id && !id->checked_company.empty() && id->checked_company == company_id &&
      (!id->is_api_key() || id->key_company.empty() || id->key_company == company_id)) {
    return {};  // the layer checked this very company for this caller
  }
  auto caller = caller_of(state, request);
  if (!caller) return storage::fail(unauthorized());
  // A bound key is settled by comparing the two companies, without a database read; sessions and
  // unbound keys go on to the user's own access.
  if (caller->key_company && !caller->key_company->empty()) {
    if (*caller->key_company != company_id) return storage::fail(permission_denied());
    return {};
  }
  auto conn = state.db->acquire();
  // Database errors from here on are passed on as they are, unlike those met while looking up a
  // session.
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto access = identity::load_user_access(**conn, caller->user_id, company_id);
  if (!access) return std::unexpected(std::move(access.error()));
  if (!access->may_use_company()) return storage::fail(permission_denied());
  return {};
}

storage::Result<std::string> require_session_permission(const AppState& state,
                                                        const http::Request& request,
                                                        std::string_view key) {
  std::optional<Caller> caller;
  if (identity_of(request) != nullptr) {
    caller = caller_of(state, request);
  } else {
    if (!session_token_from_headers(request)) {
      return storage::fail(DomainError::auth_failed("error.auth.no_session"));
    }
    // Without the layer nothing has verified a key: it is no session either.
    if (!bearer_key(request)) caller = caller_of(state, request);
    // No caller here means either that a bearer key was present, so the lookup was skipped, or
    // that the token named no live session. Both get the same answer.
    if (!caller) return storage::fail(DomainError::auth_failed("error.auth.invalid_session"));
  }
  if (!caller) return storage::fail(DomainError::auth_failed("error.auth.no_session"));
  const std::string_view company = storage::kDefaultCompany;
  if (caller->key_company && !caller->key_company->empty() && *caller->key_company != company) {
    return storage::fail(DomainError::access_denied("error.access_denied.admin_only"));
  }
  if (!holds_permission(state, request, company, caller->user_id, key)) {
    return storage::fail(DomainError::access_denied("error.access_denied.admin_only"));
  }
  // The user id is handed back so that the handler need not look up the caller again.
  return std::move(caller->user_id);
}

}  // namespace tallvane::api::permissions
