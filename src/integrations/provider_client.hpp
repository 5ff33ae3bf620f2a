// integrations — the outgoing client every connector talks through, and the
// ladder that turns what came back into an answer or an IntegrationError.
// Connectors build a client per operation (never kept between calls) with
// their group's total time-out; tests hand a factory their own time-out,
// certificate authority and fixed name answers instead.
//
// The ladder: no HTTP answer (connect, TLS, time-out, a connection cut
// mid-body) is Network with the client's own text; 200-299 is success; a 401
// to a test request is InvalidCredentials with the connector's message; every
// other status is Provider "<service> <path> returned <status>: <body cut to
// 200 characters>"; a success body that is not JSON, where JSON is expected,
// is Provider "parse JSON: <reason>". The path is quoted without its query and
// the quoted body is masked (mask_credentials) before it is cut, so a service
// that echoes the request's key or a token of its own puts none of it into
// the detail, which can then be logged.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_write.hpp"
#include "http_client/client.hpp"
#include "integrations/error.hpp"

namespace tallvane::integrations {

// Total time-out per request, start to end of the body, by connector family.
enum class ProviderTimeoutGroup {
  Standard,  // payment, CRM and the PSD2 aggregators: 15 s
  Extended,  // payroll services and web shops: 20 s
  Soap,      // the SOAP payroll service: 30 s
};
std::chrono::milliseconds provider_timeout(ProviderTimeoutGroup group);

// How connectors build their clients. The product uses the default (group
// time-outs, system CAs, DNS); a test sets what it needs.
struct ProviderClientFactory {
  std::optional<std::chrono::milliseconds> timeout;  // replaces the group's
  std::optional<std::string> extra_ca_file;          // PEM, trusted besides the system's
  std::vector<std::string> resolve;                  // "host:port:address"

  // A client for `base_url` (requests name paths below it).
  IntegrationResult<http::Client> build(ProviderTimeoutGroup group,
                                        std::string base_url = {}) const;
};

// `text` unchanged when it has at most `max_chars` characters (code points,
// not bytes), else its first `max_chars` characters and "…". Invalid UTF-8
// counts byte by byte and is never split inside a valid character.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars);

// The length every quoted error body is cut to.
inline constexpr std::size_t kQuotedBodyChars = 200;

// `text` with whatever could be a credential replaced by "***": each of
// `secrets` (not empty) as written, percent-encoded and JSON-escaped (the
// solidus escaped or not); what follows "Bearer " or "Basic "; and every
// word that begins as the services' keys and tokens do ("live_", "test_",
// "access_", "sk_", "rk_", "pk_", "whsec_", "pat-" followed by at least 8
// key characters).
std::string mask_credentials(std::string_view text, std::span<const std::string_view> secrets = {});

// Who asked, for the texts of the ladder.
struct ProviderCall {
  std::string_view service;  // "Mollie"
  std::string_view path;     // "/payments?limit=250" (the query is not quoted)
  // A test request: 401 is InvalidCredentials with this message (ending "(401)").
  std::optional<std::string_view> refused_key_message;
  // What the request carried that must not be quoted back (the key).
  std::vector<std::string_view> secrets{};
};

// Steps 3 to 6 of the ladder on a finished request.
IntegrationResult<http::ClientResponse> check_provider_response(http::ClientResult result,
                                                                const ProviderCall& call);
// check_provider_response, then the body read as JSON.
IntegrationResult<core::json::Json> provider_json(http::ClientResult result,
                                                  const ProviderCall& call);

}  // namespace tallvane::integrations
