/*
 * Decides which company a request acts on and how its client is identified. The company named in
 * the query is compared with the one in the body, then the handler's choice is checked against the
 * caller: an identity attached by the authentication layer comes first, then a caller the handler
 * found, then a session looked up here. The result must also agree with the body's company. The
 * rest derives client addresses and keys, cleans upload names and reads small query records.
 */
#include "api/request_context.hpp"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

#include "api/identity.hpp"
#include "api/permissions/check.hpp"
#include "core/json_body.hpp"
#include "core/text.hpp"
#include "identity/access.hpp"
#include "identity/sessions.hpp"
#include "storage/settings.hpp"

namespace tallvane::api {

namespace {

using storage::DomainError;

// Shared by the refusals below, so an unknown session and a company the user may not use give the
// client the same answer.
DomainError company_denied() { return DomainError::access_denied("error.access_denied.company"); }

// invalid is kept apart from other because last_forwarded() skips pieces that are no address at
// all.
enum class AddressKind { invalid, loopback, other };

AddressKind classify_address(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise, hence the copy.
  const std::string s(core::trim(text));
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // After ntohl the first octet is the top byte: 0x7F000001 >> 24 is 127. The whole 127 block
    // counts as loopback, not one address.
    const auto first = static_cast<std::uint8_t>(ntohl(v4.s_addr) >> 24);
    return first == 127 ? AddressKind::loopback : AddressKind::other;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    static const std::uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6.s6_addr, kLoopback6, 16) == 0) return AddressKind::loopback;
    // ::ffff:127.x.y.z, the IPv4 loopback seen through an IPv6 socket.
    static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Bytes 0 to 11 hold the mapped prefix, so byte 12 is the first IPv4 octet.
    if (std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127) {
      return AddressKind::loopback;
    }
    return AddressKind::other;
  }
  return AddressKind::invalid;
}

// The last entry of a comma-separated forwarding header that is an address:
// the one the proxy in front of us added itself.
std::optional<std::string> last_forwarded(const http::Request& request, std::string_view name) {
  // The header may occur several times. Values are walked from last to first and each one from its
  // right end, so "a, b" followed by "c" is tried as c, b, a.
  auto values = request.headers.get_all(name);
  for (auto v = values.rbegin(); v != values.rend(); ++v) {
    std::string_view rest = *v;
    while (!rest.empty()) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view piece =
          core::trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (classify_address(piece) != AddressKind::invalid) return std::string(piece);
      // No comma is left, so this value is used up; the outer loop moves on to the value before
      // it.
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return std::nullopt;
}

// The `company_id` a JSON object body names, unnormalised; nullopt when the
// body is not JSON, not an object, or names none as a string. A body that
// cannot hold the member (neither its name nor an escape in it) is not parsed.
std::optional<std::string> body_company_text(const http::Request& request) {
  if (request.body.empty() || !core::json::is_json_content_type(request.header("content-type"))) {
    return std::nullopt;
  }
  const std::string_view body = request.body;
  if (body.find("company_id") == std::string_view::npos &&
      body.find('\\') == std::string_view::npos) {
    return std::nullopt;
  }
  const core::json::Document doc = core::json::Document::parse(body);
  const core::json::Value root = doc.root();
  if (!root.is_object()) return std::nullopt;
  auto member = root.find("company_id");
  if (!member || !member->is_string()) return std::nullopt;
  auto text = member->string();
  if (!text) return std::nullopt;
  return std::move(*text);
}

// `caller`: the caller the handler found (nullopt: none), or null to find
// him here.
storage::Result<std::string> resolve_company(const AppState& state, const http::Request& request,
                                             std::optional<std::string_view> requested,
                                             const std::optional<permissions::Caller>* caller);

// A failed connection or lookup is returned as its own error; denial is reported only once the
// access record has loaded and says no.
storage::Result<std::string> check_user_company(const AppState& state, std::string_view user_id,
                                                std::string company) {
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto access = identity::load_user_access(**conn, user_id, company);
  if (!access) return std::unexpected(std::move(access.error()));
  if (!access->may_use_company()) return storage::fail(company_denied());
  return company;
}

}  // namespace

