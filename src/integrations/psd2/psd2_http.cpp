#include "integrations/psd2/psd2_http.hpp"

#include <chrono>

#include "core/text.hpp"
#include "http_client/status.hpp"

namespace tallvane::integrations::psd2 {

http::ClientOptions psd2_client_options() {
  return http::outside_service_options(std::chrono::seconds(15));
}

std::string psd2_truncate_with_ellipsis(std::string_view text, std::size_t max_chars) {
  const std::string_view head = core::truncate_chars(text, max_chars);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\u2026";
}

IntegrationError psd2_status_error(std::string_view what, const http::ClientResponse& answer) {
  return IntegrationError::provider(std::string(what) + " returned " +
                                    http::status_text(answer.status) + ": " +
                                    psd2_truncate_with_ellipsis(answer.body, 200));
}

}  // namespace tallvane::integrations::psd2
