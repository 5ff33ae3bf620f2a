// integrations::yapily — the consent start of the Yapily aggregator: its
// application credentials and base address, the Basic authorisation header,
// and the authorisation request that gives the address the browser is sent
// to. The base address comes from provider_base_url ("yapily").
// Thread-safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "http_client/client.hpp"
#include "integrations/error.hpp"
#include "storage/db.hpp"

namespace tallvane::integrations::yapily {

struct YapilyCredentials {
  std::string base_url;
  std::string application_id;
  std::string application_secret;
};

// InvalidCredentials "application_id missing" / "application_secret missing"
// (in that order), then the base address (provider_base_url's failures).
IntegrationResult<YapilyCredentials> read_yapily_credentials(storage::Connection& conn,
                                                             const core::json::Json& credentials,
                                                             const core::json::Json& config);

// "Basic " and the Base64 of "<application_id>:<application_secret>".
std::string yapily_basic_auth_header(const YapilyCredentials& credentials);

struct YapilyAuthorisation {
  std::string request_id;
  std::string authorisation_url;
};

// POST <base>/account-auth-requests {applicationUserId, institutionId,
// callback}. Network without an answer; Provider "Yapily
// /account-auth-requests returned ..." outside 2xx, "parse JSON: ..", "no
// data.id in response" or "no authorisationUrl".
IntegrationResult<YapilyAuthorisation> request_yapily_authorisation(
    const YapilyCredentials& credentials, std::string_view institution_id,
    std::string_view callback, const http::ClientOptions& options);

}  // namespace tallvane::integrations::yapily
