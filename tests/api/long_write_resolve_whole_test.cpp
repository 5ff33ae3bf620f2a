// Stopped long writes of each kind, set back and resolved by whole records:
// each write is stopped half-way (as by a crash), one row of it is changed
// behind the guard, the sweep then sets nothing back (no booking stands
// half set back) and stops, and the administrator's resolve through the
// monitor route keeps the changed record whole with what it names (its
// journal, its accounts, the year) and sets back every other record. After
// it every booking of the company is balanced with its journal, accounts
// and number, the company books through the route with a fresh number, its
// trial balance balances, the integrity check is clean and, after an
// audit-file import, its audit file passes the schema. No booking is kept
// that is not whole: a stopped depreciation posting's held booking is
// refused by name until the administrator lets it go, and the year is then
// posted again. A resolve that fails half-way leaves the write as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api_fixture.hpp"
#include "banking/statement_upload.hpp"
#include "bulk_edit/bulk_edit.hpp"
#include "checks/ledger_integrity.hpp"
#include "companies/year_end_close.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "fixed_assets/depreciation_posting.hpp"
#include "master_import/master_import.hpp"
#include "storage/integrity.hpp"
#include "storage/long_write.hpp"
#include "storage/seed_permissions.hpp"
#include "support/booking_body.hpp"
#include "support/slice_scope.hpp"
#include "support/temp_dir.hpp"
#include "support/xaf_schema_check.hpp"
#include "xaf/read_auditfile.hpp"
#include "xaf/xaf_import.hpp"

namespace tallvane::api::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using tallvane::testing::SliceScope;
using tallvane::testing::StopHere;

// The sample audit file with more memorial bookings: an import of several
// records into an existing company.
std::string longer_auditfile(int bookings = 6) {
  std::string xml = tallvane::testing::read_file(fs::path(TALLVANE_TESTDATA_DIR) / "xaf" /
                                                 "xaf-3.2-sample-corrected.xaf");
  std::string more;
  for (int i = 0; i < bookings; ++i) {
    more += fmt::format(
        "<transaction><nr>H-{0}</nr><desc>Huur {0}</desc><periodNumber>1</periodNumber>"
        "<trDt>2025-01-31</trDt><trLine><nr>1</nr><accID>4100</accID><effDate>2025-01-31"
        "</effDate><desc>Huur</desc><amnt>836.80</amnt><amntTp>D</amntTp></trLine>"
        "<trLine><nr>2</nr><accID>1100</accID><effDate>2025-01-31</effDate><desc>Betaling"
        "</desc><amnt>836.80</amnt><amntTp>C</amntTp></trLine></transaction>\n",
        i);
  }
  xml.insert(xml.rfind("</journal>"), more);
  return xml;
}

class LongWriteResolveWholeTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* company : {"kessel", "bulk", "rel", "bank", "afa"}) {
      add_company(company);
      ASSERT_TRUE(storage::seed_company_groups(db(), company));
    }
    add_user("boss",
             {{"default", "Admin"},
              {"kessel", "Admin"},
              {"bulk", "Admin"},
              {"rel", "Admin"},
              {"bank", "Admin"},
              {"afa", "Admin"}},
             {"default", "kessel", "bulk", "rel", "bank", "afa"});
    boss_ = add_session("boss");
    start();
  }

  // A write of the company past the guard, as a write before the guard
  // existed could be: the "other write" an undo meets.
  void write_past_the_guard(const std::string& sql) {
    exec("BEGIN IMMEDIATE");
    exec("UPDATE long_writes SET writing = 1");
    exec(sql);
    exec("UPDATE long_writes SET writing = 0");
    exec("COMMIT");
  }

  // What a stop leaves of the company, in short: its bookings, its lines per
  // account and description, its relations.
  std::string company_state(const std::string& company) {
    auto lines = db().query_one(
        "SELECT group_concat(n || 'x' || account_id || '/' || description, ' ') FROM (SELECT "
        "account_id, description, COUNT(*) AS n FROM transaction_lines WHERE company_id = ?1 "
        "GROUP BY account_id, description ORDER BY account_id, description)",
        {company});
    return "bookings: " +
           std::to_string(
               count("SELECT COUNT(*) FROM transactions WHERE company_id = ?1", {company})) +
           "; lines: " + (lines && *lines && !(*lines)->is_null(0) ? (*lines)->str(0) : "") +
           "; relations: " +
           std::to_string(count("SELECT COUNT(*) FROM relations WHERE company_id = ?1", {company}));
  }

  // Every booking of `company` whole: balanced, its journal, accounts and
  // year present, the counter past its number; a new booking through the
  // route gets a fresh number, the trial balance balances, the integrity
  // check finds nothing.
  void expect_books_whole(const std::string& company) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions AS t WHERE t.company_id = ?1 AND "
                    "(SELECT ROUND(TOTAL(CASE l.debit_credit WHEN 'Debit' THEN "
                    "CAST(l.amount AS REAL) ELSE -CAST(l.amount AS REAL) END), 2) FROM "
                    "transaction_lines AS l WHERE l.company_id = t.company_id AND "
                    "l.transaction_id = t.id) <> 0",
                    {company}),
              0)
        << company_state(company);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions AS t WHERE t.company_id = ?1 AND NOT "
                    "EXISTS (SELECT 1 FROM journals AS j WHERE j.company_id = t.company_id AND "
                    "j.id = t.journal_id)",
                    {company}),
              0)
        << company_state(company);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines AS l WHERE l.company_id = ?1 AND "
                    "NOT EXISTS (SELECT 1 FROM ledger_accounts AS a WHERE a.company_id = "
                    "l.company_id AND a.id = l.account_id)",
                    {company}),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions AS t WHERE t.company_id = ?1 AND NOT "
                    "EXISTS (SELECT 1 FROM fiscal_periods AS p WHERE p.company_id = "
                    "t.company_id AND p.fiscal_year = t.fiscal_year AND p.period_number = "
                    "t.period_number) AND t.period_number > 0",
                    {company}),
              0);
    const std::int64_t highest =
        count("SELECT COALESCE(MAX(id), 0) FROM transactions WHERE company_id = ?1", {company});
    EXPECT_GE(count("SELECT COALESCE(MAX(value), 0) FROM sequences WHERE company_id = ?1 AND "
                    "name = 'transaction_id'",
                    {company}),
              highest);
    EXPECT_EQ(storage::check_company_integrity(*pool_), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);

    // A booking like the first one kept, on its journal, accounts and day.
    auto first = db().query_one(
        "SELECT t.journal_id, t.date, t.fiscal_year, t.period_number, (SELECT MIN(account_id) "
        "FROM transaction_lines WHERE company_id = t.company_id AND transaction_id = t.id), "
        "(SELECT MAX(account_id) FROM transaction_lines WHERE company_id = t.company_id AND "
        "transaction_id = t.id) FROM transactions AS t WHERE t.company_id = ?1 ORDER BY t.id "
        "LIMIT 1",
        {company});
    ASSERT_TRUE(first && first->has_value()) << "no booking left in " << company;
    const storage::Row& f = **first;
    const auto body = tallvane::testing::booking_body(
        {company, f.str(0), f.str(1), static_cast<int>(f.int64(2)), static_cast<int>(f.int64(3)),
         "Na het herstel"},
        {{f.str(4), "200.00", "Debit"}, {f.str(5), "200.00", "Credit"}});
    const auto booked =
        as(boss_, "POST", "/api/v1/journals/book?force=true&company_id=" + company, body.dump());
    ASSERT_EQ(booked.status, 200) << booked.body;
    EXPECT_GT(json::parse(booked.body).value("id", std::int64_t{0}), highest) << booked.body;

    const auto trial = as(boss_, "GET",
                          "/api/v1/reports/trial-balance?company_id=" + company +
                              "&fiscal_year=" + std::to_string(f.int64(2)));
    ASSERT_EQ(trial.status, 200) << trial.body;
    const json report = json::parse(trial.body);
    EXPECT_EQ(report["total_debit"], report["total_credit"]) << trial.body;
    EXPECT_FALSE(report["lines"].empty()) << trial.body;
  }

  // Stops `write` after the slice at which `stop` (given the slices so far)
  // says so, changes a row of it behind the guard with `change`, and
  // sweeps: the sweep stops before it sets back anything. Returns the
  // write's id.
  std::string stop_and_change(const std::function<bool(int)>& stop,
                              const std::function<void()>& write, const std::string& change,
                              const std::string& company) {
    {
      int slices = 0;
      const SliceScope scope([&] {
        if (stop(++slices)) throw StopHere{};
      });
      EXPECT_THROW(write(), StopHere);
    }
    auto id = db().query_one("SELECT id FROM long_writes");
    if (!id || !id->has_value()) {
      ADD_FAILURE() << "no registration after the stop";
      return {};
    }
    write_past_the_guard(change);
    const std::string stopped_as = company_state(company);
    EXPECT_EQ(storage::sweep_long_writes(*pool_), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes WHERE stopped IS NOT NULL"), 1);
    EXPECT_EQ(company_state(company), stopped_as) << "the sweep set back part of a stopped write";
    return (*id)->str(0);
  }

  // Company `afa`: 600 assets of 240.00 a year, posted on the memorial
  // journal in period 12 of 2026: a booking of 1,200 lines in slices.
  void make_assets() {
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('afa', '44400', 'Afschrijvingskosten', 'ProfitLoss'), ('afa', '00400', "
        "'Cumulatieve afschrijving', 'Balance')");
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('afa', 'MEMO', "
        "'Memoriaal', 'Memorial')");
    exec(
        "INSERT INTO fiscal_years (company_id, year, start_date, end_date) VALUES ('afa', 2026, "
        "'2026-01-01', '2026-12-31')");
    exec(
        "WITH RECURSIVE m(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM m WHERE n < 12) INSERT INTO "
        "fiscal_periods (company_id, fiscal_year, period_number, description, start_date, "
        "end_date) SELECT 'afa', 2026, n, 'P' || n, printf('2026-%02d-01', n), "
        "date(printf('2026-%02d-01', n), '+1 month', '-1 day') FROM m");
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
        "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price, "
        "depreciation_years, disposed_date, residual_value) SELECT 'fa-' || i, 'afa', "
        "'Activum ' || i, '2025-01-01', '1200.00', 5, NULL, '0' FROM n");
  }

  // Company `kessel`'s import of an audit file of `bookings` bookings (its
  // digest `sha256`), stopped once `stopped` holds, with `change` written
  // by another write meanwhile; returns the write's id (empty when the file
  // could not be read).
  std::string stop_an_import(int bookings, const std::string& sha256,
                             const std::function<bool()>& stopped, const std::string& change) {
    auto parsed = xaf::read_auditfile(longer_auditfile(bookings));
    EXPECT_TRUE(parsed) << parsed.error().message;
    if (!parsed) return "";
    xaf::ImportRequest request;
    request.company_id = "kessel";
    request.sha256 = sha256;
    request.requester = "boss";
    return stop_and_change([&](int) { return stopped(); },
                           [&] { (void)xaf::import_auditfile(*pool_, *parsed, request); }, change,
                           "kessel");
  }

  // Company `afa`'s assets, their posting stopped after its second slice
  // with one line of its held booking changed to another amount; returns
  // the write's id.
  std::string stop_a_depreciation_posting() {
    make_assets();
    return stop_and_change(
        [](int slice) { return slice == 2; },
        [&] { (void)fixed_assets::post_depreciation(*pool_, "afa", 2026, std::string("boss")); },
        "UPDATE transaction_lines SET amount = '9232.31' WHERE company_id = 'afa' AND line_nr = 1",
        "afa");
  }

  // The ledger integrity check of `company`: debit and credit of all its
  // lines, whatever their booking's state, add up the same.
  void expect_ledger_balanced(const std::string& company) {
    const core::ManualClock clock(*core::Timestamp::parse_rfc3339("2026-12-31T12:00:00+00:00"));
    auto checked = checks::check_company_ledger(db(), company, clock);
    ASSERT_TRUE(checked) << checked.error().display();
    EXPECT_TRUE(checked->balanced()) << company << " off by " << checked->off_text();
  }

  // Bookings of `company` whose lines do not balance.
  std::int64_t unbalanced_bookings(const std::string& company) {
    return count(
        "SELECT COUNT(*) FROM transactions AS t WHERE t.company_id = ?1 AND (SELECT "
        "ROUND(TOTAL(CASE l.debit_credit WHEN 'Debit' THEN CAST(l.amount AS REAL) ELSE "
        "-CAST(l.amount AS REAL) END), 2) FROM transaction_lines AS l WHERE l.company_id = "
        "t.company_id AND l.transaction_id = t.id) <> 0",
        {company});
  }

  // `company` with the accounts 1000, 8000 and 8010, the journal MEM, the
  // year 2026 and `bookings` bookings of three lines, two of them on 8010.
  void make_books(const std::string& company, int bookings) {
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "(?1, '1000', 'Kas', 'Balance'), (?1, '8000', 'Omzet', 'ProfitLoss'), "
        "(?1, '8010', 'Omzet oud', 'ProfitLoss')",
        {company});
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES (?1, 'MEM', "
        "'Memoriaal', 'Memorial')",
        {company});
    exec(
        "INSERT INTO fiscal_years (company_id, year, start_date, end_date) VALUES (?1, 2026, "
        "'2026-01-01', '2026-12-31')",
        {company});
    exec(
        "WITH RECURSIVE m(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM m WHERE n < 12) INSERT "
        "INTO fiscal_periods (company_id, fiscal_year, period_number, description, start_date, "
        "end_date) SELECT ?1, 2026, n, 'P' || n, printf('2026-%02d-01', n), "
        "date(printf('2026-%02d-01', n), '+1 month', '-1 day') FROM m",
        {company});
    exec(
        "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < ?2) INSERT "
        "INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) SELECT ?1, n, 'MEM', 'Verkoop ' || n, 3, 2026, '2026-03-02' FROM k",
        {company, std::int64_t{bookings}});
    exec(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, description, amount, debit_credit) SELECT * FROM (SELECT ?1, id, 1, "
        "'1000', date, 'Kas', '200.00', 'Debit' FROM transactions WHERE company_id = ?1 UNION "
        "ALL SELECT ?1, id, 2, '8010', date, 'Omzet', '120.00', 'Credit' FROM transactions "
        "WHERE company_id = ?1 UNION ALL SELECT ?1, id, 3, '8010', date, 'Omzet', '80.00', "
        "'Credit' FROM transactions WHERE company_id = ?1) ORDER BY 2, 3",
        {company});
    exec("INSERT INTO sequences (company_id, name, value) VALUES (?1, 'transaction_id', ?2)",
         {company, std::int64_t{bookings}});
  }

  // The bulk move of company `bulk`'s 8010 lines to 8000, as the boss.
  void move_bulk_lines() {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    (void)bulk_edit::apply_bulk_edit(**conn, "bulk", std::string("boss"),
                                     bulk_edit::BulkFilter{.account_id = "8010"},
                                     bulk_edit::MoveAccount{"8000"});
  }

  // The undo records of write `id`'s moved lines (its bulk move's batches).
  static constexpr const char* kMoveRecords =
      "write_id = ?1 AND table_name = 'transaction_lines' AND column_name = 'account_id' AND "
      "row_keys IS NOT NULL";

  // Write `id`'s batches of moved lines as one record of every row, in the
  // order the move took them: what a fast machine leaves of a large move.
  void merge_move_records(const std::string& id) {
    const std::string moves = kMoveRecords;
    exec("UPDATE long_write_undo SET row_keys = (SELECT json_group_array(json(value)) FROM "
         "(SELECT j.value FROM long_write_undo AS u, json_each(u.row_keys) AS j WHERE u." +
             moves +
             " ORDER BY u.id, j.key)) WHERE id = (SELECT MAX(id) FROM long_write_undo WHERE " +
             moves + ")",
         {id});
    exec("DELETE FROM long_write_undo WHERE " + moves +
             " AND id < (SELECT MAX(id) FROM long_write_undo WHERE " + moves + ")",
         {id});
  }

  void resolve(const std::string& id) {
    const auto resolved = as(boss_, "POST", "/api/v1/monitor/long-writes/resolve?id=" + id);
    ASSERT_EQ(resolved.status, 200) << resolved.body;
  }

  std::string boss_;
};

