/*
 * Picks a CRM's secret out of the opened credentials, finds its base address, masks the secret in
 * text, and packs a list position into a cursor and back. Only the address look-up takes a
 * database connection; the rest work on their arguments alone.
 */
#include "integrations/crm/crm_common.hpp"

#include "http_client/client.hpp"
#include "integrations/base_url.hpp"
#include "integrations/resume_cursor.hpp"

namespace tallvane::integrations::crm {

IntegrationResult<std::string> crm_credential(const core::json::Json& credentials,
                                              std::string_view key) {
  if (credentials.is_object()) {
    const auto it = credentials.find(std::string(key));
    if (it != credentials.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::unexpected(IntegrationError::invalid_credentials(std::string(key) + " missing"));
}

std::optional<std::string> crm_mock_base_url(const core::json::Json& config) {
  return core::json::string_member(config, "mock_base_url");
}

IntegrationResult<std::string> crm_base_url(storage::Pool& pool, std::string_view provider_id,
                                            const std::optional<std::string>& mock_base_url) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(IntegrationError::storage(conn.error().display()));
  return provider_base_url(**conn, provider_id, mock_base_url);
}

std::string crm_hide_secret(std::string text, std::string_view secret) {
  // The encoded form is needed because a quoted URL can hold it instead: a secret "a/b" appears
  // there as "a%2Fb".
  for (const std::string& form : {std::string(secret), http::percent_encode_component(secret)}) {
    // An empty form matches at every position, so the loop below would insert stars without end.
    if (form.empty()) continue;
    for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at)) {
      text.replace(at, form.size(), "***");
    }
  }
  return text;
}

std::optional<std::string> crm_resume_position(const std::optional<std::string>& cursor) {
  if (!cursor || !cursor->starts_with(kResumePrefix)) return std::nullopt;
  std::string position = cursor->substr(kResumePrefix.size());
  // "resume:40" gives "40"; a bare "resume:" holds no position and counts as no cursor.
  if (position.empty()) return std::nullopt;
  return position;
}

std::string crm_resume_cursor(std::string_view position) {
  return std::string(kResumePrefix) + std::string(position);
}

}  // namespace tallvane::integrations::crm
