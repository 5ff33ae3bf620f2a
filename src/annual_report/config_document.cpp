/*
 * Writes a company's annual-report configuration to one JSON document and reads such a document
 * back into a company, possibly another one. Export turns table rows into arrays, with the account
 * rules supplied by booking_templates. Import runs its steps inside one write transaction, and
 * their order matters: sections come before their account mappings and stakeholders before profit
 * shares, because each first step returns a map from document ids to database ids that the next
 * one needs. Existing sections, stakeholders, assets and rules are kept as they are, while
 * mappings, texts and profit shares are overwritten.
 */
#include "annual_report/config_document.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "annual_report/decimal_field.hpp"
#include "booking_templates/account_rules.hpp"
#include "core/date.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "fixed_assets/register.hpp"

namespace tallvane::annual_report {

namespace {

using core::json::Json;
using storage::DomainError;
using storage::Null;
using storage::Row;
using storage::Value;

namespace bt = tallvane::booking_templates;

// ---- export -----------------------------------------------------------------

Json config_text_or_null(const Row& r, std::size_t i) {
  // NULL is written as JSON null, which config_text reads as absent on import and
  // config_optional_value stores as NULL again, so the difference from an empty text survives the
  // round trip.
  if (r.is_null(i)) return Json(nullptr);
  return Json(r.str(i));
}

storage::Result<std::vector<Row>> config_rows(storage::Connection& conn, std::string_view sql,
                                              std::string_view company) {
  // The statement must use the company as its one parameter, ?1.
  return conn.query(sql, {std::string(company)});
}

// ---- import: reading the document --------------------------------------------

// A value counts only with the JSON type its key needs; anything else is absent.
const Json* config_member(const Json& item, const char* key) {
  // An array element that is not an object, such as a bare number, thus reads as an item without
  // keys, and no caller has to test for it.
  if (!item.is_object()) return nullptr;
  auto it = item.find(key);
  // The pointer refers into the item itself, so it is valid only while the document is unchanged.
  return it == item.end() ? nullptr : &*it;
}

std::optional<std::string> config_text(const Json& item, const char* key) {
  const Json* v = config_member(item, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string config_text_or(const Json& item, const char* key, std::string_view fallback) {
  // The fallback stands in for a missing key and for a value that is not text, but an empty string
  // counts as given and is returned as it is.
  return config_text(item, key).value_or(std::string(fallback));
}

std::optional<std::int64_t> config_integer(const Json& item, const char* key) {
  const Json* v = config_member(item, key);
  if (v == nullptr) return std::nullopt;
  // Unsigned numbers are tested first and held to the signed maximum, so 9223372036854775808 is
  // read as absent instead of wrapping to a negative value.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  // Fractions and numbers written as text end here: a priority of "5" is absent and the caller's
  // default applies.
  return std::nullopt;
}

std::optional<bool> config_bool(const Json& item, const char* key) {
  const Json* v = config_member(item, key);
  // The numbers 0 and 1 are not accepted as booleans; they give the caller's default.
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

Value config_optional_value(const std::optional<std::string>& text) {
  // Absent text becomes SQL NULL, whereas empty text is stored as an empty string.
  if (!text) return Null{};
  return *text;
}

// The items of one array of the document; none when the key holds no array.
const Json& config_items(const Json& data, const char* key) {
  // Static because the function returns a reference, which must outlive the call when the document
  // has no such array.
  static const Json kNoItems = Json::array();
  const Json* v = config_member(data, key);
  return v != nullptr && v->is_array() ? *v : kNoItems;
}

DomainError config_item_error(std::string_view array, std::size_t index, std::string_view what) {
  // The index counts from zero, so a nameless third stakeholder is reported as 'stakeholders[2]:
  // name is required'.
  return DomainError::validation(fmt::format("{}[{}]: {}", array, index, what));
}

// A decimal field of an item, held to the request check of decimals.
storage::Result<void> config_check_decimal(std::string_view array, std::size_t index,
                                           std::string_view text, std::string_view field) {
  // Only the check matters here: the parsed value is dropped and the callers store the text as the
  // document gave it. The message is rewrapped to name the array and item.
  if (auto ok = parse_decimal_field(text, field); !ok) {
    return std::unexpected(config_item_error(array, index, ok.error().message));
  }
  return {};
}

// A date field: exactly "YYYY-MM-DD" and a real date.
storage::Result<void> config_check_date(std::string_view array, std::size_t index,
                                        std::string_view text, std::string_view field) {
  if (core::Date::parse(text)) return {};
  return std::unexpected(config_item_error(
      array, index, fmt::format("Invalid date for '{}': {} (expected YYYY-MM-DD)", field, text)));
}

storage::Result<std::optional<std::int64_t>> config_find_section(storage::Connection& conn,
                                                                 std::string_view company,
                                                                 const std::string& parent,
                                                                 const std::string& label) {
  // If several sections share parent and label, the lowest id is taken, so repeated imports settle
  // on the same row.
  auto row = conn.query_one(
      "SELECT id FROM annual_report_sections WHERE company_id = ?1 AND parent = ?2 AND label = ?3 "
      "ORDER BY id LIMIT 1",
      {std::string(company), parent, label});
  if (!row) return std::unexpected(std::move(row.error()));
  // An empty optional means that no such section exists, which is not an error; the outer result
  // carries database failures.
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>((*row)->int64(0));
}

// Drops what execute returns on success, so that the import steps can pass this result on as their
// own.
storage::Result<void> config_run(storage::Connection& conn, std::string_view sql,
                                 const std::vector<Value>& params) {
  auto r = conn.execute(sql, params);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// ---- import: the steps ----------------------------------------------------------

storage::Result<void> delete_company_config(storage::Connection& conn, std::string_view company) {
  // Rows that refer to others go first: mappings before sections, profit shares before
  // stakeholders. The two rule tables are also filtered on scope, so global rules survive a
  // replace.
  for (std::string_view sql : {
           "DELETE FROM annual_report_section_accounts WHERE company_id = ?1",
           "DELETE FROM annual_report_sections WHERE company_id = ?1",
           "DELETE FROM annual_report_texts WHERE company_id = ?1",
           "DELETE FROM partner_profit_shares WHERE company_id = ?1",
           "DELETE FROM stakeholders WHERE company_id = ?1",
           "DELETE FROM fixed_assets WHERE company_id = ?1",
           "DELETE FROM account_suggestion_rules WHERE scope = 'company' AND company_id = ?1",
           "DELETE FROM account_exclusion_rules WHERE scope = 'company' AND company_id = ?1",
       }) {
    if (auto r = config_run(conn, sql, {std::string(company)}); !r) return r;
  }
  return {};
}

using SectionMap = std::map<std::int64_t, std::int64_t>;

storage::Result<SectionMap> import_sections(storage::Connection& conn, std::string_view company,
                                            const Json& data) {
  // Maps a section id of the document to the id in this database. With local_id 12 stored as row
  // 40, a mapping that names section 12 is later written to section 40.
  SectionMap map;
  for (const Json& item : config_items(data, "sections")) {
    const std::int64_t local_id = config_integer(item, "local_id").value_or(0);
    const std::string parent = config_text_or(item, "parent", "");
    const std::string label = config_text_or(item, "label", "");
    auto found = config_find_section(conn, company, parent, label);
    if (!found) return std::unexpected(std::move(found.error()));
    // A section with the same parent and label is reused without changing its sort order or flags.
    // This also joins two document items with equal parent and label into one row.
    if (*found) {
      map[local_id] = **found;
      continue;
    }
    // Without the keys a section shows its detail and is not calculated; both flags are stored as
    // 1 or 0.
    auto r = config_run(
        conn,
        "INSERT INTO annual_report_sections (company_id, parent, sort_order, label, show_detail, "
        "calculated, calculated_formula) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {std::string(company), parent, config_integer(item, "sort_order").value_or(0), label,
         std::int64_t{config_bool(item, "show_detail").value_or(true) ? 1 : 0},
         std::int64_t{config_bool(item, "calculated").value_or(false) ? 1 : 0},
         config_optional_value(config_text(item, "calculated_formula"))});
    if (!r) return std::unexpected(std::move(r.error()));
    // Must be read directly after the insert, since another insert on this connection would change
    // it.
    map[local_id] = conn.last_insert_rowid();
  }
  return map;
}

storage::Result<void> import_section_accounts(storage::Connection& conn, std::string_view company,
                                              const Json& data, const SectionMap& sections) {
  for (const Json& item : config_items(data, "section_accounts")) {
    const std::string account = config_text_or(item, "account_id", "");
    // An item without an account has nothing to map and is skipped, not reported.
    if (account.empty()) continue;
    std::optional<std::int64_t> section;
    if (auto local = config_integer(item, "section_local_id")) {
      // The document's own section id is tried first, as it stays exact even where the label alone
      // would be ambiguous.
      if (auto it = sections.find(*local); it != sections.end()) section = it->second;
    }
    // The parent and label serve a document that has mappings but not the matching entry in its
    // sections array; they can then point at a section the company already has.
    if (!section) {
      auto parent = config_text(item, "section_parent");
      auto label = config_text(item, "section_label");
      if (parent && label) {
        auto found = config_find_section(conn, company, *parent, *label);
        if (!found) return std::unexpected(std::move(found.error()));
        section = *found;
      }
    }
    // A mapping whose section cannot be found either way is left out without failing the import.
    if (!section) continue;
    // An account belongs to one section of its company: the imported mapping
    // takes it out of any other.
    if (auto r = config_run(conn,
                            "DELETE FROM annual_report_section_accounts WHERE company_id = ?1 AND "
                            "account_id = ?2 AND section_id <> ?3",
                            {std::string(company), account, *section});
        !r) {
      return r;
    }
    // When the account is already in this section, the conflict branch updates its caption and
    // sort order, so importing the same document again adds no second row.
    if (auto r = config_run(
            conn,
            "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id, "
            "sub_label, sort_order) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (section_id, "
            "account_id) DO UPDATE SET sub_label = excluded.sub_label, sort_order = "
            "excluded.sort_order",
            {*section, std::string(company), account,
             config_optional_value(config_text(item, "sub_label")),
             config_integer(item, "sort_order").value_or(0)});
        !r) {
      return r;
    }
  }
  return {};
}

storage::Result<void> import_texts(storage::Connection& conn, std::string_view company,
                                   const Json& data) {
  for (const Json& item : config_items(data, "texts")) {
    const std::string key = config_text_or(item, "key", "");
    // A text without a key is skipped; one with a key but no value is stored as an empty text and
    // replaces what was there.
    if (key.empty()) continue;
    if (auto r = config_run(conn, R"sql(
          INSERT INTO annual_report_texts (company_id, key, value, updated_at)
          VALUES (?1, ?2, ?3, datetime('now'))
          ON CONFLICT (company_id, key) DO UPDATE SET value = excluded.value,
                                                      updated_at = datetime('now') )sql",
                            {std::string(company), key, config_text_or(item, "value", "")});
        !r) {
      return r;
    }
  }
  return {};
}

using StakeholderMap = std::map<std::string, std::string>;

storage::Result<StakeholderMap> import_stakeholders(storage::Connection& conn,
                                                    std::string_view company, const Json& data) {
  // Maps a stakeholder id of the document to the id in this company, for use by
  // import_profit_shares.
  StakeholderMap map;
  std::size_t index = 0;
  for (const Json& item : config_items(data, "stakeholders")) {
    // Advanced before the skips below, so an error names the item's real position in the document.
    // The later steps count in the same way.
    const std::size_t at = index++;
    const std::string id = config_text_or(item, "id", "");
    // An item without an id is skipped before its name is checked, since no profit share could
    // refer to it.
    if (id.empty()) continue;
    const std::string name = config_text_or(item, "name", "");
    // The register never holds a blank name, whichever road a row takes in.
    if (core::trim(name).empty()) {
      return std::unexpected(config_item_error("stakeholders", at, "name is required"));
    }
    // These are texts and not numbers, as decimals are stored as text. The export may write a null
    // interest rate, which becomes 0 here.
    const std::string share = config_text_or(item, "share_pct", "100.00");
    const std::string interest = config_text_or(item, "interest_rate_pct", "0");
    // The decimals are checked before the name is looked up, so an unreadable share fails the
    // import even when the stakeholder already exists.
    if (auto ok = config_check_decimal("stakeholders", at, share, "share_pct"); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = config_check_decimal("stakeholders", at, interest, "interest_rate_pct"); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    auto found = conn.query_one(
        "SELECT id FROM stakeholders WHERE company_id = ?1 AND name = ?2 ORDER BY rowid LIMIT 1",
        {std::string(company), name});
    if (!found) return std::unexpected(std::move(found.error()));
    // A stakeholder of the same name is taken to be the same person: the stored row keeps its
    // share and accounts, and only the id is mapped so that profit shares reach it.
    if (*found) {
      map[id] = (*found)->str(0);
      continue;
    }
    // The document's id serves as a lookup key and is not stored, because in a copy between
    // companies it can still belong to the source company's row.
    std::string new_id = core::new_uuid_v4();
    if (auto r = config_run(
            conn,
            "INSERT INTO stakeholders (id, company_id, name, role, share_pct, capital_account_id, "
            "current_account_id, interest_rate_pct, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
            "?7, ?8, ?9)",
            {new_id, std::string(company), name, config_text_or(item, "role", "partner"), share,
             config_optional_value(config_text(item, "capital_account_id")),
             config_optional_value(config_text(item, "current_account_id")), interest,
             config_integer(item, "sort_order").value_or(0)});
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    // Recorded only after the insert has succeeded; moving new_id earlier would leave the insert
    // without its id.
    map[id] = std::move(new_id);
  }
  return map;
}

storage::Result<void> import_profit_shares(storage::Connection& conn, std::string_view company,
                                           const Json& data, const StakeholderMap& stakeholders) {
  std::size_t index = 0;
  for (const Json& item : config_items(data, "profit_shares")) {
    const std::size_t at = index++;
    const std::string given = config_text_or(item, "stakeholder_id", "");
    const std::int64_t year = config_integer(item, "fiscal_year").value_or(0);
    // Without a stakeholder or a year the row would have no usable key. A year of 0 is treated
    // like a missing one.
    if (given.empty() || year == 0) continue;
    // Starts as the given id and is replaced when the document itself defined that stakeholder,
    // since import may have stored it under another id.
    std::string stakeholder = given;
    if (auto it = stakeholders.find(given); it != stakeholders.end()) {
      stakeholder = it->second;
    } else {
      // Not one of the document's stakeholders: only a stakeholder of the
      // target company itself may be named, never another company's.
      auto own = conn.query_one("SELECT 1 FROM stakeholders WHERE company_id = ?1 AND id = ?2",
                                {std::string(company), given});
      if (!own) return std::unexpected(std::move(own.error()));
      if (!*own) {
        return std::unexpected(config_item_error(
            "profit_shares", at,
            fmt::format("stakeholder '{}' is not a stakeholder of this company", given)));
      }
    }
    const std::string share = config_text_or(item, "share_pct", "0");
    const std::string interest = config_text_or(item, "fixed_interest_amount", "0");
    if (auto ok = config_check_decimal("profit_shares", at, share, "share_pct"); !ok) return ok;
    if (auto ok = config_check_decimal("profit_shares", at, interest, "fixed_interest_amount");
        !ok) {
      return ok;
    }
    // One row exists per company, stakeholder and year. Importing a share for a year that is
    // already there overwrites the share, interest and notes, with absent notes clearing the old
    // ones.
    if (auto r = config_run(conn, R"sql(
          INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, share_pct,
                                             fixed_interest_amount, notes, updated_at)
          VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))
          ON CONFLICT (company_id, stakeholder_id, fiscal_year) DO UPDATE SET
            share_pct = excluded.share_pct, fixed_interest_amount = excluded.fixed_interest_amount,
            notes = excluded.notes, updated_at = datetime('now') )sql",
                            {std::string(company), stakeholder, year, share, interest,
                             config_optional_value(config_text(item, "notes"))});
        !r) {
      return r;
    }
  }
  return {};
}

storage::Result<void> import_fixed_assets(storage::Connection& conn, std::string_view company,
                                          const Json& data) {
  std::size_t index = 0;
  for (const Json& item : config_items(data, "fixed_assets")) {
    const std::size_t at = index++;
    std::string id = config_text_or(item, "id", "");
    // An asset without an id is skipped before its other fields are checked.
    if (id.empty()) continue;
    // There is no usable default for the purchase date: a missing one becomes an empty text and
    // fails the date check below.
    const std::string purchase_date = config_text_or(item, "purchase_date", "");
    const std::string price = config_text_or(item, "purchase_price", "0");
    const std::string residual = config_text_or(item, "residual_value", "0");
    const std::optional<std::string> disposed = config_text(item, "disposed_date");
    // A missing or non-integer term becomes 5 years, while a given 0 is kept and rejected below.
    const std::int64_t years = config_integer(item, "depreciation_years").value_or(5);
    if (auto ok = config_check_date("fixed_assets", at, purchase_date, "purchase_date"); !ok) {
      return ok;
    }
    // An asset without a disposal date is valid; the date is checked only if the document gives
    // one.
    if (disposed) {
      if (auto ok = config_check_date("fixed_assets", at, *disposed, "disposed_date"); !ok) {
        return ok;
      }
    }
    if (auto ok = config_check_decimal("fixed_assets", at, price, "purchase_price"); !ok) return ok;
    if (auto ok = config_check_decimal("fixed_assets", at, residual, "residual_value"); !ok) {
      return ok;
    }
    if (years < 1) {
      return std::unexpected(
          config_item_error("fixed_assets", at, "depreciation_years must be >= 1"));
    }
    // Both ends of the range are checked here, so a term of 1 and one of exactly
    // kMaxDepreciationYears are accepted.
    if (years > fixed_assets::kMaxDepreciationYears) {
      return std::unexpected(config_item_error(
          "fixed_assets", at,
          fmt::format("depreciation_years must be <= {}", fixed_assets::kMaxDepreciationYears)));
    }
    // Looked up by id without a company filter, because an id taken by another company must be
    // noticed too. After a replace the company's own rows are gone, so its assets get their old
    // ids back.
    auto owner = conn.query_one("SELECT company_id FROM fixed_assets WHERE id = ?1", {id});
    if (!owner) return std::unexpected(std::move(owner.error()));
    if (*owner) {
      // The company has this asset already (a restore): left as it is. An id
      // another company uses is that company's asset: the copy gets its own id.
      if ((*owner)->str(0) == company) continue;
      id = core::new_uuid_v4();
    }
    // The method falls back to linear; the account references are stored as given and not checked
    // against the chart here.
    if (auto r = config_run(
            conn,
            "INSERT INTO fixed_assets (id, company_id, description, category, purchase_date, "
            "purchase_price, depreciation_method, depreciation_years, asset_account_id, "
            "accumulated_depreciation_account_id, expense_account_id, disposed_date, "
            "residual_value, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
            "?13, ?14)",
            {id, std::string(company), config_text_or(item, "description", ""),
             config_optional_value(config_text(item, "category")), purchase_date, price,
             config_text_or(item, "depreciation_method", "linear"), years,
             config_optional_value(config_text(item, "asset_account_id")),
             config_optional_value(config_text(item, "accumulated_depreciation_account_id")),
             config_optional_value(config_text(item, "expense_account_id")),
             config_optional_value(disposed), residual,
             config_optional_value(config_text(item, "notes"))});
        !r) {
      return r;
    }
  }
  return {};
}

// The key by which two rules of one scope are the same rule, with the
// company for company rules.
using ConfigRuleKey = std::tuple<std::string, std::string, std::string, std::string>;

storage::Result<void> import_suggestion_rules(storage::Connection& conn, std::string_view company,
                                              const Json& data) {
  auto existing = bt::list_suggestion_rules(conn, company, bt::AccountRuleListScope::Both);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // Starts with the stored rules and grows with the imported ones, so it catches repeats within
  // the document as well.
  std::set<ConfigRuleKey> seen;
  for (const auto& r : *existing) {
    // Prefix and account type share one field of the key, joined by a newline so that the two
    // parts stay apart: prefix 46 with type any becomes 46, a newline, then any. The key built for
    // imported rules must be composed in the same way.
    seen.insert(
        {r.scope, r.company_id.value_or(""), r.prefix + '\n' + r.account_type, r.section_label});
  }
  std::size_t index = 0;
  for (const Json& item : config_items(data, "suggestion_rules")) {
    const std::size_t at = index++;
    bt::AccountSuggestionRule rule;
    rule.scope = config_text_or(item, "scope", "company");
    rule.prefix = config_text_or(item, "prefix", "");
    rule.section_label = config_text_or(item, "section_label", "");
    // A rule without a prefix or a label is skipped before validation, so it does not fail the
    // import.
    if (rule.prefix.empty() || rule.section_label.empty()) continue;
    rule.account_type = config_text_or(item, "account_type", "any");
    rule.priority = config_integer(item, "priority").value_or(0);
    rule.notes = config_text(item, "notes");
    // The target company is filled in and not read from the document, which is how a company rule
    // moves along to another company. A global rule keeps no company.
    if (rule.scope == "company") rule.company_id = std::string(company);
    // Validation comes before the duplicate test, so an invalid rule is reported even if it
    // repeats an earlier one.
    if (auto ok = bt::validate_suggestion_rule(rule); !ok) {
      return std::unexpected(config_item_error("suggestion_rules", at, ok.error().message));
    }
    ConfigRuleKey key{rule.scope, rule.company_id.value_or(""),
                      rule.prefix + '\n' + rule.account_type, rule.section_label};
    // insert reports false for a known key. Priority and notes are not part of the key, so a rule
    // that differs only in those is left as stored.
    if (!seen.insert(key).second) continue;
    if (auto r = bt::create_suggestion_rule(conn, rule); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return {};
}

storage::Result<void> import_exclusion_rules(storage::Connection& conn, std::string_view company,
                                             const Json& data) {
  auto existing = bt::list_exclusion_rules(conn, company, bt::AccountRuleListScope::Both);
  if (!existing) return std::unexpected(std::move(existing.error()));
  std::set<ConfigRuleKey> seen;
  for (const auto& r : *existing) {
    // Here the key is scope, company, match type and pattern; target_scope is left out, so two
    // rules that differ only in their target count as the same.
    seen.insert({r.scope, r.company_id.value_or(""), r.match_type, r.pattern});
  }
  std::size_t index = 0;
  for (const Json& item : config_items(data, "exclusion_rules")) {
    const std::size_t at = index++;
    bt::AccountExclusionRule rule;
    rule.scope = config_text_or(item, "scope", "company");
    rule.pattern = config_text_or(item, "pattern", "");
    // A rule without a pattern is skipped, as it would have nothing to match.
    if (rule.pattern.empty()) continue;
    // An absent match type means prefix and an absent target means pl_all, both set before
    // validation so that the defaults are checked too.
    rule.match_type = config_text_or(item, "match_type", "prefix");
    rule.target_scope = config_text_or(item, "target_scope", "pl_all");
    rule.notes = config_text(item, "notes");
    if (rule.scope == "company") rule.company_id = std::string(company);
    if (auto ok = bt::validate_exclusion_rule(rule); !ok) {
      return std::unexpected(config_item_error("exclusion_rules", at, ok.error().message));
    }
    // The fields must stand in the same order as in the set built from the stored rules, or no
    // duplicate would be recognised.
    ConfigRuleKey key{rule.scope, rule.company_id.value_or(""), rule.match_type, rule.pattern};
    if (!seen.insert(key).second) continue;
    if (auto r = bt::create_exclusion_rule(conn, rule); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return {};
}

}  // namespace

storage::Result<Json> export_annual_report_config(storage::Connection& conn,
                                                  std::string_view company,
                                                  bool include_global_rules,
                                                  const core::Timestamp& now) {
  Json doc = Json::object();
  doc["version"] = 1;
  doc["exported_at"] = now.to_rfc3339();
  // Read back by config_import_target when the request names no company.
  doc["source_company_id"] = std::string(company);
  doc["include_global_rules"] = include_global_rules;

  // A full sort order ending in the id makes two exports of unchanged data list the rows alike;
  // the queries below end in a distinguishing column for the same reason.
  auto sections = config_rows(conn, R"sql(
    SELECT id, parent, sort_order, label, show_detail, calculated, calculated_formula
      FROM annual_report_sections WHERE company_id = ?1 ORDER BY parent, sort_order, id)sql",
                              company);
  if (!sections) return std::unexpected(std::move(sections.error()));
  Json arr = Json::array();
  for (const Row& r : *sections) {
    Json o = Json::object();
    // The row's own id, which means nothing in another database; it ties the mappings below to
    // their sections within the document.
    o["local_id"] = r.int64(0);
    o["parent"] = r.str(1);
    o["sort_order"] = r.int64(2);
    o["label"] = r.str(3);
    o["show_detail"] = r.int64(4) != 0;
    o["calculated"] = r.int64(5) != 0;
    o["calculated_formula"] = config_text_or_null(r, 6);
    arr.push_back(std::move(o));
  }
  doc["sections"] = std::move(arr);

  // The join also compares the companies, so a mapping that points at another company's section is
  // not exported.
  auto mappings = config_rows(conn, R"sql(
    SELECT sa.section_id, s.parent, s.label, sa.account_id, sa.sub_label, sa.sort_order
      FROM annual_report_section_accounts sa
      JOIN annual_report_sections s ON s.id = sa.section_id AND s.company_id = sa.company_id
     WHERE sa.company_id = ?1
     ORDER BY s.parent, s.sort_order, s.id, sa.sort_order, sa.account_id)sql",
                              company);
  if (!mappings) return std::unexpected(std::move(mappings.error()));
  // The array was moved into the document, so it needs a fresh value before it is filled again.
  arr = Json::array();
  for (const Row& r : *mappings) {
    Json o = Json::object();
    o["section_local_id"] = r.int64(0);
    // Parent and label are written next to the id so that import can still find the section by
    // name when the id is not in its map.
    o["section_parent"] = r.str(1);
    o["section_label"] = r.str(2);
    o["account_id"] = r.str(3);
    o["sub_label"] = config_text_or_null(r, 4);
    o["sort_order"] = r.int64(5);
    arr.push_back(std::move(o));
  }
  doc["section_accounts"] = std::move(arr);

  auto texts = config_rows(
      conn, "SELECT key, value FROM annual_report_texts WHERE company_id = ?1 ORDER BY key",
      company);
  if (!texts) return std::unexpected(std::move(texts.error()));
  arr = Json::array();
  for (const Row& r : *texts) {
    Json o = Json::object();
    o["key"] = r.str(0);
    o["value"] = r.str(1);
    arr.push_back(std::move(o));
  }
  doc["texts"] = std::move(arr);

  auto stakeholders = config_rows(conn, R"sql(
    SELECT id, name, role, share_pct, capital_account_id, current_account_id, interest_rate_pct,
           sort_order
      FROM stakeholders WHERE company_id = ?1 ORDER BY sort_order, name, id)sql",
                                  company);
  if (!stakeholders) return std::unexpected(std::move(stakeholders.error()));
  arr = Json::array();
  for (const Row& r : *stakeholders) {
    Json o = Json::object();
    // Kept so that the profit shares can name their stakeholder; import translates it to the id
    // used in the target company.
    o["id"] = r.str(0);
    o["name"] = r.str(1);
    o["role"] = r.str(2);
    o["share_pct"] = r.str(3);
    o["capital_account_id"] = config_text_or_null(r, 4);
    o["current_account_id"] = config_text_or_null(r, 5);
    // The rate may be NULL and is then written as null, unlike share_pct, which is read as plain
    // text.
    o["interest_rate_pct"] = config_text_or_null(r, 6);
    o["sort_order"] = r.int64(7);
    arr.push_back(std::move(o));
  }
  doc["stakeholders"] = std::move(arr);

  auto shares = config_rows(conn, R"sql(
    SELECT stakeholder_id, fiscal_year, share_pct, fixed_interest_amount, notes
      FROM partner_profit_shares WHERE company_id = ?1 ORDER BY fiscal_year, stakeholder_id)sql",
                            company);
  if (!shares) return std::unexpected(std::move(shares.error()));
  arr = Json::array();
  for (const Row& r : *shares) {
    Json o = Json::object();
    o["stakeholder_id"] = r.str(0);
    o["fiscal_year"] = r.int64(1);
    o["share_pct"] = r.str(2);
    o["fixed_interest_amount"] = r.str(3);
    o["notes"] = config_text_or_null(r, 4);
    arr.push_back(std::move(o));
  }
  doc["profit_shares"] = std::move(arr);

