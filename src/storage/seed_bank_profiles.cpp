#include "storage/seed_bank_profiles.hpp"

namespace tallvane::storage {

namespace {
constexpr std::optional<std::int32_t> kNone = std::nullopt;

Value opt(std::optional<std::int32_t> v) {
  if (!v) return Null{};
  return std::int64_t{*v};
}

Value seed_profile_text(std::string_view v) {
  if (v.empty()) return Null{};
  return std::string(v);
}
}  // namespace

// clang-format off
const std::array<BuiltinBankProfile, 10> BUILTIN_BANK_PROFILES = {{
    // id, name, description,
    //   delimiter, header, date col, date format, amount col, description col,
    //   counterparty name col, counterparty IBAN col, reference col, signed, credit/debit col,
    //   own account col (where the layout carries it)
    {"camt053", "CAMT.053 (XML)", "Standard XML format, all Dutch banks",
     ",", 1, 0, "%Y-%m-%d", 1, 2, kNone, kNone, kNone, 1, kNone},
    // "Rekening" (column 2) is the own account: an "Alle rekeningen" export
    // holds several.
    {"ing", "ING Bank", "Semicolon-separated, date YYYYMMDD, Af/Bij column",
     ";", 1, 0, "%Y%m%d", 6, 8, 1, 3, kNone, 0, 5, 2},
    // Rabobank's export opens with a heading of 26 quoted titles; its text
    // stands in "Omschrijving-1" to "-3" (column 18 is the payment
    // reference, "Betalingskenmerk"). A file without the heading reads
    // column 18 as its description, as this profile always did. Column 0
    // ("IBAN/BBAN") is the own account.
    {"rabo", "Rabobank", "Comma-separated, signed amounts, heading line optional",
     ",", 1, 4, "%Y-%m-%d", 6, 18, 9, 8, kNone, 1, kNone, 0,
     R"(["Omschrijving-1","Omschrijving-2","Omschrijving-3","Betalingskenmerk"])"},
    // ABN AMRO's TXT*.TAB has no header; column 0 is the own account (its
    // old account number), 1 the currency, 2 the date.
    {"abn", "ABN AMRO", "Tab-separated, signed amounts",
     "\t", 0, 2, "%Y%m%d", 6, 7, kNone, kNone, kNone, 1, kNone, 0},
    // A "KNAB EXPORT" banner may stand above the heading; the reader knows
    // both by their content. Column 0 ("Rekeningnummer") is the own account.
    {"knab", "KNAB", "Semicolon-separated, date DD-MM-YYYY, CreditDebit column",
     ";", 1, 1, "%d-%m-%Y", 4, 9, 6, 5, 14, 0, 3, 0},
    // De Volksbank: column 1 is the own account, 8 the balance before the
    // line, 10 the amount, 17 the description.
    {"sns", "SNS Bank", "Comma-separated, no header, signed amounts",
     ",", 0, 0, "%d-%m-%Y", 10, 17, 3, 2, kNone, 1, kNone, 1},
    {"asn", "ASN Bank", "Same format as SNS Bank (de Volksbank)",
     ",", 0, 0, "%d-%m-%Y", 10, 17, 3, 2, kNone, 1, kNone, 1},
    // Triodos exports have no header line; column 1 is the own account.
    {"triodos", "Triodos Bank", "Comma-separated, Debit/Credit column, date DD-MM-YYYY",
     ",", 0, 0, "%d-%m-%Y", 2, 7, 4, 5, kNone, 0, 3, 1},
    // "Date","Interest Date","Amount","Account","Counterparty","Name","Description";
    // a heading of bunq's six columns is read by its titles.
    {"bunq", "bunq", "Comma-separated, signed amounts",
     ",", 1, 0, "%Y-%m-%d", 2, 6, 5, 4, kNone, 1, kNone, 3},
    {"regiobank", "RegioBank", "Same format as SNS Bank (de Volksbank)",
     ",", 0, 0, "%d-%m-%Y", 10, 17, 3, 2, kNone, 1, kNone, 1},
}};
// clang-format on

Result<void> seed_bank_profiles(Connection& conn) {
  auto tx = Tx::begin(conn, Tx::Mode::Immediate);
  if (!tx) return fail(tx.error());
  for (const auto& p : BUILTIN_BANK_PROFILES) {
    auto r = conn.execute(
        R"(INSERT OR IGNORE INTO bank_profiles
             (id, name, description, delimiter, has_header, date_column, date_format,
              amount_column, description_column, counterparty_name_column,
              counterparty_iban_column, reference_column, amount_is_signed,
              credit_debit_column, is_builtin, own_account_column, description_titles)
           VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 1, ?15, ?16))",
        {std::string(p.id), std::string(p.name), std::string(p.description),
         std::string(p.delimiter), std::int64_t{p.has_header}, std::int64_t{p.date_column},
         std::string(p.date_format), std::int64_t{p.amount_column},
         std::int64_t{p.description_column}, opt(p.counterparty_name_column),
         opt(p.counterparty_iban_column), opt(p.reference_column), std::int64_t{p.amount_is_signed},
         opt(p.credit_debit_column), opt(p.own_account_column), seed_profile_text(p.description_titles)});
    if (!r) return fail(r.error());
    // Rows seeded by an earlier version keep is_builtin 1 until a user saves
    // over them (a save stores 0), so such rows take the corrected layout.
    auto u = conn.execute(
        R"(UPDATE bank_profiles
              SET delimiter = ?2, has_header = ?3, date_column = ?4, date_format = ?5,
                  amount_column = ?6, description_column = ?7, counterparty_name_column = ?8,
                  counterparty_iban_column = ?9, reference_column = ?10,
                  amount_is_signed = ?11, credit_debit_column = ?12, own_account_column = ?13,
                  description_titles = ?14, description = ?15
            WHERE id = ?1 AND is_builtin = 1)",
        {std::string(p.id), std::string(p.delimiter), std::int64_t{p.has_header},
         std::int64_t{p.date_column}, std::string(p.date_format), std::int64_t{p.amount_column},
         std::int64_t{p.description_column}, opt(p.counterparty_name_column),
         opt(p.counterparty_iban_column), opt(p.reference_column), std::int64_t{p.amount_is_signed},
         opt(p.credit_debit_column), opt(p.own_account_column), seed_profile_text(p.description_titles),
         std::string(p.description)});
    if (!u) return fail(u.error());
  }
  return tx->commit();
}

}  // namespace tallvane::storage