// A stopped audit-file import with one changed line of its first booking:
// that booking stays whole, with its journal, accounts and year, every
// other booking of the import goes, and the company goes on.
TEST_F(LongWriteResolveWholeTest, AStoppedAuditFileImportKeepsTheChangedBookingWhole) {
  // The first booking of a period (not the opening balance) of the import.
  const std::string first_booking =
      "(SELECT MIN(id) FROM transactions WHERE company_id = 'kessel' AND period_number > 0)";
  const std::string id = stop_an_import(
      6, "5a17",
      [&] {
        return count("SELECT COUNT(*) FROM transactions WHERE company_id = 'kessel' AND "
                     "period_number > 0") >= 2;
      },
      "UPDATE transaction_lines SET description = 'Door een ander' WHERE company_id = 'kessel' "
      "AND transaction_id = " + first_booking + " AND line_nr = (SELECT MAX(line_nr) FROM "
      "transaction_lines WHERE company_id = 'kessel' AND transaction_id = " + first_booking + ")");
  ASSERT_FALSE(id.empty());
  auto first = db().query_one(
      "SELECT id, journal_id, (SELECT COUNT(*) FROM transaction_lines WHERE company_id = "
      "'kessel' AND transaction_id = t.id) FROM transactions AS t WHERE company_id = 'kessel' "
      "AND id = " + first_booking);
  ASSERT_TRUE(first && first->has_value());
  const std::int64_t kept_id = (*first)->int64(0);
  const std::string journal = (*first)->str(1);
  const std::int64_t lines = (*first)->int64(2);
  // A write and a report of the company hear that it stopped.
  const auto refused = as(boss_, "GET", "/api/v1/reports/trial-balance?company_id=kessel");
  EXPECT_EQ(json::parse(refused.body).value("error_key", ""), "error.long_write.stopped")
      << refused.body;

  resolve(id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'kessel'"), 1)
      << company_state("kessel");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'kessel' AND "
                  "transaction_id = ?1",
                  {kept_id}),
            lines);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'kessel' AND "
                  "description = 'Door een ander'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM journals WHERE company_id = 'kessel' AND id = ?1",
                  {journal}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM xaf_imports WHERE company_id = 'kessel'"), 0);
  expect_books_whole("kessel");

  auto year = db().query_one("SELECT fiscal_year FROM transactions WHERE company_id = 'kessel' "
                             "LIMIT 1");
  ASSERT_TRUE(year && year->has_value());
  const auto exported = as(boss_, "GET",
                           "/api/v1/xaf/export?company_id=kessel&year=" +
                               std::to_string((*year)->int64(0)));
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(tallvane::testing::xaf_schema_errors(
                exported.body,
                fs::path(TALLVANE_TESTDATA_DIR) / "xaf" / "XmlAuditfileFinancieel3.2.xsd"),
            "");
}

