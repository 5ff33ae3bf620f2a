// The booking service with its options: the road's first step that completes
// or stops the booking, the duplicate stop, the base-currency
// conversion, the year and period of the date, the approval step inside the
// booking's transaction (held or refused when it fails), the caller's own
// write in that transaction, the approvers' notice by the company's own
// switch, the checks after the commit, and the change of a booking with its
// re-evaluation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "journal/approval_pass.hpp"
#include "journal/approval_seam.hpp"
#include "journal/booking_checks.hpp"
#include "journal/booking_service.hpp"
#include "journal/booking_update.hpp"
#include "storage/journals_repo.hpp"
#include "storage/periods_repo.hpp"
#include "storage/transactions_repo.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::journal {
namespace {

using storage::DomainError;
using storage::Transaction;
using testing::booking;
using testing::dec;

using BookingRuleMatch = std::expected<std::vector<MatchedTransactionRule>, std::string>;

// A purchase in March 2024 that the seeded sales booking does not resemble.
Transaction rent_booking(std::string_view day = "2024-03-10", std::string_view amount = "100.00") {
  // One amount fills both the debit on 4300 and the credit on 1100, so the booking balances
  // whatever amount a test passes.
  return booking(
      "MEM", day, "Huur",
      {{"4300", std::string(amount), testing::D}, {"1100", std::string(amount), testing::C}});
}

// Switches off only the duplicate search and the checks after the commit. Conversion, the derived
// period and the approval rules stay at their defaults, which are on, so a test that wants one of
// them off must say so. Without the duplicate search, a test can book the same rent twice and have
// both stand.
BookingOptions service_test_options() {
  BookingOptions o;
  o.check_duplicates = false;
  o.run_checks = false;
  return o;
}

// Replaces the rule matcher with one that ignores the booking and returns a single rule for group
// g1. With hard true the booking is held unposted; with false it yields a soft request. It stays
// in force for later bookings until it is replaced or TearDown clears it.
void match_every_booking(bool hard) {
  // The flag is captured by value because the matcher is called long after this helper has
  // returned.
  set_transaction_rule_matcher(
      [hard](storage::Connection&, std::string_view, const Transaction&) -> BookingRuleMatch {
        return std::vector<MatchedTransactionRule>{{"r1", "Alles", "g1", hard}};
      });
}

// Adds row counts to a ledger that already holds one seeded booking. Absolute counts therefore
// start at 1: after a refused booking, bookings() is still 1, and after one success it is 2.
class BookingServiceTest : public testing::LedgerTest {
 protected:
  // The matcher, the notifier and the checks runner are set through free functions and not held by
  // the fixture, so one left behind would act on the bookings of the next test. Passing nullptr
  // clears each before the ledger itself goes.
  void TearDown() override {
    set_transaction_rule_matcher(nullptr);
    set_approver_notifier(nullptr);
    set_booking_checks_runner(nullptr);
    testing::LedgerTest::TearDown();
  }
  // Counts over all companies and includes the seeded booking.
  std::int64_t bookings() { return count("SELECT COUNT(*) FROM transactions"); }
  std::int64_t requests() { return count("SELECT COUNT(*) FROM approval_requests"); }
  // Gives the stored flag itself: 1 for a booking that counts, 0 for one held for approval.
  std::int64_t posted(std::int64_t id) {
    return count("SELECT is_posted FROM transactions WHERE id = ?1", {id});
  }
};

// The same twin goes in twice, first with the search on and then with it off, so the search is the
// only thing that can explain the different outcomes.
TEST_F(BookingServiceTest, ADuplicateStopsTheBookingBeforeAnythingIsWritten) {
  // Same debit account, amount and total as the seeded invoice, a day later.
  const Transaction twin = booking("VERK", "2024-03-16", "Factuur opnieuw",
                                   {{"1300", "1210.00", testing::D},
                                    {"8000", "1000.00", testing::C},
                                    {"1520", "210.00", testing::C}});
  BookingOptions options = service_test_options();
  options.check_duplicates = true;
  bool wrote = false;
  // Records whether the caller's write was reached. The flag must stay false for the stop and turn
  // true for the forced booking, which also proves that the hook was connected.
  options.in_transaction = [&](storage::Connection&, std::int64_t) -> storage::Result<void> {
    wrote = true;
    return {};
  };
  auto stopped = book_transaction(*pool(), twin, options);
  // A duplicate stop is a successful result, not an error. A caller has to ask
  // stopped_as_duplicate() before using the id, which is 0 because no number was given out.
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_TRUE(stopped->stopped_as_duplicate());
  EXPECT_EQ(stopped->id, 0);
  ASSERT_EQ(stopped->duplicates.size(), 1U);
  EXPECT_EQ(stopped->duplicates[0].id, first_booking_id);
  // The amount is reported as text with its decimals. It is the total of either side: 1210.00
  // debit against 1000.00 plus 210.00 credit.
  EXPECT_EQ(stopped->duplicates[0].amount, "1210.00");
  EXPECT_FALSE(wrote);
  EXPECT_EQ(bookings(), 1);

  // Only the search is turned off; the booking and the hook are the same as before.
  options.check_duplicates = false;
  auto forced = book_transaction(*pool(), twin, options);
  ASSERT_TRUE(forced) << forced.error().display();
  EXPECT_FALSE(forced->stopped_as_duplicate());
  EXPECT_GT(forced->id, first_booking_id);
  EXPECT_TRUE(wrote);
  EXPECT_EQ(bookings(), 2);
}

// Follows one USD booking through conversion to the stored row, then a currency without a rate,
// then a booking for which conversion is turned off.
TEST_F(BookingServiceTest, AForeignCurrencyBookingIsStoredConverted) {
  exec(
      "INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
      "('USD', 'EUR', '1.10', '2024-03-01')");
  // The rate above is dated 1 March and the booking 10 March, so a rate from an earlier day must
  // be found for it.
  Transaction t = rent_booking("2024-03-10", "100.00");
  t.currency = "USD";
  auto booked = book_transaction(*pool(), t, service_test_options());
  ASSERT_TRUE(booked) << booked.error().display();
  EXPECT_EQ(booked->booking.exchange_rate, dec("1.10"));
  auto stored = storage::get_transaction(db(), testing::kCompany, booked->id);
  // The outer test catches a failed read, the inner one a booking that is not there.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->currency, "USD");
  EXPECT_EQ((*stored)->exchange_rate, dec("1.10"));
  // Both lines carry 100.00 USD, and 100.00 times 1.10 is 110.00. The debit and the credit must
  // get the same base amount, or the booking would no longer balance in the base currency.
  for (const auto& line : (*stored)->lines) EXPECT_EQ(line.base_amount, dec("110.00"));

  // Without a rate nothing is booked; unasked, the currency is not settled.
  t.currency = "SEK";
  auto refused = book_transaction(*pool(), t, service_test_options());
  ASSERT_FALSE(refused);
  // The message carries the currency and the day that were looked up, after the key and a bar.
  EXPECT_EQ(refused.error().message, "error.currency.rate_not_found|currency=SEK&date=2024-03-10");
  BookingOptions as_is = service_test_options();
  as_is.convert_currency = false;
  t.currency = "USD";
  // A rate supplied by the caller, which no row in the table matches. With conversion off it
  // causes neither a refusal nor a calculation.
  t.exchange_rate = dec("2");
  auto kept = book_transaction(*pool(), t, as_is);
  ASSERT_TRUE(kept) << kept.error().display();
  // The base amount stays empty; it is not filled with 200.00 from the rate of 2.
  EXPECT_FALSE(kept->booking.lines[0].base_amount);
  // The seeded booking, the converted one and the one kept as it was. The SEK booking left no row.
  EXPECT_EQ(bookings(), 3);
}

// With a year that starts in April, March 2024 is the twelfth month of the year that began in
// April 2023. The calendar's 2024/3 must be replaced by 2023/12 or refused, depending on
// derive_period.
TEST_F(BookingServiceTest, YearAndPeriodComeFromTheDateOrMustAgreeWithIt) {
  exec(
      "INSERT OR REPLACE INTO settings (company_id, key, value) "
      "VALUES ('default', 'fiscal_year_start_month', '4')");
  // The year the date falls in from April on, which the company must keep.
  ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "default", 2023));
  Transaction t = rent_booking("2024-03-10");  // says 2024/3; the company's year says 2023/12
  auto derived = book_transaction(*pool(), t, service_test_options());
  ASSERT_TRUE(derived) << derived.error().display();
  EXPECT_EQ(derived->booking.fiscal_year, 2023);
  EXPECT_EQ(derived->booking.period_number, 12);
  BookingOptions checked = service_test_options();
  // The record now keeps its own 2024/3, which is compared with the 2023/12 of its date and
  // refused instead of being corrected.
  checked.derive_period = false;
  auto refused = book_transaction(*pool(), t, checked);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("error.booking.period_mismatch"))
      << refused.error().display();
  // The seeded booking and the derived one; the refused one wrote nothing.
  EXPECT_EQ(bookings(), 2);
}

