// OpenID Connect discovery — the check an issuer URL must pass before a
// provider is stored, and the client of one provider for one request: its
// discovery document and key set fetched afresh, a new PKCE pair, the
// authorization-code exchange at its token endpoint (HTTP Basic client
// authentication). Every outgoing call gets its own HTTP client with a
// 10-second connect and 15-second total limit, follows no redirects and goes
// only to addresses the outbound rule allows (checked again on the address
// each connection uses); the document must name exactly the issuer it was
// fetched for, and its token endpoint and key set must be https on the
// issuer's host (plain http only for an issuer on loopback over http), so
// the client secret goes nowhere else. Errors are plain texts the callers
// wrap.
// Thread-safety: stateless apart from the network settings, which sit behind
// a lock; an OidcClient belongs to the request that made it.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/jwt.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::identity {

// Refuses (Validation "error.oauth.invalid_issuer_url") an issuer that is not
// "https://" followed by a host that is not local, loopback, link-local or
// private by its text, nor a numeric address of those kinds in any form curl
// reads; bracketed hosts and hosts with user information are refused too. No
// network access.
storage::Result<void> validate_issuer_url(std::string_view issuer_url);

// Whether `text` reads as an absolute URL; the error is the reason
// ("relative URL without a base", "empty host", "invalid port number").
std::expected<void, std::string> check_absolute_url(std::string_view text);

// The address of the issuer's discovery document: its path extended by the
// segments ".well-known" and "openid-configuration" (a bare host's "/" path
// takes them directly; a path ending in "/" keeps its empty segment).
std::string discovery_document_url(std::string_view issuer_url);

struct PkcePair {
  std::string verifier;   // base64url of 32 random bytes, no padding
  std::string challenge;  // base64url of the verifier's SHA-256, no padding
};
std::expected<PkcePair, std::string> make_pkce_pair();
std::string pkce_challenge_of(std::string_view verifier);

struct OidcClient {
  std::string issuer;  // the document's, equal to the issuer URL asked for
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::shared_ptr<const core::jwt::KeySet> keys;
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;
  PkcePair pkce;
};

// Errors: "Invalid issuer URL: {reason}", "Invalid redirect URI: {reason}",
// "OIDC discovery error: {description}".
std::expected<OidcClient, std::string> discover_oidc_provider(std::string_view issuer_url,
                                                              std::string_view client_id,
                                                              std::string_view client_secret,
                                                              std::string_view redirect_uri);

// Posts the code to the token endpoint with the given verifier and redirect
// URI. The ID token of the answer, none when the answer has none; the error
// is the description of a failed request or an error answer.
std::expected<std::optional<std::string>, std::string> exchange_authorization_code(
    const OidcClient& client, std::string_view code, std::string_view code_verifier,
    std::string_view redirect_uri);

// How the outgoing calls are made. Start-up never changes them; tests trust
// their own certificate authority, answer their host names on loopback and
// shorten the limits.
struct OidcNetworkSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(15)};
  std::optional<std::string> extra_ca_file;
  std::vector<std::string> resolve;  // "host:port:address"
};
OidcNetworkSettings oidc_network_settings();
void set_oidc_network_settings(OidcNetworkSettings settings);

}  // namespace tallvane::identity
