/*
 * Turns stored configuration into typed booking and connection records, writes the booking records
 * back as JSON, and decides which drafts a sync may book unattended. The load functions parse the
 * text through the matching record reader and turn a failure into a log line plus a validation
 * error. The confirm mode can be read in two ways: strictly as a field of a record, or alone by a
 * tolerant function that answers Never to whatever it does not recognise. The last function
 * reduces a provider's list page to its usable elements.
 */
#include "integrations/config_records.hpp"

#include "core/json.hpp"
#include "core/logging.hpp"

namespace tallvane::integrations {

using core::json::Json;
using core::json::RecordReader;
using core::json::Result;
using core::json::Tag;
using core::json::Value;

// Never leaves the switch by `break`, so a value outside the enumeration also ends at "never", the
// mode that books nothing.
std::string_view to_string(AutoConfirmMode v) {
  switch (v) {
    case AutoConfirmMode::GreenOnly:
      return "green_only";
    case AutoConfirmMode::Always:
      return "always";
    case AutoConfirmMode::Never:
      break;
  }
  return "never";
}

Result<AutoConfirmMode> read_json(Value v, Tag<AutoConfirmMode>) {
  // The names must stand in the order of the enumerators, because the index is cast straight to
  // the enum: "green_only" is index 1 and GreenOnly is 1. A new mode has to take the same place in
  // both.
  auto index = core::json::read_variant(v, {"never", "green_only", "always"});
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<AutoConfirmMode>(*index);
}

AutoConfirmMode read_auto_confirm_mode(std::string_view config_json) {
  // With exceptions switched off, a text that is not JSON gives a discarded value, which is no
  // object and so ends at Never on the next line.
  const Json config = Json::parse(config_json, nullptr, false);
  if (!config.is_object()) return AutoConfirmMode::Never;
  auto it = config.find("auto_confirm_mode");
  // The type test has to precede get_ref, which throws on a value of another type.
  // {"auto_confirm_mode": {"always": null}} therefore gives Never here, although the record
  // readers accept that form as Always.
  if (it == config.end() || !it->is_string()) return AutoConfirmMode::Never;
  const std::string& mode = it->get_ref<const std::string&>();
  if (mode == "green_only") return AutoConfirmMode::GreenOnly;
  if (mode == "always") return AutoConfirmMode::Always;
  // An unknown name turns automatic booking off, where the strict reader would refuse the whole
  // record.
  return AutoConfirmMode::Never;
}

// The comparison is exact, so "High" gives None, and a draft with None is not booked automatically
// in any mode.
MatchConfidence match_confidence_from_text(const std::optional<std::string>& text) {
  if (!text) return MatchConfidence::None;
  if (*text == "high") return MatchConfidence::High;
  if (*text == "medium") return MatchConfidence::Medium;
  if (*text == "low") return MatchConfidence::Low;
  return MatchConfidence::None;
}

// A Medium match is refused under GreenOnly and accepted under Always.
bool auto_confirm_accepts(AutoConfirmMode mode, MatchConfidence confidence) {
  switch (mode) {
    case AutoConfirmMode::GreenOnly:
      return confidence == MatchConfidence::High;
    case AutoConfirmMode::Always:
      // Even Always leaves out a draft without a recognised confidence, so it waits for someone to
      // confirm it.
      return confidence != MatchConfidence::None;
    case AutoConfirmMode::Never:
      break;
  }
  return false;
}

namespace {

// The two-member connection records: object or exactly two values.
template <class Record>
Result<Record> read_connection_config(Value v, std::string_view name, std::string_view first,
                                      std::optional<std::string> Record::*first_member) {
  // The member pointer says which field takes the first value, so one body serves every record
  // that also has a `mock_base_url`. For LoketConfig, ["123", null] gives the administration id
  // "123" and no test address.
  Record r;
  RecordReader reader(name);
  // This field must be registered before `mock_base_url`: in the array form the first value is the
  // provider's own setting and the second the address.
  reader.optional(first, r.*first_member);
  reader.optional("mock_base_url", r.mock_base_url);
  return reader.read(v, r);
}

}  // namespace

// This reader and the four below are also passed as plain function pointers in addresses.cpp, so
// their signatures have to stay alike.
Result<LoketConfig> read_LoketConfig(Value v) {
  return read_connection_config<LoketConfig>(v, "LoketConfig", "salary_administration_id",
                                             &LoketConfig::salary_administration_id);
}
Result<NmbrsConfig> read_NmbrsConfig(Value v) {
  return read_connection_config<NmbrsConfig>(v, "NmbrsConfig", "company_id",
                                             &NmbrsConfig::company_id);
}
Result<EmployesConfig> read_EmployesConfig(Value v) {
  return read_connection_config<EmployesConfig>(v, "EmployesConfig", "company_id",
                                                &EmployesConfig::company_id);
}
Result<ShopifyConfig> read_ShopifyConfig(Value v) {
  return read_connection_config<ShopifyConfig>(v, "ShopifyConfig", "shop_domain",
                                               &ShopifyConfig::shop_domain);
}
Result<WooConfig> read_WooConfig(Value v) {
  return read_connection_config<WooConfig>(v, "WooConfig", "shop_url", &WooConfig::shop_url);
}

Result<PayrollBookingConfig> read_PayrollBookingConfig(Value v) {
  // A default-built record supplies the fallbacks, which keeps the account numbers in the struct
  // alone. {"loonheffing_account_id": "1825"} changes that one account and leaves the gross wage
  // account at "4100".
  const PayrollBookingConfig defaults;
  PayrollBookingConfig r;
  RecordReader reader("PayrollBookingConfig");
  // The calls follow the field order, which is also the array order: ["4000"] sets the gross wage
  // account and leaves the other nine fields at their defaults.
  reader.with_default("bruto_loon_account_id", r.bruto_loon_account_id,
                      defaults.bruto_loon_account_id);
  reader.with_default("sociale_lasten_kosten_account_id", r.sociale_lasten_kosten_account_id,
                      defaults.sociale_lasten_kosten_account_id);
  reader.with_default("pensioen_kosten_account_id", r.pensioen_kosten_account_id,
                      defaults.pensioen_kosten_account_id);
  reader.with_default("vakantiegeld_kosten_account_id", r.vakantiegeld_kosten_account_id,
                      defaults.vakantiegeld_kosten_account_id);
  reader.with_default("loonheffing_account_id", r.loonheffing_account_id,
                      defaults.loonheffing_account_id);
  reader.with_default("pensioen_te_betalen_account_id", r.pensioen_te_betalen_account_id,
                      defaults.pensioen_te_betalen_account_id);
  reader.with_default("netto_te_betalen_account_id", r.netto_te_betalen_account_id,
                      defaults.netto_te_betalen_account_id);
  reader.with_default("vakantiegeld_reservering_account_id", r.vakantiegeld_reservering_account_id,
                      defaults.vakantiegeld_reservering_account_id);
  reader.with_default("sociale_lasten_te_betalen_account_id",
                      r.sociale_lasten_te_betalen_account_id,
                      defaults.sociale_lasten_te_betalen_account_id);
  // Tenth and last position, so an array of nine accounts reads with the mode Never.
  reader.with_default("auto_confirm_mode", r.auto_confirm_mode, AutoConfirmMode::Never);
  return reader.read(v, r);
}

Result<WebshopBookingConfig> read_WebshopBookingConfig(Value v) {
  WebshopBookingConfig r;
  RecordReader reader("WebshopBookingConfig");
  // An array needs a place for each of the three accounts, with null for one that is not set, and
  // only the mode after them may be left off. ["1100", "8000", null] reads as no VAT account and
  // mode Never.
  reader.optional("bank_webshop_account_id", r.bank_webshop_account_id);
  reader.optional("default_revenue_account_id", r.default_revenue_account_id);
  reader.optional("vat_account_id", r.vat_account_id);
  reader.with_default("auto_confirm_mode", r.auto_confirm_mode, AutoConfirmMode::Never);
  return reader.read(v, r);
}

// This record has no confirm mode, and its array form takes both accounts, null included.
Result<MollieSettlementConfig> read_MollieSettlementConfig(Value v) {
  MollieSettlementConfig r;
  RecordReader reader("MollieSettlementConfig");
  reader.optional("bank_account_id", r.bank_account_id);
  reader.optional("bank_mollie_account_id", r.bank_mollie_account_id);
  return reader.read(v, r);
}

namespace {

// `integration_id` is used for the log line only; it does not affect the result or appear in the
// returned error.
template <class T, class Read>
storage::Result<T> load_config(std::string_view text, std::string_view integration_id,
                               std::string_view record, Read read) {
  auto r = core::json::read_text(text, read);
  if (r) return std::move(*r);
  // The reader's message may quote configuration values; it goes to the log,
  // the caller gets only which record failed.
  TV_WARN("tallvane::integrations",
          "Booking configuration of integration {} does not read as {}: {}", integration_id, record,
          r.error().to_string());
  // The part after "|" carries the record name as a parameter, for example
  // "record=PayrollBookingConfig".
  return storage::fail(storage::DomainError::validation(
      "error.integration.booking_config_invalid|record=" + std::string(record)));
}

}  // namespace

storage::Result<PayrollBookingConfig> load_payroll_booking_config(std::string_view config_json,
                                                                  std::string_view integration_id) {
  return load_config<PayrollBookingConfig>(config_json, integration_id, "PayrollBookingConfig",
                                           read_PayrollBookingConfig);
}

storage::Result<WebshopBookingConfig> load_webshop_booking_config(std::string_view config_json,
                                                                  std::string_view integration_id) {
  return load_config<WebshopBookingConfig>(config_json, integration_id, "WebshopBookingConfig",
                                           read_WebshopBookingConfig);
}

// The text {} loads successfully with both accounts absent, so success does not mean that the
// accounts are set.
storage::Result<MollieSettlementConfig> load_mollie_settlement_config(
    std::string_view config_json, std::string_view integration_id) {
  return load_config<MollieSettlementConfig>(config_json, integration_id, "MollieSettlementConfig",
                                             read_MollieSettlementConfig);
}

// The member names must match those in read_PayrollBookingConfig. A misspelt one would be skipped
// as a foreign key on reading, and the default account would silently take its place.
void to_json(Json& j, const PayrollBookingConfig& r) {
  // Replaces whatever `j` held before, so no earlier members remain in the result.
  j = Json::object();
  j["bruto_loon_account_id"] = r.bruto_loon_account_id;
  j["sociale_lasten_kosten_account_id"] = r.sociale_lasten_kosten_account_id;
  j["pensioen_kosten_account_id"] = r.pensioen_kosten_account_id;
  j["vakantiegeld_kosten_account_id"] = r.vakantiegeld_kosten_account_id;
  j["loonheffing_account_id"] = r.loonheffing_account_id;
  j["pensioen_te_betalen_account_id"] = r.pensioen_te_betalen_account_id;
  j["netto_te_betalen_account_id"] = r.netto_te_betalen_account_id;
  j["vakantiegeld_reservering_account_id"] = r.vakantiegeld_reservering_account_id;
  j["sociale_lasten_te_betalen_account_id"] = r.sociale_lasten_te_betalen_account_id;
  // Written as the plain name, which the strict reader and read_auto_confirm_mode both understand.
  j["auto_confirm_mode"] = std::string(to_string(r.auto_confirm_mode));
}

void to_json(Json& j, const WebshopBookingConfig& r) {
  j = Json::object();
  // An absent account is written as null and reads back as absent, so the record survives a round
  // trip.
  core::json::set_or_null(j, "bank_webshop_account_id", r.bank_webshop_account_id);
  core::json::set_or_null(j, "default_revenue_account_id", r.default_revenue_account_id);
  core::json::set_or_null(j, "vat_account_id", r.vat_account_id);
  j["auto_confirm_mode"] = std::string(to_string(r.auto_confirm_mode));
}

void to_json(Json& j, const MollieSettlementConfig& r) {
  j = Json::object();
  core::json::set_or_null(j, "bank_account_id", r.bank_account_id);
  core::json::set_or_null(j, "bank_mollie_account_id", r.bank_mollie_account_id);
}

// For [{"id": "a"}, {"id": 7}, 5] the result is one item with id "a" and status "unknown".
// Elements that share an id are all kept.
std::vector<ProviderListItem> collect_provider_list_items(const Json& page) {
  std::vector<ProviderListItem> items;
  if (!page.is_array()) return items;
  for (const Json& element : page) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    // A numeric id is not converted to text; the element is left out without a log line.
    if (id == element.end() || !id->is_string()) continue;
    auto status = element.find("status");
    ProviderListItem item;
    item.id = id->get<std::string>();
    // A missing or non-string status does not cost the item its place, unlike a bad id.
    item.status =
        status != element.end() && status->is_string() ? status->get<std::string>() : "unknown";
    // The payload holds the whole element, including members that are not read here.
    item.payload = core::json::dump(element);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tallvane::integrations
