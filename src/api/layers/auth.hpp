// api authentication layer — decides before any handler runs whether a
// request under /api/v1/ may go on. Public paths pass untouched; otherwise the
// caller must present a verified API key ("authorization: Bearer <key>") or a
// live session (`x-session-id`), a read-only user may not change data, and the
// caller must be allowed to use the company the request names (the query's,
// else a JSON body's; the two must agree). The admitted caller is attached to
// the request as an AuthIdentity. A client's own `x-tallvane-key-company` is
// always removed; the layer sets it for a key bound to a company. Refusals are
// the frame's coded JSON errors (401, 403, 400 for disagreeing companies, 500).
// Thread-safety: the layer holds only the shared state; any thread may run it.
#pragma once

#include <string_view>

#include "api/app_state.hpp"
#include "http/handler.hpp"

namespace tallvane::api {

// The paths that need no credential.
bool is_public_path(std::string_view path);

// The layer's work for one request; `next` is the rest of the chain.
http::Response authenticate_request(const AppState& state, http::Request& request,
                                    const http::Next& next);

http::Layer auth_layer(SharedState state);

}  // namespace tallvane::api
