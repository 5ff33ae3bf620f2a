// integrations — connection settings read from an integration's
// configuration object that the moved records do not cover: the CRM's
// company domain and the accounts a Stripe payout moves between. Each record
// takes only its own keys; every field is optional text.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "integrations/error.hpp"

namespace tallvane::integrations {

struct PipedriveConfig {
  // The company's own sub-domain at the CRM, which names its API address.
  std::optional<std::string> company_domain;

  friend bool operator==(const PipedriveConfig&, const PipedriveConfig&) = default;
};

struct StripePayoutConfig {
  std::optional<std::string> bank_account_id;         // the bank the payout lands on
  std::optional<std::string> bank_stripe_account_id;  // the balance held at the provider

  friend bool operator==(const StripePayoutConfig&, const StripePayoutConfig&) = default;
};

// An object (other keys skipped; null leaves a field absent, a string sets
// it) or an array of the values in field order. A field of another JSON type,
// or any other JSON value, is refused: the caller reports it, it never reads
// as an empty record (which would hide a mistyped account).
core::json::Result<PipedriveConfig> read_PipedriveConfig(core::json::Value v);
core::json::Result<StripePayoutConfig> read_StripePayoutConfig(core::json::Value v);

// From the stored configuration text; a refusal is `Config` naming the record.
IntegrationResult<PipedriveConfig> load_pipedrive_config(std::string_view config_json);
IntegrationResult<StripePayoutConfig> load_stripe_payout_config(std::string_view config_json);

}  // namespace tallvane::integrations
