/*
 * Maps bank_profiles rows to BankProfile values and back, and guards the built-in rows against
 * change. Optional columns travel as NULL and the title list as JSON text, with a reader and a
 * writer for each that must stay each other's inverse. Saving and deleting put the built-in test
 * in the SQL statement itself and read the outcome from the number of changed rows. A save also
 * tests the id against the seeded list before it touches the table.
 */
#include "banking/bank_profiles.hpp"

#include <utility>

#include "core/json.hpp"
#include "storage/records/columns.hpp"
#include "storage/seed_bank_profiles.hpp"

namespace tallvane::banking {

namespace {

constexpr std::string_view kBuiltinReadonly = "error.bank.builtin_readonly";

// An unset column becomes NULL, not 0: 0 is a value of its own, the default of the required
// columns.
storage::Value profile_column_value(const std::optional<std::int32_t>& column) {
  if (!column) return storage::Null{};
  return std::int64_t{*column};
}

// The inverse of profile_column_value: an unset column comes back as nullopt and stays apart from
// column 0.
std::optional<std::int32_t> stored_profile_column(const storage::Row& row, std::string_view key) {
  auto v = row.integer(key);
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

// An empty list is stored as NULL rather than "[]"; bank_profile_description_titles reads both as
// an empty list.
storage::Value profile_titles_value(const std::vector<std::string>& titles) {
  if (titles.empty()) return storage::Null{};
  return nlohmann::json(titles).dump();
}

// Reads by column name, so the order in which SELECT * returns the columns does not matter. A new
// field needs a line here and a place in the save statement.
BankProfile bank_profile_from_row(const storage::Row& row) {
  BankProfile p;
  p.id = row.str("id");
  p.name = row.str("name");
  p.description = row.text("description");
  p.delimiter = row.str("delimiter");
  p.has_header = row.int64("has_header") != 0;
  p.date_column = static_cast<std::int32_t>(row.int64("date_column"));
  p.date_format = row.str("date_format");
  p.amount_column = static_cast<std::int32_t>(row.int64("amount_column"));
  p.description_column = static_cast<std::int32_t>(row.int64("description_column"));
  p.counterparty_name_column = stored_profile_column(row, "counterparty_name_column");
  p.counterparty_iban_column = stored_profile_column(row, "counterparty_iban_column");
  p.reference_column = stored_profile_column(row, "reference_column");
  p.amount_is_signed = row.int64("amount_is_signed") != 0;
  p.credit_debit_column = stored_profile_column(row, "credit_debit_column");
  p.is_builtin = row.int64("is_builtin") != 0;
  p.own_account_column = stored_profile_column(row, "own_account_column");
  p.description_titles = bank_profile_description_titles(row);
  return p;
}

storage::DomainError builtin_profile_readonly() {
  return storage::DomainError::validation(std::string(kBuiltinReadonly));
}

}  // namespace

std::vector<std::string> bank_profile_description_titles(const storage::Row& row) {
  std::vector<std::string> titles;
  const auto text = row.text("description_titles");
  if (!text) return titles;
  // The false turns exceptions off: text that is no JSON gives a discarded value, which is not an
  // array and so ends as an empty list.
  const nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return titles;
  for (const auto& title : parsed) {
    // Entries that are not strings are dropped and the rest keep their order: ["a", 5, "b"] gives
    // a and b.
    if (title.is_string()) titles.push_back(title.get<std::string>());
  }
  return titles;
}

// Goes by the seeded list alone, not by the table, so a seeded id counts as built-in even when its
// row is absent or not marked.
bool is_builtin_profile_id(std::string_view id) {
  for (const auto& p : storage::BUILTIN_BANK_PROFILES) {
    if (p.id == id) return true;
  }
  return false;
}

storage::Result<std::vector<BankProfile>> list_bank_profiles(storage::Connection& conn) {
  auto rows = conn.query("SELECT * FROM bank_profiles ORDER BY is_builtin DESC, name");
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<BankProfile> out;
  out.reserve(rows->size());
  for (const storage::Row& row : *rows) out.push_back(bank_profile_from_row(row));
  return out;
}

storage::Result<void> save_bank_profile(storage::Connection& conn, const BankProfile& b) {
  // Catches seeded ids whose row is missing or unmarked, which the WHERE of the upsert would let
  // through.
  if (is_builtin_profile_id(b.id)) return storage::fail(builtin_profile_readonly());
  // One statement: a row still marked built-in is never overwritten, even
  // when one appeared between a check and the write.
  auto changed = conn.execute(
      R"(INSERT INTO bank_profiles (id, name, description, delimiter, has_header, date_column,
             date_format, amount_column, description_column, counterparty_name_column,
             counterparty_iban_column, reference_column, amount_is_signed, credit_debit_column,
             is_builtin, own_account_column, description_titles)
           VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 0, ?15, ?16)
           ON CONFLICT (id) DO UPDATE SET
             name = excluded.name, description = excluded.description,
             delimiter = excluded.delimiter, has_header = excluded.has_header,
             date_column = excluded.date_column, date_format = excluded.date_format,
             amount_column = excluded.amount_column,
             description_column = excluded.description_column,
             counterparty_name_column = excluded.counterparty_name_column,
             counterparty_iban_column = excluded.counterparty_iban_column,
             reference_column = excluded.reference_column,
             amount_is_signed = excluded.amount_is_signed,
             credit_debit_column = excluded.credit_debit_column,
             own_account_column = excluded.own_account_column,
             description_titles = excluded.description_titles,
             is_builtin = 0, created_at = datetime('now')
           WHERE bank_profiles.is_builtin = 0)",
      {b.id, b.name, storage::columns::optional_value(b.description), b.delimiter,
       std::int64_t{b.has_header ? 1 : 0}, std::int64_t{b.date_column}, b.date_format,
       std::int64_t{b.amount_column}, std::int64_t{b.description_column},
       profile_column_value(b.counterparty_name_column),
       profile_column_value(b.counterparty_iban_column), profile_column_value(b.reference_column),
       std::int64_t{b.amount_is_signed ? 1 : 0}, profile_column_value(b.credit_debit_column),
       profile_column_value(b.own_account_column), profile_titles_value(b.description_titles)});
  if (!changed) return storage::fail(std::move(changed.error()));
  // A conflict with a row marked built-in makes the upsert skip its update and change 0 rows; an
  // insert or a replacement changes 1.
  if (*changed == 0) return storage::fail(builtin_profile_readonly());
  return {};
}

storage::Result<void> delete_bank_profile(storage::Connection& conn, std::string_view id) {
  // One statement: the built-in test and the deletion cannot be split by a
  // concurrent save.
  auto deleted =
      conn.execute("DELETE FROM bank_profiles WHERE id = ?1 AND is_builtin = 0", {std::string(id)});
  if (!deleted) return storage::fail(std::move(deleted.error()));
  // 0 rows means that no user's row had this id. The second query only chooses the answer: a
  // refusal for a built-in row, success for an unknown id.
  if (*deleted == 0) {
    auto row =
        conn.query_one("SELECT is_builtin FROM bank_profiles WHERE id = ?1", {std::string(id)});
    if (!row) return storage::fail(std::move(row.error()));
    // *row is empty for an unknown id, which then falls through to success.
    if (*row && (*row)->int64(0) != 0) return storage::fail(builtin_profile_readonly());
  }
  return {};
}

}  // namespace tallvane::banking
