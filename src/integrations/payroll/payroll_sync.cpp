/*
 * Holds the steps payroll connectors share around their own request format. A connector reads its
 * credentials, gets the base address and sends through payroll_send; it then has a draft built
 * from the totals and hands it to store_payroll_month, which stores the month and moves the cursor
 * on. payroll_period_not_available is the other way out and leaves the cursor alone. For a JSON
 * service, read_payroll_json_answer turns the body into totals and a payload to store. Failures
 * come back as IntegrationError values.
 */
#include "integrations/payroll/payroll_sync.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/json.hpp"
#include "http_client/status.hpp"
#include "integrations/base_url.hpp"
#include "integrations/booking_configs.hpp"
#include "integrations/event_writer.hpp"

namespace tallvane::integrations {

IntegrationResult<std::string> payroll_credential(const core::json::Json& credentials,
                                                  std::string_view key) {
  const std::string name(key);
  if (credentials.is_object()) {
    const auto it = credentials.find(name);
    // The tests run left to right, so get_ref is reached only for a string. An absent key, a value
    // of another type and an empty string all end in the same "missing" error.
    if (it != credentials.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::unexpected(IntegrationError::invalid_credentials(name + " missing"));
}

IntegrationResult<std::string> payroll_base_url(const ProviderContext& ctx,
                                                std::string_view provider_id,
                                                const std::optional<std::string>& mock_base_url) {
  // The connection is a local used for the address lookup only, so it is not held while the HTTP
  // request that follows is running.
  auto conn = ctx.pool.acquire();
  if (!conn) return std::unexpected(IntegrationError::storage(conn.error().display()));
  return provider_base_url(**conn, provider_id, mock_base_url);
}

IntegrationError payroll_status_error(std::string_view what, int status) {
  return IntegrationError::provider(fmt::format("{} returned {}", what, http::status_text(status)));
}

// Ends a run without an event and without an error. Handing back the old cursor makes the next run
// work out its month from the same starting point.
SyncOutcome payroll_period_not_available(const ProviderContext& ctx) {
  SyncOutcome outcome;
  outcome.new_cursor = ctx.last_cursor;
  outcome.note = std::string(kPayrollPeriodNotAvailable);
  return outcome;
}

// Stores the month as a single event and reports it as either processed or skipped. The new cursor
// is returned in both cases, so a month that was not inserted again does not hold up the ones
// after it.
IntegrationResult<SyncOutcome> store_payroll_month(const ProviderContext& ctx,
                                                   std::string_view provider,
                                                   std::string_view configured_id,
                                                   const PayrollPeriod& period, std::string payload,
                                                   const SuggestedBooking& draft) {
  EventRow row;
  // Built from the configured id and the month alone, so a repeated run of one month makes the
  // same id: "123" and March 2025 give "123-2025-03".
  row.external_id = fmt::format("{}-{}-{:02}", configured_id, period.year, period.month);
  row.event_type = std::string(kPayrollEventType);
  row.payload_json = std::move(payload);
  row.draft = draft;
  row.match_status = "pending_review";
  PageWriteOptions options;
  // The cursor travels in the same call as the row, and the outcome below returns this same value.
  options.cursor = payroll_cursor(period);
  auto written = write_event_page(ctx, provider, {row}, options);
  if (!written) return std::unexpected(written.error());
  SyncOutcome outcome;
  outcome.events_processed = written->inserted > 0 ? 1 : 0;
  outcome.events_skipped = written->inserted > 0 ? 0 : 1;
  outcome.new_cursor = options.cursor;
  return outcome;
}

IntegrationResult<PayrollBookingConfig> payroll_booking_config(const ProviderContext& ctx) {
  // The reader is given the whole config object as text, in which the accounts sit beside the
  // connector's own settings.
  return read_config_record(ctx.config.dump(), "PayrollBookingConfig", &read_PayrollBookingConfig);
}

// Only a failure to build the client or to get an answer is an error here. An answer with status
// 401 or 500 is returned as a value, so the caller must check its status before using the body.
// The base address and the path are put together as they are: with a path that starts with "/", a
// base ending in "/" would give two.
IntegrationResult<http::ClientResponse> payroll_send(const ProviderClientFactory& clients,
                                                     ProviderTimeoutGroup group,
                                                     const std::string& base_url,
                                                     http::ClientRequest request) {
  auto client = clients.build(group);
  if (!client) return std::unexpected(client.error());
  // The whole address is formed here; the client joins nothing.
  request.url = base_url + request.url;
  auto answer = client->send(std::move(request));
  if (!answer) return std::unexpected(IntegrationError::network(answer.error().message));
  return std::move(*answer);
}

// Parses the body twice. The first parse gives the shared error texts and the payload; the second
// supplies the amounts.
IntegrationResult<PayrollJsonAnswer> read_payroll_json_answer(std::string_view body,
                                                              std::string_view service,
                                                              const PayrollJsonMembers& members,
                                                              const PayrollPeriod& period) {
  // The ladder's JSON step on a success answer: the same "parse JSON" text.
  http::ClientResponse ok;
  ok.status = 200;
  ok.body = std::string(body);
  auto parsed = provider_json(std::move(ok), ProviderCall{service, "", std::nullopt});
  if (!parsed) return std::unexpected(parsed.error());
  // The amount and count readers give zero for anything but an object, so without this test an
  // answer such as "[]" would pass as a month of zeros.
  if (!parsed->is_object()) {
    return std::unexpected(
        IntegrationError::provider(fmt::format("{} answer is not a JSON object", service)));
  }
  // Amounts from the text as written: the document reader keeps numbers exact.
  const core::json::Document doc = core::json::Document::parse(body);
  const core::json::Value root = doc.root();
  PayrollJsonAnswer answer;
  PayrollTotals& t = answer.totals;
  // The period is the one asked for; the answer is not consulted for it.
  t.year = period.year;
  t.month = period.month;
  t.employee_count = read_json_count(root, members.employee_count);
  t.gross_salary = read_json_amount(root, members.gross_salary);
  t.employer_social_contributions = read_json_amount(root, members.employer_social_contributions);
  t.employer_pension_contribution = read_json_amount(root, members.employer_pension_contribution);
  t.holiday_allowance_accrual = read_json_amount(root, members.holiday_allowance_accrual);
  t.wage_tax = read_json_amount(root, members.wage_tax);
  t.total_pension_contribution = read_json_amount(root, members.total_pension_contribution);
  t.net_salary = read_json_amount(root, members.net_salary);
  // This is the parsed answer written out again, not the body byte for byte. The totals do not
  // depend on how it prints numbers.
  answer.payload = parsed->dump();
  return answer;
}

// Makes one account field per table row, in table order. With help switched on, the five rows that
// have a help key get a text and the other four stay without.
std::vector<FieldDescriptor> payroll_account_fields(bool with_help) {
  struct Account {
    const char* id;
    // The last part of the message key: "bruto_loon" becomes
    // "integrations.payroll.field.bruto_loon".
    const char* label;
    const char* help;  // nullptr: none even with help texts
  };
  // The ids carry the names of the PayrollBookingConfig members that build_payroll_draft uses, in
  // the order of its lines; a new account needs a change in both places.
  static constexpr Account kAccounts[] = {
      {"bruto_loon_account_id", "bruto_loon", "bruto_loon"},
      {"sociale_lasten_kosten_account_id", "sociale_lasten_kosten", "sociale_lasten_kosten"},
      {"pensioen_kosten_account_id", "pensioen_kosten", "pensioen_kosten"},
      {"vakantiegeld_kosten_account_id", "vakantiegeld_kosten", nullptr},
      {"loonheffing_account_id", "loonheffing", "loonheffing"},
      {"pensioen_te_betalen_account_id", "pensioen_te_betalen", nullptr},
      {"netto_te_betalen_account_id", "netto_te_betalen", "netto_te_betalen"},
      {"vakantiegeld_reservering_account_id", "vakantiegeld_reservering", nullptr},
      {"sociale_lasten_te_betalen_account_id", "sociale_lasten_te_betalen", nullptr},
  };
  std::vector<FieldDescriptor> fields;
  for (const Account& a : kAccounts) {
    auto field =
        FieldDescriptor::account(a.id, std::string("integrations.payroll.field.") + a.label);
    if (with_help && a.help) {
      field = std::move(field).with_help(std::string("integrations.payroll.help.") + a.help);
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

}  // namespace tallvane::integrations
