// The e-mail routes under /api/v1/email: the monthly profit-and-loss mail and
// the weekly summary, sent on request. Both need company access and
// `report.export` there (the mail carries the company's figures); sending to
// an address other than the company's configured recipients also needs
// `admin.settings`, so the figures cannot be mailed anywhere by a bookkeeper.
// Every failure after the company check is answered as the storage error
// "Email failed: {reason}" (500, `error.storage`).
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tallvane::api::routes::email {

http::Response send_monthly_pl(const AppState& state, http::Request& request);
http::Response send_weekly_summary(const AppState& state, http::Request& request);

http::Router build_email_router(const SharedState& state);

}  // namespace tallvane::api::routes::email
