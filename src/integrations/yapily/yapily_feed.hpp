// integrations::yapily — the Yapily connector: its descriptor, the
// credential test (GET /me behind HTTP Basic), and the sync that reads the
// consented account's transactions page by page (cursor) with the consent's
// credential in the "consent" header and imports them as bank staging lines.
// Amounts are read from the JSON text as written, never through a double.
// Thread-safety: the connector holds only its settings; safe to share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_value.hpp"
#include "integrations/provider.hpp"
#include "integrations/psd2/bank_feed.hpp"

namespace tallvane::integrations::yapily {

// One transaction; none without a text "id" or a usable amount.
std::optional<psd2::BankFeedTransaction> parse_yapily_transaction(core::json::Value transaction);
// The answer's "data" (the ones that read, in order) and a non-empty
// "/meta/pagination/next" as the next position.
psd2::FeedPage parse_yapily_transactions_page(core::json::Value page);

class YapilyProvider final : public IntegrationProvider {
 public:
  explicit YapilyProvider(psd2::FeedConnectorSettings settings = {})
      : settings_(std::move(settings)) {}

  std::string_view id() const override { return "yapily"; }
  std::string_view api_version() const override { return "v2"; }
  std::string_view docs_url() const override { return "https://docs.yapily.com/api/reference"; }
  std::vector<FieldDescriptor> credential_fields() const override;
  bool supports_sandbox() const override { return true; }
  IntegrationResult<void> test_connection(const ProviderContext& ctx) const override;
  IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override;

 private:
  psd2::FeedConnectorSettings settings_;
};

}  // namespace tallvane::integrations::yapily
