// integrations — the booking settings that connectors read out of an
// integration's configuration object (`integrations.config_json`): the
// payroll accounts, the web-shop accounts and the Mollie settlement accounts,
// each with the mode in which a sync books its own drafts. Each record takes
// only its own keys; the connector's other keys share the object and are
// skipped. Also the digest of one element of a provider's list page.
//
// A configuration that does not read is an error the connector must surface:
// the load_* functions log it and return it, and nothing here falls back to
// default accounts on a broken configuration (a sync would otherwise book to
// accounts nobody chose).
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::integrations {

// Which drafts a sync books by itself: none; those matched with "high"
// confidence; those matched "high", "medium" or "low".
enum class AutoConfirmMode : std::uint8_t { Never, GreenOnly, Always };

// "never", "green_only", "always".
std::string_view to_string(AutoConfirmMode v);

// The name as a string, or {"name": null}; names compared exactly.
core::json::Result<AutoConfirmMode> read_json(core::json::Value v,
                                              core::json::Tag<AutoConfirmMode>);
inline core::json::Result<AutoConfirmMode> deserialize_auto_confirm_mode(core::json::Value v) {
  return read_json(v, core::json::Tag<AutoConfirmMode>{});
}

// The mode a sync run acts on, read straight from the stored configuration
// text: the member `auto_confirm_mode` when it is exactly the string
// "green_only" or "always"; anything else (not JSON, not an object, missing,
// not a string, the object form, another text) is Never. Never fails.
AutoConfirmMode read_auto_confirm_mode(std::string_view config_json);

// The confidence a draft was matched with (`integration_events.match_confidence`):
// "high", "medium", "low"; any other text or none is None.
enum class MatchConfidence : std::uint8_t { High, Medium, Low, None };
MatchConfidence match_confidence_from_text(const std::optional<std::string>& text);

// Whether a sync run books a pending draft of this confidence by itself:
// GreenOnly takes High, Always takes all but None, Never none.
bool auto_confirm_accepts(AutoConfirmMode mode, MatchConfidence confidence);

// The connection settings of the payroll and web-shop connectors. Object
// form: their own keys, others skipped; array form: exactly two values.
// Each text may be a string or null (absent). `mock_base_url`, when not
// empty, replaces the service's base address (see base_url.hpp).
struct LoketConfig {
  std::optional<std::string> salary_administration_id;
  std::optional<std::string> mock_base_url;
  friend bool operator==(const LoketConfig&, const LoketConfig&) = default;
};
struct NmbrsConfig {
  std::optional<std::string> company_id;
  std::optional<std::string> mock_base_url;
  friend bool operator==(const NmbrsConfig&, const NmbrsConfig&) = default;
};
struct EmployesConfig {
  std::optional<std::string> company_id;
  std::optional<std::string> mock_base_url;
  friend bool operator==(const EmployesConfig&, const EmployesConfig&) = default;
};
struct ShopifyConfig {
  std::optional<std::string> shop_domain;
  std::optional<std::string> mock_base_url;
  friend bool operator==(const ShopifyConfig&, const ShopifyConfig&) = default;
};
struct WooConfig {
  std::optional<std::string> shop_url;
  std::optional<std::string> mock_base_url;
  friend bool operator==(const WooConfig&, const WooConfig&) = default;
};
core::json::Result<LoketConfig> read_LoketConfig(core::json::Value v);
core::json::Result<NmbrsConfig> read_NmbrsConfig(core::json::Value v);
core::json::Result<EmployesConfig> read_EmployesConfig(core::json::Value v);
core::json::Result<ShopifyConfig> read_ShopifyConfig(core::json::Value v);
core::json::Result<WooConfig> read_WooConfig(core::json::Value v);

// Every field has a default, so {} is a complete record; null is refused for
// the accounts.
struct PayrollBookingConfig {
  std::string bruto_loon_account_id = "4100";
  std::string sociale_lasten_kosten_account_id = "4110";
  std::string pensioen_kosten_account_id = "4120";
  std::string vakantiegeld_kosten_account_id = "4130";
  std::string loonheffing_account_id = "1820";
  std::string pensioen_te_betalen_account_id = "1830";
  std::string netto_te_betalen_account_id = "1840";
  std::string vakantiegeld_reservering_account_id = "1850";
  std::string sociale_lasten_te_betalen_account_id = "1860";
  AutoConfirmMode auto_confirm_mode = AutoConfirmMode::Never;

  friend bool operator==(const PayrollBookingConfig&, const PayrollBookingConfig&) = default;
};

// An absent account gives the draft an open issue, not a record error.
struct WebshopBookingConfig {
  std::optional<std::string> bank_webshop_account_id;
  std::optional<std::string> default_revenue_account_id;
  std::optional<std::string> vat_account_id;
  AutoConfirmMode auto_confirm_mode = AutoConfirmMode::Never;

  friend bool operator==(const WebshopBookingConfig&, const WebshopBookingConfig&) = default;
};

struct MollieSettlementConfig {
  std::optional<std::string> bank_account_id;
  std::optional<std::string> bank_mollie_account_id;

  friend bool operator==(const MollieSettlementConfig&, const MollieSettlementConfig&) = default;
};

// Object form: missing keys take their defaults, other keys are skipped.
// Array form: PayrollBookingConfig 0 to 10 values, WebshopBookingConfig 3 or
// 4, MollieSettlementConfig exactly 2. Any other JSON value fails.
core::json::Result<PayrollBookingConfig> read_PayrollBookingConfig(core::json::Value v);
core::json::Result<WebshopBookingConfig> read_WebshopBookingConfig(core::json::Value v);
core::json::Result<MollieSettlementConfig> read_MollieSettlementConfig(core::json::Value v);

// The record from the stored configuration text of integration
// `integration_id`. A text that does not read is logged (warning, target
// "tallvane::integrations") and returned as the validation error
// "error.integration.booking_config_invalid|record=<Record>".
storage::Result<PayrollBookingConfig> load_payroll_booking_config(std::string_view config_json,
                                                                  std::string_view integration_id);
storage::Result<WebshopBookingConfig> load_webshop_booking_config(std::string_view config_json,
                                                                  std::string_view integration_id);
storage::Result<MollieSettlementConfig> load_mollie_settlement_config(
    std::string_view config_json, std::string_view integration_id);

// Members in field order; an absent account as null.
void to_json(core::json::Json& j, const PayrollBookingConfig& r);
void to_json(core::json::Json& j, const WebshopBookingConfig& r);
void to_json(core::json::Json& j, const MollieSettlementConfig& r);

// One element of a provider's list page (Mollie payments, Stripe charges).
struct ProviderListItem {
  std::string id;
  std::string status;   // the element's `status` when a string, else "unknown"
  std::string payload;  // the element as compact JSON, members in the order received

  friend bool operator==(const ProviderListItem&, const ProviderListItem&) = default;
};

// The items of one page, in order; elements that are no object or have no
// string `id` are dropped. A page that is not an array counts as empty.
std::vector<ProviderListItem> collect_provider_list_items(const core::json::Json& page);

}  // namespace tallvane::integrations
