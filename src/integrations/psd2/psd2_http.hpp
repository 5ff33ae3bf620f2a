// integrations::psd2 — what the aggregators' requests share: the client
// settings (15 seconds, the product's User-Agent; a test may replace them),
// and the failure of an answer outside 2xx, quoting the status and at most
// 200 characters of the body.
// Thread-safety: stateless.
#pragma once

#include <string>
#include <string_view>

#include "http_client/client.hpp"
#include "integrations/error.hpp"

namespace tallvane::integrations::psd2 {

// The settings of the aggregators' client: 15 s total, system proxy.
http::ClientOptions psd2_client_options();

// Provider "<what> returned <status text>: <body cut to 200 characters>".
IntegrationError psd2_status_error(std::string_view what, const http::ClientResponse& answer);

}  // namespace tallvane::integrations::psd2
