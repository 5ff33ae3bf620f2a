/*
 * Reads the booking records of the two payment providers from JSON and converts the Stripe record
 * to the Mollie shape. Each reader names its fields to a RecordReader one by one, and the order of
 * those calls fixes the positions in the array form.
 */
#include "integrations/booking_configs.hpp"

namespace tallvane::integrations {

using core::json::RecordReader;
using core::json::Result;
using core::json::Value;

// Copied field by field, so a field added to both records keeps its default here until it is
// copied too.
MollieBookingConfig payment_booking_config(const StripeBookingConfig& stripe) {
  MollieBookingConfig r;
  r.bank_mollie_account_id = stripe.bank_stripe_account_id;
  r.fee_account_id = stripe.fee_account_id;
  r.fee_pattern = stripe.fee_pattern;
  r.default_revenue_account_id = stripe.default_revenue_account_id;
  r.auto_confirm_mode = stripe.auto_confirm_mode;
  return r;
}

Result<MollieBookingConfig> read_MollieBookingConfig(Value v) {
  MollieBookingConfig r;
  RecordReader reader("MollieBookingConfig");
  // Reordering these calls changes the meaning of configurations stored as arrays.
  reader.optional("bank_mollie_account_id", r.bank_mollie_account_id);
  reader.optional("fee_account_id", r.fee_account_id);
  reader.with_default("fee_pattern", r.fee_pattern, FeePattern::InBooking);
  reader.optional("default_revenue_account_id", r.default_revenue_account_id);
  reader.with_default("auto_confirm_mode", r.auto_confirm_mode, AutoConfirmMode::Never);
  return reader.read(v, r);
}

Result<StripeBookingConfig> read_StripeBookingConfig(Value v) {
  StripeBookingConfig r;
  RecordReader reader("StripeBookingConfig");
  // Third here is the revenue account and fourth the fee pattern, the reverse of the Mollie order,
  // so an array written for one record does not fit the other.
  reader.optional("bank_stripe_account_id", r.bank_stripe_account_id);
  reader.optional("fee_account_id", r.fee_account_id);
  reader.optional("default_revenue_account_id", r.default_revenue_account_id);
  reader.with_default("fee_pattern", r.fee_pattern, FeePattern::InBooking);
  reader.with_default("auto_confirm_mode", r.auto_confirm_mode, AutoConfirmMode::Never);
  return reader.read(v, r);
}

// The reader's message reaches the caller inside the error, unlike the loaders in
// config_records.cpp, which only log it.
IntegrationResult<MollieBookingConfig> load_mollie_booking_config(std::string_view config_json) {
  return read_config_record(config_json, "MollieBookingConfig", &read_MollieBookingConfig);
}

IntegrationResult<StripeBookingConfig> load_stripe_booking_config(std::string_view config_json) {
  return read_config_record(config_json, "StripeBookingConfig", &read_StripeBookingConfig);
}

}  // namespace tallvane::integrations
