// The journal service: validation before anything else, closed-period
// refusals on create, modify (new and stored period) and remove, the period
// test inside the write transaction, numbering under concurrent bookings, and
// its use inside a transaction the caller holds.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "journal/fiscal_calendar.hpp"
#include "journal/journal_service.hpp"
#include "storage/periods_repo.hpp"
#include "storage/transactions_repo.hpp"
#include "support/ledger_fixture.hpp"
#include "support/write_lock_race.hpp"

namespace tallvane::journal {
namespace {

using storage::DebitCredit;
using storage::DomainError;
using storage::Transaction;
using testing::booking;
using testing::kCompany;
using testing::kYear;
constexpr auto D = DebitCredit::Debit;
constexpr auto C = DebitCredit::Credit;

// The defaults balance. Two different amounts, such as 100.00 and 99.99, give a booking that
// validation must refuse.
Transaction in_march(std::string_view amount_debit = "100.00",
                     std::string_view amount_credit = "100.00") {
  return booking("MEM", "2024-03-10", "Correctie",
                 {{"4300", std::string(amount_debit), D}, {"1100", std::string(amount_credit), C}});
}

// Tests mostly call the service's free functions on the fixture's connection. One booking is
// seeded, in March 2024, so the counts start at 1.
class JournalServiceTest : public testing::LedgerTest {
 protected:
  // Closes through the repository, past the service under test. The assertion inside can only end
  // this helper, not the test that called it.
  void close(std::uint8_t period, std::int32_t year = kYear) {
    auto r = storage::close_fiscal_period(db(), kCompany, year, period);
    ASSERT_TRUE(r) << r.error().display();
  }
  std::int64_t bookings() { return count("SELECT COUNT(*) FROM transactions"); }
  // An empty result means that no such booking exists. A failed read also gives an empty result,
  // but it marks the test as failed too.
  std::optional<Transaction> stored(std::int64_t id) {
    auto t = storage::get_transaction(db(), kCompany, id);
    EXPECT_TRUE(t) << t.error().display();
    return t ? *t : std::nullopt;
  }
};

TEST_F(JournalServiceTest, CreateNumbersConsecutivelyWhateverTheRecordSays) {
  Transaction t = in_march();
  // A number that must be ignored: the service draws the next one itself, so 500 never appears.
  t.id = 500;
  auto a = create_transaction(db(), t);
  auto b = create_transaction(db(), t);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, first_booking_id + 1);
  EXPECT_EQ(*b, *a + 1);
  auto read = stored(*b);
  ASSERT_TRUE(read);
  // With the drawn number filled in, the whole record can be compared at once, lines included.
  t.id = *b;
  EXPECT_EQ(*read, t);
}

// The period is closed and the booking is unbalanced, so two refusals are possible. The balance
// error must win, which fixes the order of the tests.
TEST_F(JournalServiceTest, InvalidBookingIsRefusedBeforeThePeriodIsLookedAt) {
  close(3);
  auto r = create_transaction(db(), in_march("100.00", "99.99"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Transaction not balanced: debit 100.00 != credit 99.99");
  auto empty = create_transaction(db(), booking("MEM", "2024-03-10", "x", {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "Validation error: Transaction must have at least one line");
  EXPECT_EQ(bookings(), 1);
}

TEST_F(JournalServiceTest, CreateRefusesAClosedPeriodAndAcceptsOpenOrMissingOnes) {
  close(3);
  auto refused = create_transaction(db(), in_march());
  ASSERT_FALSE(refused);
  // The kind, year and period are separate fields, so a caller can act on them without parsing the
  // text.
  EXPECT_EQ(refused.error().kind, DomainError::Kind::PeriodClosed);
  EXPECT_EQ(refused.error().year, 2024);
  EXPECT_EQ(refused.error().period, 3);
  EXPECT_EQ(refused.error().display(), "Period 3 of year 2024 is closed - no mutations allowed");
  EXPECT_EQ(bookings(), 1);
  // A refusal must not leave its transaction open, or the next call on this connection would run
  // inside it.
  EXPECT_FALSE(db().in_transaction());

  Transaction april = booking("MEM", "2024-04-10", "x", {{"4300", "1", D}, {"1100", "1", C}});
  EXPECT_TRUE(create_transaction(db(), april));
  // No periods were set up for 2031. A period that does not exist counts as open; only one marked
  // closed refuses.
  Transaction no_periods = booking("MEM", "2031-06-01", "x", {{"4300", "1", D}, {"1100", "1", C}});
  EXPECT_TRUE(create_transaction(db(), no_periods));
  EXPECT_EQ(bookings(), 3);
}

// The change goes from two lines to three and from period 3 to 4, so the old lines must be
// replaced and not merely updated in place. The sides still balance: 40 plus 60 against 100.
TEST_F(JournalServiceTest, ModifyRewritesAnOpenBooking) {
  auto id = create_transaction(db(), in_march());
  ASSERT_TRUE(id);
  Transaction changed = booking("MEM", "2024-04-02", "Correctie april",
                                {{"4300", "40", D}, {"1600", "60", D}, {"1100", "100", C}});
  changed.id = *id;
  ASSERT_TRUE(modify_transaction(db(), changed));
  auto read = stored(*id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->lines, changed.lines);
  EXPECT_EQ(read->period_number, 4);
}

// The stored period, March, is open and the new one, May, is closed, so only a test of the target
// can refuse this.
TEST_F(JournalServiceTest, ModifyRefusesTheNewClosedPeriod) {
  auto id = create_transaction(db(), in_march());
  ASSERT_TRUE(id);
  close(5);
  Transaction moved =
      booking("MEM", "2024-05-02", "naar mei", {{"4300", "1", D}, {"1100", "1", C}});
  moved.id = *id;
  auto r = modify_transaction(db(), moved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Period 5 of year 2024 is closed - no mutations allowed");
  auto read = stored(*id);
  ASSERT_TRUE(read);
  // The period, description and amount are all read back, because a partial write before the
  // refusal would show in one of them.
  EXPECT_EQ(read->period_number, 3);
  EXPECT_EQ(read->description, "Correctie");
  EXPECT_EQ(read->lines[0].amount.to_string(), "100.00");
}

// The target may be open, but moving a booking out would change the totals of a closed month. The
// stored period is therefore tested besides the new one.
TEST_F(JournalServiceTest, ModifyRefusesToMoveABookingOutOfItsClosedPeriod) {
  auto id = create_transaction(db(), in_march());
  ASSERT_TRUE(id);
  close(3);
  // Same period, new content.
  Transaction same = in_march("5", "5");
  same.id = *id;
  auto r1 = modify_transaction(db(), same);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().display(), "Period 3 of year 2024 is closed - no mutations allowed");
  // Into an open period: the stored one is closed all the same.
  Transaction out =
      booking("MEM", "2024-06-01", "weg uit maart", {{"4300", "5", D}, {"1100", "5", C}});
  // June is open, so a test of the new period alone would let this through.
  out.id = *id;
  auto r2 = modify_transaction(db(), out);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, DomainError::Kind::PeriodClosed);
  // The error names March, the stored period, and not June.
  EXPECT_EQ(r2.error().period, 3);
  EXPECT_EQ(stored(*id)->lines[0].amount.to_string(), "100.00");
  EXPECT_EQ(stored(*id)->period_number, 3);
}

TEST_F(JournalServiceTest, ModifyOfAMissingBookingIsNotFound) {
  Transaction ghost = in_march();
  ghost.id = 4242;
  auto r = modify_transaction(db(), ghost);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Not found: Transaction with id '4242'");
  Transaction invalid = in_march("1", "2");
  invalid.id = 4242;
  // Debit 1 against credit 2 under a number that does not exist: the balance error shows that the
  // content is validated before the booking is looked up.
  EXPECT_EQ(modify_transaction(db(), invalid).error().kind, DomainError::Kind::NotBalanced);
}

TEST_F(JournalServiceTest, RemoveRespectsTheStoredPeriod) {
  close(3);  // the fixture's booking stands in March
  auto refused = remove_transaction(db(), kCompany, first_booking_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Period 3 of year 2024 is closed - no mutations allowed");
  auto still = stored(first_booking_id);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->lines.size(), 3u);

  Transaction april = booking("MEM", "2024-04-10", "x", {{"4300", "1", D}, {"1100", "1", C}});
  auto id = create_transaction(db(), april);
  ASSERT_TRUE(id);
  ASSERT_TRUE(remove_transaction(db(), kCompany, *id));
  // The header is gone, and the count below checks that no lines are left without one.
  EXPECT_EQ(stored(*id), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = ?1", {*id}), 0);
  auto missing = remove_transaction(db(), kCompany, 98765);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: Transaction with id '98765'");
}

// A year is named after the calendar year in which it starts. From April, 10 February 2025 lies in
// the year 2024, ten months after its first, so in period 11. From December, 1 January 2025 is
// period 2 of 2024. The start months 0 and 13 are out of range and count as January.
TEST(FiscalCalendar, APeriodFollowsTheDateAndTheStartMonth) {
  struct Case {
    const char* date;
    std::uint32_t start_month;
    FiscalPeriodRef expected;
  } cases[] = {
      {"2025-02-10", 1, {2025, 2}},  {"2025-02-10", 4, {2024, 11}}, {"2025-04-01", 4, {2025, 1}},
      {"2025-03-31", 4, {2024, 12}}, {"2024-12-31", 4, {2024, 9}},  {"2025-01-01", 12, {2024, 2}},
      {"2025-12-01", 12, {2025, 1}}, {"2025-07-15", 7, {2025, 1}},  {"2025-06-30", 7, {2024, 12}},
      {"2025-06-30", 0, {2025, 6}},  {"2025-06-30", 13, {2025, 6}},
  };
  for (const Case& c : cases) {
    // The parsed date is used without a test, so a new row needs a valid date.
    EXPECT_EQ(fiscal_period_for(*core::Date::parse(c.date), c.start_month), c.expected)
        << c.date << " from month " << c.start_month;
  }
}

TEST(FiscalCalendar, EveryDayOfAMadePeriodBelongsToThatPeriod) {
  // The periods the year-end close and the period routes make, read back.
  for (std::uint32_t start = 1; start <= 12; ++start) {
    auto periods = storage::generate_fiscal_periods("c", 2024, start);
    ASSERT_TRUE(periods);
    for (const auto& p : *periods) {
      // The year stays 2024 even for periods whose days fall in 2025, because it is the year of
      // the start.
      const FiscalPeriodRef expected{2024, p.period_number};
      // The first and the last day are enough to catch a period that is shifted by a month or runs
      // a day too long.
      EXPECT_EQ(fiscal_period_for(p.start_date, start), expected) << start;
      EXPECT_EQ(fiscal_period_for(p.end_date, start), expected) << start;
    }
  }
}

// The inverse: the days of a period are those of the period made for it, and
// the special periods stand at the year's edges.
TEST(FiscalCalendar, ThePeriodDaysAreThoseOfTheMadePeriod) {
  for (std::uint32_t start = 1; start <= 12; ++start) {
    auto periods = storage::generate_fiscal_periods("c", 2023, start);
    ASSERT_TRUE(periods);
    for (const auto& p : *periods) {
      // Takes the period number back to days, for each of the twelve start months.
      auto days = fiscal_period_days(2023, p.period_number, start);
      ASSERT_TRUE(days) << days.error().display();
      EXPECT_EQ(days->first_day, p.start_date) << start << "/" << int{p.period_number};
      EXPECT_EQ(days->last_day, p.end_date) << start << "/" << int{p.period_number};
    }
    // Period 0 is held to the first day of the first period, and 13 to the last day of the last
    // one.
    auto opening = fiscal_period_days(2023, 0, start);
    auto closing = fiscal_period_days(2023, 13, start);
    ASSERT_TRUE(opening && closing);
    EXPECT_EQ(opening->first_day, periods->front().start_date);
    EXPECT_EQ(closing->last_day, periods->back().end_date);
  }
  struct Case {
    // Wider than 32 bits, so that the year after 2147483647 can be named in a refusal without
    // overflowing.
    std::int64_t year;
    std::uint32_t period;
    std::uint32_t start_month;
    const char* refusal;
  };
  // Each row ends on a day that cannot be a date here. Period 12 of 9999 from April ends in March
  // of the year 10000. Period 11 of 2147483647 from April ends in February of the next year, a
  // leap year, hence day 29. The year 0 is refused as well.
  const Case outside[] = {
      {9999, 12, 4, "error.invalid_date|year=10000&month=3&day=31"},
      {2147483647, 12, 1, "error.invalid_date|year=2147483647&month=12&day=31"},
      {2147483647, 11, 4, "error.invalid_date|year=2147483648&month=2&day=29"},
      {0, 1, 1, "error.invalid_date|year=0&month=1&day=31"},
  };
  for (const Case& c : outside) {
    auto days = fiscal_period_days(c.year, c.period, c.start_month);
    ASSERT_FALSE(days) << c.year;
    EXPECT_EQ(days.error().message, c.refusal);
  }
  // The last period that fits: with a January start it ends on 31 December 9999.
  EXPECT_TRUE(fiscal_period_days(9999, 12, 1));
}

TEST_F(JournalServiceTest, TheYearAndPeriodOfABookingAreThoseOfItsDate) {
  exec(
      "INSERT OR REPLACE INTO settings (company_id, key, value) "
      "VALUES (?1, 'fiscal_year_start_month', '4')",
      {std::string(kCompany)});
  Transaction feb = booking("MEM", "2025-02-10", "x", {{"4300", "1", D}, {"1100", "1", C}});
  // What the calendar says is not the company's year.
  auto calendar = create_transaction(db(), feb);
  // The helper fills in 2025/2 from the calendar, while the company's year makes this 2024/11. The
  // message gives the values that were expected.
  ASSERT_FALSE(calendar);
  EXPECT_EQ(calendar.error().message,
            "error.booking.period_mismatch|date=2025-02-10&fiscal_year=2024&period_number=11");
  // Changes the booking in place, after which the same record is accepted.
  ASSERT_TRUE(assign_fiscal_period(db(), feb));
  EXPECT_EQ(feb.fiscal_year, 2024);
  EXPECT_EQ(feb.period_number, 11);
  ASSERT_TRUE(create_transaction(db(), feb));

  // The opening at the year's start and closing entries at its end only.
  struct Case {
    const char* date;
    std::int32_t year;
    std::uint8_t period;
    bool accepted;
  } cases[] = {
      {"2024-04-01", 2024, 0, true},   {"2025-03-31", 2024, 13, true},
      {"2024-06-15", 2024, 0, false},  {"2024-06-15", 2024, 13, false},
      {"2025-03-31", 2025, 13, false}, {"2024-06-15", 2024, 200, false},
      {"2024-06-15", 2024, 4, false},  {"2024-06-15", 2024, 3, true},
  };
  // With an April start, 15 June 2024 belongs to period 3, so 4 is refused. Period 0 is accepted
  // on 1 April and 13 on 31 March, but neither in mid-year. 31 March 2025 closes the year 2024, so
  // 2025/13 is refused on that day.
  for (const Case& c : cases) {
    Transaction t = booking("MEM", c.date, "x", {{"4300", "1", D}, {"1100", "1", C}});
    // Overwrites the year and period that the helper took from the date.
    t.fiscal_year = c.year;
    t.period_number = c.period;
    EXPECT_EQ(create_transaction(db(), t).has_value(), c.accepted)
        << c.date << " " << c.year << "/" << int{c.period};
  }
  // A change is held to the same rule.
  Transaction moved = booking("MEM", "2024-06-15", "x", {{"4300", "2", D}, {"1100", "2", C}});
  moved.id = first_booking_id;
  moved.fiscal_year = 2024;
  // The calendar's number for June, where the company's year says 3.
  moved.period_number = 6;
  EXPECT_EQ(modify_transaction(db(), moved).error().message,
            "error.booking.period_mismatch|date=2024-06-15&fiscal_year=2024&period_number=3");
}

TEST_F(JournalServiceTest, AccountsAndJournalsOutsideTheCompanyAreRefused) {
  struct Case {
    Transaction t;
    std::string message;
  } cases[] = {
      {booking("NOPE", "2024-03-10", "x", {{"4300", "1", D}, {"1100", "1", C}}),
       "error.booking.unknown_journal|journal_id=NOPE"},
      {booking("MEM", "2024-03-10", "x", {{"4300", "1", D}, {"9999", "1", C}}),
       "error.booking.unknown_account|account_id=9999"},
  };
  for (const Case& c : cases) {
    auto created = create_transaction(db(), c.t);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, c.message);
    Transaction change = c.t;
    // The change points at a booking that exists, so the refusal can only come from the unknown
    // journal or account and not from a missing booking.
    change.id = first_booking_id;
    auto modified = modify_transaction(db(), change);
    ASSERT_FALSE(modified);
    EXPECT_EQ(modified.error().message, c.message);
  }
  EXPECT_EQ(bookings(), 1);
}

// The bound is 15 digits before the point and 8 after it. 1000000000000000 has 16 digits, and
// 0.000000001 has nine decimals, so both are refused, while 999999999999999.99999999 is the
// largest that fits.
TEST_F(JournalServiceTest, AmountsBeyondTheBoundAreRefused) {
  struct Case {
    const char* amount;
    bool accepted;
  } cases[] = {
      {"999999999999999.99999999", true},
      {"1000000000000000", false},
      {"0.000000001", false},
      {"79228162514264337593543950335", false},
      {"12345678901234567890123456789", false},
  };
  for (const Case& c : cases) {
    auto created = create_transaction(
        db(), booking("MEM", "2024-03-10", "x", {{"4300", c.amount, D}, {"1100", c.amount, C}}));
    EXPECT_EQ(created.has_value(), c.accepted) << c.amount;
    if (!c.accepted && !created) {
      // The amount comes back exactly as it was written, with the first offending line, although
      // both lines carry it.
      EXPECT_EQ(created.error().message, std::string("error.amount.out_of_range|line=1&amount=") +
                                             c.amount +
                                             "&max_integer_digits=15&max_fraction_digits=8");
    }
  }
  // A base amount is held to the bound as well.
  Transaction based = booking("MEM", "2024-03-10", "x", {{"4300", "1", D}, {"1100", "1", C}});
  // The amounts themselves are 1 and within the bound, so only the base amount, with its 16 digits
  // before the point, can cause the refusal.
  based.lines[1].base_amount = *core::Decimal::parse("1000000000000000.00");
  auto refused = create_transaction(db(), based);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.substr(0, 30), "error.amount.out_of_range|line");
}

TEST_F(JournalServiceTest, ConcurrentBookingsOnSeveralConnectionsGetDistinctNumbers) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20;
  JournalService service(pool());
  // One slot for each thread, sized before the threads start. Each thread writes only its own, so
  // no lock is needed.
  std::vector<std::vector<std::int64_t>> got(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    // The threads are joined when this vector goes out of scope, so the results are read only
    // after all of them have finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value, because the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        for (int k = 0; k < kPerThread; ++k) {
          auto id = service.create_transaction(in_march());
          if (!id) {
            // Kept as text and compared after the join, so the report names the thread that
            // failed.
            errors[i] = id.error().display();
            return;
          }
          got[i].push_back(*id);
        }
      });
    }
  }
  std::set<std::int64_t> all;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "") << "thread " << i;
    all.insert(got[i].begin(), got[i].end());
  }
  // The fixture's booking is number 1; the rest follow without gaps or repeats.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // With 80 distinct numbers, of which the lowest is one past the seeded booking and the highest
  // 80 past it, there is no room for a gap.
  EXPECT_EQ(*all.begin(), first_booking_id + 1);
  EXPECT_EQ(*all.rbegin(), first_booking_id + kThreads * kPerThread);
  EXPECT_EQ(bookings(), 1 + kThreads * kPerThread);
  // Three lines of the seeded booking and two for each of the 80 new ones, 163 in all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines"), 3 + 2 * kThreads * kPerThread);
}