// Other kinds of long write, each stopped and changed the same way: the
// changed record stays whole, the rest of the write goes.
TEST_F(LongWriteResolveWholeTest, EveryKindOfStoppedWriteKeepsWholeRecords) {
  // Company `bulk`: 300 bookings, each with two lines on 8010, for a move
  // of several slices.
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('bulk', '1000', 'Kas', 'Balance'), ('bulk', '8000', 'Omzet', 'ProfitLoss'), "
      "('bulk', '8010', 'Omzet oud', 'ProfitLoss')");
  exec(
      "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('bulk', 'MEM', "
      "'Memoriaal', 'Memorial')");
  exec(
      "INSERT INTO fiscal_years (company_id, year, start_date, end_date) VALUES ('bulk', 2026, "
      "'2026-01-01', '2026-12-31')");
  exec(
      "WITH RECURSIVE m(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM m WHERE n < 12) INSERT INTO "
      "fiscal_periods (company_id, fiscal_year, period_number, description, start_date, "
      "end_date) SELECT 'bulk', 2026, n, 'P' || n, printf('2026-%02d-01', n), "
      "date(printf('2026-%02d-01', n), '+1 month', '-1 day') FROM m");
  exec(
      "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 300) INSERT INTO "
      "transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
      "SELECT 'bulk', n, 'MEM', 'Verkoop ' || n, 3, 2026, '2026-03-02' FROM k");
  exec(
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
      "effective_date, description, amount, debit_credit) SELECT * FROM (SELECT 'bulk', id, 1, "
      "'1000', date, 'Kas', '200.00', 'Debit' FROM transactions WHERE company_id = 'bulk' UNION "
      "ALL SELECT 'bulk', id, 2, '8010', date, 'Omzet', '120.00', 'Credit' FROM transactions "
      "WHERE company_id = 'bulk' UNION ALL SELECT 'bulk', id, 3, '8010', date, 'Omzet', "
      "'80.00', 'Credit' FROM transactions WHERE company_id = 'bulk') ORDER BY 2, 3");
  exec("INSERT INTO sequences (company_id, name, value) VALUES ('bulk', 'transaction_id', 300)");

  struct StopCase {
    std::string name;
    std::string company;
    std::function<void()> write;
    std::string change;
    std::function<void()> after;
    // Where the write stops; by default after its second slice.
    std::function<bool(int)> stop;
  };
  std::string relations_csv =
      "\xEF\xBB\xBFid;naam;contact;telefoon;email;website;kvk;btw_land;btw_nummer;straat;postcode;"
      "plaats;land\r\n";
  for (int n = 0; n < 600; ++n) relations_csv += fmt::format("N{};Relatie {}\r\n", n, n);
  std::string rates_csv = "datum;van;naar;koers\n";
  for (int n = 0; n < 600; ++n) {
    rates_csv += fmt::format("{}-{:02}-{:02};USD;EUR;1,{}\n", 2000 + n / 300, n / 25 % 12 + 1,
                             n % 25 + 1, n);
  }
  const std::int64_t rates_before = count("SELECT COUNT(*) FROM exchange_rates");

  // Company `bank`: one file of two statements (two own accounts), each a
  // staged statement of its own.
  constexpr std::int64_t kStatementLines = 300;
  std::string statements;
  for (const char* iban : {"NL91ABNA0417164300", "NL20INGB0001234567"}) {
    statements += fmt::format(":20:STMT\r\n:25:{}\r\n:28C:1/1\r\n:60F:C260101EUR0,00\r\n",
                              iban);
    for (std::int64_t n = 1; n <= kStatementLines; ++n) {
      statements += fmt::format(":61:2601020102C{},00NTRFNONREF\r\n:86:Betaling {}\r\n", n, n);
    }
    statements += fmt::format(":62F:C260102EUR{},00\r\n-\r\n",
                              kStatementLines * (kStatementLines + 1) / 2);
  }

  const std::vector<StopCase> cases = {
      {"bulk move", "bulk",
       [&] { move_bulk_lines(); },
       // Line 2 of the first booking, moved already, changed by another.
       "UPDATE transaction_lines SET description = 'Door een ander' WHERE company_id = 'bulk' "
       "AND transaction_id = 1 AND line_nr = 2",
       [&] {
         // The changed booking keeps both its moved lines; no booking is split.
         EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'bulk' AND "
                         "transaction_id = 1 AND account_id = '8000'"),
                   2)
             << company_state("bulk");
         EXPECT_EQ(count("SELECT COUNT(*) FROM transactions AS t WHERE company_id = 'bulk' AND "
                         "(SELECT COUNT(DISTINCT account_id) FROM transaction_lines AS l WHERE "
                         "l.company_id = 'bulk' AND l.transaction_id = t.id AND line_nr > 1) "
                         "<> 1"),
                   0);
         EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'bulk' AND "
                         "account_id = '8000'"),
                   2);
       },
       nullptr},
      {"relations import", "rel",
       [&] {
         (void)master_import::import_csv(
             *pool_, {master_import::CsvImportKind::Relations, "rel", false, "boss"},
             relations_csv);
       },
       "UPDATE relations SET name = 'Door een ander' WHERE company_id = 'rel' AND id = 'N0'",
       [&] {
         EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE company_id = 'rel'"), 1);
         EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE company_id = 'rel' AND id = 'N0' "
                         "AND name = 'Door een ander'"),
                   1);
       },
       nullptr},
      {"exchange-rate import", "(installation)",
       [&] {
         (void)master_import::import_csv(
             *pool_, {master_import::CsvImportKind::ExchangeRates, "", false, "boss"}, rates_csv);
       },
       "UPDATE exchange_rates SET rate = '2.5' WHERE from_currency = 'USD' AND date = "
       "'2000-01-01'",
       [&] {
         EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates"), rates_before + 1);
         EXPECT_EQ(count("SELECT COUNT(*) FROM exchange_rates WHERE from_currency = 'USD' AND "
                         "date = '2000-01-01' AND rate = '2.5'"),
                   1);
       },
       nullptr},
      {"statement upload", "bank",
       [&] {
         banking::ReaderChoice choice;
         choice.reader = banking::StatementReader::Mt940;
         (void)banking::stage_statement_file(db(), "bank", choice, statements, std::nullopt);
       },
       // A line of the first statement, staged whole before the stop.
       "UPDATE bank_staging_lines SET description = 'Door een ander' WHERE company_id = 'bank' "
       "AND id = (SELECT MIN(id) FROM bank_staging_lines WHERE company_id = 'bank')",
       [&] {
         // The changed statement stays with all its lines; the other goes whole.
         EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = 'bank'"),
                   kStatementLines)
             << company_state("bank");
         EXPECT_EQ(count("SELECT COUNT(DISTINCT bank_account_iban) FROM bank_staging_lines "
                         "WHERE company_id = 'bank'"),
                   1);
         EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = 'bank' AND "
                         "description = 'Door een ander'"),
                   1);
         const auto listed = as(boss_, "GET", "/api/v1/bank/staging?company_id=bank");
         EXPECT_EQ(listed.status, 200) << listed.body;
       },
       // Once the second statement has begun: the first stands whole.
       [&](int) {
         return count("SELECT COUNT(DISTINCT bank_account_iban) FROM bank_staging_lines WHERE "
                      "company_id = 'bank'") >= 2;
       }},
      {"bulk attachment", "bulk",
       [&] {
         auto conn = pool_->acquire();
         ASSERT_TRUE(conn);
         std::string pdf = "%PDF-1.4\n";
         pdf.resize(64, 'x');
         (void)bulk_edit::apply_bulk_edit(
             **conn, "bulk", std::string("boss"), bulk_edit::BulkFilter{.fiscal_year = 2026},
             bulk_edit::AddAttachment{"bon.pdf", "application/pdf",
                                      core::base64_encode(core::as_bytes(pdf))});
       },
       // The document of the first booking, changed by another.
       "UPDATE documents SET filename = 'door-een-ander.pdf' WHERE company_id = 'bulk' AND "
       "transaction_id = 1",
       [&] {
         EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE company_id = 'bulk'"), 1)
             << company_state("bulk");
         EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE company_id = 'bulk' AND "
                         "transaction_id = 1 AND filename = 'door-een-ander.pdf'"),
                   1);
         EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'bulk' AND "
                         "transaction_id = 1"),
                   3);
       },
       nullptr},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id =
        stop_and_change(c.stop ? c.stop : [](int slice) { return slice == 2; }, c.write,
                        c.change, c.company);
    ASSERT_FALSE(id.empty());
    resolve(id);
    c.after();
    if (c.company == "bulk") expect_books_whole(c.company);
    EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM long_write_undo"), 0);
  }
}

