// integrations/payroll — the steps the Loket, Employes and Nmbrs connectors
// take alike: a required text credential, the base address (installation
// setting or `mock_base_url`, through the framework's address check), the
// status failure quoted without body or query, the outcome of a month the
// service has no figures for yet, and the storing of a month's draft.
//
// A month is stored as one `payroll.monthly` event in review (no match
// confidence, so no automatic confirmation books it) together with the
// integration's cursor, in one transaction: a month is drafted once however
// often or concurrently it is fetched, and the cursor moves on past a month
// already there.
// Thread-safety: stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_reader.hpp"

#include "http_client/client.hpp"
#include "integrations/error.hpp"
#include "integrations/field_descriptors.hpp"
#include "integrations/payroll/payroll_booking.hpp"
#include "integrations/provider.hpp"
#include "integrations/provider_client.hpp"
#include "integrations/suggested_booking.hpp"

namespace tallvane::integrations {

inline constexpr std::string_view kPayrollEventType = "payroll.monthly";
inline constexpr std::string_view kPayrollPeriodNotAvailable =
    "integrations.payroll.period_not_available";

// The credential `key` as a non-empty JSON string, else InvalidCredentials
// "<key> missing".
IntegrationResult<std::string> payroll_credential(const core::json::Json& credentials,
                                                  std::string_view key);

// The service's base address for `provider_id`: a non-empty `mock_base_url`
// or the installation's setting, both checked by the outbound rule.
IntegrationResult<std::string> payroll_base_url(const ProviderContext& ctx,
                                                std::string_view provider_id,
                                                const std::optional<std::string>& mock_base_url);

// Provider "<what> returned <status> <reason>": no body, no query.
IntegrationError payroll_status_error(std::string_view what, int status);

// The run ends without storing: the month asked for has no figures (yet),
// or has not ended. The cursor stays as it came in.
SyncOutcome payroll_period_not_available(const ProviderContext& ctx);

// Stores the month's draft under "<configured id>-<year>-<MM>" with the
// cursor of the month; processed 1 when new, skipped 1 when it was there.
// Storage with the database's text when the write fails (nothing stored).
IntegrationResult<SyncOutcome> store_payroll_month(const ProviderContext& ctx,
                                                   std::string_view provider,
                                                   std::string_view configured_id,
                                                   const PayrollPeriod& period, std::string payload,
                                                   const SuggestedBooking& draft);

// The booking accounts from the integration's configuration; a configuration
// that does not read is Config naming the record (no default accounts on a
// broken configuration).
IntegrationResult<PayrollBookingConfig> payroll_booking_config(const ProviderContext& ctx);

// Sends `request` with a client of `group` for `base_url`: the answer with any
// status, or Network with the client's text when none came.
IntegrationResult<http::ClientResponse> payroll_send(const ProviderClientFactory& clients,
                                                     ProviderTimeoutGroup group,
                                                     const std::string& base_url,
                                                     http::ClientRequest request);

// The member names under which a JSON payroll service reports a month.
struct PayrollJsonMembers {
  std::string_view employee_count;
  std::string_view gross_salary;
  std::string_view employer_social_contributions;
  std::string_view employer_pension_contribution;
  std::string_view holiday_allowance_accrual;
  std::string_view wage_tax;
  std::string_view total_pension_contribution;
  std::string_view net_salary;
};

struct PayrollJsonAnswer {
  PayrollTotals totals;
  std::string payload;  // the answer written back compactly, members in the order received
};

// The month's figures out of a success body. Provider "parse JSON: <reason>"
// when it is not JSON, Provider "<service> answer is not a JSON object" when
// it is another JSON value (an array holds no month: storing it as a month
// of zeros would draft that month empty, once and for good).
IntegrationResult<PayrollJsonAnswer> read_payroll_json_answer(std::string_view body,
                                                              std::string_view service,
                                                              const PayrollJsonMembers& members,
                                                              const PayrollPeriod& period);

// The nine account fields of the set-up form, in booking order. With
// `with_help` the five main ones carry their help texts.
std::vector<FieldDescriptor> payroll_account_fields(bool with_help);

// A connection record (LoketConfig, ...) from the configuration; one that does
// not read counts as empty: its id is then reported missing.
template <class T>
T payroll_connection_config(const ProviderContext& ctx,
                            core::json::Result<T> (*read)(core::json::Value)) {
  auto r = core::json::read_text(ctx.config.dump(), read);
  return r ? std::move(*r) : T{};
}

}  // namespace tallvane::integrations
