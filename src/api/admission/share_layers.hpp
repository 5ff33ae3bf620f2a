// The share's layers: where a request takes its turn of its caller's share
// (CallerShares) on a handler thread, or takes up the one it waited for
// parked (park_hook.hpp), and where a refusal is answered.
#pragma once

#include <chrono>
#include <optional>

#include "api/app_state.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"

namespace tallvane::api {

// fair_share_layer, outside the authentication layer: a request whose
// credential was seen before takes a turn of its caller's share for as long
// as it runs, or is answered 429 ("error.rate_limited", text
// "error.request.too_many_at_once", parameter-free) with retry-after; one
// whose credential is new takes it in caller_share_layer, just inside the
// authentication layer, the same way. A write (a change method) waits for its
// turn no longer than the database's write wait, and that one bound, from
// when it asked, holds for every line it stands in after (its
// storage::WriteDeadline): it is answered within it, however many writers
// went before. A write refused its turn while its company's long write runs
// is answered that write's coded 503 (error.long_write.running with the
// company, kind and start) instead, once the authentication layer has
// admitted the caller to that company.
http::Layer fair_share_layer(SharedState state);
http::Layer caller_share_layer(SharedState state);

// Stops a read whose client has gone (its stream reset, its connection
// closed: http::Cancellation) where it can: its statements end with
// SQLITE_INTERRUPT at the engine's next tick (storage::StepMeter), and its
// answer, which no one reads, is dropped by the connection. Writes run on:
// what the client sent is done whether or not it hears the answer.
http::Layer stop_when_gone_layer();

// Gives back the screen turn the request holds, if any: a read that turned
// out heavy is counted under its place instead.
void give_back_share_turn(http::Request& request);

// The bounds of a request's wait for its turn, the same parked and on a
// handler thread.
// How long it may wait: a write no longer than the database's write wait;
// any other the share's own bound (nullopt).
std::optional<std::chrono::milliseconds> share_wait(const AppState& state,
                                                    const http::Request& request);
// When it first asked for a turn (parked at first sight), else now.
std::chrono::steady_clock::time_point share_asked_at(const http::Request& request);
// What is left until `until`, now.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point until);

}  // namespace tallvane::api
