// integrations::tink — the Tink connector: its descriptor, the credential
// test (no request: Tink has no endpoint for the application credentials
// alone), and the sync that reads the consented account's transactions page
// by page (pageToken) and imports them as bank staging lines.
// Thread-safety: the connector holds only its settings; safe to share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_value.hpp"
#include "integrations/provider.hpp"
#include "integrations/psd2/bank_feed.hpp"

namespace tallvane::integrations::tink {

// One transaction; none when it has no text "id" or no usable unscaled value.
std::optional<psd2::BankFeedTransaction> parse_tink_transaction(core::json::Value transaction);
// The answer's "transactions" (the ones that read, in order) and a non-empty
// "nextPageToken" as the next position.
psd2::FeedPage parse_tink_transactions_page(core::json::Value page);

class TinkProvider final : public IntegrationProvider {
 public:
  explicit TinkProvider(psd2::FeedConnectorSettings settings = {})
      : settings_(std::move(settings)) {}

  std::string_view id() const override { return "tink"; }
  std::string_view api_version() const override { return "v1+data/v2"; }
  std::string_view docs_url() const override { return "https://docs.tink.com/api"; }
  std::vector<FieldDescriptor> credential_fields() const override;
  bool supports_sandbox() const override { return true; }
  IntegrationResult<void> test_connection(const ProviderContext& ctx) const override;
  IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override;

 private:
  psd2::FeedConnectorSettings settings_;
};

}  // namespace tallvane::integrations::tink
