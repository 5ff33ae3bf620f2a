/*
 * Checks the header of an uploaded CSV against a column table for its kind, then judges and writes
 * the data rows one at a time and counts the verdicts. import_csv runs each row in a savepoint
 * through import_row, which hands it to the function for the kind; the RowVerdict that comes back
 * decides whether the savepoint is committed. ImportContext carries the request, the column lookup
 * and, on a real import, the long write that can set everything back. Tables are captured before
 * the first row is written, and approvers are told only after the long write has finished.
 */
#include "master_import/master_import.hpp"

#include <charconv>
#include <span>
#include <string_view>
#include <utility>

#include "approvals/seam.hpp"
#include "core/decimal.hpp"
#include "core/text.hpp"
#include "currency/currency_list.hpp"
#include "currency/exchange_rates.hpp"
#include "import_export/csv_import.hpp"
#include "ledger/master_records.hpp"
#include "storage/records/relation.hpp"
#include "storage/records/vat_code.hpp"
#include "storage/relations_repo.hpp"
#include "storage/shadow_tables.hpp"
#include "storage/validation.hpp"
#include "storage/vat_codes_repo.hpp"
#include "storage/long_write.hpp"
#include "storage/write_scope.hpp"
#include "vat/vat_codes.hpp"

namespace tallvane::master_import {

namespace {

using import_export::CsvColumns;
using import_export::CsvRow;
using storage::Connection;
using storage::DomainError;

// `required` asks only that the header has the column. An empty cell is judged by the row
// function: "id" is required, yet a row with an empty id is skipped, not refused.
struct ImportColumn {
  std::string_view name;
  bool required;
};

// The order shows in the error for a missing column, which joins the required names as they stand
// here: "id naam" for relations.
constexpr ImportColumn kRelationColumns[] = {
    {"id", true},          {"naam", true},     {"contact", false},  {"telefoon", false},
    {"email", false},      {"website", false}, {"kvk", false},      {"btw_land", false},
    {"btw_nummer", false}, {"straat", false},  {"postcode", false}, {"plaats", false},
    {"land", false}};
// Without the two account columns a stored VAT code keeps its accounts, since overlay_optional
// leaves a field alone when its column is absent.
constexpr ImportColumn kVatCodeColumns[] = {{"code", true},
                                            {"omschrijving", true},
                                            {"percentage", true},
                                            {"rekening_te_betalen", false},
                                            {"rekening_te_vorderen", false}};
constexpr ImportColumn kRateColumns[] = {
    {"datum", true}, {"van", true}, {"naar", true}, {"koers", true}};
constexpr ImportColumn kCurrencyColumns[] = {
    {"code", true}, {"naam", true}, {"symbool", false}, {"decimalen", false}, {"actief", false}};

// The spans point at constants with static lifetime, so import_csv may keep views of the names. A
// value outside the enum gets an empty span, passes the header check with nothing required, and
// has its rows refused by import_row.
std::span<const ImportColumn> columns_of(CsvImportKind kind) {
  switch (kind) {
    case CsvImportKind::Relations:
      return kRelationColumns;
    case CsvImportKind::VatCodes:
      return kVatCodeColumns;
    case CsvImportKind::ExchangeRates:
      return kRateColumns;
    case CsvImportKind::Currencies:
      return kCurrencyColumns;
  }
  return {};
}

// What became of one data row.
struct RowVerdict {
  // Skipped is for a row whose key cells are empty; it is counted apart and does not appear among
  // the errors.
  enum class Kind { Imported, Skipped, Refused };
  Kind kind = Kind::Imported;
  std::string message;  // Refused
  // A change the approval step recorded: kept with the row's writes (a held
  // change is kept though its row is refused), its approvers told after the
  // commit.
  std::optional<std::string> recorded_change;
};

// `recorded` is the id of a change that was carried out with the row; without one there is nobody
// to tell after the import.
RowVerdict row_imported(std::optional<std::string> recorded = std::nullopt) {
  return {RowVerdict::Kind::Imported, {}, std::move(recorded)};
}
RowVerdict row_skipped() { return {RowVerdict::Kind::Skipped, {}, std::nullopt}; }
// Carries no recorded change, so the savepoint is given up and the row's writes go with it. The
// held case of import_relation_row sets the id afterwards to keep its record.
RowVerdict row_refused(std::string message) {
  return {RowVerdict::Kind::Refused, std::move(message), std::nullopt};
}

// Holds references into import_csv's arguments and locals, so it must not outlive that call.
struct ImportContext {
  const CsvImportRequest& request;
  const CsvColumns& columns;
  // The import's long write, none for a dry run: a row about to be replaced
  // whole is kept there first.
  storage::LongWrite* write = nullptr;
};

// Keeps the rows a REPLACE of this row will delete, so an undo restores them.
storage::Result<void> keep_replaced(const ImportContext& in, std::string_view table,
                                    std::string_view where_sql,
                                    const std::vector<storage::Value>& params) {
  // A dry run writes to private copies that are thrown away, so there is no old row to keep.
  if (in.write == nullptr) return {};
  return in.write->record_rows(table, where_sql, params);
}

// Returns an owned string, so callers can move it into a record.
std::string trimmed_value(const ImportContext& in, const CsvRow& row, std::string_view name) {
  return std::string(core::trim(in.columns.value(row, name)));
}

// A file's column changes the record: an empty cell clears it.
void overlay_optional(const ImportContext& in, const CsvRow& row, std::string_view name,
                      std::optional<std::string>& field) {
  // An absent column leaves the stored value: a file without "email" keeps the address, a file
  // with the column and a blank cell removes it.
  if (!in.columns.has(name)) return;
  std::string value = trimmed_value(in, row, name);
  field = value.empty() ? std::nullopt : std::optional<std::string>(std::move(value));
}

void overlay_country(const ImportContext& in, const CsvRow& row, std::string_view name,
                     std::string& field) {
  // The country does not become empty: a blank cell turns a stored "BE" into "NL", while an absent
  // column keeps "BE".
  if (!in.columns.has(name)) return;
  std::string value = trimmed_value(in, row, name);
  field = value.empty() ? "NL" : std::move(value);
}

// Address cells are kept as written, spaces included.
void overlay_untrimmed(const ImportContext& in, const CsvRow& row, std::string_view name,
                       std::string& field) {
  if (in.columns.has(name)) field = in.columns.value(row, name);
}

// A decimal as a Dutch file writes it: "21,5" is 21.5; "1.234,5" and "21 %"
// are no number.
std::optional<core::Decimal> read_dutch_decimal(std::string_view text) {
  std::string plain(text);
  // Only a text without a point and with at most one comma is rewritten; find and rfind also agree
  // when there is no comma. "1,234" thus reads as 1.234, not as a thousand, while "1.234,5" and
  // "1,234,5" keep their commas and are left for the parser to refuse.
  if (plain.find('.') == std::string::npos && plain.find(',') == plain.rfind(',')) {
    // A plain "21" gets here too, with no comma found; indexing with npos would be out of bounds.
    if (const std::size_t comma = plain.find(','); comma != std::string::npos) plain[comma] = '.';
  }
  auto value = core::Decimal::parse(plain);
  if (!value) return std::nullopt;
  return *value;
}

// The currency component's refusals in the words of a row message.
std::string currency_refusal_text(const DomainError& error, std::string_view rate,
                                  std::string_view date) {
  // Matches on the exact message key, so a key changed in the currency component drops silently to
  // the general text at the end. `rate` and `date` are put into the message as given; callers pass
  // them through csv_excerpt first.
  if (error.kind == DomainError::Kind::Validation) {
    if (error.message == "error.currency.invalid_code") {
      return "valutacode moet uit drie hoofdletters A-Z bestaan";
    }
    if (error.message == "error.currency.invalid_rate") {
      return "koers '" + std::string(rate) + "' is geen getal groter dan 0";
    }
    if (error.message == "error.currency.invalid_date") {
      return "datum '" + std::string(date) + "' is geen bestaande dag in de vorm JJJJ-MM-DD";
    }
    if (error.message == "error.currency.invalid_decimals") {
      return "decimalen moeten 0 tot en met 4 zijn";
    }
  }
  return error.display();
}

// Serialises the whole relation after the file's cells were laid over it, so the approval step
// gets the fields the file does not have as well.
std::string relation_payload(const storage::Relation& relation) {
  core::json::Json j;
  storage::to_json(j, relation);
  return core::json::dump(j);
}

// Lays the file's cells over the stored relation, or over a new one, then validates, asks for
// approval and saves, in that order. Validating first keeps an invalid row from recording a change
// for approvers; asking before the save keeps a held change out of the relations.
RowVerdict import_relation_row(Connection& conn, const ImportContext& in, const CsvRow& row) {
  const std::string id = trimmed_value(in, row, "id");
  // The id is looked at before the name, so a row without an id is skipped even when its other
  // cells are filled.
  if (id.empty()) return row_skipped();
  const std::string prefix = "relatie " + import_export::csv_excerpt(id) + ": ";
  std::string name = trimmed_value(in, row, "naam");
  if (name.empty()) return row_refused(prefix + "naam is verplicht");
  const std::string& company = in.request.company_id;
  // Two levels: an error means the lookup failed and refuses the row, an empty optional means the
  // id is new and the relation is created.
  auto stored = storage::get_relation(conn, company, id);
  if (!stored) return row_refused(prefix + stored.error().display());
  const bool create = !stored->has_value();
  storage::Relation relation;
  if (create) {
    relation.company_id = company;
    relation.id = id;
    relation.street_address.country = "NL";
  } else {
    // Fax, postal address and bank accounts are no columns of the file: they
    // stay as stored.
    relation = **stored;
  }
  // Set without an overlay, since "naam" is a required column and an empty cell was refused above.
  relation.name = std::move(name);
  overlay_optional(in, row, "contact", relation.contact);
  overlay_optional(in, row, "telefoon", relation.telephone);
  overlay_optional(in, row, "email", relation.email);
  overlay_optional(in, row, "website", relation.website);
  overlay_optional(in, row, "kvk", relation.commerce_nr);
  overlay_country(in, row, "btw_land", relation.tax_registration_country);
  overlay_optional(in, row, "btw_nummer", relation.tax_ident);
  overlay_untrimmed(in, row, "straat", relation.street_address.street);
  overlay_untrimmed(in, row, "postcode", relation.street_address.postal_code);
  overlay_untrimmed(in, row, "plaats", relation.street_address.city);
  overlay_country(in, row, "land", relation.street_address.country);
  // An unchanged relation counts as imported without a write or an approval request, so importing
  // an unedited export does not burden the approvers.
  if (!create && relation == **stored) return row_imported();
  if (auto ok = storage::validate_relation(relation); !ok) {
    return row_refused(prefix + ok.error().display());
  }
  // The relations routes' approval step, on the import's transaction.
  const approvals::EntityChangeRequest change{
      company,
      "relation",
      create ? "create" : "update",
      create ? std::nullopt : std::optional<std::string>(id),
      in.request.requester,
      relation_payload(relation)};
  // What outcome.text holds depends on the kind: the id of the waiting change when Held, the
  // reason when Failed, and for GoAhead the id of a recorded change or nothing.
  const approvals::EntityApprovalOutcome outcome =
      approvals::request_entity_change_approval_in(conn, change);
  switch (outcome.kind) {
    case approvals::EntityApprovalOutcome::Kind::Held: {
      RowVerdict held = row_refused(
          prefix + (in.request.dry_run ? std::string("zou op goedkeuring wachten")
                                       : "wijziging " + outcome.text + " wacht op goedkeuring"));
      // With the id set, import_csv commits the savepoint and so keeps the change record, while
      // the row itself is listed in errors and the relation stays as it was.
      held.recorded_change = outcome.text;
      return held;
    }
    case approvals::EntityApprovalOutcome::Kind::Failed:
      return row_refused(prefix + "goedkeuringsstap mislukt: " + outcome.text);
    case approvals::EntityApprovalOutcome::Kind::GoAhead:
      break;
  }
  if (auto ok = ledger::save_relation_record(conn, relation, create); !ok) {
    return row_refused(prefix + ok.error().display());
  }
  // No text means no change was recorded, so there is nothing to confirm or announce.
  if (outcome.text.empty()) return row_imported();
  // Only soft rules matched: the recorded change is carried out with this write.
  if (auto ok = approvals::confirm_entity_change(conn, company, outcome.text); !ok) {
    // This refusal carries no change id, so the relation saved just above and the recorded change
    // are both undone with the savepoint.
    return row_refused(prefix + ok.error().display());
  }
  return row_imported(outcome.text);
}

// Starts from the stored code when there is one, so fields the file has no column for survive the
// write.
RowVerdict import_vat_code_row(Connection& conn, const ImportContext& in, const CsvRow& row) {
  const std::string code = trimmed_value(in, row, "code");
  if (code.empty()) return row_skipped();
  const std::string prefix = "BTW-code " + import_export::csv_excerpt(code) + ": ";
  std::string description = trimmed_value(in, row, "omschrijving");
  const std::string percentage = trimmed_value(in, row, "percentage");
  if (description.empty()) return row_refused(prefix + "omschrijving leeg");
  if (percentage.empty()) return row_refused(prefix + "percentage leeg");
  const std::optional<core::Decimal> rate = read_dutch_decimal(percentage);
  // Both ends count: "0" and "100" pass, "-1" and "100,01" are refused, as is a text that is no
  // number.
  if (!rate || rate->is_negative() || *rate > core::Decimal::from_int(100)) {
    return row_refused(prefix + "percentage '" + import_export::csv_excerpt(percentage) +
                       "' is geen getal van 0 tot 100");
  }
  const std::string& company = in.request.company_id;
  auto stored = storage::get_vat_code(conn, company, code);
  if (!stored) return row_refused(prefix + stored.error().display());
  storage::VatCode vat_code;
  if (*stored) {
    vat_code = **stored;
  } else {
    vat_code.company_id = company;
    vat_code.id = code;
  }
  vat_code.description = std::move(description);
  vat_code.rate = *rate;
  overlay_optional(in, row, "rekening_te_betalen", vat_code.to_pay_account_id);
  overlay_optional(in, row, "rekening_te_vorderen", vat_code.to_claim_account_id);
  // A code the file does not change is counted as imported without a write.
  if (*stored && vat_code == **stored) return row_imported();
  // An existing code goes through the VAT component's change function, a new one straight to an
  // insert; both have the same result type, so one check covers them.
  auto written =
      *stored ? vat::change_vat_code(conn, vat_code) : storage::insert_vat_code(conn, vat_code);
  if (!written) return row_refused(prefix + written.error().display());
  return row_imported();
}

RowVerdict import_rate_row(Connection& conn, const ImportContext& in, const CsvRow& row) {
  const std::string date = trimmed_value(in, row, "datum");
  const std::string from = trimmed_value(in, row, "van");
  const std::string to = trimmed_value(in, row, "naar");
  const std::string rate = trimmed_value(in, row, "koers");
  // Skipped only when date and source currency are both empty, even if "naar" and "koers" are
  // filled. With just one of the two filled the row is refused below.
  if (date.empty() && from.empty()) return row_skipped();
  if (date.empty() || from.empty() || to.empty() || rate.empty()) {
    return row_refused("datum/van/naar/koers leeg");
  }
  // "1,0850" as a Dutch file writes it; what does not read is refused below.
  const std::optional<core::Decimal> value = read_dutch_decimal(rate);
  // A rate that cannot be read is passed on as written, so save_exchange_rate refuses it and the
  // message comes from the same place as for a rate of 0. The message quotes the file's own text,
  // not the converted one.
  const std::string rate_text = value ? value->to_string() : rate;
  // Has to come before the save, which replaces the rate for this pair and day; afterwards the old
  // row could no longer be kept.
  if (auto kept = keep_replaced(in, "exchange_rates",
                                "from_currency = ? AND to_currency = ? AND date = ?",
                                {from, to, date});
      !kept) {
    return row_refused(kept.error().display());
  }
  if (auto ok = currency::save_exchange_rate(conn, from, to, rate_text, date); !ok) {
    using import_export::csv_excerpt;
    return row_refused("koers " + csv_excerpt(from) + "/" + csv_excerpt(to) + " op " +
                       csv_excerpt(date) + ": " +
                       currency_refusal_text(ok.error(), csv_excerpt(rate), csv_excerpt(date)));
  }
  return row_imported();
}

// An optional sign and ASCII digits, in the 64-bit range.
std::optional<std::int64_t> read_whole_number(std::string_view text) {
  // from_chars takes a minus sign but not a plus, so the plus is removed by hand.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit without reporting an error; comparing
  // the end refuses "2x" and "2,0". A number beyond 64 bits is reported through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads and checks the cells first, then keeps the stored currency for an undo, then saves; a row
// refused on its cells touches no table.
RowVerdict import_currency_row(Connection& conn, const ImportContext& in, const CsvRow& row) {
  const std::string code = trimmed_value(in, row, "code");
  if (code.empty()) return row_skipped();
  const std::string prefix = "valuta " + import_export::csv_excerpt(code) + ": ";
  std::string name = trimmed_value(in, row, "naam");
  if (name.empty()) return row_refused(prefix + "naam leeg");
  const std::string decimals_text = trimmed_value(in, row, "decimalen");
  std::int32_t decimals = 2;
  if (!decimals_text.empty()) {
    const std::optional<std::int64_t> read = read_whole_number(decimals_text);
    // The range is checked on the 64-bit value before it is narrowed: 4294967298 is refused here,
    // where a cast to 32 bits would give 2.
    if (!read || *read < 0 || *read > 4) {
      return row_refused(prefix + "decimalen '" + import_export::csv_excerpt(decimals_text) +
                         "' is geen geheel getal van 0 tot en met 4");
    }
    decimals = static_cast<std::int32_t>(*read);
  }
  // An empty cell means active. Case does not matter, so "JA" is active too; any text not listed,
  // such as "nee" or "0", makes the currency inactive.
  const std::string active_text = core::to_lowercase(trimmed_value(in, row, "actief"));
  const bool active = active_text.empty() || active_text == "1" || active_text == "ja" ||
                      active_text == "yes" || active_text == "true";
  if (auto kept = keep_replaced(in, "currencies", "code = ?", {code}); !kept) {
    return row_refused(prefix + kept.error().display());
  }
  // The symbol is taken as written, spaces included, unlike the code and the name.
  auto saved = currency::save_currency(
      conn, {code, std::move(name), in.columns.value(row, "symbool"), decimals, active});
  // A currency row has no rate or date to quote, hence the two empty texts.
  if (!saved) return row_refused(prefix + currency_refusal_text(saved.error(), "", ""));
  return row_imported();
}

// The tables an import of `kind` writes (with the approval step's), each
// kept by the import's long write.
std::vector<std::string_view> written_tables(CsvImportKind kind) {
  // Used twice: for the private copies of a dry run and for the captures of a real import. A table
  // that a row function starts to write must be added here, or a dry run would not have a copy of
  // it and a failed import would not set it back.
  switch (kind) {
    case CsvImportKind::Relations:
      return {"relations", "relation_bank_accounts", "pending_changes", "approval_requests"};
    case CsvImportKind::VatCodes:
      return {"vat_codes"};
    case CsvImportKind::ExchangeRates:
      return {"exchange_rates"};
    case CsvImportKind::Currencies:
      return {"currencies"};
  }
  return {};
}

// The name the long write is begun under; a dry run does not use it.
std::string_view import_kind_name(CsvImportKind kind) {
  switch (kind) {
    case CsvImportKind::Relations:
      return "csv_import_relations";
    case CsvImportKind::VatCodes:
      return "csv_import_vat_codes";
    case CsvImportKind::ExchangeRates:
      return "csv_import_exchange_rates";
    case CsvImportKind::Currencies:
      return "csv_import_currencies";
  }
  return "csv_import";
}


// Runs on the connection of the row's savepoint and neither commits nor rolls back; that is left
// to import_one.
RowVerdict import_row(Connection& conn, const ImportContext& in, const CsvRow& row) {
  switch (in.request.kind) {
    case CsvImportKind::Relations:
      return import_relation_row(conn, in, row);
    case CsvImportKind::VatCodes:
      return import_vat_code_row(conn, in, row);
    case CsvImportKind::ExchangeRates:
      return import_rate_row(conn, in, row);
    case CsvImportKind::Currencies:
      return import_currency_row(conn, in, row);
  }
  return row_refused("onbekende import");
}

}  // namespace

// "errors" is written as an array even when no row was refused, so a reader need not test for the
// key.
core::json::Json import_result_json(const ImportResult& result) {
  core::json::Json out = core::json::Json::object();
  out["imported"] = result.imported;
  out["skipped"] = result.skipped;
  core::json::Json errors = core::json::Json::array();
  for (const ImportRowError& e : result.errors) {
    core::json::Json item = core::json::Json::object();
    item["row"] = e.row;
    item["message"] = e.message;
    errors.push_back(std::move(item));
  }
  out["errors"] = std::move(errors);
  out["dry_run"] = result.dry_run;
  return out;
}

// Everything that refuses the file as a whole is checked before a connection is taken, apart from
// another long write being busy.
storage::Result<ImportResult> import_csv(storage::Pool& pool, const CsvImportRequest& request,
                                         std::string_view file) {
  const std::vector<CsvRow> rows = import_export::read_csv_rows(file);
  // Covers an empty file and a header alone, and makes rows.front() below valid.
  if (rows.size() < 2) return storage::fail(DomainError::validation("error.csv_no_data_rows"));
  // A bound on the rows (and the undo records) one import keeps.
  if (rows.size() - 1 > kMaxImportRows) {
    return storage::fail(
        DomainError::validation("error.csv_too_many_rows|max=" + std::to_string(kMaxImportRows)));
  }
  const std::span<const ImportColumn> spec = columns_of(request.kind);
  std::vector<std::string_view> names;
  std::string required;
  for (const ImportColumn& column : spec) {
    names.push_back(column.name);
    if (!column.required) continue;
    if (!required.empty()) required += ' ';
    required += column.name;
  }
  const CsvColumns columns(rows.front(), names);
  // Runs after the loop above has collected the full list, as the error names all required
  // columns, not just the missing one.
  for (const ImportColumn& column : spec) {
    if (column.required && !columns.has(column.name)) {
      return storage::fail(
          DomainError::validation("error.csv_missing_required_columns|cols=" + required));
    }
  }

  ImportResult result;
  result.dry_run = request.dry_run;
  std::vector<std::string> recorded_changes;
  // One data row in its savepoint: a refused row's writes are undone with
  // it, but for the record of a held change, which stays.
  auto import_one = [&](Connection& conn, const ImportContext& in,
                        std::size_t i) -> storage::Result<void> {
    // Index 0 is the header, so rows[1] is reported as row 2, the number a user sees when the
    // header is row 1.
    const std::uint64_t row_number = i + 1;
    // A savepoint that cannot be opened is an error of the import and ends it, unlike a refused
    // row, which only ends up in the verdict.
    auto scope = storage::WriteScope::begin(conn);
    if (!scope) return storage::fail(std::move(scope.error()));
    RowVerdict verdict = import_row(scope->conn(), in, rows[i]);
    const bool keep = verdict.kind == RowVerdict::Kind::Imported || verdict.recorded_change;
    if (keep) {
      // A failed commit turns the row into a refused one; the new verdict has no change id, so a
      // change that was not stored is not announced either.
      if (auto ok = scope->commit(); !ok) {
        verdict = row_refused(ok.error().display());
      } else if (verdict.recorded_change) {
        recorded_changes.push_back(std::move(*verdict.recorded_change));
      }
    }
    switch (verdict.kind) {
      case RowVerdict::Kind::Imported:
        ++result.imported;
        break;
      case RowVerdict::Kind::Skipped:
        ++result.skipped;
        break;
      case RowVerdict::Kind::Refused:
        result.errors.push_back({row_number, std::move(verdict.message)});
        break;
    }
    // Success even for a refused row: the loop goes on with the next one.
    return {};
  };
  {
    // The connection lives in this block only, so it is given back before the announcements below
    // ask the pool for their own.
    auto conn = pool.acquire();
    if (!conn) return storage::fail(std::move(conn.error()));
    // Rates and currencies belong to no company, so request.company_id plays no part in their
    // copies or their long write.
    const bool shared = request.kind == CsvImportKind::ExchangeRates ||
                        request.kind == CsvImportKind::Currencies;
    if (request.dry_run) {
      // A dry run judges every row on private copies of the tables it
      // writes: each row sees the rows before it, nothing shows meanwhile,
      // nothing stays, and no other writer waits for it.
      const std::vector<std::string_view> tables = written_tables(request.kind);
      auto shadow = storage::ShadowTables::begin(
          **conn, tables,
          shared ? std::nullopt : std::optional<std::string_view>(request.company_id));
      if (!shadow) return storage::fail(std::move(shadow.error()));
      // No long write is passed, which makes keep_replaced do nothing.
      const ImportContext in{request, columns};
      for (std::size_t i = 1; i < rows.size(); ++i) {
        if (auto ok = import_one(shadow->conn(), in, i); !ok) {
          return storage::fail(std::move(ok.error()));
        }
      }
      // Leaves before the announcements: changes recorded in a dry run exist only in the private
      // copies, so no approver may hear of them.
      return result;
    }
    // The rows go in slices so other writers get the write turn in between;
    // what each slice wrote is kept, so a failure (or the sweep after a
    // stop) sets the whole import back. Rows imported so far show meanwhile.
    // Rates and currencies are the installation's: their imports take turns
    // as the installation's long write, whose guard refuses every other
    // write of those tables meanwhile, so the undo never meets one.
    auto write = storage::LongWrite::begin(
        **conn, shared ? storage::kInstallationLongWrite : std::string_view(request.company_id),
        import_kind_name(request.kind));
    if (!write) return storage::fail(std::move(write.error()));
    // Captured before the first row, since a write made earlier could not be set back. From here
    // on an error is returned through write->fail, which undoes the import.
    for (const std::string_view table : written_tables(request.kind)) {
      if (auto kept = write->capture(table); !kept) {
        return storage::fail(write->fail(std::move(kept.error())));
      }
    }
    // Points at the local `write`, which has to stay in place until the last slice is done.
    const ImportContext in{request, columns, &*write};
    auto done = write->in_batches(
        rows.size() - 1, [&](std::size_t begin, std::size_t end) -> storage::Result<std::int64_t> {
          // The slice counts data rows from 0 with `end` not included, while rows[0] is the
          // header, so both ends move up by one: a slice of 0 to 500 handles rows[1] to rows[500],
          // reported as rows 2 to 501.
          for (std::size_t i = begin + 1; i <= end; ++i) {
            if (auto ok = import_one(write->conn(), in, i); !ok) {
              return storage::fail(std::move(ok.error()));
            }
          }
          return static_cast<std::int64_t>(end - begin);
        });
    if (!done) return storage::fail(write->fail(std::move(done.error())));
    // Until this succeeds the import can still be set back as a whole; on failure the counts are
    // dropped and only the error is returned.
    if (auto ok = write->finish(nullptr); !ok) {
      return storage::fail(write->fail(std::move(ok.error())));
    }
  }
  // Holds the ids of held changes and of changes carried out under soft rules, in file order. Only
  // relation rows record any, so for other kinds the loop does nothing.
  for (const std::string& id : recorded_changes) {
    approvals::announce_entity_change(pool, request.company_id, id);
  }
  return result;
}

}  // namespace tallvane::master_import
