/*
 * Builds a company's yearly accountant bundle and either returns it as a ZIP download or mails it.
 * Both handlers read their input, authorise the company and take a place for the build before any
 * costly work starts. The download then hands the archive and its download place to
 * zip_download_answer, while the mailing passes a rate limit before it takes its place and answers
 * with a short JSON receipt. add_bundle_routes puts both on a router that the caller owns.
 */
#include "api/routes/exports/bundle_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/exports/exports_router.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/query_reader.hpp"
#include "exports/accountant_bundle.hpp"
#include "exports/bundle_mail.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::exports {

namespace {

namespace domain = tallvane::exports;
using core::json::Json;
using storage::DomainError;

// Names the limiter's scope for these mailings. The same text appears below as a setting name for
// authorise_mail_send, but the two uses are independent, and changing one does not call for
// changing the other.
constexpr std::string_view kBundleEmailScope = "accountant_email";

struct BundleQuery {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
  bool include_attachments = true;
};

// year must be present, the rest may be missing. The query "year=2024" gives no company_id and
// include_attachments true; leaving out year gives an error instead of year 0.
core::query::Result<BundleQuery> read_bundle_query(std::string_view raw) {
  BundleQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("year", q.year);
  r.with_default("include_attachments", q.include_attachments, true);
  return r.read(raw, q);
}

struct EmailBundleBody {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
  std::optional<std::string> to;
  std::optional<std::string> message;
  bool include_attachments = true;
};

core::json::Result<EmailBundleBody> read_email_bundle_body(core::json::Value v) {
  EmailBundleBody b;
  core::json::RecordReader r("EmailBundleBody");
  r.optional("company_id", b.company_id);
  r.required("year", b.year);
  r.optional("to", b.to);
  r.optional("message", b.message);
  r.with_default("include_attachments", b.include_attachments, true);
  return r.read(v, b);
}

}  // namespace

http::Response download_accountant_bundle(const AppState& state, http::Request& request) {
  auto query = read_query_record(request, read_bundle_query);
  if (!query) return std::move(query.error());
  auto company = authorise(state, request, view_of(query->company_id), kExportPermission);
  if (!company) return error_response(std::move(company.error()));
  // The build place is held while the bundle is built; the finished archive
  // is sent from its file, which holds only the caller's download place.
  auto place = enter_export_download(state, request);
  // The place's error is a finished response, so it is returned as it is. Coming after authorise,
  // this step lets a caller without the permission occupy no place.
  if (!place) return std::move(place.error());
  auto bundle =
      domain::build_accountant_bundle(*state.db, *company, query->year,
                                      query->include_attachments, *state.clock, place->disk_meter());
  if (!bundle) return place->build_failed(state, std::move(bundle.error()));
  // The download place moves into the answer because it must outlast this function: place itself
  // ends at the return, while the file is still to be sent. lock() gives a null pointer if the
  // build's room is already gone.
  return zip_download_answer(state, bundle->file_name, std::move(bundle->archive),
                             std::move(place->download), place->room.lock());
}

http::Response email_accountant_bundle(const AppState& state, http::Request& request,
                                       const tallvane::mailbox::SmtpClientOptions& mail_client) {
  auto body = read_json_body(request, read_email_bundle_body);
  if (!body) return std::move(body.error());
  auto company = authorise_mail_send(state, request, view_of(body->company_id), body->to,
                                     {"accountant_email"});
  if (!company) return error_response(std::move(company.error()));
  // Unlike the results above, a true value here means refusal, and retry_after tells the caller
  // how long to wait. The check follows the authorisation, so requests refused there never reach
  // the limiter.
  if (auto refused = check_rate_limit(*state.action_limiter, client_identity_key(request),
                                      kBundleEmailScope)) {
    return error_response(DomainError::rate_limited(
        with_retry_after("error.export.rate_limited", refused.retry_after)));
  }
  auto place = enter_export_build(state, request);
  if (!place) return std::move(place.error());
  // to and message are moved out of body, which is possible only now that authorise_mail_send has
  // looked at to. The company is copied.
  domain::BundleMailRequest mail{*company, body->year, std::move(body->to),
                                 std::move(body->message), body->include_attachments};
  auto sent = domain::email_accountant_bundle(*state.db, mail, mail_client, *state.clock);
  if (!sent) return error_response(std::move(sent.error()));
  Json answer = Json::object();
  answer["status"] = "sent";
  answer["to"] = sent->to;
  answer["filename"] = sent->filename;
  answer["size_bytes"] = sent->size_bytes;
  return json_answer(answer);
}

// mail_client is taken by value and moved into the handler's closure, which keeps it for as long
// as the route exists. The lambda supplies it as the third argument, since with_state calls
// handlers with state and request only.
void add_bundle_routes(http::Router& router, const SharedState& state,
                       tallvane::mailbox::SmtpClientOptions mail_client) {
  router.get("/accountant", with_state(state, download_accountant_bundle));
  router.post("/accountant/email",
              with_state(state, [mail_client = std::move(mail_client)](const AppState& s,
                                                                       http::Request& request) {
                return email_accountant_bundle(s, request, mail_client);
              }));
}

}  // namespace tallvane::api::routes::exports
