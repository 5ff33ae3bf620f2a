#include "support/dutch_books.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "api/identity.hpp"
#include "core/clock.hpp"
#include "core/uuid.hpp"
#include "identity/sessions.hpp"
#include "journal/journal_service.hpp"
#include "storage/journals_repo.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/periods_repo.hpp"
#include "storage/relations_repo.hpp"
#include "storage/sql_identifier.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::testing {

TableCounts table_row_counts(storage::Connection& conn) {
  TableCounts out;
  auto rows = conn.query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(rows) << rows.error().display();
  if (!rows) return out;
  for (const storage::Row& row : *rows) {
    const std::string table = row.str(0);
    auto n =
        conn.query_one("SELECT COUNT(*) FROM " + storage::quote_identifier(table));
    EXPECT_TRUE(n && n->has_value()) << table;
    out[table] = n && n->has_value() ? (*n)->int64(0) : -1;
  }
  return out;
}

TrialBalance trial_balance(storage::Connection& conn) {
  TrialBalance out;
  auto rows = conn.query(
      "SELECT company_id, account_id, debit_credit, amount FROM transaction_lines "
      "ORDER BY company_id, transaction_id, line_nr");
  EXPECT_TRUE(rows) << rows.error().display();
  if (!rows) return out;
  for (const storage::Row& row : *rows) {
    const core::Decimal amount = dec(row.str(3));
    core::Decimal& net = out[{row.str(0), row.str(1)}];
    net = row.str(2) == "Debit" ? net + amount : net - amount;
  }
  return out;
}

void book_a_dutch_year(storage::Connection& conn, std::string_view company_view) {
  using storage::AccountType;
  const std::string company(company_view);
  struct DutchAccountSpec {
    const char* id;
    const char* description;
    AccountType type;
  };
  for (const DutchAccountSpec& a : {
           DutchAccountSpec{"1100", "Bank", AccountType::Balance},
           DutchAccountSpec{"1300", "Debiteuren", AccountType::Balance},
           DutchAccountSpec{"1510", "Af te dragen btw hoog", AccountType::Balance},
           DutchAccountSpec{"1511", "Af te dragen btw laag", AccountType::Balance},
           DutchAccountSpec{"1520", "Voorbelasting", AccountType::Balance},
           DutchAccountSpec{"1600", "Crediteuren", AccountType::Balance},
           DutchAccountSpec{"7000", "Inkoopwaarde", AccountType::ProfitLoss},
           DutchAccountSpec{"8000", "Omzet hoog", AccountType::ProfitLoss},
           DutchAccountSpec{"8010", "Omzet laag", AccountType::ProfitLoss},
       }) {
    auto r = storage::insert_ledger_account(
        conn, {company, a.id, a.description, a.type, std::nullopt, std::nullopt});
    ASSERT_TRUE(r) << r.error().display();
  }
  for (const storage::Journal& j : {
           storage::Journal{company, "BANK", "Bankboek", storage::JournalType::Bank},
           storage::Journal{company, "INK", "Inkoopboek", storage::JournalType::Purchase},
           storage::Journal{company, "VERK", "Verkoopboek", storage::JournalType::Sales},
       }) {
    auto r = storage::insert_journal(conn, j);
    ASSERT_TRUE(r) << r.error().display();
  }
  for (const auto& [id, name] :
       {std::pair{"DEB001", "Bakkerij Jansen"}, std::pair{"CRED001", "Groothandel De Vries"}}) {
    storage::Relation r;
    r.company_id = company;
    r.id = id;
    r.name = name;
    auto made = storage::insert_relation(conn, r);
    ASSERT_TRUE(made) << made.error().display();
  }
  ASSERT_TRUE(storage::ensure_fiscal_periods(conn, company, 2024));
  const core::Decimal high_rate = dec("0.21");
  const core::Decimal low_rate = dec("0.09");
  for (int month = 1; month <= 12; ++month) {
    const std::string day = fmt::format("2024-{:02}-15", month);
    const std::string pay_day = fmt::format("2024-{:02}-25", month);
    // Amounts vary per month and keep their cents.
    const core::Decimal high_net = dec(fmt::format("{}.{:02}", 1000 + 37 * month, month));
    const core::Decimal high_vat = (high_net * high_rate).round_dp(2);
    const core::Decimal low_net = dec(fmt::format("{}.{:02}", 250 + 11 * month, 3 * month));
    const core::Decimal low_vat = (low_net * low_rate).round_dp(2);
    const core::Decimal buy_net = dec(fmt::format("{}.{:02}", 400 + 13 * month, 7 * month));
    const core::Decimal buy_vat = (buy_net * high_rate).round_dp(2);
    const std::string sold = (high_net + high_vat).to_string();
    const std::string bought = (buy_net + buy_vat).to_string();
    const std::vector<storage::Transaction> bookings = {
        booking("VERK", day, "Factuur hoog tarief",
                {{"1300", sold, D, "DEB001"},
                 {"8000", high_net.to_string(), C},
                 {"1510", high_vat.to_string(), C}},
                company),
        booking("VERK", day, "Factuur laag tarief",
                {{"1300", (low_net + low_vat).to_string(), D, "DEB001"},
                 {"8010", low_net.to_string(), C},
                 {"1511", low_vat.to_string(), C}},
                company),
        booking("INK", day, "Inkoopfactuur",
                {{"7000", buy_net.to_string(), D},
                 {"1520", buy_vat.to_string(), D},
                 {"1600", bought, C, "CRED001"}},
                company),
        booking("BANK", pay_day, "Ontvangst debiteur",
                {{"1100", sold, D}, {"1300", sold, C, "DEB001"}}, company),
        booking("BANK", pay_day, "Betaling crediteur",
                {{"1600", bought, D, "CRED001"}, {"1100", bought, C}}, company),
    };
    for (const storage::Transaction& t : bookings) {
      auto id = journal::create_transaction(conn, t);
      ASSERT_TRUE(id) << id.error().display();
    }
  }
}

std::string add_admin_session(storage::Connection& conn) {
  EXPECT_TRUE(
      conn.execute("INSERT INTO users (id, username, password_hash, display_name, role, active) "
                   "VALUES ('beheerder', 'beheerder', 'x', 'Beheerder', 'Admin', 1)"));
  EXPECT_TRUE(conn.execute(
      "INSERT INTO user_groups (company_id, user_id, group_id) SELECT 'default', 'beheerder', id "
      "FROM groups WHERE company_id = 'default' AND name = 'Admin'"));
  const std::string token = core::new_uuid_v4();
  const std::string expires = (core::system_clock().now() + std::chrono::hours(2)).to_rfc3339();
  EXPECT_TRUE(conn.execute(
      "INSERT INTO sessions (id, user_id, expires_at, verified) VALUES (?1, 'beheerder', ?2, 1)",
      {identity::session_token_digest(token), expires}));
  return token;
}

}  // namespace tallvane::testing
