#include "integrations/loket/loket.hpp"

#include <fmt/format.h>

#include <utility>

#include "http_client/client.hpp"
#include "integrations/config_records.hpp"
#include "integrations/payroll/payroll_sync.hpp"

namespace tallvane::integrations {

namespace {

constexpr PayrollJsonMembers kLoketMembers{"employeeCount",
                                           "grossSalary",
                                           "employerSocialContributions",
                                           "employerPensionContribution",
                                           "holidayAllowanceAccrual",
                                           "wageTax",
                                           "totalPensionContribution",
                                           "netSalary"};

http::ClientRequest loket_request(std::string path, const std::string& api_key) {
  http::ClientRequest request;
  request.url = std::move(path);
  request.auth = http::BearerAuth{api_key};
  return request;
}

}  // namespace

std::vector<FieldDescriptor> LoketProvider::credential_fields() const {
  return {FieldDescriptor::password("api_key", "integrations.field.api_key")
              .with_help("integrations.help.loket_api_key")};
}

std::vector<FieldDescriptor> LoketProvider::config_fields() const {
  std::vector<FieldDescriptor> fields{
      FieldDescriptor::text("salary_administration_id",
                            "integrations.field.salary_administration_id")
          .with_help("integrations.help.salary_administration_id")};
  for (auto& f : payroll_account_fields(true)) fields.push_back(std::move(f));
  return fields;
}

IntegrationResult<void> LoketProvider::test_connection(const ProviderContext& ctx) const {
  auto api_key = payroll_credential(ctx.credentials, "api_key");
  if (!api_key) return std::unexpected(api_key.error());
  const auto config = payroll_connection_config(ctx, &read_LoketConfig);
  auto base = payroll_base_url(ctx, id(), config.mock_base_url);
  if (!base) return std::unexpected(base.error());
  auto answer =
      payroll_send(clients_, ProviderTimeoutGroup::Extended, *base, loket_request("/me", *api_key));
  if (!answer) return std::unexpected(answer.error());
  if (answer->ok()) return {};
  if (answer->status == 401) {
    return std::unexpected(IntegrationError::invalid_credentials("Loket API-key afgewezen (401)"));
  }
  return std::unexpected(payroll_status_error("Loket /me", answer->status));
}

IntegrationResult<SyncOutcome> LoketProvider::sync(const ProviderContext& ctx) const {
  auto api_key = payroll_credential(ctx.credentials, "api_key");
  if (!api_key) return std::unexpected(api_key.error());
  const auto config = payroll_connection_config(ctx, &read_LoketConfig);
  if (!config.salary_administration_id || config.salary_administration_id->empty()) {
    return std::unexpected(IntegrationError::config("salary_administration_id missing"));
  }
  const std::string& administration = *config.salary_administration_id;
  auto base = payroll_base_url(ctx, id(), config.mock_base_url);
  if (!base) return std::unexpected(base.error());
  auto accounts = payroll_booking_config(ctx);
  if (!accounts) return std::unexpected(accounts.error());

  const core::Date today = clock_->now().utc_date();
  const PayrollPeriod period = payroll_period_from_cursor(ctx.last_cursor, today);
  if (!payroll_period_ended(period, today)) return payroll_period_not_available(ctx);

  const std::string path =
      fmt::format("/salaryadministrations/{}/monthly-totals?year={}&month={:02}",
                  http::percent_encode_component(administration), period.year, period.month);
  auto answer =
      payroll_send(clients_, ProviderTimeoutGroup::Extended, *base, loket_request(path, *api_key));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 404) return payroll_period_not_available(ctx);
  if (!answer->ok())
    return std::unexpected(payroll_status_error("Loket /monthly-totals", answer->status));

  auto month =
      read_payroll_json_answer(answer->body, "Loket /monthly-totals", kLoketMembers, period);
  if (!month) return std::unexpected(month.error());
  const SuggestedBooking draft = build_payroll_draft(month->totals, *accounts, id());
  return store_payroll_month(ctx, id(), administration, period, std::move(month->payload), draft);
}

}  // namespace tallvane::integrations