// A depreciation posting stopped with one line of its held booking changed
// to another amount: that booking is unfinished and does not balance, so no
// resolve keeps it. The resolve refuses naming it and what to ask; asked to,
// it removes it whole, the books balance, and posting the year again books
// it as a finished posting, which a third run then finds.
TEST_F(LongWriteResolveWholeTest, AStoppedDepreciationPostingIsRemovedWholeAndPostedAgain) {
  const std::string id = stop_a_depreciation_posting();
  ASSERT_FALSE(id.empty());
  const std::int64_t held = count("SELECT MIN(id) FROM transactions WHERE company_id = 'afa'");
  const std::string stopped_as = company_state("afa");

  const auto refused = as(boss_, "POST", "/api/v1/monitor/long-writes/resolve?id=" + id);
  EXPECT_EQ(refused.status, 400) << refused.body.substr(0, 300);
  const json answer = json::parse(refused.body);
  ASSERT_TRUE(answer.contains("error_params")) << refused.body.substr(0, 300);
  EXPECT_EQ(answer.value("error_key", ""), "error.long_write.booking_not_whole");
  EXPECT_EQ(answer["error_params"].value("company_id", ""), "afa") << refused.body;
  EXPECT_EQ(answer["error_params"].value("transaction_id", ""), std::to_string(held))
      << refused.body;
  EXPECT_EQ(answer["error_params"].value("reason", ""), "unfinished") << refused.body;
  EXPECT_EQ(answer["error_params"].value("resolve_with", ""),
            "remove_booking=" + std::to_string(held))
      << refused.body;
  EXPECT_EQ(company_state("afa"), stopped_as) << "a refused resolve changed the books";
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes WHERE stopped IS NOT NULL"), 1);
  // Only a booking the resolve would refuse to keep is removed on request.
  const auto other = as(boss_, "POST",
                        "/api/v1/monitor/long-writes/resolve?id=" + id +
                            "&remove_booking=" + std::to_string(held) +
                            "&remove_booking=" + std::to_string(held + 1000));
  EXPECT_EQ(json::parse(other.body).value("error_key", ""),
            "error.long_write.booking_not_removable")
      << other.body;
  EXPECT_EQ(company_state("afa"), stopped_as);

  const auto resolved = as(
      boss_, "POST",
      "/api/v1/monitor/long-writes/resolve?id=" + id + "&remove_booking=" + std::to_string(held));
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(json::parse(resolved.body)["removed_bookings"], json::array({held})) << resolved.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'afa'"), 0)
      << company_state("afa");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'afa'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_write_undo"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'afa' AND action = "
                  "'long_write_resolved' AND json_extract(details, '$.removed_bookings[0]') = ?1",
                  {held}),
            1);
  expect_ledger_balanced("afa");

  auto posted = fixed_assets::post_depreciation(*pool_, "afa", 2026, std::string("boss"));
  ASSERT_TRUE(posted) << posted.error().display();
  EXPECT_EQ(posted->status, fixed_assets::DepreciationPostingStatus::posted);
  EXPECT_EQ(posted->asset_count, 600);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'afa' AND "
                  "transaction_id = ?1",
                  {posted->transaction_id}),
            1200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'afa' AND is_posted = 1"),
            1);
  expect_ledger_balanced("afa");
  auto again = fixed_assets::post_depreciation(*pool_, "afa", 2026, std::string("boss"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->status, fixed_assets::DepreciationPostingStatus::already_posted);
  EXPECT_EQ(again->transaction_id, posted->transaction_id);
  expect_books_whole("afa");
}

// A resolve that fails half-way (the delete of a booking's first line
// refused after its other line went) is whole or not at all as seen from
// outside: every booking balanced (what its open slice did is gone), the
// write still stopped and the company's reports refused; the next resolve
// finishes it.
TEST_F(LongWriteResolveWholeTest, AResolveThatFailsHalfWayLeavesTheBooksAsTheyWere) {
  const std::string first_booking =
      "(SELECT MIN(id) FROM transactions WHERE company_id = 'kessel' AND period_number > 0)";
  const std::string id = stop_an_import(
      6, "5a18",
      [&] {
        return count(
                   "SELECT COUNT(*) FROM transactions WHERE company_id = 'kessel' AND "
                   "period_number > 0") >= 4;
      },
      "UPDATE transaction_lines SET description = 'Door een ander' WHERE company_id = 'kessel' "
      "AND transaction_id = " +
          first_booking + " AND line_nr = 1");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(unbalanced_bookings("kessel"), 0);
  ASSERT_GE(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'kessel'"), 3);

  // Every delete of a first line fails: a resolve stops once it has
  // removed the later line of a booking.
  exec(
      "CREATE TRIGGER test_resolve_stops BEFORE DELETE ON transaction_lines WHEN "
      "OLD.company_id = 'kessel' AND OLD.line_nr = 1 BEGIN SELECT RAISE(ABORT, 'stopped "
      "half-way'); END");
  {
    // Each slice a commit of its own, were there slices.
    const SliceScope every_slice([] {});
    const auto failed = as(boss_, "POST", "/api/v1/monitor/long-writes/resolve?id=" + id);
    EXPECT_NE(failed.status, 200) << failed.body;
  }
  EXPECT_EQ(unbalanced_bookings("kessel"), 0) << company_state("kessel");
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes WHERE stopped IS NOT NULL"), 1);
  // What its committed slices did shows nowhere while the write stands.
  const auto hidden = as(boss_, "GET", "/api/v1/reports/trial-balance?company_id=kessel");
  EXPECT_EQ(json::parse(hidden.body).value("error_key", ""), "error.long_write.stopped")
      << hidden.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_write_resolves"), 1);

  exec("DROP TRIGGER test_resolve_stops");
  resolve(id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'kessel'"), 1)
      << company_state("kessel");
  expect_books_whole("kessel");
}

// A resolve of a large stopped bulk move works in slices: between them
// another company books and is never refused, while the company of the
// write stays refused. Stopped between its slices (as by a kill) it leaves
// the write stopped, part of it done; the next resolve goes on from there
// and ends with the same whole, balanced books, its answer and audit row
// telling all it set back and kept. Each booking has one line to move, so
// the move's records (a batch each) never share a booking.
TEST_F(LongWriteResolveWholeTest, ALargeResolveGoesInSlicesBesideOtherCompaniesAndFinishesAfterAStop) {
  constexpr std::int64_t kBookings = 2400;
  make_books("bulk", kBookings);
  exec("UPDATE transaction_lines SET account_id = '8000' WHERE company_id = 'bulk' AND "
       "line_nr = 3");
  make_books("kessel", 1);
  const std::string moved_lines =
      "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'bulk' AND line_nr = 2 AND "
      "account_id = '8000'";
  // Half the lines moved, in several batches, whatever their size.
  const std::string id = stop_and_change(
      [&](int) {
        return count("SELECT COUNT(*) FROM long_write_undo") >= 4 &&
               count(moved_lines) >= kBookings / 2;
      },
      [&] { move_bulk_lines(); },
      "UPDATE transaction_lines SET description = 'Door een ander' WHERE company_id = 'bulk' "
      "AND transaction_id = 1 AND line_nr = 2",
      "bulk");
  ASSERT_FALSE(id.empty());
  const std::int64_t moved = count(moved_lines);
  ASSERT_GE(moved, kBookings / 2);
  ASSERT_LT(moved, kBookings);
  // The move's batches as one record, as a write whose batches grew to
  // thousands of rows (a fast machine's) leaves them: the first record the
  // resolve takes up then holds rows for several slices.
  const std::string moves = kMoveRecords;
  ASSERT_EQ(count("SELECT COUNT(DISTINCT old_value) FROM long_write_undo WHERE " + moves, {id}),
            1);
  merge_move_records(id);
  auto newest = db().query_one(
      "SELECT id, row_keys, json_array_length(row_keys) FROM long_write_undo WHERE " + moves +
          " ORDER BY id DESC LIMIT 1",
      {id});
  ASSERT_TRUE(newest && newest->has_value());
  const std::int64_t newest_id = (*newest)->int64(0);
  const std::string newest_rows = (*newest)->str(1);
  ASSERT_EQ((*newest)->int64(2), moved);
  ASSERT_EQ(count("SELECT MAX(id) FROM long_write_undo"), newest_id);

  // Another company's bookings between the resolve's slices.
  int booked = 0;
  std::vector<std::string> refused;
  const auto body = tallvane::testing::booking_body(
      {"kessel", "MEM", "2026-03-02", 2026, 3, "Naast het herstel"},
      {{"1000", "10.00", "Debit"}, {"8000", "10.00", "Credit"}});
  const auto book_beside = [&] {
    const auto answer =
        as(boss_, "POST", "/api/v1/journals/book?force=true&company_id=kessel", body.dump());
    if (answer.status == 200) {
      ++booked;
    } else {
      refused.push_back(answer.body);
    }
  };
  {
    int slices = 0;
    const SliceScope scope([&] {
      book_beside();
      if (++slices == 2) throw StopHere{};
    });
    EXPECT_THROW((void)storage::resolve_stopped_long_write(*pool_, id, "boss"), StopHere);
  }
  EXPECT_EQ(booked, 2);
  EXPECT_TRUE(refused.empty()) << refused.front();
  // Stopped between slices: part of it done, nothing of it shown.
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes WHERE stopped IS NOT NULL"), 1);
  EXPECT_LT(count(moved_lines), moved);
  // Stopped inside that record: the record stands as the write left it, so
  // the next resolve goes on with the same rows from where this one came.
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_write_undo WHERE id = ?1 AND row_keys = ?2",
                  {newest_id, newest_rows}),
            1);
  const auto hidden =
      as(boss_, "GET", "/api/v1/reports/trial-balance?company_id=bulk&fiscal_year=2026");
  EXPECT_EQ(json::parse(hidden.body).value("error_key", ""), "error.long_write.stopped")
      << hidden.body;

  json answer;
  {
    const SliceScope scope(book_beside);
    const auto resolved = as(boss_, "POST", "/api/v1/monitor/long-writes/resolve?id=" + id);
    ASSERT_EQ(resolved.status, 200) << resolved.body;
    answer = json::parse(resolved.body);
  }
  EXPECT_GT(booked, 2);
  EXPECT_TRUE(refused.empty()) << refused.front();
  // The whole of both resolves: every moved line but the changed one.
  EXPECT_EQ(answer["set_back_by_table"].value("transaction_lines", std::int64_t{0}), moved - 1)
      << answer.dump().substr(0, 400);
  // Kept: the changed line only, none the first resolve set back.
  EXPECT_EQ(answer.value("rows_kept", std::int64_t{0}), 1) << answer.dump().substr(0, 400);
  EXPECT_EQ(count(moved_lines), 1) << company_state("bulk");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'bulk' AND "
                  "transaction_id = 1 AND line_nr = 2 AND account_id = '8000' AND description "
                  "= 'Door een ander'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'bulk' AND "
                  "line_nr = 2 AND account_id = '8010'"),
            kBookings - 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'bulk' AND action = "
                  "'long_write_resolved' AND json_extract(details, '$.rows_set_back') = ?1",
                  {answer.value("rows_set_back", std::int64_t{-1})}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_write_resolves"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_write_resolve_kept"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_write_undo"), 0);
  expect_books_whole("bulk");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'kessel'"), 1 + booked);
}

