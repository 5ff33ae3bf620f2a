#pragma once

// The memory a request holds, counted against the server's one memory
// budget (MemoryBudget, the shared state's memory_budget) and its caller's
// part of it: the bodies read
// into memory, the answers held until their last byte has gone out, and the
// refusal of what a caller asks while his held memory fills his part. The
// server's hooks (ServerOptions::hold_body, ask_admission, hold_answer) and
// the layer are installed by the router.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api {

// A body from this size on leaves enough free memory behind to give back.
inline constexpr std::uint64_t kLargeUploadBytes = 1024 * 1024;
// The body's announced length; unknown (chunked) counts as large.
std::uint64_t announced_body_bytes(const http::Request& head);

// The memory of the request bodies read into memory (ApiApplication::hold_body):
// each counts its bytes against the budget's bodies' part (else what is free
// of the rest), whatever reads wait or hold, and its caller's part of the
// budget (the caller the share knows for its credential, else its address:
// those not signed in within the small part of their own) until its handler
// returned; one that does not fit is answered 503 "error.request.busy"
// (`limit`: the bound in MiB) with retry-after, one over kSmallBodyLimit from a caller not known signed
// in (and not admitted by its upload route's check) the coded 413.
using HoldBody = std::function<std::expected<std::shared_ptr<void>, http::Response>(
    const http::Request&, std::uint64_t, bool)>;
HoldBody hold_bodies(SharedState state);
// The server's ask_admission: a body over kSmallBodyLimit whose credential
// the share has not seen signed in is first let through the upload
// admission's layers (its session looked up) before a byte of it is read;
// a credential that signs no one in is answered there (401).
std::function<bool(const http::Request&, std::uint64_t)> ask_large_bodies(SharedState state);
// The server's hold_answer: an answer held in memory counts its bytes against
// the same budget and its caller's part until its last byte has gone out,
// however long its reader takes; counted in the part reads and answers
// share whether it fits or not (it is built), so that the reads after it
// wait and answer_memory_layer refuses what that caller asks next.
std::function<std::shared_ptr<void>(const http::Request&, const http::Response&)> hold_answers(
    SharedState state);
// Just inside the authentication layer: a caller whose answers and bodies
// being held fill his part of the budget is
// answered 503 "error.request.busy" (`limit`: his part in MiB) with
// retry-after, before his request takes a turn (while the shared part is
// full, from a quarter of his part on); one holding nothing always passes.
http::Layer answer_memory_layer(SharedState state);

}  // namespace tallvane::api
