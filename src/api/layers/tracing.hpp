// api request tracing — a "request" log span per request (method, URI,
// version; never headers, which carry credentials). The URI is logged as its
// path and the names of its query parameters; a value is shown only for the
// few names that never carry a secret (company, paging, periods), every other
// value is replaced: invitation and reset tokens and authorization codes
// travel in query strings. At debug level it logs
// the start and the end of each request with its latency and status, and the
// end of a streamed body; at error level every server-error answer or failure
// of the inner chain ("response failed"). Target "tallvane::http".
// Thread-safety: stateless; the span lives on the handler thread.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.hpp"

namespace tallvane::api {

http::Layer tracing_layer();

// A request target as the span logs it: "/p?company_id=acme&token=***".
std::string loggable_target(std::string_view target);

}  // namespace tallvane::api
