#include "api/layers/auth.hpp"

#include <array>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "api/error_response.hpp"
#include "api/identity.hpp"
#include "api/permissions/key_cache.hpp"
#include "api/permissions/session_cache.hpp"
#include "api/request_context.hpp"
#include "core/password.hpp"
#include "core/text.hpp"
#include "identity/access.hpp"
#include "storage/long_write_wait.hpp"
#include "storage/settings.hpp"

namespace tallvane::api {

namespace {

constexpr std::string_view kApiPrefix = "/api/v1/";
constexpr std::string_view kAuthPrefix = "/api/v1/auth/";

constexpr std::array<std::string_view, 13> kPublicPaths = {
    "/api/v1/auth/login",
    "/api/v1/auth/setup",
    "/api/v1/auth/mode",
    "/api/v1/auth/needs-setup",
    "/api/v1/auth/totp/login",
    "/api/v1/auth/auto-login",
    "/api/v1/auth/forgot-password",
    "/api/v1/auth/reset-password-token",
    "/api/v1/auth/invite-info",
    "/api/v1/auth/accept-invite",
    "/api/v1/oauth/providers",
    "/api/v1/settings/version",
    "/api/v1/integrations/psd2/callback",
};

constexpr std::array<std::string_view, 2> kPublicPrefixes = {
    "/api/v1/oauth/login",
    "/api/v1/oauth/callback",
};

// Company list exemptions: the screens a user needs before choosing a company.
bool company_exempt(const http::Request& request) {
  if (request.path.starts_with(kAuthPrefix)) return true;
  // HEAD is answered by the GET handler, so it is exempt alike.
  return (request.method == "GET" || request.method == "HEAD") &&
         (request.path == "/api/v1/companies" || request.path == "/api/v1/companies/dashboard");
}

// The refusals in the frame's coded shape, as error_response words its
// AuthFailed and AccessDenied answers: a 401's key is its code, a 403's key is
// "error.access_denied" with the code as its text; the parameters name what
// was refused.
http::Response refuse(int status, std::string code,
                      std::vector<std::pair<std::string, std::string>> params = {}) {
  ErrorAnswer answer;
  answer.status = status;
  answer.error_key = status == 403 ? std::string("error.access_denied") : code;
  answer.error = std::move(code);
  for (auto& [name, value] : params) answer.error_params.push_back({name, std::move(value)});
  return error_response(answer);
}

// A refusal by status alone: its most general key.
http::Response refuse(int status) {
  if (status == 401) return refuse(401, "error.auth.no_session");
  if (status == 403) return refuse(403, "error.access_denied.company");
  if (status == 429) {
    // A wrong key's prefix is checked again once its window has passed.
    return error_response(storage::DomainError::rate_limited(with_retry_after(
        "api key checks of this prefix", permissions::ApiKeyCache::kWrongKeyWindowMinutes * 60)));
  }
  if (status == 503) {
    return error_response(storage::DomainError::storage("authentication: database is busy"));
  }
  return error_response(storage::DomainError::storage("authentication: a query failed"));
}

// The refusal status of a failed read: a busy database is a try-again-later.
int failed_query_status(const storage::DomainError& e) {
  return storage::is_storage_busy(e) ? 503 : 500;
}

http::Response refuse_company(const std::string& company) {
  return refuse(403, "error.access_denied.company", {{"company", company}});
}

http::Response refuse_read_only() { return refuse(403, "error.access_denied.read_only"); }

// What a refused key was refused for, from what the check had found by then:
// a key bound elsewhere, a company its user may not use, or a change by a
// read-only user.
http::Response refuse_api_key(int status, const AuthIdentity& admitted,
                              const std::string& company) {
  if (status == 401) return refuse(401, "error.auth.invalid_api_key");
  if (status != 403) return refuse(status);
  if (!admitted.key_company.empty() && admitted.key_company != company) {
    return refuse(403, "error.access_denied.key_company",
                  {{"company", company}, {"key_company", admitted.key_company}});
  }
  if (admitted.checked_company.empty()) return refuse_company(company);
  return refuse_read_only();
}

// The key's first 8 characters (bytes: keys are ASCII), as stored in key_prefix.
std::string key_prefix_of(std::string_view key) { return std::string(key.substr(0, 8)); }

// The request goes on with its writes scoped to the company it works in: a
// write that meets that company's long write waits for it, and a refusal
// names that company.
http::Response admit(http::Request& request, AuthIdentity admitted, const std::string& company,
                     const http::Next& next) {
  request.set_extension(std::move(admitted));
  const storage::CompanyWriteScope writes_for(company);
  return next(request);
}

// The candidate whose hash the key matches: those under the key's own prefix
// first, so a key whose prefix is stored costs one check (more only when
// several keys share the prefix); the keys without a prefix only after those.
const identity::KeyCandidate* matching_key_candidate(
    const std::vector<identity::KeyCandidate>& candidates, std::string_view key) {
  for (const identity::KeyCandidate& candidate : candidates) {
    // An unreadable stored hash matches nothing.
    if (core::password_matches(key, candidate.key_hash)) return &candidate;
  }
  return nullptr;
}

// The key row a presented key is: from the cache of keys that verified
// before, else by its Argon2 check against the candidates stored under its
// prefix. Returns the row id, or the refusal status. No pool connection is
// held during a check: each takes tens of milliseconds and every other request
// needs a connection meanwhile.
std::expected<std::string, int> identify_api_key(const AppState& state, std::string_view key,
                                                 const std::string& prefix,
                                                 const std::string& digest) {
  permissions::ApiKeyCache* cache = state.api_keys.get();
  if (cache != nullptr) {
    if (auto known = cache->find(digest)) return std::move(*known);
  }
  // Read on a connection that goes back to the pool before any Argon2 check runs.
  auto candidates = [&]() -> storage::Result<std::vector<identity::KeyCandidate>> {
    auto conn = state.db->acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return identity::read_key_candidates(**conn, prefix);
  }();
  if (!candidates) return std::unexpected(failed_query_status(candidates.error()));
  if (candidates->empty()) return std::unexpected(401);
  if (cache == nullptr) {
    const identity::KeyCandidate* match = matching_key_candidate(*candidates, key);
    if (match == nullptr) return std::unexpected(401);
    return match->id;
  }
  // One check at a time per prefix: a request of the same key that waited
  // here finds it verified, and wrong keys queue instead of running at once.
  const permissions::ApiKeyCache::Turn turn = cache->take_turn(prefix);
  if (auto known = cache->find(digest)) return std::move(*known);
  // A wrong key under this prefix lately: no further check before the window ends.
  if (!cache->may_check(prefix)) return std::unexpected(429);
  const identity::KeyCandidate* match = matching_key_candidate(*candidates, key);
  if (match == nullptr) {
    cache->check_failed(prefix);
    return std::unexpected(401);
  }
  cache->remember(digest, match->id, match->user_id);
  return match->id;
}

// Verifies the key and fills `admitted`; returns the refusal status, or 0.
int check_api_key(const AppState& state, http::Request& request, std::string_view key,
                  const std::string& company, AuthIdentity& admitted) {
  const std::string prefix = key_prefix_of(key);
  const std::string digest = state.api_keys ? state.api_keys->digest(key) : std::string();
  auto key_id = identify_api_key(state, key, prefix, digest);
  if (!key_id) return key_id.error();

  auto conn = state.db->acquire();
  if (!conn) return failed_query_status(conn.error());
  // Read at every use, like a session: revoked, its user deactivated (also
  // while a check ran), or the user's access changed all count at once.
  auto found = identity::load_key_access(**conn, *key_id, company);
  if (!found) return failed_query_status(found.error());
  if (!*found) {
    if (state.api_keys) state.api_keys->forget_key(*key_id);
    return 401;
  }
  identity::KeyAccess& row = **found;
  if (!row.has_prefix) {
    // A key stored before prefixes existed: give it its prefix now so its
    // next use is found without a check against every key lacking one.
    (void)identity::set_missing_key_prefix(**conn, *key_id, prefix);
  }

  admitted.road = AuthIdentity::Road::ApiKey;
  admitted.api_key_id = std::move(*key_id);
  admitted.key_company = std::move(row.key_company);
  admitted.user_id = std::move(row.user_id);

  const identity::UserAccess& access = row.access;
  if (!admitted.key_company.empty()) {
    if (company != admitted.key_company) return 403;
    // The key acts for its user: it ends where his access to its company ends.
    if (!access.may_use_company()) return 403;
    if (is_usable_header_value(admitted.key_company)) {
      request.headers.set(kKeyCompanyHeader, admitted.key_company);
    }
    admitted.checked_company = company;
  } else if (access.may_use_company()) {
    admitted.checked_company = company;
  } else if (!company_exempt(request)) {
    return 403;
  }
  // A key changes data on no path when its user is read-only.
  if (access.read_only && http::is_change_method(request.method)) return 403;
  return 0;
}

http::Response api_key_road(const AppState& state, http::Request& request, std::string_view key,
                            const std::string& company, const http::Next& next) {
  AuthIdentity admitted;
  // The connection goes back to the pool before the handler asks for one.
  if (const int status = check_api_key(state, request, key, company, admitted); status != 0) {
    request.headers.remove(kKeyCompanyHeader);
    return refuse_api_key(status, admitted, company);
  }
  return admit(request, std::move(admitted), company, next);
}

// The session with its user's access to `company` and, when he may use it,
// his keys there: from the cache while nothing has been written since it was
// read, else read on one connection. nullopt: no live session.
storage::Result<std::optional<permissions::CachedSession>> session_access(
    const AppState& state, http::Request& request, std::string_view token,
    const std::string& company) {
  const core::Timestamp now = state.clock->now();
  const std::optional<std::uint64_t> generation =
      state.sessions ? state.db->write_generation() : std::nullopt;
  // Digested already when the park hook or the share looked for its caller.
  const std::string digest = generation ? credential_digest(request, token) : std::string();
  if (generation) {
    if (auto hit = state.sessions->find(digest, company, *generation)) {
      if (!identity::session_is_live(hit->found.expires_at, now)) return std::nullopt;
      return hit;
    }
  }
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto found = identity::load_session_access(**conn, token, company, now);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  permissions::CachedSession entry{std::move(**found), nullptr};
  if (entry.found.access.may_use_company()) {
    // Read now, on this connection, so the handler's permission check needs
    // no connection of its own.
    auto keys = identity::load_user_permissions(**conn, company, entry.found.session.user_id);
    if (!keys) return std::unexpected(std::move(keys.error()));
    entry.permissions = std::make_shared<const std::unordered_set<std::string>>(std::move(*keys));
  }
  if (generation) state.sessions->store(digest, company, *generation, entry);
  return entry;
}

http::Response session_road(const AppState& state, http::Request& request, std::string_view token,
                            const std::string& company, const http::Next& next) {
  auto found = session_access(state, request, token, company);
  if (!found) return error_response(std::move(found.error()));
  if (!*found) return refuse(401, "error.auth.invalid_session");
  permissions::CachedSession& session = **found;
  const identity::UserAccess& access = session.found.access;
  if (access.read_only && http::is_change_method(request.method) &&
      !request.path.starts_with(kAuthPrefix)) {
    return refuse_read_only();
  }
  AuthIdentity admitted;
  if (access.may_use_company()) {
    admitted.checked_company = company;
    admitted.checked_permissions = std::move(session.permissions);
  } else if (!company_exempt(request)) {
    return refuse_company(company);
  }
  admitted.road = AuthIdentity::Road::Session;
  admitted.session_id = std::move(session.found.session.session_id);
  admitted.user_id = std::move(session.found.session.user_id);
  return admit(request, std::move(admitted), company, next);
}

}  // namespace

bool is_public_path(std::string_view path) {
  for (std::string_view p : kPublicPaths) {
    if (path == p) return true;
  }
  for (std::string_view p : kPublicPrefixes) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

http::Response authenticate_request(const AppState& state, http::Request& request,
                                    const http::Next& next) {
  // Only this layer may say which company a key is bound to, and who the caller is.
  request.headers.remove(kKeyCompanyHeader);
  request.remove_extension<AuthIdentity>();
  request.remove_extension<NamedCompanies>();

  if (request.path.size() < kApiPrefix.size() || !request.path.starts_with(kApiPrefix)) {
    return next(request);
  }
  if (is_public_path(request.path)) return next(request);

  // The company as every later reader will see it: the query's, else the
  // body's; two different ones in the query, or a body that names another
  // than the query, are refused.
  const std::vector<std::string> in_query = company_id_values(request.query);
  for (const std::string& other : in_query) {
    if (normalize_company(other) != normalize_company(in_query.front())) {
      return refuse(
          403, "error.access_denied.company_ambiguous",
          {{"first", normalize_company(in_query.front())}, {"second", normalize_company(other)}});
    }
  }
  NamedCompanies named = named_companies(request);
  if (auto agreed = check_named_companies(named); !agreed) {
    return error_response(std::move(agreed.error()));
  }
  // On the account paths a body's company is the account's or the invitation's
  // (their handlers check it), not the one the caller works in.
  const bool body_names_it = named.body && !request.path.starts_with(kAuthPrefix);
  const std::string company = named.query     ? *named.query
                              : body_names_it ? *named.body
                                              : normalize_company(std::nullopt);
  request.set_extension(std::move(named));

  if (auto key = bearer_key(request); key && !key->empty()) {
    return api_key_road(state, request, *key, company, next);
  }
  if (auto session = usable_header(request, kSessionHeader); session && !session->empty()) {
    return session_road(state, request, *session, company, next);
  }
  return refuse(401, "error.auth.no_session");
}

http::Layer auth_layer(SharedState state) {
  return [state = std::move(state)](http::Request& request, const http::Next& next) {
    return authenticate_request(*state, request, next);
  };
}

}  // namespace tallvane::api