// Two rules match, one hard and one soft. Each gives its own pending request, and the single hard
// one is enough to hold the whole booking.
TEST_F(BookingServiceTest, AHardRuleHoldsTheBookingInItsOwnTransaction) {
  // Shared ownership, because the matcher stays installed until TearDown, after this test's locals
  // are gone. The start value of -1 tells a matcher that never ran from one that found no row.
  auto seen = std::make_shared<std::int64_t>(-1);
  set_transaction_rule_matcher([seen](storage::Connection& conn, std::string_view,
                                      const Transaction& t) -> BookingRuleMatch {
    // On the booking's connection the booking stands, with its number.
    auto row = conn.query_one("SELECT COUNT(*) FROM transactions WHERE id = ?1", {t.id});
    if (row && *row) *seen = (*row)->int64(0);
    return std::vector<MatchedTransactionRule>{{"r1", "Alles", "g1", true},
                                               {"r2", "Zacht", "", false}};
  });
  auto booked = book_transaction(*pool(), rent_booking(), service_test_options());
  ASSERT_TRUE(booked) << booked.error().display();
  // One row under t.id shows that the matcher ran after the insert and on the booking's own
  // connection. The order matters: the requests refer to the booking by its number.
  EXPECT_EQ(*seen, 1);
  ASSERT_TRUE(booked->approval);
  EXPECT_EQ(booked->approval->count, 2);
  EXPECT_TRUE(booked->approval->hard_locked);
  EXPECT_EQ(posted(booked->id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE transaction_id = ?1 AND "
                  "status = 'pending'",
                  {booked->id}),
            2);
  // Asked not to apply the rules, the service matches none.
  BookingOptions no_rules = service_test_options();
  // The matcher is still installed here, so only this option keeps the second booking free of
  // requests.
  no_rules.apply_approval_rules = false;
  auto unruled = book_transaction(*pool(), rent_booking("2024-03-11"), no_rules);
  ASSERT_TRUE(unruled);
  // The approval is absent, not present with a count of 0, when the rules were not applied.
  EXPECT_FALSE(unruled->approval);
  EXPECT_EQ(posted(unruled->id), 1);
}

