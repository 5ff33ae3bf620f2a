/*
 * Turns stored configuration text into typed records: each loader passes its text, the record's
 * name and a reader function to read_config_record, and the reader binds keys to fields before one
 * read fills them.
 */
#include "integrations/connection_configs.hpp"

#include "integrations/booking_configs.hpp"

namespace tallvane::integrations {

using core::json::RecordReader;
using core::json::Result;
using core::json::Value;

Result<PipedriveConfig> read_PipedriveConfig(Value v) {
  PipedriveConfig r;
  RecordReader reader("PipedriveConfig");
  reader.optional("company_domain", r.company_domain);
  return reader.read(v, r);
}

Result<StripePayoutConfig> read_StripePayoutConfig(Value v) {
  StripePayoutConfig r;
  RecordReader reader("StripePayoutConfig");
  // The order of these calls is the order of the array form; both fields are text, so swapping
  // them would exchange the accounts without an error.
  reader.optional("bank_account_id", r.bank_account_id);
  reader.optional("bank_stripe_account_id", r.bank_stripe_account_id);
  return reader.read(v, r);
}

IntegrationResult<PipedriveConfig> load_pipedrive_config(std::string_view config_json) {
  return read_config_record(config_json, "PipedriveConfig", &read_PipedriveConfig);
}

IntegrationResult<StripePayoutConfig> load_stripe_payout_config(std::string_view config_json) {
  return read_config_record(config_json, "StripePayoutConfig", &read_StripePayoutConfig);
}

}  // namespace tallvane::integrations
