// api security headers — the five browser headers every API answer carries,
// each set only when the handler or an inner layer did not set it already.
// Thread-safety: stateless.
#pragma once

#include "http/handler.hpp"

namespace tallvane::api {

http::Layer security_headers_layer();

}  // namespace tallvane::api