  auto assets = config_rows(conn, R"sql(
    SELECT id, description, category, purchase_date, purchase_price, depreciation_method,
           depreciation_years, asset_account_id, accumulated_depreciation_account_id,
           expense_account_id, disposed_date, residual_value, notes
      FROM fixed_assets WHERE company_id = ?1 ORDER BY purchase_date, id)sql",
                            company);
  if (!assets) return std::unexpected(std::move(assets.error()));
  arr = Json::array();
  for (const Row& r : *assets) {
    Json o = Json::object();
    // Import reuses this id if it is free, so a restore keeps an asset's identity.
    o["id"] = r.str(0);
    o["description"] = r.str(1);
    o["category"] = config_text_or_null(r, 2);
    o["purchase_date"] = r.str(3);
    o["purchase_price"] = r.str(4);
    o["depreciation_method"] = r.str(5);
    o["depreciation_years"] = r.int64(6);
    o["asset_account_id"] = config_text_or_null(r, 7);
    o["accumulated_depreciation_account_id"] = config_text_or_null(r, 8);
    o["expense_account_id"] = config_text_or_null(r, 9);
    o["disposed_date"] = config_text_or_null(r, 10);
    o["residual_value"] = r.str(11);
    o["notes"] = config_text_or_null(r, 12);
    arr.push_back(std::move(o));
  }
  doc["fixed_assets"] = std::move(arr);

