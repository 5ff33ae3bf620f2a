// What the recurring sweep costs over booking the same bookings directly: 200
// companies with 10 monthly templates each, every template 12 run dates
// behind (24,000 three-line bookings), swept once; side by side with booking
// the same 24,000 bookings through the booking service on an equal fresh
// database. Prints both times, the ratio and whether the sweep stays within
// 1.5 times the direct time; then the time of a second sweep, which books
// nothing.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "booking_templates/recurring_run.hpp"
#include "booking_templates/template_posting.hpp"
#include "core/clock.hpp"
#include "journal/booking_service.hpp"
#include "storage/db.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallvane;

constexpr double kGoal = 1.5;
// The three counts multiply to 200 * 10 * 12 = 24,000 bookings. The last check in main compares
// with that number written out, so a change to any of them has to be made there as well.
constexpr int kCompanies = 200;
constexpr int kTemplatesPerCompany = 10;
constexpr int kRunsBehind = 12;
// Today, and the first run date twelve months back (day 15 of each month).
constexpr const char* kToday = "2025-06-15T10:00:00+00:00";
// Twelve monthly dates run from here up to and including today: 2024-07-15, 2024-08-15 and so on
// to 2025-06-15. The next, 2025-07-15, lies ahead. This date, `kToday` and `kRunsBehind` have to
// change together.
constexpr const char* kFirstRun = "2024-07-15";

std::string company_name(int c) { return "bench-" + std::to_string(c); }

std::string template_lines(int t) {
  const std::string amount = std::to_string(100 + t) + ".00";
  const std::string vat = std::to_string(21 + t) + ".00";
  const std::string total = std::to_string(121 + 2 * t) + ".00";
  return R"([{"account_id":"4300","description":"Huur","amount":")" + amount +
         R"(","debit_credit":"Debit","relation_id":null},)"
         R"({"account_id":"1520","description":"Btw","amount":")" +
         vat +
         R"(","debit_credit":"Debit","relation_id":null},)"
         R"({"account_id":"1100","description":"Bank","amount":")" +
         total + R"(","debit_credit":"Credit","relation_id":null}])";
}

// The companies with their accounts and journal; with `templates`, their
// recurring templates too. False after a line on stderr.
bool fill_companies(storage::Pool& pool, bool templates) {
  auto conn = pool.acquire();
  if (!conn) return false;
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return false;
  storage::Connection& c = tx->conn();
  for (int i = 0; i < kCompanies; ++i) {
    const std::string company = company_name(i);
    // Once a statement fails, `ok` stays false and the remaining statements for this company are
    // skipped, so a single check at the end of the loop body covers them all.
    bool ok = c.execute("INSERT INTO companies (id, name) VALUES (?1, ?1)", {company}).has_value();
    ok = ok && c.execute(
                    "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
                    "VALUES (?1, '1100', 'Bank', 'Balance'), (?1, '1520', 'Btw', 'Balance'), "
                    "(?1, '4300', 'Huur', 'ProfitLoss')",
                    {company})
                   .has_value();
    ok = ok && c.execute(
                    "INSERT INTO journals (company_id, id, description, journal_type) "
                    "VALUES (?1, 'BANK', 'Bank', 'Bank')",
                    {company})
                   .has_value();
    for (int t = 0; templates && ok && t < kTemplatesPerCompany; ++t) {
      // The id, such as "bench-0-t0", doubles as the name. Main builds the same id again for the
      // direct bookings, so the two spellings must stay alike. The recurring day 15 agrees with
      // the day of `kFirstRun`.
      ok = c.execute(
                "INSERT INTO booking_templates (id, company_id, name, journal_id, lines, "
                "is_recurring, recurrence_interval, recurring_day, next_run_date) "
                "VALUES (?1, ?2, ?1, 'BANK', ?3, 1, 'monthly', 15, ?4)",
                {company + "-t" + std::to_string(t), company, template_lines(t),
                 std::string(kFirstRun)})
               .has_value();
    }
    if (!ok) {
      std::fprintf(stderr, "could not fill company %s\n", company.c_str());
      return false;
    }
  }
  return tx->commit().has_value();
}

