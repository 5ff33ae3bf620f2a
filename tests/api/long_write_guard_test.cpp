// Long writes through the real server while other clients work in the same
// company: a depreciation posting whose held booking another client edits
// or deletes, a bulk move during which a scenario, an audit file and a
// backup are taken, a year-end close set back after a booking into the new
// year. Each other write waits for the long write and is stored after it,
// or is refused with the coded 503 that names its own company; each copy
// holds all of the write or none of it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "long_write_refusal.hpp"
#include "backup/database_snapshot.hpp"
#include "core/json.hpp"
#include "storage/long_write.hpp"
#include "support/dutch_books.hpp"
#include "support/slice_scope.hpp"

namespace tallvane::api::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

class LongWriteGuardApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    boss_ = add_session("boss");
    // A second client of the same user: a share of its own.
    clerk_ = add_session("boss");
  }

  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else if (tmpdir_set_) {
      ::unsetenv("TMPDIR");
    }
    ApiTest::TearDown();
  }

  // A two-line booking of `company` in 2026 through the booking route.
  http::ClientResponse book(const std::string& company, const std::string& day,
                            const std::string& amount, int fiscal_year = 2026) {
    return book_as(boss_, company, day, amount, fiscal_year);
  }
  http::ClientResponse book_as(const std::string& token, const std::string& company,
                               const std::string& day, const std::string& amount,
                               int fiscal_year = 2026) {
    auto line = [&](int nr, const char* account, const char* side) {
      return json{{"line_nr", nr},          {"account_id", account},
                  {"effective_date", day},  {"description", "Kas"},
                  {"amount", amount},       {"debit_credit", side}};
    };
    const json booking = {{"company_id", company},
                          {"id", 0},
                          {"journal_id", "MEMO"},
                          {"description", "Kasverkoop " + amount},
                          {"period_number", std::stoi(day.substr(5, 2))},
                          {"fiscal_year", fiscal_year},
                          {"date", day},
                          {"lines", {line(1, "1000", "Debit"), line(2, "8000", "Credit")}}};
    return as(token, "POST", "/api/v1/journals/book?force=true&company_id=" + company,
              booking.dump());
  }

  // Booking `id` of company default as the update route takes it, read from
  // the database.
  json held_booking(std::int64_t id) {
    auto header = db().query_one(
        "SELECT journal_id, description, period_number, fiscal_year, date FROM transactions "
        "WHERE company_id = 'default' AND id = ?1",
        {id});
    if (!header || !*header) return json();
    const storage::Row& h = **header;
    json booking = {{"company_id", "default"},         {"id", id},
                    {"journal_id", h.str(0)},          {"description", h.str(1)},
                    {"period_number", h.int64(2)},     {"fiscal_year", h.int64(3)},
                    {"date", h.str(4)},                {"lines", json::array()}};
    auto lines = db().query(
        "SELECT line_nr, account_id, effective_date, description, amount, debit_credit "
        "FROM transaction_lines WHERE company_id = 'default' AND transaction_id = ?1 "
        "ORDER BY line_nr",
        {id});
    if (!lines) return json();
    for (const storage::Row& l : *lines) {
      booking["lines"].push_back({{"line_nr", l.int64(0)},      {"account_id", l.str(1)},
                                  {"effective_date", l.str(2)}, {"description", l.str(3)},
                                  {"amount", l.str(4)},         {"debit_credit", l.str(5)}});
    }
    return booking;
  }

  // Whether booking `id` of `company` is stored whole: its two lines of `amount`.
  bool stored_whole(const std::string& company, std::int64_t id, const std::string& amount) {
    return count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND "
                 "transaction_id = ?2 AND amount = ?3",
                 {company, id, amount}) == 2 &&
           count("SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND id = ?2 AND "
                 "is_posted = 1",
                 {company, id}) == 1;
  }

  void accounts_and_journal(const std::string& company) {
    exec(
        "INSERT OR REPLACE INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES (?1, '1000', 'Kas', 'Balance'), (?1, '8000', 'Omzet', 'ProfitLoss'), "
        "(?1, '44400', 'Afschrijvingskosten', 'ProfitLoss'), "
        "(?1, '00400', 'Cumulatieve afschrijving', 'Balance')",
        {company});
    exec(
        "INSERT OR REPLACE INTO journals (company_id, id, description, journal_type) "
        "VALUES (?1, 'MEMO', 'Memoriaal', 'Memorial')",
        {company});
  }

  // Working copies of restores land in the test's own folder.
  void scratch_here() {
    const fs::path scratch = dir_ / "tmp";
    fs::create_directories(scratch);
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    tmpdir_set_ = true;
    ::setenv("TMPDIR", scratch.c_str(), 1);
  }

  std::string boss_;
  std::string clerk_;
  std::optional<std::string> old_tmpdir_;
  bool tmpdir_set_ = false;
};

