#include "integrations/provider_client.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/json.hpp"
#include "http_client/status.hpp"

namespace tallvane::integrations {

std::chrono::milliseconds provider_timeout(ProviderTimeoutGroup group) {
  switch (group) {
    case ProviderTimeoutGroup::Standard:
      return std::chrono::seconds(15);
    case ProviderTimeoutGroup::Extended:
      return std::chrono::seconds(20);
    case ProviderTimeoutGroup::Soap:
      return std::chrono::seconds(30);
  }
  return std::chrono::seconds(15);
}

IntegrationResult<http::Client> ProviderClientFactory::build(ProviderTimeoutGroup group,
                                                             std::string base_url) const {
  http::ClientOptions options =
      http::outside_service_options(timeout.value_or(provider_timeout(group)));
  // A time-out shorter than the connect time-out would let a silent connect
  // outlast it.
  if (options.connect_timeout > options.timeout) options.connect_timeout = options.timeout;
  options.extra_ca_file = extra_ca_file;
  options.resolve = resolve;
  return http::Client(std::move(options), std::move(base_url));
}

namespace {

// Length of the UTF-8 character starting at text[i]; 1 for a byte that does
// not begin a well-formed one.
std::size_t provider_client_char_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t len = 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  } else {
    return 1;
  }
  if (i + len > text.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

std::string_view provider_client_path_only(std::string_view path) {
  const auto q = path.find('?');
  return q == std::string_view::npos ? path : path.substr(0, q);
}

}  // namespace

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < max_chars) {
    i += provider_client_char_length(text, i);
    ++chars;
  }
  if (i >= text.size()) return std::string(text);
  std::string cut(text.substr(0, i));
  cut += "\xE2\x80\xA6";
  return cut;
}

IntegrationResult<http::ClientResponse> check_provider_response(http::ClientResult result,
                                                                const ProviderCall& call) {
  if (!result) return std::unexpected(IntegrationError::network(result.error().message));
  if (result->ok()) return std::move(*result);
  if (result->status == 401 && call.refused_key_message) {
    return std::unexpected(
        IntegrationError::invalid_credentials(std::string(*call.refused_key_message)));
  }
  return std::unexpected(IntegrationError::provider(fmt::format(
      "{} {} returned {}: {}", call.service, provider_client_path_only(call.path),
      http::status_text(result->status), truncate_with_ellipsis(result->body, kQuotedBodyChars))));
}

IntegrationResult<core::json::Json> provider_json(http::ClientResult result,
                                                  const ProviderCall& call) {
  auto response = check_provider_response(std::move(result), call);
  if (!response) return std::unexpected(response.error());
  try {
    return core::json::Json::parse(response->body);
  } catch (const std::exception& e) {
    // The reader's text ends with the last bytes it read, which may be a
    // piece of a token answer: quote the position, not the bytes.
    std::string_view reason = e.what();
    if (const auto at = reason.find("; last read"); at != std::string_view::npos) {
      reason = reason.substr(0, at);
    }
    return std::unexpected(IntegrationError::provider(fmt::format("parse JSON: {}", reason)));
  }
}

}  // namespace tallvane::integrations
