// The shapes every route, layer and service has: a synchronous function from
// a request to a response, run on a handler thread (never an I/O thread).
#pragma once

#include <functional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tallvane::http {

using Handler = std::function<Response(Request&)>;
using Next = std::function<Response(Request&)>;
// A middleware layer: may answer itself or call `next` and adjust its answer.
using Layer = std::function<Response(Request&, const Next& next)>;

}  // namespace tallvane::http
