// integrations — the Mollie connector: payments become drafts that settle the
// matched invoice through the Mollie balance (fee included), settlements
// (Mollie's payouts to the bank) wait for their bank line and then become
// payout drafts. Stateless: what lasts is the events and the cursor.
//
// Mollie lists newest first and pages with a `from` position taken from the
// answer's next link. A run therefore reads from the top down to the stored
// cursor (the newest payment an earlier run saw) and stores the newest id it
// saw as the next cursor. A payment that was still open, pending or
// authorized when seen keeps the cursor behind it, so that the run that finds
// it paid reads back far enough to see it again. Paging stops as `Provider`
// when a next position repeats; a list that reaches the page cap ends the run
// as a partial success whose cursor lets the next run go on (the payments'
// sweep, the settlements' position beside it).
//
// Error texts and log lines quote request paths without their query and
// never the API key.
// Thread-safety: const and stateless; safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_write.hpp"
#include "integrations/error.hpp"
#include "integrations/provider.hpp"
#include "integrations/provider_client.hpp"

namespace tallvane::integrations {

inline constexpr std::string_view kMollieProviderId = "mollie";
// Items asked for per list page.
inline constexpr std::size_t kMolliePageSize = 250;
// Pages one list may take in one run (250,000 payments).
inline constexpr std::size_t kMollieMaxPages = 1000;

// Test-key prefix, live-key prefix.
inline constexpr std::string_view kMollieTestPrefix = "test_";
inline constexpr std::string_view kMollieLivePrefix = "live_";

// The key's prefix against the integration's sandbox flag: a test key only on
// a sandbox integration (Config otherwise), a live key only on a live one;
// any other key InvalidCredentials. The key itself is never quoted.
IntegrationResult<void> check_mollie_api_key(std::string_view api_key, bool sandbox);

// The `from` value of a next link's query ("...?from=tr_2&limit=250" gives
// "tr_2"), as it stands; none without a query or such a piece.
std::optional<std::string> next_link_from(std::string_view url);

struct MolliePaymentItem {
  std::string id;
  std::string status;  // "unknown" when absent
  std::string payload_json;

  friend bool operator==(const MolliePaymentItem&, const MolliePaymentItem&) = default;
};

struct MollieSettlementItem {
  std::string id;
  std::string status;     // "unknown" when absent
  std::string reference;  // empty when absent
  std::string payload_json;

  friend bool operator==(const MollieSettlementItem&, const MollieSettlementItem&) = default;
};

template <class Item>
struct MolliePage {
  std::vector<Item> items;          // in answer order; elements without a string id dropped
  std::optional<std::string> next;  // the next page's position
};

// "/_embedded/payments" (or "/settlements") and "/_links/next/href".
MolliePage<MolliePaymentItem> parse_mollie_payments_page(const core::json::Json& answer);
MolliePage<MollieSettlementItem> parse_mollie_settlements_page(const core::json::Json& answer);

class MollieProvider final : public IntegrationProvider {
 public:
  // `clients`: how requests are made (tests set a short time-out);
  // `max_pages`: the page cap of each list.
  explicit MollieProvider(ProviderClientFactory clients = {},
                          std::size_t max_pages = kMollieMaxPages)
      : clients_(std::move(clients)), max_pages_(max_pages) {}

  std::string_view id() const override { return kMollieProviderId; }
  std::string_view api_version() const override { return "v2"; }
  std::string_view docs_url() const override {
    return "https://docs.mollie.com/reference/list-payments";
  }
  std::vector<FieldDescriptor> credential_fields() const override;
  std::vector<FieldDescriptor> config_fields() const override;
  bool supports_sandbox() const override { return true; }

  // GET /methods with the key, after the key's own checks.
  IntegrationResult<void> test_connection(const ProviderContext& ctx) const override;
  IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override;

 private:
  ProviderClientFactory clients_;
  std::size_t max_pages_;
};

}  // namespace tallvane::integrations
