// Transactions: numbering through the sequence (also under concurrent
// inserts), all-or-nothing writes, line order, updates, deletes and search.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "storage/sequences.hpp"
#include "storage/transactions_repo.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::storage {
namespace {

using testing::booking;
using testing::dec;
using testing::kCompany;
using tallvane::testing::C;
using tallvane::testing::D;

// Drives the storage of bookings against a real database: insert, read back, update, delete and
// search, with plain SQL where a test must see or set columns directly. An insert draws the next
// number of the company's sequence and returns it, and later calls find the booking by that
// number. The tests count on numbering that starts at one, so many expected values are literal
// ids. The search tests seed through the same insert helper, and their expected lists depend on
// the order of that seeding.
Transaction simple(std::string_view day = "2024-01-10", std::string_view description = "x",
                   std::string_view company = kCompany) {
  return booking("MEM", day, description, {{"1100", "10.00", D}, {"8000", "10.00", C}}, company);
}

class TransactionsRepoTest : public testing::LedgerDbTest {
 protected:
  // A failure is recorded and gives -1, a number no booking gets, so the test goes on and later
  // comparisons fail visibly. The error is read only when the check fails, because the streamed
  // message is not evaluated otherwise.
  std::int64_t insert(const Transaction& t) {
    auto id = insert_transaction(db(), t);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : -1;
  }
};

TEST_F(TransactionsRepoTest, NumbersRunFromOnePerCompanyAndIgnoreTheRecordsId) {
  add_company("other", "Other");
  Transaction t = simple();
  t.id = 999;
  EXPECT_EQ(insert(t), 1);
  EXPECT_EQ(insert(t), 2);
  // The other company has a sequence of its own, so it starts at 1 although two numbers are
  // already used here.
  EXPECT_EQ(insert(simple("2024-01-10", "x", "other")), 1);
  // A number drawn elsewhere is a gap.
  EXPECT_EQ(*next_sequence_value(db(), kCompany), 3);
  EXPECT_EQ(insert(t), 4);
  // Number 3 was drawn but no booking carries it: reading it succeeds with an empty result and is
  // not an error.
  EXPECT_EQ(*get_transaction(db(), kCompany, 3), std::nullopt);
  // The sequence row holds the last number handed out, not the next one.
  EXPECT_EQ(count("SELECT value FROM sequences WHERE company_id = 'default' AND name = "
                  "'transaction_id'"),
            4);
}

TEST_F(TransactionsRepoTest, FailedInsertLeavesNothingAndGivesTheNumberBack) {
  EXPECT_EQ(insert(simple()), 1);
  Transaction bad = simple();
  bad.lines[1].line_nr = 1;  // same key as the first line
  auto failed = insert_transaction(db(), bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DomainError::Kind::Storage);
  EXPECT_NE(failed.error().message.find("UNIQUE constraint failed"), std::string::npos);
  // A transaction left open here would swallow the later inserts on this connection.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines"), 2);
  // The number is 2 and not 3, so the sequence step was rolled back together with the rows.
  EXPECT_EQ(insert(simple()), 2);

  // The message names the column at fault, which SQLite's own foreign key error does not do.
  auto orphan = insert_transaction(db(), simple("2024-01-10", "x", "nobody"));
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().message.find("company_id does not reference an existing company"),
            std::string::npos);
}