// A posting of 600 assets in slices while another client edits and deletes
// its held booking (the posting held up meanwhile), six bookings of the same
// company come and one of another: the posting is posted whole and
// balanced, the edit and the deletion are refused naming the company once
// their wait has passed, and every booking answered 200 is whole (the
// bookings of the company wait for the posting rather than being refused at
// once).
TEST_F(LongWriteGuardApiTest, ADepreciationPostingKeepsItsHeldBookingAndEveryAnsweredBooking) {
  accounts_and_journal("default");
  accounts_and_journal("acme");
  constexpr std::int64_t kAssets = 600;
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price, "
      "depreciation_years, disposed_date, residual_value) "
      "SELECT 'fa-' || i, 'default', 'Activum ' || i, '2025-01-01', '1200.00', 5, NULL, '0' "
      "FROM n",
      {kAssets});
  start();

  std::atomic<bool> done{false};
  std::vector<http::ClientResponse> others(6);
  std::vector<std::string> amounts;
  std::vector<std::thread> clients;
  http::ClientResponse edited;
  http::ClientResponse deleted;
  http::ClientResponse elsewhere;
  http::ClientResponse posted;
  // Every amount is in place before a client reads one.
  for (int i = 0; i < 6; ++i) amounts.push_back(std::to_string(10 + i) + ".00");
  {
    const tallvane::testing::SliceScope slices([&] {
      const std::int64_t held = count(
          "SELECT COALESCE(MAX(id), 0) FROM transactions WHERE company_id = 'default' AND "
          "is_posted = 0");
      if (held == 0 || done.exchange(true)) return;
      elsewhere = book_as(clerk_, "acme", "2026-05-04", "77.00");
      // The held booking is part of the posting: its screen is refused too.
      auto got = as(clerk_, "GET",
                    "/api/v1/transactions/get?company_id=default&id=" + std::to_string(held));
      EXPECT_TRUE(refused_by_long_write(got, "default")) << got.status << " " << got.body;
      json changed = held_booking(held);
      // The posting waits here: both wait their bound for it, then are refused.
      std::thread editor([&] {
        if (!changed.is_object()) return;
        changed["description"] = "Overschreven";
        edited = as(clerk_, "PUT", "/api/v1/transactions/update?company_id=default",
                    changed.dump());
      });
      std::thread remover([&] {
        deleted = as(clerk_, "DELETE",
                     "/api/v1/transactions/delete?company_id=default&id=" + std::to_string(held));
      });
      editor.join();
      remover.join();
      // These wait for the posting, which goes on once this returns.
      for (int i = 0; i < 6; ++i) {
        clients.emplace_back(
            [&, i] { others[i] = book_as(clerk_, "default", "2026-05-04", amounts[i]); });
      }
    });
    posted = as(boss_, "POST",
                "/api/v1/annual-report/fixed-assets/post-depreciation?year=2026&"
                "company_id=default");
    for (std::thread& c : clients) c.join();
  }
  ASSERT_TRUE(done);
  EXPECT_TRUE(refused_by_long_write(edited, "default")) << edited.status << " " << edited.body;
  EXPECT_TRUE(refused_by_long_write(deleted, "default")) << deleted.status << " " << deleted.body;
  for (std::size_t i = 0; i < others.size(); ++i) {
    const http::ClientResponse& r = others[i];
    if (r.status == 200) {
      EXPECT_TRUE(stored_whole("default", json::parse(r.body)["id"], amounts[i])) << r.body;
    } else {
      EXPECT_TRUE(refused_by_long_write(r, "default")) << r.status << " " << r.body;
    }
  }
  ASSERT_EQ(elsewhere.status, 200) << elsewhere.body;
  EXPECT_TRUE(stored_whole("acme", json::parse(elsewhere.body)["id"], "77.00"));

  // 600 assets of 240.00 a year.
  ASSERT_EQ(posted.status, 200) << posted.body;
  const json answer = json::parse(posted.body);
  ASSERT_EQ(answer["status"], "posted") << posted.body;
  EXPECT_EQ(answer["total_depreciation"], "144000.00");
  const std::int64_t id = answer["transaction_id"];
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND id = ?1 AND "
                  "is_posted = 1 AND description = 'Afschrijving 2026 - vaste activa'",
                  {id}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default' AND "
                  "transaction_id = ?1 AND amount = '240.00'",
                  {id}),
            2 * kAssets);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default' AND "
                  "transaction_id = ?1",
                  {id}),
            2 * kAssets);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default' AND "
                  "transaction_id = ?1 AND debit_credit = 'Debit'",
                  {id}),
            kAssets);
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
}