// A matcher that fails leads to three outcomes: refused when the caller asks for that, kept but
// held by default, and refused with a storage error when the hold itself cannot be written.
TEST_F(BookingServiceTest, AFailedApprovalStepHoldsTheBookingOrRefusesIt) {
  set_transaction_rule_matcher(
      [](storage::Connection&, std::string_view, const Transaction&) -> BookingRuleMatch {
        return std::unexpected(std::string("load rules: no such table"));
      });
  BookingOptions refuse = service_test_options();
  refuse.refuse_on_approval_failure = true;
  auto refused = book_transaction(*pool(), rent_booking(), refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DomainError::Kind::Validation);
  // The caller gets a fixed key. The matcher's own text about the rules is not in the message.
  EXPECT_EQ(refused.error().message, "error.approval.step_failed");
  // The refusal comes after the insert, so a count still at 1 means that the booking was rolled
  // back.
  EXPECT_EQ(bookings(), 1);
  EXPECT_EQ(requests(), 0);

  auto held = book_transaction(*pool(), rent_booking(), service_test_options());
  ASSERT_TRUE(held) << held.error().display();
  // The approval is empty here as well, just as for a booking made without the rules. The
  // difference shows in the posted flag, which is 0 although no request exists.
  EXPECT_FALSE(held->approval);
  EXPECT_EQ(posted(held->id), 0);
  EXPECT_EQ(requests(), 0);

  // When not even the hold can be written, nothing is written at all.
  exec(
      "CREATE TRIGGER test_refuse_hold BEFORE UPDATE OF is_posted ON transactions "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  // The trigger fires on an update of is_posted and not on the insert, so the booking's row gets
  // in and the failure comes at the hold. The whole transaction then has to go, or an unexamined
  // booking would count.
  auto unheld = book_transaction(*pool(), rent_booking(), service_test_options());
  ASSERT_FALSE(unheld);
  EXPECT_EQ(unheld.error().kind, DomainError::Kind::Storage);
  // The seeded booking and the one held above.
  EXPECT_EQ(bookings(), 2);
}

// A road's first step, inside the booking's transaction: it creates the
// journal and writes the lines of a booking that came without them (before
// validation, which refuses a booking without lines), or it finds the booking
// already made and stops; a stop or a failure leaves nothing of the step.
TEST_F(BookingServiceTest, TheFirstStepCompletesOrStopsTheBookingInItsTransaction) {
  // Takes the id as a parameter and copies it into a string for the query.
  const auto journal_count = [this](std::string_view id) {
    return count("SELECT COUNT(*) FROM journals WHERE id = ?1", {std::string(id)});
  };
  bool own_write_ran = false;
  BookingOptions options = service_test_options();
  options.in_transaction = [&](storage::Connection&, std::int64_t) -> storage::Result<void> {
    own_write_ran = true;
    return {};
  };
  // The step decides from stored data alone: a booking already in journal AFS means stop,
  // otherwise it makes the journal if needed and completes the record. Run twice with the same
  // input, it therefore books once.
  options.before_insert = [](storage::Connection& conn,
                             Transaction& t) -> storage::Result<BeforeInsert> {
    // Turns a call outside a transaction into an error, which would fail the first assertion
    // below.
    if (!conn.in_transaction()) return storage::fail(DomainError::internal("outside"));
    auto found = conn.query_one(
        "SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND journal_id = 'AFS'",
        {t.company_id});
    if (!found) return storage::fail(std::move(found.error()));
    if (*found && (*found)->int64(0) > 0) return BeforeInsert::stop;
    auto journal = storage::get_journal(conn, t.company_id, "AFS");
    if (!journal) return storage::fail(std::move(journal.error()));
    // The journal is made only when it is missing, so the insert cannot clash with an existing
    // AFS.
    if (!*journal) {
      auto made = storage::insert_journal(
          conn,
          storage::Journal{t.company_id, "AFS", "Afschrijving", storage::JournalType::Memorial});
      if (!made) return storage::fail(std::move(made.error()));
    }
    // The step passes its result on by changing the record in place. The journal and the lines set
    // here are the ones that are validated and stored.
    t.journal_id = "AFS";
    // Only the two balanced lines of 75.25 are taken from the helper; its date and description are
    // dropped.
    t.lines = rent_booking("2024-03-31", "75.25").lines;
    return BeforeInsert::book;
  };
  const std::int64_t before = bookings();
  Transaction bare = rent_booking("2024-03-31");
  // Names a journal that does not exist, and the lines are cleared next. Either would be a reason
  // for refusal if validation ran before the step.
  bare.journal_id = "NOPE";
  bare.lines.clear();

  auto first = book_transaction(*pool(), bare, options);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_FALSE(first->stopped());
  EXPECT_TRUE(own_write_ran);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = ?1 AND "
                  "amount = '75.25'",
                  {first->id}),
            2);
  // NOPE was replaced before the insert, so the stored row names the journal that the step made.
  EXPECT_EQ(text("SELECT journal_id FROM transactions WHERE id = ?1", {first->id}), "AFS");

  // The first run set this flag to true. Without the reset, the check that the hook is skipped on
  // a stop could not pass.
  own_write_ran = false;
  auto again = book_transaction(*pool(), bare, options);
  ASSERT_TRUE(again) << again.error().display();
  // The step now finds the booking from the first run. As with a duplicate, the stop is a value
  // with id 0 and no error.
  EXPECT_TRUE(again->stopped_before_insert);
  EXPECT_EQ(again->id, 0);
  EXPECT_FALSE(own_write_ran);
  EXPECT_EQ(bookings(), before + 1);

  // What a step wrote before it stopped or failed is undone with the booking.
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed" : "stopped");
    BookingOptions undone = service_test_options();
    // Both rounds write the journal WEG first and differ only in how they end, so each has
    // something to undo.
    undone.before_insert = [fail](storage::Connection& conn,
                                  Transaction& t) -> storage::Result<BeforeInsert> {
      auto made = storage::insert_journal(
          conn, storage::Journal{t.company_id, "WEG", "Weg", storage::JournalType::Memorial});
      if (!made) return storage::fail(std::move(made.error()));
      if (fail) return storage::fail(DomainError::validation("error.test.refused"));
      return BeforeInsert::stop;
    };
    auto result = book_transaction(*pool(), rent_booking(), undone);
    // A stop comes back as a value and a failure as an error, yet both must leave the same empty
    // trace.
    EXPECT_EQ(result.has_value(), !fail);
    if (!result) {
      EXPECT_EQ(result.error().message, "error.test.refused");
    }
    EXPECT_EQ(journal_count("WEG"), 0);
    EXPECT_EQ(bookings(), before + 1);
  }
}