  // Company and global rules come back in the same lists, told apart by scope; the last argument
  // decides whether global ones are included.
  auto rules = bt::export_account_rules(conn, company, true, true, include_global_rules);
  if (!rules) return std::unexpected(std::move(rules.error()));
  arr = Json::array();
  for (const auto& rule : rules->suggestions) {
    Json o = Json::object();
    // The rule's company is not written, since import gives company rules the company it writes
    // to.
    o["scope"] = rule.scope;
    o["prefix"] = rule.prefix;
    o["account_type"] = rule.account_type;
    o["section_label"] = rule.section_label;
    o["priority"] = rule.priority;
    o["notes"] = rule.notes ? Json(*rule.notes) : Json(nullptr);
    arr.push_back(std::move(o));
  }
  doc["suggestion_rules"] = std::move(arr);
  arr = Json::array();
  for (const auto& rule : rules->exclusions) {
    Json o = Json::object();
    o["scope"] = rule.scope;
    o["match_type"] = rule.match_type;
    o["pattern"] = rule.pattern;
    o["target_scope"] = rule.target_scope;
    o["notes"] = rule.notes ? Json(*rule.notes) : Json(nullptr);
    arr.push_back(std::move(o));
  }
  doc["exclusion_rules"] = std::move(arr);
  return doc;
}