// A bulk move of the 1,212 lines on 8010 in slices; between them a scenario
// is made, an audit file, the full export and the accountant's bundle
// exported, a backup taken and restored as a scenario. Each holds all the
// moves or none, or is refused naming the move.
TEST_F(LongWriteGuardApiTest, CopiesAndExportsDuringABulkMoveHoldAllOfItOrNone) {
  tallvane::testing::book_a_dutch_year(db(), "default");
  exec(
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
      "fiscal_year, date) VALUES ('default', 900, 'VERK', 'Kassa juni', 6, 2024, "
      "'2024-06-15')");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
      "effective_date, description, amount, debit_credit) "
      "SELECT 'default', 900, 2 * i - 1, '1300', '2024-06-15', 'Bon ' || i, '1.00', 'Debit' "
      "FROM n UNION ALL "
      "SELECT 'default', 900, 2 * i, '8010', '2024-06-15', 'Bon ' || i, '1.00', 'Credit' FROM n");
  const std::int64_t on_8010 = count(
      "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default' AND account_id = "
      "'8010'");
  ASSERT_EQ(on_8010, 1212);
  const fs::path backups = dir_ / "backups";
  fs::create_directories(backups);
  put_setting("default", "backup_path", backups.string());
  scratch_here();
  start();
  const auto xaf_on_8010 = [&](const std::string& doc) {
    std::int64_t n = 0;
    for (std::size_t at = doc.find("<accID>8010</accID>"); at != std::string::npos;
         at = doc.find("<accID>8010</accID>", at + 1)) {
      ++n;
    }
    return n;
  };
  auto before = as(boss_, "GET", "/api/v1/xaf/export?company_id=default&year=2024");
  ASSERT_EQ(before.status, 200) << before.body;
  const std::int64_t xaf_before = xaf_on_8010(before.body);
  ASSERT_GE(xaf_before, on_8010);

  std::atomic<int> slices{0};
  http::ClientResponse scenario;
  http::ClientResponse xaf;
  http::ClientResponse full;
  http::ClientResponse bundle;
  http::ClientResponse restored;
  http::ClientResponse moved;
  const std::string backup_name = "tallvane_2026-06-01_12-00.db";
  {
    // Only the move's own slices count: the copies taken meanwhile write in
    // slices too.
    std::optional<std::thread::id> mover;
    const tallvane::testing::SliceScope scope([&] {
      if (!mover) mover = std::this_thread::get_id();
      if (*mover != std::this_thread::get_id()) return;
      const int seen = ++slices;
      if (seen == 1) {
        scenario = as(boss_, "POST", "/api/v1/scenarios",
                      R"({"company_id":"default","label":"Tijdens de verplaatsing"})");
        xaf = as(boss_, "GET", "/api/v1/xaf/export?company_id=default&year=2024");
        full = as(boss_, "GET", "/api/v1/exports/full?company_id=default");
        bundle = as(boss_, "GET", "/api/v1/exports/accountant?company_id=default&year=2024");
        auto conn = pool_->acquire();
        ASSERT_TRUE(conn);
        auto image = backup::database_snapshot(**conn);
        ASSERT_TRUE(image) << image.error().display();
        std::ofstream(backups / backup_name, std::ios::binary) << *image;
      } else if (seen == 2) {
        restored = as(boss_, "POST", "/api/v1/settings/backup/restore-as-scenario",
                      json{{"filename", backup_name}, {"source_company_id", "default"}}.dump());
      }
    });
    moved = as(boss_, "POST", "/api/v1/bulk-edit/apply",
               R"({"filter":{"account_id":"8010","fiscal_year":2024},)"
               R"("action":{"type":"move_account","new_account_id":"8000"}})");
  }
  ASSERT_EQ(moved.status, 200) << moved.body;
  ASSERT_GE(slices.load(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default' AND "
                  "account_id = '8010'"),
            0);
  // A copy holds every line on 8010 or none of them.
  const auto all_or_none = [&](const std::string& company) {
    const std::int64_t left = count(
        "SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND account_id = '8010'",
        {company});
    EXPECT_TRUE(left == 0 || left == on_8010) << company << ": " << left;
  };
  if (scenario.status == 200) {
    all_or_none(json::parse(scenario.body)["scenario_id"]);
  } else {
    EXPECT_TRUE(refused_by_long_write(scenario, "default")) << scenario.status << scenario.body;
  }
  if (xaf.status == 200) {
    EXPECT_EQ(xaf_on_8010(xaf.body), xaf_before);
  } else {
    EXPECT_TRUE(refused_by_long_write(xaf, "default")) << xaf.status << " " << xaf.body;
  }
  // The archives of one snapshot are refused while the move runs.
  EXPECT_TRUE(refused_by_long_write(full, "default")) << full.status << " " << full.body;
  EXPECT_TRUE(refused_by_long_write(bundle, "default")) << bundle.status << " " << bundle.body;
  ASSERT_EQ(restored.status, 200) << restored.body;
  const std::string restored_id = json::parse(restored.body)["scenario_id"];
  all_or_none(restored_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1",
                  {restored_id}),
            count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
}

