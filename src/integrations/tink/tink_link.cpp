#include "integrations/tink/tink_link.hpp"

#include <optional>
#include <utility>

#include "integrations/base_url.hpp"
#include "integrations/psd2/psd2_http.hpp"

namespace tallvane::integrations::tink {

IntegrationResult<TinkClient> read_tink_credentials(storage::Connection& conn,
                                                    const core::json::Json& credentials,
                                                    const core::json::Json& config) {
  TinkClient client;
  auto id = core::json::string_member(credentials, "client_id");
  if (!id || id->empty())
    return std::unexpected(IntegrationError::invalid_credentials("client_id missing"));
  auto secret = core::json::string_member(credentials, "client_secret");
  if (!secret || secret->empty()) {
    return std::unexpected(IntegrationError::invalid_credentials("client_secret missing"));
  }
  client.client_id = std::move(*id);
  client.client_secret = std::move(*secret);
  const std::optional<std::string> mock = core::json::string_member(config, "mock_base_url");
  auto api = provider_base_url(conn, "tink", mock);
  if (!api) return std::unexpected(std::move(api.error()));
  auto link = provider_base_url(conn, "tink_link", mock);
  if (!link) return std::unexpected(std::move(link.error()));
  client.api_base = std::move(*api);
  client.link_base = std::move(*link);
  return client;
}

std::string build_tink_link_url(const TinkClient& client, std::string_view state,
                                std::string_view redirect_uri, std::string_view market) {
  return client.link_base +
         "/authorize/?client_id=" + http::percent_encode_component(client.client_id) +
         "&redirect_uri=" + http::percent_encode_component(redirect_uri) +
         "&market=" + http::percent_encode_component(market) +
         "&state=" + http::percent_encode_component(state) +
         "&scope=accounts:read,transactions:read";
}

IntegrationResult<std::string> exchange_tink_code(const TinkClient& client, std::string_view code,
                                                  std::string_view redirect_uri,
                                                  const http::ClientOptions& options) {
  const http::Client http_client(options);
  http::FormBody form{{{"code", std::string(code)},
                       {"client_id", client.client_id},
                       {"client_secret", client.client_secret},
                       {"grant_type", "authorization_code"},
                       {"redirect_uri", std::string(redirect_uri)}}};
  auto answer = http_client.post(client.api_base + "/api/v1/oauth/token", std::move(form));
  if (!answer) return std::unexpected(IntegrationError::network(answer.error().message));
  if (!answer->ok()) {
    const std::string_view secrets[] = {client.client_secret, code};
    return std::unexpected(psd2::psd2_status_error("Tink token-exchange", *answer, secrets));
  }
  const core::json::Json body = core::json::Json::parse(answer->body, nullptr, false);
  if (body.is_discarded())
    return std::unexpected(IntegrationError::provider("parse JSON: not JSON"));
  auto token = core::json::string_member(body, "access_token");
  if (!token) return std::unexpected(IntegrationError::provider("no access_token in response"));
  return std::move(*token);
}

}  // namespace tallvane::integrations::tink