// A record of many rows whose bookings lie across the resolve's cuts into
// parts (two rows each, the record begun by a booking of one) still ends
// slices inside it, each between two bookings: no booking stands half set
// back between slices, and the record stands as the write left it until it
// is done.
TEST_F(LongWriteResolveWholeTest, ARecordWhoseBookingsLieAcrossItsPartsEndsSlicesBetweenBookings) {
  constexpr std::int64_t kBookings = 400;
  make_books("bulk", kBookings);
  // Booking 1 has one line to move, every other booking two.
  exec("UPDATE transaction_lines SET account_id = '8000' WHERE company_id = 'bulk' AND "
       "transaction_id = 1 AND line_nr = 3");
  const std::string on_8000 =
      "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'bulk' AND line_nr IN (2, 3) "
      "AND account_id = '8000'";
  // Stopped once every line is moved, before the move's end.
  const std::string id = stop_and_change(
      [&](int) { return count(on_8000) == 2 * kBookings; }, [&] { move_bulk_lines(); },
      "UPDATE transaction_lines SET description = 'Door een ander' WHERE company_id = 'bulk' "
      "AND transaction_id = 1 AND line_nr = 2",
      "bulk");
  ASSERT_FALSE(id.empty());
  const std::int64_t moved = 2 * kBookings - 1;
  // The move's batches as one record, in the order the move took its lines.
  const std::string moves = kMoveRecords;
  merge_move_records(id);
  auto record = db().query_one(
      "SELECT id, row_keys, json_array_length(row_keys), json_extract(row_keys, '$[0][1]'), "
      "json_extract(row_keys, '$[1][1]') FROM long_write_undo WHERE " +
          moves,
      {id});
  ASSERT_TRUE(record && record->has_value());
  ASSERT_EQ((*record)->int64(2), moved);
  // Begun by booking 1's one row, then the two of booking 2.
  ASSERT_EQ((*record)->int64(3), 1);
  ASSERT_EQ((*record)->int64(4), 2);
  const std::int64_t record_id = (*record)->int64(0);
  const std::string record_rows = (*record)->str(1);

  const std::string half_set_back =
      "SELECT COUNT(*) FROM transactions AS t WHERE t.company_id = 'bulk' AND (SELECT "
      "COUNT(DISTINCT l.account_id) FROM transaction_lines AS l WHERE l.company_id = "
      "t.company_id AND l.transaction_id = t.id AND l.line_nr IN (2, 3)) > 1";
  int inside = 0;
  std::vector<std::string> halves;
  {
    const SliceScope scope([&] {
      if (const std::int64_t n = count(half_set_back); n > 0) {
        halves.push_back(std::to_string(n) + " after " + std::to_string(count(on_8000)));
      }
      if (count("SELECT COUNT(*) FROM long_write_undo WHERE id = ?1 AND row_keys = ?2",
                {record_id, record_rows}) == 1 &&
          count(on_8000) < 2 * kBookings) {
        ++inside;
      }
    });
    resolve(id);
  }
  EXPECT_TRUE(halves.empty()) << "bookings half set back between slices: " << halves.front();
  // A slice at least every 128 of its rows.
  EXPECT_GE(inside, moved / 128);
  // Every moved line set back but the changed one, its booking kept whole.
  EXPECT_EQ(count(on_8000), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'bulk' AND "
                  "transaction_id = 1 AND line_nr = 2 AND account_id = '8000' AND description "
                  "= 'Door een ander'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_write_undo"), 0);
  expect_books_whole("bulk");
}

