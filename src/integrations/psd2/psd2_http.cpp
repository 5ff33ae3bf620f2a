/*
 * Gives the PSD2 aggregators' requests one set of client options and one error text for a refused
 * answer.
 */
#include "integrations/psd2/psd2_http.hpp"

#include <chrono>

#include "http_client/status.hpp"
#include "integrations/provider_client.hpp"

namespace tallvane::integrations::psd2 {

http::ClientOptions psd2_client_options() {
  return http::outside_service_options(std::chrono::seconds(15));
}

IntegrationError psd2_status_error(std::string_view what, const http::ClientResponse& answer,
                                   std::span<const std::string_view> secrets) {
  // Masking comes before the cut: a secret straddling the limit would otherwise be halved and no
  // longer match.
  return IntegrationError::provider(
      std::string(what) + " returned " + http::status_text(answer.status) + ": " +
      truncate_with_ellipsis(mask_credentials(answer.body, secrets), kQuotedBodyChars));
}

}  // namespace tallvane::integrations::psd2
