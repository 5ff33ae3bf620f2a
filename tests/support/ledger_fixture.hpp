// Test fixtures for the ledger: a fresh, migrated SQLite file in a temporary
// folder with company "default", and a small realistic company in it — a
// chart of accounts, three journals, a customer, the twelve periods of 2024
// and one sales booking — plus builders for bookings.
// Each test gets its own database; nothing is shared between tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "storage/db.hpp"
#include "storage/records.hpp"

namespace tallvane::testing {

inline constexpr std::string_view kCompany = "default";
inline constexpr std::int32_t kYear = 2024;
// The two sides, short for the tables of lines.
inline constexpr storage::DebitCredit D = storage::DebitCredit::Debit;
inline constexpr storage::DebitCredit C = storage::DebitCredit::Credit;

core::Decimal dec(std::string_view text);
core::Date date(std::string_view text);

// One line of a booking as tests write it: account, amount text, side.
struct LineSpec {
  std::string account_id;
  std::string amount;
  storage::DebitCredit side = storage::DebitCredit::Debit;
  std::optional<std::string> relation_id = std::nullopt;
};

// A booking in journal `journal_id` on `day` (period = its month, fiscal year =
// its year), lines numbered 1, 2, ... in the order given.
storage::Transaction booking(std::string_view journal_id, std::string_view day,
                             std::string_view description, std::initializer_list<LineSpec> lines,
                             std::string_view company_id = kCompany);

// The migrated database every test starts from a copy of: made once per
// schema, in the temporary folder under a name derived from the schema
// scripts, and never opened by a test. `error` is set when it could not be made.
struct DatabaseTemplate {
  std::filesystem::path file;
  std::string error;
};
const DatabaseTemplate& migrated_database_template();
// Puts a copy of the migrated template at `file`, for a test that opens its
// database itself; false (with the reason as a test failure) when the
// template could not be made or copied.
bool copy_migrated_database(const std::filesystem::path& file);

// A fresh database per test: pool, migrate, company "default".
class LedgerDbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  storage::Connection& db() { return **conn_; }
  std::shared_ptr<storage::Pool> pool() { return pool_; }
  std::filesystem::path db_path() const { return dir_ / "tallvane.db"; }

  // Statements that must succeed; they fail the test otherwise.
  void exec(std::string_view sql, const std::vector<storage::Value>& params = {});
  std::int64_t count(std::string_view sql, const std::vector<storage::Value>& params = {});
  // The first column of the first row as text ("<no row>", "<null>").
  std::string text(std::string_view sql, const std::vector<storage::Value>& params = {});
  // Creates another company row.
  void add_company(std::string_view id, std::string_view name);

 private:
  std::filesystem::path dir_;
  std::shared_ptr<storage::Pool> pool_;
  std::optional<storage::PooledConnection> conn_;
};

// LedgerDbTest with the small company seeded:
//   accounts 1100 Bank, 1300 Debiteuren, 1600 Crediteuren, 1520 Af te dragen
//   btw (Balance), 4300 Huisvestingskosten, 8000 Omzet (ProfitLoss);
//   journals BANK, MEM, VERK; relation DEB001 "Jansen BV" with one IBAN;
//   periods of 2024 (January to December), all Open;
//   booking 1: VERK 2024-03-15, invoice to Jansen BV, 1300 D 1210.00 /
//   8000 C 1000.00 / 1520 C 210.00.
class LedgerTest : public LedgerDbTest {
 protected:
  void SetUp() override;

  std::int64_t first_booking_id = 0;
};

}  // namespace tallvane::testing