TEST_F(TransactionsRepoTest, StoredFormAndLineOrder) {
  Transaction t = booking("MEM", "2024-02-03", "Lines out of order",
                          {{"1100", "3.00", D}, {"8000", "1.50", C}, {"8000", "1.5", C}});
  // The numbers 3, 1, 2 make the order in the record differ from the order by line number, so the
  // second line given must come back first.
  t.lines[0].line_nr = 3;
  t.lines[1].line_nr = 1;
  t.lines[2].line_nr = 2;
  t.lines[1].doc_ref = "F-7";
  t.lines[1].invoice_ref = "2024-007";
  const std::int64_t id = insert(t);
  // The record names no currency: the column gets EUR, while the record read back further down is
  // again without one.
  EXPECT_EQ(text("SELECT currency FROM transactions WHERE id = ?1", {id}), "EUR");
  EXPECT_EQ(text("SELECT exchange_rate FROM transactions WHERE id = ?1", {id}), "<null>");
  EXPECT_EQ(text("SELECT reverses_id FROM transactions WHERE id = ?1", {id}), "<null>");
  EXPECT_EQ(text("SELECT base_amount FROM transaction_lines WHERE transaction_id = ?1", {id}),
            "<null>");
  EXPECT_EQ(
      text("SELECT amount FROM transaction_lines WHERE transaction_id = ?1 AND line_nr = 3", {id}),
      "3.00");

  auto read = get_transaction(db(), kCompany, id);
  ASSERT_TRUE(read && *read);
  std::vector<std::int64_t> order;
  for (const TransactionLine& l : (*read)->lines) order.push_back(l.line_nr);
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ((*read)->lines[0], t.lines[1]);
  // This is the third line given. Its "1.5" stays distinct from the "1.50" of the line before it,
  // so amounts keep their written number of decimals.
  EXPECT_EQ((*read)->lines[1].amount.to_string(), "1.5");
  EXPECT_EQ((*read)->id, id);
  EXPECT_EQ((*read)->description, "Lines out of order");
  EXPECT_FALSE((*read)->currency);

  // Fills the optional fields that the first booking leaves empty; the base amount is 10.00 x 0.92
  // = 9.20.
  Transaction fx = simple();
  fx.currency = "USD";
  fx.exchange_rate = dec("0.9200");
  fx.reverses_id = id;
  fx.lines[0].base_amount = dec("9.20");
  const std::int64_t fx_id = insert(fx);
  auto fx_read = get_transaction(db(), kCompany, fx_id);
  ASSERT_TRUE(fx_read && *fx_read);
  // The insert takes the record as const and only returns the number, so it is set here before
  // whole records are compared.
  fx.id = fx_id;
  EXPECT_EQ(**fx_read, fx);
}

TEST_F(TransactionsRepoTest, ManyLinesAreStoredInOrder) {
  Transaction t = simple();
  t.lines.clear();
  // Amount and description follow the line number, so a lost or swapped line shows up. Debits come
  // to 1444 and credits to 1406: the test relies on the insert storing lines without asking for a
  // balance.
  for (int i = 1; i <= 75; ++i) {
    TransactionLine l;
    l.line_nr = i;
    l.account_id = i % 2 ? "1100" : "8000";
    l.effective_date = t.date;
    l.description = "regel " + std::to_string(i);
    l.amount = core::Decimal::from_int(i);
    l.debit_credit = i % 2 ? D : C;
    t.lines.push_back(l);
  }
  const std::int64_t id = insert(t);
  auto read = get_transaction(db(), kCompany, id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->lines, t.lines);
}

