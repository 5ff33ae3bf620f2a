/*
 * Settles which base address a connector uses: the integration's test service if one is given and
 * permitted, otherwise the provider's installation-wide setting. Whichever is chosen then passes
 * the same outbound check and loses its trailing slashes.
 */
#include "integrations/base_url.hpp"

#include "http_client/client.hpp"
#include "storage/settings.hpp"

namespace tallvane::integrations {

std::string provider_base_url_setting(std::string_view provider_id) {
  return "integration_base_url_" + std::string(provider_id);
}

// Only the exact text "true" switches this on; "TRUE" or "1" leave it off, as does a missing row
// through the default "false".
bool mock_base_urls_allowed(storage::Connection& conn) {
  return storage::company_setting_get(conn, storage::kDefaultCompany, kMockBaseUrlAllowedSetting,
                                      "false") == "true";
}

IntegrationResult<std::string> provider_base_url(storage::Connection& conn,
                                                 std::string_view provider_id,
                                                 const std::optional<std::string>& mock_base_url) {
  std::string base;
  // An empty text counts as not given, so it leads to the setting and is no error even where test
  // services are disallowed.
  if (mock_base_url && !mock_base_url->empty()) {
    if (!mock_base_urls_allowed(conn)) {
      return std::unexpected(IntegrationError::coded(
          IntegrationError::Kind::Config, kMockBaseUrlNotAllowedKey,
          "mock_base_url given, but the installation allows no test services"));
    }
    base = *mock_base_url;
  } else {
    // Installation-wide: company `default`'s row alone, never a company's.
    base = storage::company_setting_get(conn, storage::kDefaultCompany,
                                        provider_base_url_setting(provider_id), "");
  }
  if (base.empty()) {
    return std::unexpected(
        IntegrationError::config("no base address for " + std::string(provider_id)));
  }
  if (auto allowed = http::check_outbound_url(base); !allowed) {
    return std::unexpected(address_refused_error("base address refused: " + allowed.error()));
  }
  while (base.ends_with('/')) base.pop_back();
  // The loop removes every trailing slash, not just one, so a path starting with "/" can be
  // appended without doubling it.
  return base;
}

}  // namespace tallvane::integrations
