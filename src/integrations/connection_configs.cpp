#include "integrations/connection_configs.hpp"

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
  reader.optional("bank_account_id", r.bank_account_id);
  reader.optional("bank_stripe_account_id", r.bank_stripe_account_id);
  return reader.read(v, r);
}

}  // namespace tallvane::integrations