// In the caller's transaction a stop undoes the step's writes only.
TEST_F(BookingServiceTest, AStopInTheCallersTransactionUndoesOnlyTheStep) {
  exec("CREATE TABLE test_marks (mark INTEGER NOT NULL)");
  BookingOptions options = service_test_options();
  options.before_insert = [](storage::Connection& conn,
                             Transaction&) -> storage::Result<BeforeInsert> {
    // Mark 2 belongs to the step and must vanish; mark 1, written by the caller further down, must
    // survive.
    auto marked = conn.execute("INSERT INTO test_marks (mark) VALUES (2)");
    if (!marked) return storage::fail(std::move(marked.error()));
    return BeforeInsert::stop;
  };
  const std::int64_t before = bookings();
  auto conn = pool()->acquire();
  ASSERT_TRUE(conn);
  {
    // Takes the write lock at once. The block ends the transaction before the counts below are
    // read.
    auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*conn)->execute("INSERT INTO test_marks (mark) VALUES (1)"));
    auto stopped = book_transaction_in(**conn, rent_booking(), options);
    ASSERT_TRUE(stopped) << stopped.error().display();
    // The form for a caller's transaction wraps the ordinary result in an outer value, hence the
    // extra member.
    EXPECT_TRUE(stopped->result.stopped());
    EXPECT_EQ(stopped->result.id, 0);
    // The commit succeeding shows that the stop left the caller's transaction open and usable.
    ASSERT_TRUE(tx->commit());
  }
  // One string checks both marks: "1,2" would mean the step's row survived, and no value at all
  // would mean the caller's row was lost.
  EXPECT_EQ(text("SELECT group_concat(mark) FROM test_marks"), "1");
  EXPECT_EQ(bookings(), before);
}