// A stopped audit-file import whose newest booking another write changed:
// the resolve keeps that booking and deletes every earlier one, whose
// numbers the counter then stays past. Its answer and audit row name every
// one of them as a run, also when the resolve is stopped between its slices
// and finished by the next; and the progress it keeps at each commit stays
// the same size however many bookings it has deleted.
TEST_F(LongWriteResolveWholeTest, AResolveNamesEveryNumberGivenUpAndItsProgressStaysSmall) {
  const std::string newest = "(SELECT MAX(id) FROM transactions WHERE company_id = 'kessel')";
  const std::string id = stop_an_import(
      300, "5a18",
      [&] {
        return count("SELECT COUNT(*) FROM transactions WHERE company_id = 'kessel'") >= 250;
      },
      "UPDATE transaction_lines SET description = 'Door een ander' WHERE company_id = 'kessel' "
      "AND transaction_id = " + newest + " AND line_nr = 1");
  ASSERT_FALSE(id.empty());
  const std::int64_t lowest = count("SELECT MIN(id) FROM transactions WHERE company_id = 'kessel'");
  const std::int64_t kept = count("SELECT " + newest);
  // The import's bookings, numbered one after the other.
  ASSERT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'kessel'"),
            kept - lowest + 1);
  const json given_up = json::array({fmt::format("{}-{}", lowest, kept - 1)});

  // The size of the progress at each commit of the resolve's slices, but
  // for the names of the first rows kept (a few hundred at most).
  std::vector<std::int64_t> sizes;
  const auto measure = [&] {
    sizes.push_back(count("SELECT COALESCE(MAX(length(json_remove(state, '$.kept_names'))), 0) "
                          "FROM long_write_resolves"));
  };
  {
    int slices = 0;
    const SliceScope scope([&] {
      measure();
      if (++slices == 60) throw StopHere{};
    });
    EXPECT_THROW((void)storage::resolve_stopped_long_write(*pool_, id, "boss"), StopHere);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes WHERE stopped IS NOT NULL"), 1);
  ASSERT_GT(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'kessel'"), 1);
  json answer;
  {
    const SliceScope scope(measure);
    const auto resolved = as(boss_, "POST", "/api/v1/monitor/long-writes/resolve?id=" + id);
    ASSERT_EQ(resolved.status, 200) << resolved.body;
    answer = json::parse(resolved.body);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'kessel'"), 1)
      << company_state("kessel");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'kessel' AND id = ?1",
                  {kept}),
            1);
  EXPECT_EQ(answer["numbers_given_up"], given_up) << answer.dump().substr(0, 400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'kessel' AND action = "
                  "'long_write_resolved' AND json_extract(details, '$.numbers_given_up') = ?1",
                  {given_up.dump()}),
            1);
  // Measured at more than a hundred commits, hundreds of bookings deleted
  // between the first and the last: a count per table, not a number per
  // booking.
  ASSERT_GT(sizes.size(), 100u);
  EXPECT_LT(*std::max_element(sizes.begin(), sizes.end()), 400);
  expect_books_whole("kessel");
}

// A resolve stopped by an older release kept the numbers it had given up
// one by one in its progress: the resolve that goes on takes them up, and
// its answer names them with its own.
TEST_F(LongWriteResolveWholeTest, AResolveGoesOnWithTheNumbersAnOlderReleaseKeptInItsProgress) {
  const std::string newest = "(SELECT MAX(id) FROM transactions WHERE company_id = 'kessel')";
  const std::string id = stop_an_import(
      40, "5a20",
      [&] {
        return count("SELECT COUNT(*) FROM transactions WHERE company_id = 'kessel'") >= 30;
      },
      "UPDATE transaction_lines SET description = 'Door een ander' WHERE company_id = 'kessel' "
      "AND transaction_id = " + newest + " AND line_nr = 1");
  ASSERT_FALSE(id.empty());
  const std::int64_t lowest = count("SELECT MIN(id) FROM transactions WHERE company_id = 'kessel'");
  const std::int64_t kept = count("SELECT " + newest);
  {
    int slices = 0;
    const SliceScope scope([&] {
      if (++slices == 12) throw StopHere{};
    });
    EXPECT_THROW((void)storage::resolve_stopped_long_write(*pool_, id, "boss"), StopHere);
  }
  // The numbers given up so far as the older release kept them.
  exec("UPDATE long_write_resolves SET state = json_set(state, '$.numbers', (WITH RECURSIVE "
       "n(v, last) AS (SELECT first, last FROM long_write_resolve_numbers WHERE write_id = ?1 "
       "UNION ALL SELECT v + 1, last FROM n WHERE v < last) SELECT json_group_array(v) FROM n)) "
       "WHERE write_id = ?1",
       {id});
  ASSERT_GT(count("SELECT json_array_length(state, '$.numbers') FROM long_write_resolves"), 0);
  exec("DELETE FROM long_write_resolve_numbers");

  const auto resolved = as(boss_, "POST", "/api/v1/monitor/long-writes/resolve?id=" + id);
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(json::parse(resolved.body)["numbers_given_up"],
            json::array({fmt::format("{}-{}", lowest, kept - 1)}))
      << resolved.body.substr(0, 400);
  expect_books_whole("kessel");
}

// An audit-file import stopped with a line of its first booking changed to
// another amount: the resolve refuses to keep that booking unbalanced, and
// asked to remove it, removes it whole with every record the import made
// for it (its journal, accounts, relation, year) that nothing else uses:
// the company stands as before the import, and the answer names them.
TEST_F(LongWriteResolveWholeTest, ARemovedImportBookingLeavesNoneOfItsRecords) {
  const auto master_data = [&] {
    std::string out;
    for (const char* table :
         {"journals", "ledger_accounts", "relations", "vat_codes", "fiscal_years",
          "fiscal_periods", "transactions"}) {
      out += fmt::format("{} {}; ", table,
                         count(fmt::format("SELECT COUNT(*) FROM {} WHERE company_id = 'kessel'",
                                           table)));
    }
    return out;
  };
  const std::string before = master_data();
  const std::string first_booking =
      "(SELECT MIN(id) FROM transactions WHERE company_id = 'kessel' AND period_number > 0)";
  const std::string id = stop_an_import(
      6, "5a19",
      [&] {
        return count("SELECT COUNT(*) FROM transactions WHERE company_id = 'kessel' AND "
                     "period_number > 0") >= 2;
      },
      "UPDATE transaction_lines SET amount = '1.23' WHERE company_id = 'kessel' AND "
      "transaction_id = " + first_booking + " AND line_nr = 1");
  ASSERT_FALSE(id.empty());
  auto booking = db().query_one("SELECT id, journal_id FROM transactions WHERE company_id = "
                                "'kessel' AND id = " + first_booking);
  ASSERT_TRUE(booking && booking->has_value());
  const std::int64_t number = (*booking)->int64(0);
  const std::string journal = (*booking)->str(1);
  ASSERT_EQ(unbalanced_bookings("kessel"), 1);

  const auto refused = as(boss_, "POST", "/api/v1/monitor/long-writes/resolve?id=" + id);
  ASSERT_EQ(refused.status, 400) << refused.body.substr(0, 300);
  EXPECT_EQ(json::parse(refused.body)["error_params"].value("reason", ""), "unbalanced")
      << refused.body;
  const auto resolved = as(boss_, "POST",
                           "/api/v1/monitor/long-writes/resolve?id=" + id +
                               "&remove_booking=" + std::to_string(number));
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  const json answer = json::parse(resolved.body);
  EXPECT_EQ(answer["removed_bookings"], json::array({number}));
  EXPECT_EQ(master_data(), before) << answer.dump().substr(0, 600);
  const json journal_named = "journals " + json::array({"kessel", journal}).dump();
  ASSERT_TRUE(answer.contains("also_set_back")) << resolved.body.substr(0, 600);
  EXPECT_NE(std::find(answer["also_set_back"].begin(), answer["also_set_back"].end(),
                      journal_named),
            answer["also_set_back"].end())
      << answer["also_set_back"].dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'kessel' AND action = "
                  "'long_write_resolved' AND json_extract(details, '$.also_set_back') = ?1",
                  {answer["also_set_back"].dump()}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_write_undo"), 0);
}

