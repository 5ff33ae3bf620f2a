/*
 * Fills a database with one fixed company and books a set of sales for it, sending each statement
 * with its bound values through the caller's run function. seed_voorbeeld_bv belongs before the
 * bookings, which refer to its accounts, journal and relations by id. book_voorbeeld_sales builds
 * its examples on book_ubl_sale, which writes one transaction and then its lines.
 */
#include "support/ubl_voorbeeld.hpp"

#include <utility>

namespace tallvane::testing {

void seed_voorbeeld_bv(const UblSqlRunner& run, std::string_view company) {
  const std::string c(company);
  // This is an update, so the company row must already exist; for an unknown id it changes
  // nothing, and the inserts below still run.
  run("UPDATE companies SET name = 'Voorbeeld BV', tax_ident = 'NL859123456B01', street = "
      "'Kerkstraat 1', city = 'Utrecht', postal_code = '3511 AB', country = 'NL' WHERE id = ?1",
      {c});
  run("INSERT INTO settings (company_id, key, value) VALUES (?1, 'company_kvk', '12345678'), "
      "(?1, 'company_iban', 'NL91ABNA0417164300')",
      {c});
  const std::pair<std::string_view, std::string_view> accounts[] = {
      {"1300", "Balance"},    {"1520", "Balance"},    {"1521", "Balance"},   {"1522", "Balance"},
      {"8000", "ProfitLoss"}, {"8010", "ProfitLoss"}, {"8100", "ProfitLoss"}};
  // ?2 is bound once and used twice, so each account has its own number as description. The
  // accounts go in before the VAT codes, which name 1520 and 1521 as the accounts to pay to.
  for (const auto& [id, type] : accounts) {
    run("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "(?1, ?2, ?2, ?3)",
        {c, std::string(id), std::string(type)});
  }
  run("INSERT INTO journals (company_id, id, description, journal_type) VALUES "
      "(?1, 'VERK', 'Verkoop', 'Sales'), (?1, 'MEM', 'Memoriaal', 'Memorial')",
      {c});
  run("INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) VALUES "
      "(?1, 'H', 'Hoog', '21', '1520'), (?1, 'L', 'Laag', '9', '1521'), "
      "(?1, 'N', 'Nul', '0', NULL)",
      {c});
  // Before 2012-10-01 the high rate was 19%.
  run("INSERT INTO vat_rate_periods (company_id, vat_code_id, rate, valid_from, valid_to) "
      "VALUES (?1, 'H', '19', '2001-01-01', '2012-09-30')",
      {c});
  // One customer in the company's own country and two abroad, GB and DE, so that sales with and
  // without VAT can be booked. UK01 has no commerce number.
  run("INSERT INTO relations (company_id, id, name, commerce_nr, tax_ident, "
      "street_address_street, street_address_city, street_address_postal_code, "
      "street_address_country) VALUES "
      "(?1, 'K001', 'Klant BV', '87654321', 'NL001234567B01', 'Markt 2', 'Zeist', '3701 AA', "
      "'NL'), "
      "(?1, 'UK01', 'Acme Ltd', NULL, 'GB123456789', '1 High Street', 'London', 'SW1A 1AA', "
      "'GB'), "
      "(?1, 'DE01', 'Muster GmbH', 'HRB 1234', 'DE123456789', 'Hauptstr. 5', 'Berlin', '10115', "
      "'DE')",
      {c});
}

void book_ubl_sale(const UblSqlRunner& run, std::string_view company, std::int64_t id,
                   std::string_view journal, std::string_view day, std::string_view description,
                   const std::vector<UblBookedLine>& lines, std::string_view currency,
                   std::optional<std::int64_t> reverses) {
  const std::string c(company);
  // The day must be written as YYYY-MM-DD, because period and year are cut out of it by position:
  // 2024-03-15 gives period 3 of fiscal year 2024.
  run("INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
      "fiscal_year, date, currency, reverses_id) VALUES (?1, ?2, ?3, ?4, "
      "CAST(substr(?5, 6, 2) AS INTEGER), CAST(substr(?5, 1, 4) AS INTEGER), ?5, ?6, ?7)",
      {c, id, std::string(journal), std::string(description), std::string(day),
       std::string(currency),
       reverses ? storage::Value(*reverses) : storage::Value(storage::Null{})});
  auto opt = [](const std::optional<std::string>& v) {
    return v ? storage::Value(*v) : storage::Value(storage::Null{});
  };
  std::int64_t nr = 0;
  // Lines are numbered from 1 in the order given. Nothing here checks that debit and credit
  // balance, so the caller has to pass lines that do. Optional fields left empty are bound as
  // NULL.
  for (const UblBookedLine& l : lines) {
    run("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, description, amount, debit_credit, relation_id, invoice_ref, "
        "base_amount) VALUES (?1, ?2, ?3, ?4, ?5, '', ?6, ?7, ?8, ?9, ?10)",
        {c, id, ++nr, l.account, std::string(day), l.amount,
         std::string(l.side == storage::DebitCredit::Credit ? "Credit" : "Debit"), opt(l.relation),
         opt(l.invoice_ref), opt(l.base_amount)});
  }
}

std::vector<std::int64_t> book_voorbeeld_sales(const UblSqlRunner& run, std::string_view company,
                                               std::int64_t first_id) {
  constexpr auto D = storage::DebitCredit::Debit;
  constexpr auto C = storage::DebitCredit::Credit;
  std::int64_t id = first_id;
  std::vector<std::int64_t> ids;
  // Books under the current id and moves on only afterwards, so ids holds the transactions in
  // booking order: a first_id of 100 gives 100 to 106.
  auto sale = [&](std::string_view day, std::string_view description,
                  const std::vector<UblBookedLine>& lines, std::string_view currency = "EUR",
                  std::optional<std::int64_t> reverses = std::nullopt) {
    book_ubl_sale(run, company, id, "VERK", day, description, lines, currency, reverses);
    ids.push_back(id++);
  };
  // The description holds & and angle brackets, which have to be escaped in XML. 21% of 100.00 is
  // 21.00, so the customer owes 121.00; this is the only sale with an invoice_ref.
  sale("2024-03-15", "Advies & ontwerp <maart>",
       {{"1300", "121.00", D, "K001", "F-1"}, {"8000", "100.00", C}, {"1520", "21.00", C}});
  sale("2024-03-15", "",
       {{"1300", "109.00", D, "K001"}, {"8010", "100.00", C}, {"1521", "9.00", C}});
  // Two rates in one sale: 100.00 + 21.00 and 100.00 + 9.00 make 230.00.
  sale("2024-03-15", "Beide",
       {{"1300", "230.00", D, "K001"},
        {"8000", "100.00", C},
        {"8010", "100.00", C},
        {"1520", "21.00", C},
        {"1521", "9.00", C}});
  sale("2024-03-15", "Export", {{"1300", "500.00", D, "UK01"}, {"8100", "500.00", C}});
  sale("2024-03-15", "ICP", {{"1300", "800.00", D, "DE01"}, {"8100", "800.00", C}});
  // Mirrors the first sale with the sides swapped and the amounts still positive. It has to come
  // after that sale, whose id it takes from ids.front().
  sale("2024-03-20", "Creditering",
       {{"1300", "121.00", C, "K001"}, {"8000", "100.00", D}, {"1520", "21.00", D}}, "EUR",
       ids.front());
  // The same amounts as the first sale in another currency, with no base_amount on its lines.
  sale("2024-03-15", "USD",
       {{"1300", "121.00", D, "K001"}, {"8000", "100.00", C}, {"1520", "21.00", C}}, "USD");
  return ids;
}

}  // namespace tallvane::testing
