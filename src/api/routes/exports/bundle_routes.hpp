// The accountant bundle's two routes under /api/v1/exports: the download
// (GET /accountant) and the mailing (POST /accountant/email). Both need
// `report.export` in the company; mailing to any address but the company's
// own `accountant_email` needs `admin.settings` there too, and mailings are
// rate limited like the other costly exports.
// Thread-safety: stateless handlers over the shared state.
#pragma once

#include "api/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "mailbox/smtp_client.hpp"

namespace tallvane::api::routes::exports {

http::Response download_accountant_bundle(const AppState& state, http::Request& request);

// `mail_client`: the SMTP time-outs (tests add their server's root).
http::Response email_accountant_bundle(const AppState& state, http::Request& request,
                                       const tallvane::mailbox::SmtpClientOptions& mail_client);

// Registers both on the exports router.
void add_bundle_routes(http::Router& router, const SharedState& state,
                       tallvane::mailbox::SmtpClientOptions mail_client = {});

}  // namespace tallvane::api::routes::exports