// Keeps blank and repeated values in query order, so a caller can see conflicting names that
// requested_company() passes over.
std::vector<std::string> company_id_values(std::string_view raw_query) {
  std::vector<std::string> out;
  for (auto& [name, value] : core::query::parse_pairs(raw_query)) {
    if (name == "company_id") out.push_back(std::move(value));
  }
  return out;
}

// "  acme " becomes "acme"; absent or blank text becomes the default company. Comparisons of
// companies rely on both sides having been through here.
std::string normalize_company(std::optional<std::string_view> requested) {
  if (requested) {
    const std::string_view trimmed = core::trim(*requested);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(storage::kDefaultCompany);
}

std::string requested_company(std::string_view raw_query) {
  // Only the first pair is read; the authentication layer refuses a query
  // that names two different companies.
  for (auto& [name, value] : core::query::parse_pairs(raw_query)) {
    // A blank first value already settles on the default company, even if a later pair names
    // another.
    if (name == "company_id") return normalize_company(value);
  }
  return std::string(storage::kDefaultCompany);
}

NamedCompanies named_companies(const http::Request& request) {
  // A result already attached to the request is reused, which saves parsing the body again.
  if (const NamedCompanies* seen = request.extension<NamedCompanies>()) return *seen;
  // A blank value names no company: it stands for `default` wherever read.
  NamedCompanies out;
  if (auto values = company_id_values(request.query);
      !values.empty() && !core::trim(values.front()).empty()) {
    out.query = normalize_company(values.front());
  }
  if (auto body = body_company_text(request); body && !core::trim(*body).empty()) {
    out.body = normalize_company(*body);
  }
  return out;
}

// Both names are normalised by now, so " acme" and "acme" agree. A company named on one side only
// is no conflict.
storage::Result<void> check_named_companies(const NamedCompanies& named) {
  if (named.query && named.body && *named.query != *named.body) {
    return storage::fail(DomainError::validation(
        "error.request.company_mismatch|query=" + *named.query + "&body=" + *named.body));
  }
  return {};
}

namespace {

storage::Result<std::string> resolve_context(const AppState& state, const http::Request& request,
                                             std::optional<std::string_view> requested,
                                             const std::optional<permissions::Caller>* caller) {
  const NamedCompanies named = named_companies(request);
  if (auto agreed = check_named_companies(named); !agreed) {
    return std::unexpected(std::move(agreed.error()));
  }
  auto company = resolve_company(state, request, requested, caller);
  // Catches a body naming a company other than the one the handler resolved: body "b" with result
  // "a" is refused rather than carried out on "a". A denial from resolve_company() passes through
  // first.
  if (company && named.body && *named.body != *company) {
    return storage::fail(DomainError::validation(
        "error.request.company_not_used|body=" + *named.body + "&company=" + *company));
  }
  return company;
}

}  // namespace

storage::Result<std::string> resolve_request_context(const AppState& state,
                                                     const http::Request& request,
                                                     std::optional<std::string_view> requested) {
  // Null means nobody has looked for the caller yet, so resolve_company() may read the session
  // itself.
  return resolve_context(state, request, requested, nullptr);
}

storage::Result<std::string> resolve_request_context(
    const AppState& state, const http::Request& request, std::optional<std::string_view> requested,
    const std::optional<permissions::Caller>& caller) {
  // The pointer is non-null even when caller is empty, which says the handler looked and found
  // nobody; that is refused without another lookup.
  return resolve_context(state, request, requested, &caller);
}

namespace {

storage::Result<std::string> resolve_company(const AppState& state, const http::Request& request,
                                             std::optional<std::string_view> requested,
                                             const std::optional<permissions::Caller>* caller) {
  // Remembered separately because normalising hides whether the default company was asked for or
  // merely filled in.
  const bool named = requested && !core::trim(*requested).empty();
  std::string company = normalize_company(requested);
  if (const AuthIdentity* id = identity_of(request)) {
    if (id->is_api_key() && !id->key_company.empty()) {
      // A key bound to "acme" gets "acme" when no company is named, but an explicit "default" is
      // denied.
      if (named && company != id->key_company) return storage::fail(company_denied());
      return id->key_company;
    }
    // The layer checked this very company for this caller moments ago.
    if (!id->checked_company.empty() && id->checked_company == company) return company;
    // Reached also by a key without a company of its own, which is then judged by its user's
    // access.
    return check_user_company(state, id->user_id, std::move(company));
  }
  // Not admitted by the authentication layer: a key is unverified here and
  // counts for nothing; a session is looked up afresh.
  if (auto key = bearer_key(request); key && !key->empty()) return storage::fail(company_denied());
  if (caller != nullptr) {
    // The handler's caller_of read the session: it is not read again.
    if (!*caller || (*caller)->key_company) return storage::fail(company_denied());
    return check_user_company(state, (*caller)->user_id, std::move(company));
  }
  auto token = usable_header(request, kSessionHeader);
  if (!token || token->empty()) return storage::fail(company_denied());
  auto conn = state.db->acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto session = identity::find_live_session(**conn, *token, state.clock->now());
  // Two separate outcomes: an error means the lookup failed, while an empty result means there is
  // no live session.
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session) return storage::fail(company_denied());
  // Repeats the steps of check_user_company() on the connection already held, instead of acquiring
  // a second one.
  auto access = identity::load_user_access(**conn, (*session)->user_id, company);
  if (!access) return std::unexpected(std::move(access.error()));
  if (!access->may_use_company()) return storage::fail(company_denied());
  return company;
}

}  // namespace