TEST_F(BookingServiceTest, TheCallersWriteSharesTheBookingsTransaction) {
  match_every_booking(true);
  exec("CREATE TABLE test_marks (transaction_id INTEGER NOT NULL)");
  BookingOptions options = service_test_options();
  // The row is written first and the failure returned afterwards, on purpose, so that there is a
  // write to undo.
  options.in_transaction = [](storage::Connection& conn, std::int64_t id) -> storage::Result<void> {
    auto marked = conn.execute("INSERT INTO test_marks (transaction_id) VALUES (?1)", {id});
    if (!marked) return storage::fail(std::move(marked.error()));
    return storage::fail(DomainError::validation("error.test.refused"));
  };
  auto failed = book_transaction(*pool(), rent_booking(), options);
  ASSERT_FALSE(failed);
  // The error from the caller's write arrives unchanged; it is not replaced by a message of the
  // service.
  EXPECT_EQ(failed.error().message, "error.test.refused");
  // The booking, its request, its hold and the caller's mark are all undone.
  EXPECT_EQ(bookings(), 1);
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM test_marks"), 0);

  options.in_transaction = [](storage::Connection& conn, std::int64_t id) -> storage::Result<void> {
    auto marked = conn.execute("INSERT INTO test_marks (transaction_id) VALUES (?1)", {id});
    if (!marked) return storage::fail(std::move(marked.error()));
    return {};
  };
  auto booked = book_transaction(*pool(), rent_booking(), options);
  ASSERT_TRUE(booked) << booked.error().display();
  // The table is empty after the first attempt, so this reads a single row, which must carry the
  // number of the booking just made.
  EXPECT_EQ(count("SELECT transaction_id FROM test_marks"), booked->id);
  EXPECT_EQ(requests(), 1);
  EXPECT_EQ(posted(booked->id), 0);
}