TEST_F(JournalServiceTest, PeriodClosedWhileTheChangeWaitsForTheWriteLockIsRefused) {
  // Each operation touches March (booking 1 stands there), while another
  // connection is closing March and has not committed yet. The period test
  // must read the period after it holds the write lock, so it sees the close.
  auto april = booking("MEM", "2024-04-02", "naar april", {{"4300", "1", D}, {"1100", "1", C}});
  // The move targets an open April, so the refusal must come from the stored period, March.
  april.id = first_booking_id;
  struct Case {
    const char* name;
    std::function<Result<void>(storage::Connection&)> op;
  };
  const Case cases[] = {
      {"create",
       [](storage::Connection& c) -> Result<void> {
         // The new number is dropped, so that all three operations share one signature.
         auto id = create_transaction(c, in_march());
         if (!id) return std::unexpected(id.error());
         return {};
       }},
      {"modify out of March", [&](storage::Connection& c) { return modify_transaction(c, april); }},
      {"remove",
       [&](storage::Connection& c) { return remove_transaction(c, kCompany, first_booking_id); }},
  };
  for (const Case& c : cases) {
    // The previous round committed its close of March, so each round has to open it again first.
    exec("UPDATE fiscal_periods SET status = 'Open' WHERE fiscal_year = 2024");
    auto closer = pool()->acquire();
    auto booker = pool()->acquire();
    ASSERT_TRUE(closer && booker);
    // Holds the write lock from the start, so the operation on the other connection has to wait.
    auto tx = storage::Tx::begin(**closer, storage::Tx::Mode::Immediate);
    ASSERT_TRUE(tx);
    // Not yet committed: an operation that read the period before getting the lock would still see
    // it open and go through.
    ASSERT_TRUE(storage::close_fiscal_period(**closer, kCompany, kYear, 3));

    Result<void> result;
    // Runs the operation on the second connection while the first holds the lock; the callback
    // then commits the close and lets it proceed.
    testing::run_behind_write_lock(
        **booker, [&](storage::Connection& conn) { result = c.op(conn); },
        [&] {
          // If the commit fails, the rollback still releases the lock, so the waiting operation is
          // not left hanging.
          if (!tx->commit()) {
            ADD_FAILURE() << "commit of the close failed";
            (void)(*closer)->execute("ROLLBACK");
          }
        },
        c.name);

    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().display(), "Period 3 of year 2024 is closed - no mutations allowed")
        << c.name;
    // The refused operation must also have ended its own transaction before the connection goes
    // back to the pool.
    EXPECT_FALSE((*booker)->in_transaction()) << c.name;
  }
  // After three refusals the seeded booking stands alone, still in March and with its three lines.
  EXPECT_EQ(bookings(), 1);
  auto still = stored(first_booking_id);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->period_number, 3);
  EXPECT_EQ(still->lines.size(), 3u);
}