std::optional<std::string> current_session_user_id(const AppState& state,
                                                   const http::Request& request) {
  return permissions::session_user_id(state, request);
}

// Uses only the identity attached to the request; unlike current_session_user_id(), it takes no
// application state and so cannot look up a session.
std::optional<std::string> current_user_id(const http::Request& request) {
  if (const AuthIdentity* id = identity_of(request)) return id->user_id;
  return std::nullopt;
}

bool is_loopback_address(std::string_view address) {
  return classify_address(address) == AddressKind::loopback;
}

std::string client_address(const http::Request& request) {
  // Forwarding headers count only when the peer is on this host, as a local proxy would be. Any
  // other peer could have written them itself, so its own address is used.
  if (classify_address(request.peer_address) == AddressKind::loopback) {
    if (auto forwarded = last_forwarded(request, "x-forwarded-for")) return *forwarded;
    if (auto real = last_forwarded(request, "x-real-ip")) return *real;
  }
  return request.peer_address;
}

// The prefixes keep a key id, a user id and an address with equal text apart. The key is tested
// before the user, so two keys of one user count separately.
std::string client_identity_key(const http::Request& request) {
  if (const AuthIdentity* id = identity_of(request)) {
    if (id->is_api_key()) return "key:" + id->api_key_id;
    if (!id->user_id.empty()) return "user:" + id->user_id;
  }
  return "ip:" + client_address(request);
}

// Control characters are dropped, other unwanted characters become an underscore: "a/b?.pdf" gives
// "a_b_.pdf", and a tab between a and b gives "ab".
std::string sanitize_upload_filename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past the character read and sets c negative for malformed UTF-8, which is why start
    // was saved beforehand.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out += '_';  // a byte that is not UTF-8 is no character we keep
      continue;
    }
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    const bool ascii_kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.' || c == '_';
    bool kept = ascii_kept;
    // ASCII was settled above; beyond it letters and numbers stay, so "é" and "½" are kept while
    // "€" becomes an underscore.
    if (!kept && c > 0x7F) {
      const auto category = static_cast<UCharCategory>(u_charType(c));
      kept = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || category == U_DECIMAL_DIGIT_NUMBER ||
             category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
    }
    if (kept) {
      // Copies the original bytes from start up to i, so a multi-byte character stays whole.
      out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      out += '_';
    }
  }
  if (core::trim(out).empty()) return "document";
  return std::string(core::truncate_chars(out, 120));
}

core::query::Result<CompanyQuery> read_company_query(std::string_view raw_query) {
  CompanyQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  return r.read(raw_query, q);
}

core::query::Result<LegalFormQuery> read_legal_form_query(std::string_view raw_query) {
  LegalFormQuery q;
  core::query::RecordReader r;
  // Unlike company_id above, a missing legal_form is an error, since no default stands in for it.
  r.required("legal_form", q.legal_form);
  return r.read(raw_query, q);
}

}  // namespace tallvane::api

// Explicit instantiation makes the compiler generate the members of this result type here, where
// both of its type arguments are complete.
template class std::expected<tallvane::api::CompanyQuery, tallvane::core::query::Error>;
