/*
 * Handles both ends of a bank consent: one handler authorises the user and has a pending consent
 * recorded, the other finishes it when the browser comes back. The handlers share nothing in
 * memory; the callback's `state` value leads back to the pending consent. Both depend on the
 * integrations context but treat its absence differently, the first with a coded error and the
 * second with a redirect.
 */
#include "api/routes/integrations/psd2_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_reader.hpp"
#include "api/routes/integrations/integrations_router.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "core/query_reader.hpp"
#include "integrations/psd2/consent_flow.hpp"
#include "integrations/psd2/psd2_http.hpp"

namespace tallvane::api::routes::integrations {

namespace {

namespace ig = tallvane::integrations;

constexpr std::string_view kPsd2ManageKey = "integration.manage";

struct StartConsentBody {
  std::optional<std::string> company_id;
  std::string id;
  std::string bank_id;
  std::optional<std::string> market;
};

core::json::Result<StartConsentBody> read_StartConsentBody(core::json::Value v) {
  StartConsentBody b;
  core::json::RecordReader r("StartConsentBody");
  r.optional("company_id", b.company_id);
  r.required("id", b.id);
  r.required("bank_id", b.bank_id);
  r.optional("market", b.market);
  return r.read(v, b);
}

// The reader accepts a callback with both, one or neither of `code` and `error`. What each
// combination means is left to complete_psd2_consent.
struct Psd2CallbackQuery {
  std::string state;
  std::optional<std::string> code;
  std::optional<std::string> error;
};

core::query::Result<Psd2CallbackQuery> read_Psd2CallbackQuery(std::string_view raw_query) {
  Psd2CallbackQuery q;
  core::query::RecordReader r;
  r.required("state", q.state);
  r.optional("code", q.code);
  r.optional("error", q.error);
  return r.read(raw_query, q);
}

// Authorisation comes before the context check, so a refused caller does not learn whether
// integrations are on.
http::Response start_consent(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_StartConsentBody);
  if (!body) return std::move(body.error());
  auto company = authorise(state, request, view_of(body->company_id), kPsd2ManageKey);
  if (!company) return error_response(std::move(company.error()));
  if (!state.integrations) {
    return error_response(integration_error_to_api(
        ig::IntegrationError::crypto("no master key: integrations are off")));
  }
  // The ids are moved out of the body and must not be read from it afterwards. A body without a
  // market starts the consent for "NL"; one with "BE" keeps "BE".
  ig::psd2::ConsentStartRequest start{*company, std::move(body->id), std::move(body->bank_id),
                                      body->market.value_or("NL")};
  auto started = ig::psd2::start_psd2_consent(*state.integrations, *state.clock, start,
                                              ig::psd2::psd2_client_options());
  if (!started) return error_response(integration_error_to_api(started.error()));
  core::json::Json j = core::json::Json::object();
  j["consent_id"] = started->consent_id;
  j["authorize_url"] = started->authorize_url;
  return json_answer(j);
}

// There is no authorise call, since the browser arrives from outside. For the same reason no
// company is read from the request, and the handler must not start to take one from the query.
http::Response consent_callback(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_Psd2CallbackQuery);
  if (!q) return std::move(q.error());
  // Starts out as the failure key, so that without a context the browser is still sent to a page
  // instead of being shown an error body.
  std::string key = "error.psd2.callback_failed";
  if (state.integrations) {
    // Success and failure both come back as a key, which is why there is no error branch:
    // whichever it is ends up in the Location header.
    key = ig::psd2::complete_psd2_consent(
        *state.integrations, *state.clock,
        ig::psd2::ConsentCallback{std::move(q->state), std::move(q->code), std::move(q->error)},
        ig::psd2::psd2_client_options());
  }
  // With 303 the browser fetches the target with GET, and the page it lands on no longer has the
  // callback's query in its address.
  http::Response response = http::Response::empty(303);
  response.headers.set("Location", ig::psd2::psd2_callback_location(key));
  return response;
}

}  // namespace

// The callback has to be a GET because the browser reaches it by following a redirect.
void add_psd2_routes(http::Router& r, const SharedState& state) {
  r.post("/psd2/start-consent", with_state(state, start_consent));
  r.get("/psd2/callback", with_state(state, consent_callback));
}

}  // namespace tallvane::api::routes::integrations
