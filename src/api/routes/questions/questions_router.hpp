// questions module, nested directly under /api/v1 (its paths carry their own
// words): GET and POST /transactions/:id/questions read a booking's thread
// and post to it, POST /transactions/:id/questions/resolve and /reopen mark
// it handled or open again, GET /questions/threads lists a company's threads
// (`status`: "open" by default, "resolved" or "all").
//
// Company: the query's `company_id`, the post's the body's, resolved for the
// caller as every route does (no link, no company; an API key acts as its
// user in its own company). Keys: reading needs `client.view` or
// `report.view` there, posting one of `client.view`, `booking.review`,
// `booking.update`, `booking.create`. Resolving and reopening need the
// accountant role in the company (collaboration/threads.hpp).
// Thread-safety: handlers share the state read-only; any thread may run them.
#pragma once

#include <array>
#include <string_view>

#include "api/app_state.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::questions {

inline constexpr std::array<std::string_view, 2> kQuestionReadKeys = {"client.view", "report.view"};
inline constexpr std::array<std::string_view, 4> kQuestionWriteKeys = {
    "client.view", "booking.review", "booking.update", "booking.create"};

http::Router build_questions_router(const SharedState& state);

}  // namespace tallvane::api::routes::questions
