// api request tracing — a "request" log span per request (method, URI,
// version; never headers, which carry credentials). At debug level it logs
// the start and the end of each request with its latency and status, and the
// end of a streamed body; at error level every server-error answer or failure
// of the inner chain ("response failed"). Target "tallvane::http".
// Thread-safety: stateless; the span lives on the handler thread.
#pragma once

#include "http/handler.hpp"

namespace tallvane::api {

http::Layer tracing_layer();

}  // namespace tallvane::api