TEST_F(JournalServiceTest, InsideACallersTransactionAFailureUndoesOnlyItsOwnRows) {
  // The transaction belongs to the test, so the service may undo its own work but must not end it.
  ASSERT_TRUE(db().execute("BEGIN IMMEDIATE"));
  auto first = create_transaction(db(), in_march());
  ASSERT_TRUE(first) << first.error().display();
  Transaction clash = in_march();
  // The first line already has number 1, so the second one clashes with it.
  clash.lines[1].line_nr = 1;  // fails in the line insert, after the number was drawn
  ASSERT_FALSE(create_transaction(db(), clash));
  // A full rollback here would take the first booking with it and leave the commit below nothing
  // to commit.
  EXPECT_TRUE(db().in_transaction());
  exec("UPDATE companies SET name = 'Gewijzigd' WHERE id = 'default'");
  ASSERT_TRUE(db().execute("COMMIT"));

  EXPECT_TRUE(stored(*first));
  // The seeded booking and the first one; the clash left no header behind.
  EXPECT_EQ(bookings(), 2);
  EXPECT_EQ(text("SELECT name FROM companies WHERE id = 'default'"), "Gewijzigd");
  // The failed booking's number went back with it.
  auto next = create_transaction(db(), in_march());
  ASSERT_TRUE(next);
  // The number directly after the first booking, with no gap for the failed one.
  EXPECT_EQ(*next, *first + 1);
}

// Takes one booking through create, change and removal by way of the class that works over the
// pool, and reads the stored state back after the change and the removal.
TEST_F(JournalServiceTest, ServiceOverThePool) {
  JournalService service(pool());
  auto id = service.create_transaction(in_march());
  ASSERT_TRUE(id) << id.error().display();
  Transaction changed = in_march("7", "7");
  changed.id = *id;
  ASSERT_TRUE(service.modify_transaction(changed));
  EXPECT_EQ(stored(*id)->lines[0].amount.to_string(), "7");
  ASSERT_TRUE(service.remove_transaction(kCompany, *id));
  EXPECT_EQ(stored(*id), std::nullopt);
}

}  // namespace
}  // namespace tallvane::journal