// Many bookings as one unit on the caller's connection: each under its own
// savepoint (a refused one leaves the others), held by a hard rule inside the
// unit, nothing counting before the caller's commit, the approvers told only
// after it, and a rolled-back unit leaving nothing.
TEST_F(BookingServiceTest, BookingsInTheCallersTransactionCountOnlyWithItsCommit) {
  // A hard rule gives every booking here both a hold and a notice, so a notice sent too early
  // would show.
  match_every_booking(true);
  auto notices = std::make_shared<std::vector<ApproverNotice>>();
  set_approver_notifier(
      [notices](storage::Pool&, const ApproverNotice& n) { notices->push_back(n); });
  // Taken once for both rounds. The rollback round goes first and must bring the count back to
  // this value.
  const std::int64_t before = bookings();
  auto conn = pool()->acquire();
  ASSERT_TRUE(conn);

  // Outside a transaction its savepoint would commit at once: refused.
  auto alone = book_transaction_in(**conn, rent_booking(), service_test_options());
  ASSERT_FALSE(alone);
  EXPECT_EQ(bookings(), before);

  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    std::vector<BookingInTransaction> booked;
    {
      // The inner block is what ends the unit: without a commit, the transaction is rolled back
      // when tx goes out of scope, before the rows are counted.
      auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
      ASSERT_TRUE(tx);
      auto first = book_transaction_in(**conn, rent_booking("2024-03-10"), service_test_options());
      ASSERT_TRUE(first) << first.error().display();
      EXPECT_TRUE(first->result.approval && first->result.approval->hard_locked);
      // Unbalanced: refused, its own rows undone, the first one kept.
      auto refused =
          book_transaction_in(**conn,
                              booking("MEM", "2024-03-11", "Scheef",
                                      {{"4300", "100.00", testing::D},
                                       {"1100", "90.00", testing::C}}),
                              service_test_options());
      // Debit 100.00 against credit 90.00. The second booking right after it proves that the unit
      // is still usable.
      EXPECT_FALSE(refused);
      auto second = book_transaction_in(**conn, rent_booking("2024-03-12"), service_test_options());
      ASSERT_TRUE(second) << second.error().display();
      // The results are moved out of the block because the work after the commit still needs them.
      booked.push_back(std::move(*first));
      booked.push_back(std::move(*second));
      EXPECT_TRUE(notices->empty()) << "nobody is told inside the unit";
      if (commit) {
        ASSERT_TRUE(tx->commit());
      }
    }
    if (!commit) {
      // The pending results are dropped without the finishing call, so the rolled-back round sends
      // no notices.
      EXPECT_EQ(bookings(), before);
      continue;
    }
    EXPECT_EQ(bookings(), before + 2);
    for (BookingInTransaction& b : booked) {
      EXPECT_EQ(posted(b.result.id), 0);
      // Telling the approvers is left to this call, since the service cannot know when the caller
      // commits. Calling it inside the unit could announce a booking that is later rolled back.
      finish_booking_in_transaction(*pool(), b, service_test_options());
    }
    // Two in total over both rounds, in the order in which the bookings were finished.
    ASSERT_EQ(notices->size(), 2U);
    EXPECT_EQ((*notices)[1].transaction_id, booked[1].result.id);
  }
}

