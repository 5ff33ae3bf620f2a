/*
 * Serves two JSON answers from one fixed in-memory table: the full profile of a single country and
 * the short list of countries on offer. A profile request cleans up the code it is given, scans
 * the table for it and hands the matching row to a shared JSON builder. When nothing matches, the
 * same builder gets generic values, so both cases have the same keys. The table is built on first
 * use and only read afterwards.
 */
#include "api/routes/settings/country_profile.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace tallvane::api::routes::settings {

namespace {

// The fields are views that own no text. The rows below fill them from string literals, which live
// as long as the program; a row built from a temporary string would dangle.
struct CountryEntry {
  std::string_view code;
  std::string_view name;
  std::string_view currency;
  std::string_view locale;
  std::string_view tax_module;
  std::string_view tax_module_status;
  std::string_view audit_export;
  std::string_view audit_export_status;
  std::vector<std::string_view> legal_forms;
  std::string_view account_code_preset;
  // Shown only in the list of countries; the profile leaves it out.
  std::string_view offered_status;
};

// The rows are filled by position, and nearly all fields have the same type, so two swapped values
// still compile. The size is part of the type: a seventh row needs the 6 raised here and in the
// return type, while a removed row without lowering it would leave an entry with empty texts in
// the country list.
const std::array<CountryEntry, 6>& country_catalogue() {
  static const std::array<CountryEntry, 6> catalogue = {{
      {"NL",
       "Nederland",
       "EUR",
       "nl-NL",
       "nl_ob",
       "production",
       "xaf_3_2",
       "production",
       {"eenmanszaak", "vof", "maatschap", "cv", "bv", "nv", "stichting", "vereniging",
        "cooperatie"},
       "nl_decimaalstelsel",
       "production"},
      {"BE",
       "Belgi\u00eb",
       "EUR",
       "nl-BE",
       "be_btw",
       "planned",
       "none",
       "planned",
       {"natuurlijk_persoon", "vof", "bvba", "nv", "vzw"},
       "be_mar",
       "planned"},
      {"DE",
       "Deutschland",
       "EUR",
       "de-DE",
       "de_ustva",
       "planned",
       "gobd",
       "planned",
       {"einzelunternehmer", "gbr", "ohg", "kg", "gmbh", "ug", "ag", "ev"},
       "de_skr03",
       "planned"},
      {"FR",
       "France",
       "EUR",
       "fr-FR",
       "fr_tva",
       "planned",
       "fec",
       "planned",
       {"ei", "eurl", "sarl", "sas", "sasu", "sa", "asso"},
       "fr_pcg",
       "planned"},
      {"GB",
       "United Kingdom",
       "GBP",
       "en-GB",
       "uk_vat",
       "planned",
       "none",
       "planned",
       {"sole_trader", "partnership", "ltd", "plc", "cic"},
       "uk_generic",
       "planned"},
      {"US",
       "United States",
       "USD",
       "en-US",
       "us_sales_tax",
       "planned",
       "none",
       "planned",
       {"sole_proprietor", "partnership", "llc", "s_corp", "c_corp", "non_profit"},
       "us_gaap",
       "planned"},
  }};
  return catalogue;
}

// The arguments are matched by position and most share one type, so a call must keep this order
// exactly.
core::json::Json country_profile_json(std::string_view code, std::string_view name,
                                      std::string_view currency, std::string_view locale,
                                      std::string_view tax_module, std::string_view tax_status,
                                      std::string_view audit_export, std::string_view audit_status,
                                      const std::vector<std::string_view>& legal_forms,
                                      std::string_view preset) {
  core::json::Json out = core::json::Json::object();
  out["country_code"] = std::string(code);
  out["country_name"] = std::string(name);
  out["currency"] = std::string(currency);
  out["locale_default"] = std::string(locale);
  out["tax_module"] = std::string(tax_module);
  out["tax_module_status"] = std::string(tax_status);
  out["audit_export"] = std::string(audit_export);
  out["audit_export_status"] = std::string(audit_status);
  // Starting from an explicit array makes an empty list of forms come out as [] and not as null.
  core::json::Json forms = core::json::Json::array();
  for (std::string_view form : legal_forms) forms.push_back(std::string(form));
  out["legal_forms"] = std::move(forms);
  out["account_code_preset"] = std::string(preset);
  return out;
}

}  // namespace

core::json::Json build_country_profile(std::string_view code) {
  // Trimming comes before the length test, so " nl " becomes "NL" and is found.
  const std::string normalised = core::to_uppercase(core::trim(code));
  if (normalised.size() == 2) {
    // The alias affects the lookup only: "uk" finds the GB row, and the answer then carries "GB"
    // as its code. The view may point into `normalised`, which outlives the loop.
    const std::string_view wanted = normalised == "UK" ? std::string_view("GB") : normalised;
    for (const CountryEntry& c : country_catalogue()) {
      if (c.code != wanted) continue;
      return country_profile_json(c.code, c.name, c.currency, c.locale, c.tax_module,
                                  c.tax_module_status, c.audit_export, c.audit_export_status,
                                  c.legal_forms, c.account_code_preset);
    }
  }
  // Reached for a code of another length as well as for two letters without a row. The cleaned
  // code doubles as the name: "xx" gives "XX" for both, and an empty code gives two empty texts.
  return country_profile_json(normalised, normalised, "EUR", "en-GB", "none", "none", "none",
                              "none", {}, "generic");
}

core::json::Json available_countries() {
  core::json::Json out = core::json::Json::array();
  for (const CountryEntry& c : country_catalogue()) {
    core::json::Json entry = core::json::Json::object();
    entry["code"] = std::string(c.code);
    entry["name"] = std::string(c.name);
    entry["status"] = std::string(c.offered_status);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tallvane::api::routes::settings
