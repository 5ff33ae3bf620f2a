// integrations — the accounts and choices a payment connector books with,
// read from the integration's configuration object: the Mollie and the
// Stripe record. Each takes only its own keys; the connection settings in the
// same object are skipped.
//
// A configuration that does not read is reported as `Config` naming the
// record: a sync never falls back to default accounts on a broken
// configuration (it would book to accounts nobody chose).
// Thread-safety: plain values and stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_reader.hpp"
#include "integrations/config_records.hpp"
#include "integrations/error.hpp"
#include "integrations/fee_pattern.hpp"

namespace tallvane::integrations {

struct MollieBookingConfig {
  std::optional<std::string> bank_mollie_account_id;  // the balance held at the provider
  std::optional<std::string> fee_account_id;          // the provider's fee
  FeePattern fee_pattern = FeePattern::InBooking;
  std::optional<std::string> default_revenue_account_id;  // payments that match no invoice
  AutoConfirmMode auto_confirm_mode = AutoConfirmMode::Never;

  friend bool operator==(const MollieBookingConfig&, const MollieBookingConfig&) = default;
};

struct StripeBookingConfig {
  std::optional<std::string> bank_stripe_account_id;
  std::optional<std::string> fee_account_id;
  std::optional<std::string> default_revenue_account_id;
  FeePattern fee_pattern = FeePattern::InBooking;
  AutoConfirmMode auto_confirm_mode = AutoConfirmMode::Never;

  friend bool operator==(const StripeBookingConfig&, const StripeBookingConfig&) = default;
};

// Charges are drafted by the payment draft builder: the Stripe balance takes
// the place of the Mollie balance, the rest carries over.
MollieBookingConfig payment_booking_config(const StripeBookingConfig& stripe);

// An object (other keys skipped; an absent or null account has no value, a
// string sets it; an absent pattern or mode takes its default) or an array of
// the values in field order. Any other JSON type, for the record or a field,
// is refused.
core::json::Result<MollieBookingConfig> read_MollieBookingConfig(core::json::Value v);
core::json::Result<StripeBookingConfig> read_StripeBookingConfig(core::json::Value v);

// A record from an integration's stored configuration text. A text that does
// not read as the record is `Config` "<Record>: <the reader's refusal>"
// (configuration values, never credentials), so the sync stops and says which
// record to mend instead of booking with accounts nobody chose.
template <class T>
IntegrationResult<T> read_config_record(std::string_view config_json, std::string_view record,
                                        core::json::Result<T> (*read)(core::json::Value)) {
  auto r = core::json::read_text(config_json, read);
  if (r) return std::move(*r);
  return std::unexpected(
      IntegrationError::config(std::string(record) + ": " + r.error().to_string()));
}

IntegrationResult<MollieBookingConfig> load_mollie_booking_config(std::string_view config_json);
IntegrationResult<StripeBookingConfig> load_stripe_booking_config(std::string_view config_json);

}  // namespace tallvane::integrations