TEST_F(TransactionsRepoTest, UpdateReplacesLinesAndKeepsOtherColumns) {
  Transaction t = booking(
      "MEM", "2024-01-10", "five lines",
      {{"1100", "4", D}, {"1100", "1", D}, {"8000", "2", C}, {"8000", "2", C}, {"8000", "1", C}});
  // No booking 77 exists, so the column takes a number without a matching row. It must outlive the
  // update below.
  t.reverses_id = 77;
  const std::int64_t id = insert(t);
  // Sets columns the update has to leave alone, and an old time stamp that it has to replace.
  exec(
      "UPDATE transactions SET is_posted = 0, review_status = 'question', updated_at = "
      "'2000-01-01 00:00:00' WHERE id = ?1",
      {id});

  // Analysis tags on lines 2 and 5, and a dismissed anomaly of the old content.
  exec(
      "INSERT INTO analysis_dimensions (id, company_id, code, name) VALUES ('d1', 'default', "
      "'KP', 'Kostenplaats')");
  exec(
      "INSERT INTO analysis_values (id, company_id, dimension_id, code, name) VALUES ('v1', "
      "'default', 'd1', 'AMS', 'Amsterdam')");
  for (int line : {2, 5}) {
    exec(
        "INSERT INTO transaction_line_analysis (company_id, transaction_id, line_nr, "
        "dimension_id, value_id) VALUES ('default', ?1, ?2, 'd1', 'v1')",
        {id, std::int64_t{line}});
  }
  exec(
      "INSERT INTO anomaly_dismissals (company_id, transaction_id, anomaly_type) VALUES "
      "('default', ?1, 'outlier_amount')",
      {id});

  Transaction changed =
      booking("BANK", "2024-02-20", "two lines", {{"1100", "9", D}, {"8000", "9", C}});
  changed.id = id;
  changed.currency = "GBP";
  changed.reverses_id = 5;  // not written by an update
  ASSERT_TRUE(update_transaction(db(), changed));

  auto read = get_transaction(db(), kCompany, id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->lines.size(), 2u);
  EXPECT_EQ((*read)->journal_id, "BANK");
  EXPECT_EQ((*read)->period_number, 2);
  EXPECT_EQ((*read)->date.to_string(), "2024-02-20");
  EXPECT_EQ((*read)->currency, "GBP");
  EXPECT_EQ((*read)->reverses_id, 77);
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE id = ?1", {id}), 0);
  EXPECT_EQ(text("SELECT review_status FROM transactions WHERE id = ?1", {id}), "question");
  // The new value depends on the clock, so the test only asks that the old one is gone.
  EXPECT_NE(text("SELECT updated_at FROM transactions WHERE id = ?1", {id}), "2000-01-01 00:00:00");
  // The tag of line 2 stays (the line exists), the one of line 5 goes; so does the dismissal.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_line_analysis WHERE transaction_id = ?1 AND "
                  "line_nr = 2",
                  {id}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_line_analysis WHERE transaction_id = ?1", {id}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM anomaly_dismissals WHERE transaction_id = ?1", {id}), 0);
}