TEST_F(BookingServiceTest, ApproversAreToldByTheCompanysOwnSwitchElseByDefault) {
  // A soft rule still raises a request and a notice, and the notice carries the mode "soft".
  match_every_booking(false);
  auto notices = std::make_shared<std::vector<ApproverNotice>>();
  set_approver_notifier(
      [notices](storage::Pool&, const ApproverNotice& n) { notices->push_back(n); });
  // Removes the switch for every company, so the first booking really meets an unset value.
  exec("DELETE FROM settings WHERE key = 'approval.notify.email'");
  auto told = book_transaction(*pool(), rent_booking(), service_test_options());
  ASSERT_TRUE(told);
  ASSERT_EQ(notices->size(), 1U) << "unset means the installation's default: on";
  EXPECT_EQ((*notices)[0].company_id, "default");
  EXPECT_EQ((*notices)[0].transaction_id, told->id);
  EXPECT_EQ((*notices)[0].mode, "soft");
  EXPECT_EQ((*notices)[0].approver_group_id, "g1");

  exec(
      "INSERT INTO settings (company_id, key, value) "
      "VALUES ('default', 'approval.notify.email', 'false')");
  ASSERT_TRUE(book_transaction(*pool(), rent_booking(), service_test_options()));
  // The booking itself succeeds; with the switch at "false", only the notice is left out.
  EXPECT_EQ(notices->size(), 1U);

  // Another company does not inherit company `default`'s switch.
  add_company("acme", "Acme BV");
  exec(
      "INSERT INTO journals (company_id, id, description, journal_type) "
      "VALUES ('acme', 'MEM', 'Memoriaal', 'Memorial')");
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('acme', '4300', 'Huur', 'ProfitLoss'), ('acme', '1100', 'Bank', 'Balance')");
  // The same rent booked under another company, which is why the journal and both accounts had to
  // be created for acme first.
  Transaction elsewhere = rent_booking();
  elsewhere.company_id = "acme";
  ASSERT_TRUE(book_transaction(*pool(), elsewhere, service_test_options()));
  ASSERT_EQ(notices->size(), 2U);
  EXPECT_EQ((*notices)[1].company_id, "acme");
  // Of these values, "1" and "true" turn the notice on. "yes" does not, so a value that is set but
  // not recognised means off, while an unset one means on.
  for (const auto& [value, tells] : {std::pair{"false", false}, std::pair{"1", true},
                                     std::pair{"yes", false}, std::pair{"true", true}}) {
    exec(
        "INSERT INTO settings (company_id, key, value) VALUES ('acme', 'approval.notify.email', "
        "?1) ON CONFLICT (company_id, key) DO UPDATE SET value = excluded.value",
        {std::string(value)});
    // Notices add up over the rounds, so each round compares with its own starting size.
    const std::size_t before = notices->size();
    ASSERT_TRUE(book_transaction(*pool(), elsewhere, service_test_options()));
    EXPECT_EQ(notices->size(), before + (tells ? 1 : 0)) << value;
  }
}

