/*
 * Reads the application's credentials and sends the request that starts a bank consent.
 * read_yapily_credentials comes first: its result carries the base address with the id and secret,
 * and the header and request functions use all three without checking them again. The feed code
 * takes its credentials and header from here too.
 */
#include "integrations/yapily/yapily_auth.hpp"

#include <optional>
#include <utility>

#include "core/encoding.hpp"
#include "core/uuid.hpp"
#include "integrations/base_url.hpp"
#include "integrations/psd2/psd2_http.hpp"

namespace tallvane::integrations::yapily {

IntegrationResult<YapilyCredentials> read_yapily_credentials(storage::Connection& conn,
                                                             const core::json::Json& credentials,
                                                             const core::json::Json& config) {
  YapilyCredentials out;
  auto id = core::json::string_member(credentials, "application_id");
  if (!id || id->empty()) {
    return std::unexpected(IntegrationError::invalid_credentials("application_id missing"));
  }
  auto secret = core::json::string_member(credentials, "application_secret");
  if (!secret || secret->empty()) {
    return std::unexpected(IntegrationError::invalid_credentials("application_secret missing"));
  }
  // The address is resolved only once both credentials are known to be filled, so a missing
  // credential is reported before an address problem.
  auto base = provider_base_url(conn, "yapily", core::json::string_member(config, "mock_base_url"));
  if (!base) return std::unexpected(std::move(base.error()));
  out.base_url = std::move(*base);
  out.application_id = std::move(*id);
  out.application_secret = std::move(*secret);
  return out;
}

std::string yapily_basic_auth_header(const YapilyCredentials& credentials) {
  const std::string pair = credentials.application_id + ":" + credentials.application_secret;
  return "Basic " + core::base64_encode(core::as_bytes(pair));
}

IntegrationResult<YapilyAuthorisation> request_yapily_authorisation(
    const YapilyCredentials& credentials, std::string_view institution_id,
    std::string_view callback, const http::ClientOptions& options) {
  core::json::Json body = core::json::Json::object();
  // A new UUID on each call means that two consent requests never share an applicationUserId, even
  // for the same institution.
  body["applicationUserId"] = "tallvane-" + core::new_uuid_v4();
  body["institutionId"] = std::string(institution_id);
  body["callback"] = std::string(callback);
  const http::Client client(options);
  http::Headers headers;
  headers.set("Authorization", yapily_basic_auth_header(credentials));
  auto answer = client.post(credentials.base_url + "/account-auth-requests",
                            http::JsonBody{body.dump()}, std::move(headers));
  // No answer at all is a Network error; an answer with a failing status is handled below as a
  // Provider error.
  if (!answer) return std::unexpected(IntegrationError::network(answer.error().message));
  if (!answer->ok()) {
    const std::string pair = credentials.application_id + ":" + credentials.application_secret;
    // The secret was sent only inside the Base64 pair, so an answer that repeats the header would
    // show that form and not the plain one. Both forms are therefore passed to psd2_status_error.
    const std::string basic = core::base64_encode(core::as_bytes(pair));
    const std::string_view secrets[] = {credentials.application_secret, basic};
    return std::unexpected(
        psd2::psd2_status_error("Yapily /account-auth-requests", *answer, secrets));
  }
  // With exceptions turned off, a body that is not JSON comes back as a discarded value, which has
  // to be tested before any member is read.
  const core::json::Json parsed = core::json::Json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded())
    return std::unexpected(IntegrationError::provider("parse JSON: not JSON"));
  const core::json::Json* data = nullptr;
  if (parsed.is_object()) {
    auto it = parsed.find("data");
    if (it != parsed.end()) data = &*it;
  }
  // Stands in when the body is no object or has no "data", so both cases end in the "no data.id in
  // response" error without a null pointer being followed. data points into parsed, which must
  // outlive it.
  const core::json::Json none;
  auto id = core::json::string_member(data ? *data : none, "id");
  if (!id) return std::unexpected(IntegrationError::provider("no data.id in response"));
  auto url = core::json::string_member(data ? *data : none, "authorisationUrl");
  if (!url) return std::unexpected(IntegrationError::provider("no authorisationUrl"));
  return YapilyAuthorisation{std::move(*id), std::move(*url)};
}

}  // namespace tallvane::integrations::yapily