TEST_F(TransactionsRepoTest, UpdateOfAMissingBookingWritesNothing) {
  Transaction ghost = simple();
  ghost.id = 42;
  // Updating a header that does not exist matches no row and is no error in SQL; the failure comes
  // from the lines, whose foreign key finds no booking 42.
  auto r = update_transaction(db(), ghost);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("FOREIGN KEY constraint failed"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines"), 0);
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(TransactionsRepoTest, DeleteTakesLinesTagsAndDismissalsAndNumbersMoveOn) {
  for (int i = 0; i < 5; ++i) insert(simple());
  exec(
      "INSERT INTO anomaly_dismissals (company_id, transaction_id, anomaly_type) VALUES "
      "('default', 5, 'duplicate')");
  // Takes the highest number on purpose: counting on from the largest stored id would hand out 5
  // again, while the sequence goes on to 6.
  ASSERT_TRUE(delete_transaction(db(), kCompany, 5));
  EXPECT_EQ(*get_transaction(db(), kCompany, 5), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = 5"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM anomaly_dismissals"), 0);
  EXPECT_EQ(insert(simple()), 6);
  // Deleting a number that is not there counts as success.
  EXPECT_TRUE(delete_transaction(db(), kCompany, 12345));
}

TEST_F(TransactionsRepoTest, ParallelInsertsGetDistinctNumbers) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  // Both vectors get their full size before the threads start, and each thread touches only its
  // own element, so no lock is needed.
  std::vector<std::vector<std::int64_t>> got(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    // The threads join when this vector goes out of scope, so the block must close before the
    // results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        auto conn = pool()->acquire();
        if (!conn) {
          errors[i] = conn.error().display();
          return;
        }
        for (int k = 0; k < kPerThread; ++k) {
          auto id = insert_transaction(**conn, simple("2024-03-01", "thread " + std::to_string(i)));
          if (!id) {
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
    EXPECT_TRUE(std::is_sorted(got[i].begin(), got[i].end()));
  }
  // A set drops duplicates, so 4 x 25 = 100 entries prove the numbers distinct; with 1 as lowest
  // and 100 as highest there are no gaps either.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kPerThread);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines"), 2 * kThreads * kPerThread);
}

class TransactionSearchTest : public TransactionsRepoTest {
 protected:
  void SetUp() override {
    TransactionsRepoTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // seeding would go on without a working fixture.
    if (HasFatalFailure()) return;
    // 1..5, then one held back for approval (6) and one of 2023 (7).
    insert(booking("MEM", "2024-01-05", "Huur januari", {{"4300", "800", D}, {"1100", "800", C}}));
    insert(
        booking("BANK", "2024-01-20", "Betaling huur", {{"1600", "800", D}, {"1100", "800", C}}));
    insert(
        booking("BANK", "2024-02-01", "Ontvangst Jansen", {{"1100", "50", D}, {"1300", "50", C}}));
    insert(booking("VERK", "2024-02-01", "Factuur 100%", {{"1300", "50", D}, {"8000", "50", C}}));
    insert(booking("MEM", "2024-03-31", "Afschrijving", {{"4300", "10", D}, {"0100", "10", C}}));
    const std::int64_t held = insert(
        booking("MEM", "2024-03-15", "Wacht op akkoord", {{"4300", "1", D}, {"1100", "1", C}}));
    // Inserted bookings count as posted, so the flag is cleared by hand.
    exec("UPDATE transactions SET is_posted = 0 WHERE id = ?1", {held});
    // The highest number gets the oldest date, which keeps order by number and order by date
    // apart.
    insert(booking("MEM", "2023-12-31", "Oud jaar", {{"4300", "1", D}, {"1100", "1", C}}));
  }

  // The default parameters give no sort key or direction and a page of 50, enough for all seven
  // bookings. A failed search is recorded and gives an empty list.
  std::vector<std::int64_t> ids(const TransactionFilter& filter,
                                ListParams params = {{}, {}, 1, 50}) {
    auto page = search_transactions(db(), kCompany, filter, params);
    EXPECT_TRUE(page) << page.error().display();
    std::vector<std::int64_t> out;
    if (page) {
      for (const Transaction& t : page->items) out.push_back(t.id);
    }
    return out;
  }
  using Ids = std::vector<std::int64_t>;
};

TEST_F(TransactionSearchTest, FlagsAndSorting) {
  TransactionFilter year2024;
  year2024.fiscal_year = 2024;
  TransactionFilter posted;
  posted.posted_only = true;
  TransactionFilter bank;
  bank.journal_id = "BANK";
  TransactionFilter february;
  february.period_number = 2;
  february.fiscal_year = 2024;
  TransactionFilter huur;
  huur.search = "huur";
  TransactionFilter percent;
  // Only booking 4 has a percent sign in its description, yet all seven are expected: the sign
  // acts as a LIKE wildcard and is not taken literally.
  percent.search = "%";
  TransactionFilter empty_search;
  empty_search.search = "";
  TransactionFilter one_day;
  // The same day at both ends finds that day's bookings, so both bounds are inclusive.
  one_day.date_from = testing::date("2024-02-01");
  one_day.date_to = testing::date("2024-02-01");
  TransactionFilter from_march;
  from_march.date_from = testing::date("2024-03-01");
  TransactionFilter combined;
  combined.journal_id = "MEM";
  combined.fiscal_year = 2024;
  combined.posted_only = true;

  struct Case {
    const char* name;
    TransactionFilter filter;
    ListParams params;
    Ids expected;
  };
  const ListParams first{{}, {}, 1, 50};
  // Small pages test the sort by what comes first. By journal without a direction is descending,
  // so VERK leads and gives 4; by description ascending starts with "Afschrijving", 5. The
  // combined filter drops 6 because it is not posted and 7 because it is of 2023, leaving 5 and 1
  // of the MEM bookings.
  const Case cases[] = {
      {"default: number descending", {}, first, {7, 6, 5, 4, 3, 2, 1}},
      {"asc", {}, {"id", "asc", 1, 50}, {1, 2, 3, 4, 5, 6, 7}},
      {"ASC in capitals is descending", {}, {{}, "ASC", 1, 50}, {7, 6, 5, 4, 3, 2, 1}},
      {"unknown sort key sorts by id", {}, {"amount", "asc", 1, 50}, {1, 2, 3, 4, 5, 6, 7}},
      {"by date", year2024, {"date", "asc", 1, 2}, {1, 2}},
      {"by journal", year2024, {"journal_id", {}, 1, 1}, {4}},
      {"by description", year2024, {"description", "asc", 1, 1}, {5}},
      {"fiscal year", year2024, first, {6, 5, 4, 3, 2, 1}},
      {"posted only", posted, first, {7, 5, 4, 3, 2, 1}},
      {"journal", bank, first, {3, 2}},
      {"period", february, first, {4, 3}},
      {"description either end, any case", huur, first, {2, 1}},
      {"percent finds all", percent, first, {7, 6, 5, 4, 3, 2, 1}},
      {"empty text finds all", empty_search, first, {7, 6, 5, 4, 3, 2, 1}},
      {"one day", one_day, first, {4, 3}},
      {"from a date", from_march, first, {6, 5}},
      {"combined", combined, first, {5, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.filter, c.params), c.expected) << c.name;
}

TEST_F(TransactionSearchTest, PagingAndLines) {
  // Page 2 of three skips 1 to 3 and holds 4 to 6, while the total counts all matches and not just
  // this page.
  auto page = search_transactions(db(), kCompany, {}, {{}, "asc", 2, 3});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 7u);
  EXPECT_EQ(page->page, 2u);
  EXPECT_EQ(page->per_page, 3u);
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->items[0].id, 4);
  for (const Transaction& t : page->items) {
    auto alone = get_transaction(db(), kCompany, t.id);
    ASSERT_TRUE(alone && *alone);
    // Whole records are compared, so a page must carry the same lines as a booking read on its
    // own.
    EXPECT_EQ(t, **alone);
  }

  // Page 5 would start after 12 rows, past the seven there are: an empty page with the true total,
  // not an error.
  auto beyond = search_transactions(db(), kCompany, {}, {{}, {}, 5, 3});
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->items.empty());
  EXPECT_EQ(beyond->total, 7u);

  auto page0 = search_transactions(db(), kCompany, {}, {{}, {}, 0, 3});
  ASSERT_FALSE(page0);
  EXPECT_EQ(page0.error().message, "Invalid page: pages count from 1");
  // The rows to skip would be 3,999,999,999 x 2 = 7,999,999,998, more than 32 bits can hold; the
  // search must refuse this and not wrap round to some earlier page.
  auto wraps = search_transactions(db(), kCompany, {}, {{}, {}, 4'000'000'000u, 2});
  ASSERT_FALSE(wraps);
  EXPECT_EQ(wraps.error().kind, DomainError::Kind::Validation);
}

TEST_F(TransactionSearchTest, DamagedLineFailsTheWholePage) {
  // Written by plain SQL, since the value has to be one that cannot be read back as a decimal. The
  // other six bookings are still readable, but a page that left one out would look complete.
  exec("UPDATE transaction_lines SET amount = '' WHERE transaction_id = 3 AND line_nr = 2");
  auto page = search_transactions(db(), kCompany, {}, {{}, {}, 1, 50});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, "Invalid amount in DB: Invalid decimal: empty");
}

}  // namespace
}  // namespace tallvane::storage