// Each request remembers whose booking raised it, by every road of the pass.
TEST_F(BookingServiceTest, RequestsRecordTheRequester) {
  match_every_booking(true);
  auto requested_by = [&](std::int64_t id) {
    // Filters on pending requests, so a request that a later change has replaced is not the one
    // read.
    auto row = db().query_one(
        "SELECT requested_by FROM approval_requests WHERE transaction_id = ?1 AND status = "
        "'pending'",
        {id});
    EXPECT_TRUE(row && *row);
    // Keeps two cases apart: a request with no requester gives an empty optional, while a missing
    // request gives a marker text. An unattended booking thus cannot pass merely because no
    // request was raised.
    return row && *row ? (**row).text(0) : std::optional<std::string>("<no request>");
  };
  BookingOptions by_user = service_test_options();
  by_user.requester = "u-boekhouder";
  auto booked = book_transaction(*pool(), rent_booking(), by_user);
  ASSERT_TRUE(booked) << booked.error().display();
  EXPECT_EQ(requested_by(booked->id), "u-boekhouder");

  auto unattended = book_transaction(*pool(), rent_booking(), service_test_options());
  ASSERT_TRUE(unattended);
  EXPECT_EQ(requested_by(unattended->id), std::nullopt);

  // A colleague's change asks again in the booker's name, and makes the
  // colleague an author too.
  auto again =
      update_booking(*pool(), booked->booking, std::string("u-ander"), core::system_clock());
  ASSERT_TRUE(again) << again.error().display();
  // The name passed to the update is the colleague's, yet the new request still carries the
  // booker's.
  EXPECT_EQ(requested_by(booked->id), "u-boekhouder");
  // Two rows are expected, one for each role: the booker as "created" and the colleague as
  // "edited".
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_authors WHERE transaction_id = ?1 AND "
                  "((user_id = 'u-boekhouder' AND role = 'created') OR "
                  "(user_id = 'u-ander' AND role = 'edited'))",
                  {booked->id}),
            2);

  BookingOptions later = service_test_options();
  later.apply_approval_rules = false;
  auto plain = book_transaction(*pool(), rent_booking(), later);
  ASSERT_TRUE(plain);
  // The later pass takes the requester as an argument, since the booking was made without one.
  ASSERT_TRUE(insert_approval_requests(*pool(), testing::kCompany, plain->id, plain->booking,
                                       std::string("u-derde")));
  EXPECT_EQ(requested_by(plain->id), "u-derde");
}

// The pass for a booking committed without it: the match and the requests
// and the hold in one transaction of their own.
TEST_F(BookingServiceTest, ABookingCommittedWithoutTheRulesCanBePassedLater) {
  BookingOptions no_rules = service_test_options();
  no_rules.apply_approval_rules = false;
  auto booked = book_transaction(*pool(), rent_booking(), no_rules);
  ASSERT_TRUE(booked) << booked.error().display();
  EXPECT_EQ(posted(booked->id), 1);
  // Installed only after the booking was committed, so the request can come from nothing but the
  // later pass.
  match_every_booking(true);
  auto passed = insert_approval_requests(*pool(), testing::kCompany, booked->id, booked->booking);
  ASSERT_TRUE(passed) << passed.error().text;
  EXPECT_EQ(passed->count, 1);
  EXPECT_TRUE(passed->hard_locked);
  // The flag was 1 before the pass; the hold takes a booking that already counted out again.
  EXPECT_EQ(posted(booked->id), 0);
  EXPECT_EQ(requests(), 1);
}

TEST_F(BookingServiceTest, ChecksRunAfterTheCommitWhenAsked) {
  // The value of -1 stays if the runner is never called or cannot read, so the expected 1 proves a
  // committed row.
  auto stored_when_checked = std::make_shared<std::int64_t>(-1);
  set_booking_checks_runner(
      [stored_when_checked](const ChecksConfig&, const CheckContext& context) {
        // The runner reads through the pool: the booking is committed.
        if (auto conn = context.pool->acquire()) {
          auto row = (*conn)->query_one("SELECT COUNT(*) FROM transactions WHERE id = ?1",
                                        {context.transaction_id});
          if (row && *row) *stored_when_checked = (*row)->int64(0);
        }
        // What the runner returns must reach the caller in the booking's own result.
        return std::vector<CheckWarning>{{"outlier_amount", "warning", "checks.outlier"}};
      });
  BookingOptions options = service_test_options();
  options.run_checks = true;
  auto checked = book_transaction(*pool(), rent_booking(), options);
  ASSERT_TRUE(checked) << checked.error().display();
  ASSERT_EQ(checked->warnings.size(), 1U);
  EXPECT_EQ(checked->warnings[0].check_name, "outlier_amount");
  EXPECT_EQ(*stored_when_checked, 1);
  // The runner is still installed, so the empty list comes from the option alone.
  auto unchecked = book_transaction(*pool(), rent_booking(), service_test_options());
  ASSERT_TRUE(unchecked);
  EXPECT_TRUE(unchecked->warnings.empty());
}

}  // namespace
}  // namespace tallvane::journal