// A booking into the new year while the close runs, then the close fails and
// is set back: the booking was refused, or it stands with its period.
TEST_F(LongWriteGuardApiTest, ABookingIntoTheNewYearDuringAYearEndCloseKeepsItsPeriod) {
  tallvane::testing::book_a_dutch_year(db(), "default");
  exec(
      "INSERT OR REPLACE INTO ledger_accounts (company_id, id, description, account_type) "
      "VALUES ('default', '1000', 'Kas', 'Balance'), "
      "('default', '99997', 'Resultaat vorig jaar', 'Balance'), "
      "('default', '99998', 'Resultaat lopend jaar', 'Balance')");
  exec(
      "INSERT OR REPLACE INTO journals (company_id, id, description, journal_type) "
      "VALUES ('default', 'MEMO', 'Memoriaal', 'Memorial')");
  // The close fails at its opening booking, after the new year's periods.
  exec(
      "CREATE TRIGGER fail_opening BEFORE INSERT ON transactions WHEN NEW.journal_id = 'BEGIN' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  start();
  std::atomic<bool> done{false};
  http::ClientResponse booked;
  http::ClientResponse closed;
  {
    const tallvane::testing::SliceScope scope([&] {
      if (count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'default' AND "
                "fiscal_year = 2025") == 0 ||
          done.exchange(true)) {
        return;
      }
      booked = book("default", "2025-01-06", "55.00", 2025);
    });
    closed = as(boss_, "POST", "/api/v1/yearend/2024/close?company_id=default");
  }
  ASSERT_TRUE(done);
  EXPECT_NE(closed.status, 200) << closed.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM long_writes"), 0);
  if (booked.status == 200) {
    const std::int64_t id = json::parse(booked.body)["id"];
    EXPECT_TRUE(stored_whole("default", id, "55.00"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'default' AND "
                    "fiscal_year = 2025 AND period_number = 1"),
              1);
  } else {
    EXPECT_TRUE(refused_by_long_write(booked, "default")) << booked.status << " " << booked.body;
  }
}

}  // namespace
}  // namespace tallvane::api::testing
