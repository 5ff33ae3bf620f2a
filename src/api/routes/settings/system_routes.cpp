// GET "/version" (public), GET "/version-check", POST "/restart",
// POST "/send-test-email", GET "/country-profile".
#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/monitor/monitor.hpp"
#include "api/routes/settings/country_profile.hpp"
#include "api/routes/settings/settings_restart.hpp"
#include "api/routes/settings/settings_router.hpp"
#include "api/routes/settings/update_check.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "mailbox/mail_settings.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::settings {

namespace {

using core::json::Json;
using storage::DomainError;

// Fixed Dutch texts: the recipient sees the same mail whatever the language of the installation.
constexpr std::string_view kTestEmailSubject = "Tallvane - Test Email";
constexpr std::string_view kTestEmailBody =
    "Dit is een test email van uw Tallvane applicatie.\n\n"
    "Als u dit bericht ontvangt, is de SMTP configuratie correct.";
// Claims that the helper has been started, which holds because restart_app sends it only after
// start_restart has succeeded.
constexpr std::string_view kRestartMessage =
    "Server-proces sluit af; zelf-respawn-helper is gestart. UI ververst zichzelf zodra de "
    "server weer reageert.";

// Uses neither the state nor the request, so the answer does not depend on the database or a
// session.
http::Response get_version(const AppState&, http::Request&) {
  Json out = Json::object();
  out["current"] = std::string(monitor::kVersion);
  return json_answer(out);
}

// A failed check is still an ordinary JSON answer, because check_for_update puts the failure
// inside its result. The handler waits for the manifest, with the default timeout of five seconds.
http::Response get_version_check(const AppState& state, http::Request&) {
  return json_answer(check_for_update(*state.db));
}

// The permission test comes first, so a refused caller never reaches start_restart. It asks for
// "admin.users", while the test mail below asks for "admin.settings".
http::Response restart_app(const AppState& state, http::Request& request) {
  auto allowed = permissions::require_session_permission(state, request, "admin.users");
  if (!allowed) return error_response(std::move(allowed.error()));
  core::log::get("tallvane").info("restart_app: admin requested process restart");
  // Success means that the helper was spawned or that a restart was already under way. The exit
  // follows later on another thread, which leaves time to send the answer built below.
  if (auto started = start_restart(); !started) return error_response(std::move(started.error()));
  Json out = Json::object();
  out["status"] = "restarting";
  out["message"] = std::string(kRestartMessage);
  return json_answer(out);
}

// The address is optional here so that a body without it passes the reader and gets the handler's
// own message instead.
struct TestEmailBody {
  std::optional<std::string> to;
};

core::json::Result<TestEmailBody> read_test_email_body(core::json::Value v) {
  TestEmailBody b;
  core::json::RecordReader r("TestEmailBody");
  r.optional("to", b.to);
  return r.read(v, b);
}

// The mail library's text as one coded parameter: its separators blanked.
std::string test_email_failure_reason(std::string text) {
  // Each separator is replaced one for one, so the length stays the same: "550|no such user"
  // becomes "550 no such user". Left in, the '|' would look like the start of another part of the
  // coded error.
  for (char& c : text) {
    if (c == '|' || c == '&') c = ' ';
  }
  return text;
}

http::Response send_test_email(const AppState& state, http::Request& request) {
  // The body is read before the permission test, so an unreadable body is answered with its read
  // error first.
  auto body = read_json_body(request, read_test_email_body);
  if (!body) return std::move(body.error());
  // The mail goes out with the installation's sender to any address: a
  // settings administrator's tool.
  auto allowed = permissions::require_session_permission(state, request, "admin.settings");
  if (!allowed) return error_response(std::move(allowed.error()));
  // A missing and an empty address get the same refusal, before a mail is built.
  if (!body->to || body->to->empty()) {
    return error_response(DomainError::validation("Email address is required"));
  }
  tallvane::mailbox::OutgoingMail mail;
  mail.to = *body->to;
  mail.subject = std::string(kTestEmailSubject);
  mail.body = std::string(kTestEmailBody);
  auto sent = tallvane::mailbox::send_installation_mail(*state.db, mail);
  // The mailer's own text travels behind the error code as its `reason` parameter, so it must go
  // through test_email_failure_reason first.
  if (!sent) {
    return error_response(DomainError::validation("error.email_send_failed|reason=" +
                                                  test_email_failure_reason(sent.error())));
  }
  Json out = Json::object();
  out["status"] = "ok";
  out["message"] = "Test email sent successfully";
  return json_answer(out);
}

struct CountryProfileQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> key;
};

core::query::Result<CountryProfileQuery> read_country_profile_query(std::string_view raw) {
  CountryProfileQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("key", q.key);
  return r.read(raw, q);
}

// Builds the whole answer from one stored country code. The code is shown in upper case, while
// build_country_profile receives the text as stored: "be" is shown as "BE" but passed on as "be".
http::Response get_country_profile(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_country_profile_query);
  if (!q) return std::move(q.error());
  const std::string company = normalize_company(view_of(q->company_id));
  const std::string stored = storage::setting_get(*state.db, company, "country_code", "NL");
  Json out = Json::object();
  // The normalized company, not the raw query text, so the client sees which company's setting was
  // read.
  out["company_id"] = company;
  out["active_country_code"] = core::to_uppercase(stored);
  out["profile"] = build_country_profile(stored);
  out["available"] = available_countries();
  return json_answer(out);
}

}  // namespace

// Paths are relative to the settings router's prefix. The two routes that act, restart and test
// mail, are POST; the three that answer with information are GET.
void add_system_routes(http::Router& router, const SharedState& state) {
  router.post("/restart", with_state(state, restart_app))
      .post("/send-test-email", with_state(state, send_test_email))
      .get("/version-check", with_state(state, get_version_check))
      .get("/version", with_state(state, get_version))
      .get("/country-profile", with_state(state, get_country_profile));
}

}  // namespace tallvane::api::routes::settings
