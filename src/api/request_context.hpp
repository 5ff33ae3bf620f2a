// api request context — the shared request functions handlers call first:
// which company a request is about and whether the caller may use it
// (`resolve_request_context`), who is signed in, the caller's address and
// rate-limit identity, safe upload file names, and the two small query
// records. The company named in a query string is read here, by the one query
// reader (form decoding, trimmed, "default" when blank), for the
// authentication layer, the audit trail and the handlers alike, so all of
// them act on the same company. Thread-safety: stateless functions.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/app_state.hpp"
#include "api/permissions/check.hpp"
#include "core/query_reader.hpp"
#include "http/request.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::api {

// Every value of a `company_id` pair of a raw query string, decoded as the
// query reader decodes it, in order.
std::vector<std::string> company_id_values(std::string_view raw_query);

// The company a handler or query names: white space trimmed at both ends;
// none, empty or blank gives "default".
std::string normalize_company(std::optional<std::string_view> requested);

// The company of a raw query string: its first `company_id`, normalised.
std::string requested_company(std::string_view raw_query);

// The companies a request names: the first `company_id` of its query and the
// `company_id` member of a JSON object body, each normalised; nullopt where it
// names none (or a blank one). The authentication layer reads them once and attaches them to
// the request; later readers take them from there.
struct NamedCompanies {
  std::optional<std::string> query;
  std::optional<std::string> body;
};
NamedCompanies named_companies(const http::Request& request);

// One rule for every route: where both the query and the body name a company
// they must agree (else Validation "error.request.company_mismatch" naming
// both, answered 400).
storage::Result<void> check_named_companies(const NamedCompanies& named);

// The company the request works in, checked against the caller: a key bound
// to a company works there only (naming another is refused; naming none gives
// the key's company); otherwise the caller must be allowed to use the company
// (see permissions/check.hpp). Refusals: AccessDenied
// "error.access_denied.company"; a failing query: Storage. A company the body
// names must be the one the route works in: a route that takes its company
// from elsewhere (the query, or a fixed one) refuses it with Validation
// "error.request.company_not_used" rather than act on another company.
storage::Result<std::string> resolve_request_context(
    const AppState& state, const http::Request& request,
    std::optional<std::string_view> requested_company);
// The same for the caller the handler found already (permissions::caller_of
// of this request), so a request the authentication layer did not admit has
// its session looked up once, not again here.
storage::Result<std::string> resolve_request_context(
    const AppState& state, const http::Request& request,
    std::optional<std::string_view> requested_company,
    const std::optional<permissions::Caller>& caller);

// The user of the live session the request was admitted with; none for an
// API key or without a session. Never fails.
std::optional<std::string> current_session_user_id(const AppState& state,
                                                   const http::Request& request);

// The user the request acts as: the session's or the API key's user, as the
// authentication layer established it; none on public paths.
std::optional<std::string> current_user_id(const http::Request& request);

// Whether the address is a loopback address (127.0.0.0/8, ::1, or ::ffff:127.x.y.z).
bool is_loopback_address(std::string_view address);

// The caller's address: the socket peer; when the peer is a loopback address
// (a reverse proxy on this machine) the last valid address of
// `x-forwarded-for`, else of `x-real-ip`, else the peer.
std::string client_address(const http::Request& request);

// Who the caller is, the one identity of every per-caller limit (the action
// rate limits, the share of requests in progress, the heavy reads' places,
// the upload and export places): the one the authentication layer admitted
// ("key:{id}" for an API key, "user:{id}" for a session: one person however
// many sessions he holds), so users behind one address count apart; "ip:"
// and client_address() for a request without a verified caller.
std::string client_identity_key(const http::Request& request);

// A client's upload file name made safe to store and show: control
// characters dropped; letters (any script), digits, blank, "-", "." and "_"
// kept; everything else "_"; blank gives "document"; at most 120 characters.
std::string sanitize_upload_filename(std::string_view name);

// Handlers whose only query parameter is the company.
struct CompanyQuery {
  std::optional<std::string> company_id;
};
core::query::Result<CompanyQuery> read_company_query(std::string_view raw_query);

// The annual-report text endpoints: a required `legal_form`.
struct LegalFormQuery {
  std::string legal_form;
};
core::query::Result<LegalFormQuery> read_legal_form_query(std::string_view raw_query);

}  // namespace tallvane::api

// The results most files use are compiled once, in request_context.cpp, instead of in
// every file that uses them.
extern template class std::expected<tallvane::api::CompanyQuery, tallvane::core::query::Error>;
