/*
 * Keeps a company's rows in `fixed_assets`: the list builds one SELECT from the filters given,
 * while create, update and delete each act on a single row. Input runs through small checks that
 * return an error value, so the first failure goes back to the caller before an INSERT or UPDATE
 * runs. Update reads the stored row, lays the changes over it and writes the merged result back
 * inside one transaction. The parsers for dates and stored amounts are exported, and the
 * depreciation schedule applies them to the text it reads from the same table.
 */
#include "fixed_assets/register.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "fixed_assets/decimal_field.hpp"
#include "journal/fiscal_calendar.hpp"

namespace tallvane::fixed_assets {

namespace {

using storage::DomainError;
using storage::Value;

// The order is a contract with read_fixed_asset_row, which reads by position: a column put in the
// middle shifts every index after it.
constexpr std::string_view kFixedAssetColumns =
    "id, company_id, description, category, purchase_date, purchase_price, depreciation_method, "
    "depreciation_years, asset_account_id, accumulated_depreciation_account_id, "
    "expense_account_id, disposed_date, residual_value, notes";

// The widest years whose first and last day a date text could name.
constexpr std::int32_t kRegisterMinYear = -262143;
constexpr std::int32_t kRegisterMaxYear = 262142;

// Absent text becomes SQL NULL, while a present but empty text stays an empty text, so the two
// remain distinct in the table.
Value register_optional_text(const std::optional<std::string>& text) {
  if (text) return *text;
  return storage::Null{};
}

// Fits only rows selected with kFixedAssetColumns; update_fixed_asset selects fewer columns and
// numbers them itself. Optional fields are read with text(), which can report a missing value, the
// required ones with str().
FixedAsset read_fixed_asset_row(const storage::Row& row) {
  FixedAsset a;
  a.id = row.str(0);
  a.company_id = row.str(1);
  a.description = row.str(2);
  a.category = row.text(3);
  a.purchase_date = row.str(4);
  a.purchase_price = row.str(5);
  a.depreciation_method = row.str(6);
  a.depreciation_years = row.int64(7);
  a.asset_account_id = row.text(8);
  a.accumulated_depreciation_account_id = row.text(9);
  a.expense_account_id = row.text(10);
  a.disposed_date = row.text(11);
  a.residual_value = row.str(12);
  a.notes = row.text(13);
  return a;
}

// The year filter's bounds, the fiscal year's last and first day, as text
// comparable with stored dates (years 1 to 9999, four digits): before year 1
// nothing was bought by the year's end, and after 9999 every stored disposal
// lies before the year's start; a year from April 9999 ends past every date.
std::pair<std::string, std::string> register_year_bounds(std::int32_t year,
                                                         std::uint32_t start_month) {
  if (year < core::Date::kMinYear) return {"0000-12-31", "0000-01-01"};
  // "9999-12-32" is no real date, but as text it sorts after "9999-12-31". Rows with a disposal
  // date therefore drop out, and assets never disposed of stay in the list.
  if (year > core::Date::kMaxYear) return {"9999-12-31", "9999-12-32"};
  // Periods 1 and 12 bound the fiscal year. With start month 1, year 2026 gives {"2026-12-31",
  // "2026-01-01"}: the last day comes first, the order in which the caller unpacks the pair.
  auto first = journal::fiscal_period_days(year, 1, start_month);
  auto last = journal::fiscal_period_days(year, 12, start_month);
  return {last ? last->last_day.to_string() : std::string("9999-12-31"),
          first ? first->first_day.to_string() : fmt::format("{:04}-01-01", year)};
}

// The checks create and update share, reported in the order of the fields.
storage::Result<void> check_register_description(const std::string& description) {
  // Trimming serves the test only: "   " is refused, but " Van " passes and is stored with its
  // blanks.
  if (core::trim(description).empty())
    return storage::fail(DomainError::validation("description is required"));
  return {};
}

storage::Result<void> check_register_method(const std::string& method) {
  // The comparison is exact, so "Linear" or an empty text is refused.
  if (method == "linear" || method == "none") return {};
  return storage::fail(DomainError::validation(
      fmt::format("Invalid depreciation_method '{}' (must be 'linear' or 'none')", method)));
}

storage::Result<void> check_register_years(std::int64_t years) {
  return check_depreciation_years(years);
}

}  // namespace

storage::Result<void> check_depreciation_years(std::int64_t years) {
  if (years < 1 || years > kMaxDepreciationYears) {
    // The upper limit in the message follows the constant, but min=1 is literal text and must be
    // changed together with the test above.
    return storage::fail(DomainError::validation(fmt::format(
        "error.fixed_asset.depreciation_years_out_of_range|min=1&max={}", kMaxDepreciationYears)));
  }
  return {};
}

storage::Result<core::Decimal> stored_asset_amount(std::string_view asset_id,
                                                   std::string_view field, std::string_view text) {
  // The error carries the asset id and field name instead of the text itself, so the caller can
  // point to the row that needs correcting.
  if (auto amount = core::Decimal::parse(text)) return *amount;
  return storage::fail(DomainError::validation(
      fmt::format("error.fixed_asset.invalid_amount|asset_id={}&field={}", asset_id, field)));
}

storage::Result<core::Date> parse_iso_date(std::string_view text) {
  if (auto date = core::Date::parse(text)) return *date;
  return storage::fail(DomainError::validation(fmt::format("Invalid date: {}", text)));
}

storage::Result<std::vector<FixedAsset>> list_fixed_assets(storage::Connection& conn,
                                                           std::string_view company_id,
                                                           const FixedAssetFilter& filter) {
  // Placeholders are numbered from params.size() after each push, so the text and the values stay
  // in step whichever filters are set. With category and year the bounds are ?3 and ?4; with the
  // year alone they are ?2 and ?3. A new filter must push its value before it formats its number.
  std::string sql =
      fmt::format("SELECT {} FROM fixed_assets WHERE company_id = ?1", kFixedAssetColumns);
  std::vector<Value> params{std::string(company_id)};
  if (filter.category) {
    params.emplace_back(*filter.category);
    sql += fmt::format(" AND category = ?{}", params.size());
  }
  if (filter.year) {
    // Checked before the calendar is read, so a year out of range costs no query on the assets.
    if (*filter.year < kRegisterMinYear || *filter.year > kRegisterMaxYear)
      return storage::fail(DomainError::validation(fmt::format("Invalid year: {}", *filter.year)));
    auto [last_day, first_day] =
        register_year_bounds(*filter.year, journal::fiscal_year_start_month(conn, company_id));
    params.emplace_back(std::move(last_day));
    params.emplace_back(std::move(first_day));
    // Both bounds are inclusive: for calendar year 2026, an asset bought on 2026-12-31 or disposed
    // of on 2026-01-01 is still listed, one disposed of on 2025-12-31 is not. The NULL test is
    // needed because comparing NULL with a date is never true in SQL.
    sql +=
        fmt::format(" AND purchase_date <= ?{} AND (disposed_date IS NULL OR disposed_date >= ?{})",
                    params.size() - 1, params.size());
  }
  sql += " ORDER BY purchase_date, description";
  auto rows = conn.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<FixedAsset> assets;
  assets.reserve(rows->size());
  for (const storage::Row& row : *rows) assets.push_back(read_fixed_asset_row(row));
  return assets;
}

storage::Result<std::string> create_fixed_asset(storage::Connection& conn,
                                                std::string_view company_id,
                                                const NewFixedAsset& asset) {
  if (auto ok = check_register_description(asset.description); !ok)
    return std::unexpected(ok.error());
  auto purchased = parse_iso_date(asset.purchase_date);
  if (!purchased) return std::unexpected(purchased.error());
  if (auto ok = parse_decimal_field(asset.purchase_price, "purchase_price"); !ok)
    return std::unexpected(ok.error());
  // Defaults are filled in before the check, so a default passes the same test as a sent value and
  // the checked value is the one stored.
  const std::string method = asset.depreciation_method.value_or("linear");
  if (auto ok = check_register_method(method); !ok) return std::unexpected(ok.error());
  const std::int64_t years = asset.depreciation_years.value_or(5);
  if (auto ok = check_register_years(years); !ok) return std::unexpected(ok.error());
  const std::string residual = asset.residual_value.value_or("0");
  if (auto ok = parse_decimal_field(residual, "residual_value"); !ok)
    return std::unexpected(ok.error());
  if (asset.disposed_date) {
    // Unlike in an update, an empty text has no special meaning here and is refused as an invalid
    // date; an asset still in use leaves the field absent.
    if (auto ok = parse_iso_date(*asset.disposed_date); !ok) return std::unexpected(ok.error());
  }
  std::string id = core::new_uuid_v4();
  // The values must follow the column list position by position. Price and residual value go in as
  // the text sent, not as the parsed decimal, which keeps their exact notation.
  auto inserted = conn.execute(
      "INSERT INTO fixed_assets (id, company_id, description, category, purchase_date, "
      "purchase_price, depreciation_method, depreciation_years, asset_account_id, "
      "accumulated_depreciation_account_id, expense_account_id, disposed_date, residual_value, "
      "notes) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)",
      {id, std::string(company_id), asset.description, register_optional_text(asset.category),
       purchased->to_string(), asset.purchase_price, method, years,
       register_optional_text(asset.asset_account_id),
       register_optional_text(asset.accumulated_depreciation_account_id),
       register_optional_text(asset.expense_account_id),
       register_optional_text(asset.disposed_date), residual, register_optional_text(asset.notes)});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return id;
}

storage::Result<void> update_fixed_asset(storage::Connection& conn, std::string_view company_id,
                                         std::string_view id, const FixedAssetChanges& changes) {
  // Read and write in one transaction, so a concurrent update of the same
  // asset is not overwritten with values merged from before it.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // This SELECT has its own numbering, starting with description at 0, so the indexes below do not
  // match those of read_fixed_asset_row.
  auto stored = conn.query_one(
      "SELECT description, category, purchase_date, purchase_price, depreciation_method, "
      "depreciation_years, asset_account_id, accumulated_depreciation_account_id, "
      "expense_account_id, disposed_date, residual_value, notes FROM fixed_assets "
      "WHERE id = ?1 AND company_id = ?2",
      {std::string(id), std::string(company_id)});
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return storage::fail(DomainError::not_found("FixedAsset", std::string(id)));
  // The outer dereference opens the result, the inner one the optional row. `row` refers into
  // `stored`, which must stay alive until the merge is done.
  const storage::Row& row = **stored;

  const std::string description = changes.description.value_or(row.str(0));
  // The merged description is checked, not just a sent one, so a blank stored description makes an
  // update fail even if it changes another field.
  if (auto ok = check_register_description(description); !ok) return std::unexpected(ok.error());
  // An absent category keeps the stored one, and a sent "" is stored as empty text. No value sent
  // here turns the column back into NULL.
  const std::optional<std::string> category = changes.category ? changes.category : row.text(1);
  if (changes.purchase_date) {
    if (auto ok = parse_iso_date(*changes.purchase_date); !ok) return std::unexpected(ok.error());
  }
  const std::string purchase_date = changes.purchase_date.value_or(row.str(2));
  // Dates, price, method and residual value are checked only when sent; stored text is carried
  // over unchanged.
  if (changes.purchase_price) {
    if (auto ok = parse_decimal_field(*changes.purchase_price, "purchase_price"); !ok)
      return std::unexpected(ok.error());
  }
  const std::string price = changes.purchase_price.value_or(row.str(3));
  if (changes.depreciation_method) {
    if (auto ok = check_register_method(*changes.depreciation_method); !ok)
      return std::unexpected(ok.error());
  }
  const std::string method = changes.depreciation_method.value_or(row.str(4));
  const std::int64_t years = changes.depreciation_years.value_or(row.int64(5));
  // Years are checked after merging: a stored 0 fails every update that does not also send a value
  // from 1 to 100.
  if (auto ok = check_register_years(years); !ok) return std::unexpected(ok.error());
  const auto merged_text = [&](const std::optional<std::string>& sent, std::size_t column) {
    return sent ? sent : row.text(column);
  };
  const std::optional<std::string> asset_account = merged_text(changes.asset_account_id, 6);
  const std::optional<std::string> accumulated_account =
      merged_text(changes.accumulated_depreciation_account_id, 7);
  const std::optional<std::string> expense_account = merged_text(changes.expense_account_id, 8);
  // Three cases: an absent change keeps the stored date, "" resets it so that NULL is written, and
  // any other text must be a valid date. The empty test has to come before the parse, which would
  // refuse "".
  std::optional<std::string> disposed = row.text(9);
  if (changes.disposed_date) {
    if (changes.disposed_date->empty()) {
      disposed.reset();
    } else {
      if (auto ok = parse_iso_date(*changes.disposed_date); !ok) return std::unexpected(ok.error());
      disposed = changes.disposed_date;
    }
  }
  if (changes.residual_value) {
    if (auto ok = parse_decimal_field(*changes.residual_value, "residual_value"); !ok)
      return std::unexpected(ok.error());
  }
  const std::string residual = changes.residual_value.value_or(row.str(10));
  const std::optional<std::string> notes = merged_text(changes.notes, 11);

  // Every column is written, changed or not, so each merged value has to be complete by now.
  auto written = conn.execute(
      "UPDATE fixed_assets SET description = ?1, category = ?2, purchase_date = ?3, "
      "purchase_price = ?4, depreciation_method = ?5, depreciation_years = ?6, "
      "asset_account_id = ?7, accumulated_depreciation_account_id = ?8, expense_account_id = ?9, "
      "disposed_date = ?10, residual_value = ?11, notes = ?12 WHERE id = ?13 AND company_id = ?14",
      {description, register_optional_text(category), purchase_date, price, method, years,
       register_optional_text(asset_account), register_optional_text(accumulated_account),
       register_optional_text(expense_account), register_optional_text(disposed), residual,
       register_optional_text(notes), std::string(id), std::string(company_id)});
  // No count of changed rows is needed, since the row was found earlier in this same transaction.
  if (!written) return std::unexpected(std::move(written.error()));
  // Success is reported only if the commit succeeds; the early returns above leave without
  // reaching it.
  return tx->commit();
}

storage::Result<void> delete_fixed_asset(storage::Connection& conn, std::string_view company_id,
                                         std::string_view id) {
  auto removed = conn.execute("DELETE FROM fixed_assets WHERE id = ?1 AND company_id = ?2",
                              {std::string(id), std::string(company_id)});
  if (!removed) return std::unexpected(std::move(removed.error()));
  // There is no read beforehand, so the count of deleted rows tells whether the asset exists. An
  // id that belongs to another company also counts 0 and gives the same error.
  if (*removed == 0) return storage::fail(DomainError::not_found("FixedAsset", std::string(id)));
  return {};
}

}  // namespace tallvane::fixed_assets