// A year-end close stopped after it closed the year's periods, one period
// then changed by another write: the year is not left closed without its
// result booking. The resolve opens the periods again (the other write's
// change stays) and says so; the close then runs again whole.
TEST_F(LongWriteResolveWholeTest, AStoppedYearEndCloseResolvesToAnOpenYearAndClosesAgainWhole) {
  make_books("bulk", 3);
  const std::string closed_2026 =
      "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'bulk' AND fiscal_year = 2026 AND "
      "status = 'Closed'";
  const std::string result_bookings =
      "SELECT COUNT(*) FROM transactions WHERE company_id = 'bulk' AND description LIKE "
      "'Year-end closing 2026%'";
  const std::string id = stop_and_change(
      [&](int) { return count(closed_2026) == 12; },
      [&] {
        auto conn = pool_->acquire();
        ASSERT_TRUE(conn);
        (void)companies::close_year(**conn, "bulk", 2026, {});
      },
      "UPDATE fiscal_periods SET description = 'Door een ander' WHERE company_id = 'bulk' AND "
      "fiscal_year = 2026 AND period_number = 5",
      "bulk");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(count(closed_2026), 12);
  ASSERT_EQ(count(result_bookings), 0);

  const auto resolved = as(boss_, "POST", "/api/v1/monitor/long-writes/resolve?id=" + id);
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  const json answer = json::parse(resolved.body);
  // Open whole: no period of the year closed, the other write's change kept.
  EXPECT_EQ(count(closed_2026), 0) << resolved.body.substr(0, 600);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'bulk' AND "
                  "fiscal_year = 2026 AND period_number = 5 AND description = 'Door een ander'"),
            1);
  ASSERT_TRUE(answer.contains("also_set_back")) << resolved.body.substr(0, 600);
  EXPECT_EQ(answer["also_set_back"].size(), 12u) << answer["also_set_back"].dump();
  EXPECT_NE(std::find(answer["also_set_back"].begin(), answer["also_set_back"].end(),
                      json("fiscal_periods " + json::array({"bulk", 2026, 5}).dump())),
            answer["also_set_back"].end())
      << answer["also_set_back"].dump();
  expect_books_whole("bulk");

  const auto closed = as(boss_, "POST", "/api/v1/yearend/2026/close?company_id=bulk");
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(json::parse(closed.body).value("status", ""), "closed") << closed.body;
  EXPECT_EQ(count(closed_2026), 12);
  EXPECT_EQ(count(result_bookings), 1);
}

// A booking the resolve removes on request gives up its number: the
// counter never hands it out again, and the audit row names it.
TEST_F(LongWriteResolveWholeTest, ARemovedBookingsNumberIsNotHandedOutAgain) {
  const std::string id = stop_a_depreciation_posting();
  ASSERT_FALSE(id.empty());
  const std::int64_t held = count("SELECT MIN(id) FROM transactions WHERE company_id = 'afa'");
  const auto resolved = as(
      boss_, "POST",
      "/api/v1/monitor/long-writes/resolve?id=" + id + "&remove_booking=" + std::to_string(held));
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_EQ(json::parse(resolved.body)["numbers_given_up"], json::array({std::to_string(held)}))
      << resolved.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'afa' AND action = "
                  "'long_write_resolved' AND json_extract(details, '$.numbers_given_up[0]') = ?1",
                  {std::to_string(held)}),
            1);

  const auto body = tallvane::testing::booking_body(
      {"afa", "MEMO", "2026-06-30", 2026, 6, "Na het herstel"},
      {{"44400", "50.00", "Debit"}, {"00400", "50.00", "Credit"}});
  const auto booked =
      as(boss_, "POST", "/api/v1/journals/book?force=true&company_id=afa", body.dump());
  ASSERT_EQ(booked.status, 200) << booked.body;
  EXPECT_GT(json::parse(booked.body).value("id", std::int64_t{0}), held) << booked.body;
}

// A held depreciation booking that an older version's resolve kept (not
// balanced, no approver holding it) is never posted beside: the posting is
// refused naming it and how to let it go; asked to, it removes that booking
// whole, names it in the audit trail and posts the year.
TEST_F(LongWriteResolveWholeTest, APostingNamesAnOldHeldDepreciationBookingAndRemovesItWhole) {
  make_assets();
  exec(
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
      "fiscal_year, date, is_posted) VALUES ('afa', 7, 'MEMO', 'Afschrijving 2026 - vaste "
      "activa', 12, 2026, '2026-12-31', 0)");
  exec(
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
      "effective_date, description, amount, debit_credit) VALUES ('afa', 7, 1, '44400', "
      "'2026-12-31', 'Activum 1', '240.00', 'Debit'), ('afa', 7, 2, '00400', '2026-12-31', "
      "'Activum 1', '240.00', 'Credit'), ('afa', 7, 3, '44400', '2026-12-31', 'Activum 2', "
      "'240.00', 'Debit')");
  exec("INSERT INTO sequences (company_id, name, value) VALUES ('afa', 'transaction_id', 7)");
  const std::string path =
      "/api/v1/annual-report/fixed-assets/post-depreciation?year=2026&company_id=afa";

  const auto refused = as(boss_, "POST", path);
  ASSERT_EQ(refused.status, 400) << refused.body.substr(0, 300);
  const json answer = json::parse(refused.body);
  EXPECT_EQ(answer.value("error_key", ""), "error.depreciation.held_booking_not_whole")
      << refused.body;
  ASSERT_TRUE(answer.contains("error_params")) << refused.body;
  EXPECT_EQ(answer["error_params"].value("company_id", ""), "afa");
  EXPECT_EQ(answer["error_params"].value("transaction_id", ""), "7");
  EXPECT_EQ(answer["error_params"].value("reason", ""), "unbalanced");
  EXPECT_EQ(answer["error_params"].value("resolve_with", ""), "remove_booking=7");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'afa'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);

  const auto posted = as(boss_, "POST", path + "&remove_booking=7");
  ASSERT_EQ(posted.status, 200) << posted.body.substr(0, 300);
  const json done = json::parse(posted.body);
  EXPECT_EQ(done.value("status", ""), "posted") << posted.body;
  EXPECT_GT(done.value("transaction_id", std::int64_t{0}), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'afa' AND id = 7"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'afa' AND "
                  "transaction_id = 7"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'afa' AND action = "
                  "'depreciation_held_booking_removed' AND entity_id = '7'"),
            1);
  expect_ledger_balanced("afa");
  const auto again = as(boss_, "POST", path);
  ASSERT_EQ(again.status, 200) << again.body.substr(0, 300);
  EXPECT_EQ(json::parse(again.body).value("status", ""), "already_posted") << again.body;
}

}  // namespace
}  // namespace tallvane::api::testing
