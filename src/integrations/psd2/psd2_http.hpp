// integrations::psd2 — what the aggregators' requests share: the client
// settings (15 seconds, the product's User-Agent; a test may replace them),
// and the failure of an answer outside 2xx, quoting the status and at most
// 200 characters of the body, credentials masked.
// Thread-safety: stateless.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "http_client/client.hpp"
#include "integrations/error.hpp"

namespace tallvane::integrations::psd2 {

// The settings of the aggregators' client: 15 s total, system proxy.
http::ClientOptions psd2_client_options();

// Provider "<what> returned <status text>: <body cut to 200 characters>",
// the body masked first (mask_credentials with `secrets`).
IntegrationError psd2_status_error(std::string_view what, const http::ClientResponse& answer,
                                   std::span<const std::string_view> secrets = {});

}  // namespace tallvane::integrations::psd2