// Counts the bookings of all companies together, or answers -1 when the count cannot be read.
std::int64_t count_bookings(storage::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return -1;
  auto row = (*conn)->query_one("SELECT COUNT(*) FROM transactions");
  return row && *row ? (*row)->int64(0) : -1;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  bench::init_bench_logging();
  // Each side gets its own database, so neither pays for rows the other has written, and each can
  // be counted by itself.
  auto swept = bench::seeded_bench_database();
  auto direct = bench::seeded_bench_database();
  if (!swept || !direct) return 1;
  if (!fill_companies(*swept->db, true) || !fill_companies(*direct->db, false)) return 1;
  // The clock is never moved on, so both sweeps see the same moment and the second has no new
  // dates to book.
  core::ManualClock clock(*core::Timestamp::parse_rfc3339(kToday));

  // The same bookings in the same order, straight into the booking service.
  std::vector<storage::Transaction> bookings;
  bookings.reserve(kCompanies * kTemplatesPerCompany * kRunsBehind);
  for (int i = 0; i < kCompanies; ++i) {
    const std::string company = company_name(i);
    for (int t = 0; t < kTemplatesPerCompany; ++t) {
      const std::string id = company + "-t" + std::to_string(t);
      std::optional<core::Date> date = core::Date::parse(kFirstRun);
      for (int r = 0; r < kRunsBehind; ++r) {
        // Made before the timer starts, so turning template text into bookings is not part of the
        // direct time.
        auto booking =
            booking_templates::template_transaction(company, id, "BANK", template_lines(t), *date);
        if (!booking) return 1;
        bookings.push_back(std::move(*booking));
        date = date->add_months(1);
      }
    }
  }
  journal::BookingOptions options;
  // The optional steps set to false here shorten the direct time, which raises the ratio and makes
  // the goal harder to meet.
  options.convert_currency = false;
  options.check_duplicates = false;
  options.apply_approval_rules = false;
  options.run_checks = false;
  options.derive_period = true;

  auto start = std::chrono::steady_clock::now();
  for (const storage::Transaction& t : bookings) {
    if (!journal::book_transaction(*direct->db, t, options)) {
      std::fprintf(stderr, "direct booking failed\n");
      return 1;
    }
  }
  const double direct_seconds = seconds_since(start);

  start = std::chrono::steady_clock::now();
  // Nothing is read back from the call; whether the sweep booked everything shows only in the
  // count further down.
  booking_templates::book_due_recurring_templates(*swept->db, clock);
  const double sweep_seconds = seconds_since(start);

  start = std::chrono::steady_clock::now();
  booking_templates::book_due_recurring_templates(*swept->db, clock);
  const double idle_seconds = seconds_since(start);

  // Counted after both sweeps, so a second sweep that booked anything would push the number past
  // 24,000 and fail the run.
  const std::int64_t swept_count = count_bookings(*swept->db);
  const std::int64_t direct_count = count_bookings(*direct->db);
  const double ratio = sweep_seconds / direct_seconds;
  std::printf("bookings: sweep %lld, direct %lld (expected %d)\n",
              static_cast<long long>(swept_count), static_cast<long long>(direct_count),
              kCompanies * kTemplatesPerCompany * kRunsBehind);
  std::printf("direct through the booking service: %.2f s\n", direct_seconds);
  std::printf("recurring sweep:                    %.2f s\n", sweep_seconds);
  bench::goal_at_most("recurring sweep / direct bookings", ratio, kGoal, 2, "x");
  std::printf("second sweep, nothing due: %.3f s\n", idle_seconds);

  std::error_code ec;
  // The pools are released before their directories are deleted. The error code keeps a failed
  // deletion from throwing, and it does not affect the result.
  swept->db.reset();
  direct->db.reset();
  fs::remove_all(swept->dir, ec);
  fs::remove_all(direct->dir, ec);
  // Comparing the two counts alone is not enough: two failed counts would both be -1 and so equal.
  if (swept_count != direct_count || swept_count != 24000) return 1;
  return bench::goals_exit_status();
}
