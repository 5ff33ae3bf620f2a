// api::estimated_shares_layer — the heavy reads and exports that build an
// answer (or a file's parts) in memory take their share of the server's byte
// budget (ReadBudget) before they build, as the open items do: the company's
// booking lines (kept while nothing is written) times what their route
// holds per line, within the budget's floor and whole. A read holding its
// heavy place lets it go while it waits for the share (take_read_share);
// beyond the wait it is refused with the coded 503 "error.report.busy"
// (`limit`). The share is given back once the answer is built: what the
// answer then holds until its last byte has gone out is counted as its own
// (hold_answers), not twice. Thread-safety: stateless over the shared state.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api {

// The bytes per company line a route's read holds while it builds; 0 for the
// routes that take no estimated share here (the open items take their own,
// from the lines they read).
std::uint64_t estimated_bytes_per_line(std::string_view method, std::string_view path);

// The layer, inside the heavy places' layer (a read waiting for its bytes
// lets its place go) and around the routes' handlers.
http::Layer estimated_shares_layer(SharedState state);

}  // namespace tallvane::api
