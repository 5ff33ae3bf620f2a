/*
 * Checks an API key against the configured company, and turns one month's payroll totals into a
 * proposed journal. Both entry points resolve their inputs in the same order, credential,
 * configuration and base address, and return the first error before anything is sent. A sync also
 * needs the booking accounts, then picks its month from the stored cursor, fetches the totals,
 * builds the draft and hands payload and draft to store_payroll_month.
 */
#include "integrations/employes/employes.hpp"

#include <fmt/format.h>

#include <utility>

#include "http_client/client.hpp"
#include "integrations/payroll/payroll_sync.hpp"

namespace tallvane::integrations {

namespace {

// Matched by position: the names must stay in the order PayrollJsonMembers takes them, since two
// swapped strings still compile and would read one amount as another.
constexpr PayrollJsonMembers kEmployesMembers{
    "employeeCount",         "grossWages", "employerContributions", "employerPension",
    "holidayPayReservation", "payrollTax", "pensionTotal",          "netPayable"};

http::ClientRequest employes_request(std::string path, const std::string& api_key) {
  http::ClientRequest request;
  request.url = std::move(path);
  request.auth = http::BearerAuth{api_key};
  return request;
}

}  // namespace

IntegrationResult<EmployesConfig> read_employes_config(const core::json::Json& config) {
  // The typed reader starts from text, so the parsed configuration is dumped first. Success
  // guarantees a non-empty company_id, which lets the callers dereference it unchecked.
  auto r = core::json::read_text(config.dump(), &read_EmployesConfig);
  if (!r || !r->company_id || r->company_id->empty()) {
    return std::unexpected(IntegrationError::config("company_id missing"));
  }
  return std::move(*r);
}

std::vector<FieldDescriptor> EmployesProvider::credential_fields() const {
  return {FieldDescriptor::password("api_key", "integrations.field.api_key")
              .with_help("integrations.help.employes_api_key")};
}

std::vector<FieldDescriptor> EmployesProvider::config_fields() const {
  std::vector<FieldDescriptor> fields{
      FieldDescriptor::text("company_id", "integrations.employes.field.company_id")
          .with_help("integrations.employes.help.company_id")};
  for (auto& f : payroll_account_fields(false)) fields.push_back(std::move(f));
  return fields;
}

IntegrationResult<void> EmployesProvider::test_connection(const ProviderContext& ctx) const {
  auto api_key = payroll_credential(ctx.credentials, "api_key");
  if (!api_key) return std::unexpected(api_key.error());
  auto config = read_employes_config(ctx.config);
  if (!config) return std::unexpected(config.error());
  auto base = payroll_base_url(ctx, id(), config->mock_base_url);
  if (!base) return std::unexpected(base.error());
  // The id is configured text; put in raw, a "/" or "?" inside it would change the address being
  // asked for.
  const std::string path = "/companies/" + http::percent_encode_component(*config->company_id);
  auto answer = payroll_send(clients_, ProviderTimeoutGroup::Extended, *base,
                             employes_request(path, *api_key));
  if (!answer) return std::unexpected(answer.error());
  if (answer->ok()) return {};
  // A 401 is split off so that the user is pointed to the key; other failing statuses get the
  // general status error.
  if (answer->status == 401) {
    return std::unexpected(
        IntegrationError::invalid_credentials("Employes API-key afgewezen (401)"));
  }
  return std::unexpected(payroll_status_error("Employes /companies", answer->status));
}

IntegrationResult<SyncOutcome> EmployesProvider::sync(const ProviderContext& ctx) const {
  auto api_key = payroll_credential(ctx.credentials, "api_key");
  if (!api_key) return std::unexpected(api_key.error());
  auto config = read_employes_config(ctx.config);
  if (!config) return std::unexpected(config.error());
  const std::string& company = *config->company_id;
  auto base = payroll_base_url(ctx, id(), config->mock_base_url);
  if (!base) return std::unexpected(base.error());
  auto accounts = payroll_booking_config(ctx);
  if (!accounts) return std::unexpected(accounts.error());

  // One reading of the clock serves both the choice of the month and the test that it has ended,
  // so the two cannot disagree around midnight.
  const core::Date today = clock_->now().utc_date();
  const PayrollPeriod period = payroll_period_from_cursor(ctx.last_cursor, today);
  if (!payroll_period_ended(period, today)) return payroll_period_not_available(ctx);

  // The month is padded to two digits: year 2025 and month 3 give "2025-03".
  const std::string path =
      fmt::format("/companies/{}/payruns/{}-{:02}/totals", http::percent_encode_component(company),
                  period.year, period.month);
  auto answer = payroll_send(clients_, ProviderTimeoutGroup::Extended, *base,
                             employes_request(path, *api_key));
  if (!answer) return std::unexpected(answer.error());
  // Tested before ok(), because a 404 would otherwise end the run as a provider error.
  if (answer->status == 404) return payroll_period_not_available(ctx);
  if (!answer->ok()) {
    return std::unexpected(payroll_status_error("Employes /payruns", answer->status));
  }
  auto month =
      read_payroll_json_answer(answer->body, "Employes /payruns", kEmployesMembers, period);
  if (!month) return std::unexpected(month.error());
  const SuggestedBooking draft = build_payroll_draft(month->totals, *accounts, id());
  return store_payroll_month(ctx, id(), company, period, std::move(month->payload), draft);
}

}  // namespace tallvane::integrations