std::string config_import_target(const std::optional<std::string>& body_company, const Json& data) {
  // A company named in the request wins over the one in the document, even if it is an empty text;
  // 'default' remains when neither is present.
  if (body_company) return *body_company;
  if (auto source = config_text(data, "source_company_id")) return *source;
  return "default";
}

bool config_holds_global_rule(const Json& data) {
  for (const char* key : {"suggestion_rules", "exclusion_rules"}) {
    for (const Json& item : config_items(data, key)) {
      // A rule without a scope does not count, in line with import, which treats it as a company
      // rule. Rules that import would skip, such as one without a prefix, do count here.
      if (config_text(item, "scope") == "global") return true;
    }
  }
  return false;
}

storage::Result<void> import_annual_report_config(storage::Connection& conn,
                                                  std::string_view company, bool replace,
                                                  const Json& data) {
  // Immediate mode takes the write lock at the start, so no other writer can add a section or rule
  // between the lookups and the inserts that rely on them.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The delete belongs to the same transaction as the inserts. Were it committed apart, a document
  // that fails halfway would leave the company without its old configuration.
  if (replace) {
    if (auto r = delete_company_config(conn, company); !r) return r;
  }
  // Has to come before the mappings, both for the id map and because the lookup by parent and
  // label can then find sections added just now.
  auto sections = import_sections(conn, company, data);
  if (!sections) return std::unexpected(std::move(sections.error()));
  if (auto r = import_section_accounts(conn, company, data, *sections); !r) return r;
  if (auto r = import_texts(conn, company, data); !r) return r;
  auto stakeholders = import_stakeholders(conn, company, data);
  if (!stakeholders) return std::unexpected(std::move(stakeholders.error()));
  if (auto r = import_profit_shares(conn, company, data, *stakeholders); !r) return r;
  if (auto r = import_fixed_assets(conn, company, data); !r) return r;
  if (auto r = import_suggestion_rules(conn, company, data); !r) return r;
  if (auto r = import_exclusion_rules(conn, company, data); !r) return r;
  // The one commit of the import; the error returns above leave before it, and a failing commit is
  // passed on as the result.
  return tx->commit();
}

}  // namespace tallvane::annual_report
