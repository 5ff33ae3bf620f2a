// Open invoice items through the real server, with bookings made through the
// booking route: debtor and creditor sides, partial and over-payment, the
// filters, the order, what does not count, and the per-relation summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "api/routes/bank/open_items.hpp"
#include "api_fixture.hpp"
#include "banking/open_items.hpp"
#include "core/json.hpp"
#include "journal/approval_seam.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator reports every allocation and release to these.
extern "C" {
// The sanitizer's runtime exports both functions under plain C names, so they are declared by hand
// with C linkage, and only in builds where that runtime is linked in.
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
// The release hook is given a pointer without a size; this call supplies the number of bytes to
// subtract.
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace tallvane::api::testing {
namespace {

// Bytes allocated less bytes released since counting began, and its peak.
std::atomic<bool> open_items_counting{false};
// Signed on purpose: a block allocated before counting began and released during it is subtracted
// without having been added, so the total can fall below zero.
std::atomic<std::int64_t> open_items_held{0};
std::atomic<std::int64_t> open_items_peak{0};

#if defined(__SANITIZE_ADDRESS__)
// Runs inside whichever thread allocates, the server's as well as the test's, so it works on
// atomics alone and must not allocate anything itself.
void open_items_on_malloc(const volatile void*, size_t size) {
  if (!open_items_counting.load(std::memory_order_relaxed)) return;
  // fetch_add returns the total before the addition, so the size is added once more to get the
  // total this allocation led to.
  const std::int64_t now = open_items_held.fetch_add(static_cast<std::int64_t>(size)) +
                           static_cast<std::int64_t>(size);
  // Raises the peak without a lock. A failed exchange reloads `peak`: with now = 500 and peak =
  // 300, if another thread stores 600 first, the exchange fails, `peak` becomes 600 and the loop
  // ends with the higher value kept.
  std::int64_t peak = open_items_peak.load();
  while (now > peak && !open_items_peak.compare_exchange_weak(peak, now)) {
  }
}
// Mirrors the allocation hook: the same flag gates it, and releasing a null pointer changes
// nothing. The peak is left alone, since a release can only lower the total.
void open_items_on_free(const volatile void* p) {
  if (!open_items_counting.load(std::memory_order_relaxed) || p == nullptr) return;
  open_items_held.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}
// Installs the hooks on the first call and remembers the result in a static, so a second call does
// not install them twice. They stay installed afterwards and count only while the flag is on.
bool count_allocations() {
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(open_items_on_malloc, open_items_on_free) != 0;
  return installed;
}
#else
// Without the sanitizer there is nothing to hook into; false makes the memory test skip itself
// instead of passing on a peak of zero.
bool count_allocations() { return false; }
#endif

using json = nlohmann::ordered_json;

// One booking line: account, amount, side, relation, invoice reference.
struct OpenLine {
  std::string account;
  // Decimal text such as "121.00", sent as a JSON string, so no binary float stands between the
  // test's amount and the route.
  std::string amount;
  std::string side;
  std::optional<std::string> relation;
  // No value leaves the key out of the request, while an empty string is sent as an empty
  // reference. In the braced lines of the helpers, {} in this place means no value.
  std::optional<std::string> invoice;
};

// Fixture whose tests book in company "default" through the booking route and then read the open
// items back, so what is checked is the effect of real bookings rather than hand-written rows, the
// large memory test excepted.
class BankOpenItemsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    // Three kinds of access for the permission test: boss has a role in "default", nobody belongs
    // to "default" without a role, and stranger has a role in "acme" only.
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("nobody", {}, {"default"});
    add_user("stranger", {{"acme", "Admin"}}, {"acme"});
    admin_ = add_session("boss");
    // The first digit decides the type: 1100 to 1600 become balance accounts, 4000 and 8000 profit
    // and loss. The tests expect 1300 and 1310 to be listed as debtor accounts and 1600 as a
    // creditor account.
    for (const char* id : {"1100", "1300", "1310", "1600", "4000", "8000"}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES ('default', ?1, ?1, ?2)",
          {std::string(id), std::string(id[0] == '1' ? "Balance" : "ProfitLoss")});
    }
    // MEMO takes the ordinary bookings. OPEN differs by its type, which keeps its lines out of the
    // open items; HOLD is an ordinary purchase journal that one test's matcher picks out by its
    // id.
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
        "('default', 'MEMO', 'Memoriaal', 'Memorial'), ('default', 'OPEN', 'Opening', "
        "'Opening'), ('default', 'HOLD', 'Inkoop', 'Purchase')");
    // book() takes the period number from the month of the date, so all twelve must exist. Each
    // spans the whole year, so any date in 2024 lies within its period.
    for (int m = 1; m <= 12; ++m) {
      exec(
          "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, "
          "start_date, end_date) VALUES ('default', 2024, ?1, 'P', '2024-01-01', '2024-12-31')",
          {std::int64_t{m}});
    }
    exec(
        "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R1', 'Klant Een'), "
        "('default', 'R2', 'Klant Twee'), ('default', 'R3', 'Leverancier Drie')");
    start();
  }
  void TearDown() override {
    // The matcher is set through a free function and not on the fixture, so it would outlive the
    // test that set it and could hold the bookings of later tests. Clearing it here also covers a
    // test that stopped at a failed ASSERT.
    journal::set_transaction_rule_matcher(nullptr);
    ApiTest::TearDown();
  }

  json ok_json(const std::string& target) {
    // A helper that returns a value cannot use ASSERT, so a wrong status is recorded as a failure
    // and a null JSON value is returned instead of parsing an error body.
    auto r = as(admin_, "GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }

  // Books the lines on `date` in `journal` through the booking route.
  void book(const std::string& date, const std::vector<OpenLine>& lines,
            const std::string& journal = "MEMO") {
    // The month digits of the date give the period: "2024-03-20" has "03" at position 5, so period
    // 3. The fiscal year is fixed, so callers must pass dates in 2024.
    json body = {{"company_id", "default"},
                 {"id", 0},
                 {"journal_id", journal},
                 {"description", "Boeking"},
                 {"period_number", std::stoi(date.substr(5, 2))},
                 {"fiscal_year", 2024},
                 {"date", date},
                 {"lines", json::array()}};
    int nr = 1;
    for (const auto& l : lines) {
      json line = {{"line_nr", nr++},        {"account_id", l.account}, {"effective_date", date},
                   {"description", "regel"}, {"amount", l.amount},      {"debit_credit", l.side}};
      // Absent values are left out of the line rather than sent as null.
      if (l.relation) line["relation_id"] = *l.relation;
      if (l.invoice) line["invoice_ref"] = *l.invoice;
      body["lines"].push_back(line);
    }
    // A booking held for approval answers 200 as well, so this does not show that the booking was
    // posted. The ASSERT leaves only this helper; the calling test runs on.
    auto r = as(admin_, "POST", "/api/v1/journals/book?force=true", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A sales invoice: debit the receivable, credit revenue.
  void invoice(const std::string& date, const std::string& account, const std::string& amount,
               std::optional<std::string> relation, const std::string& ref,
               const std::string& journal = "MEMO") {
    // Both lines carry the same amount, so the booking balances. Only the receivable line has the
    // relation and the reference, so the revenue side cannot form an item of its own.
    book(date,
         {{account, amount, "Debit", relation, ref}, {"8000", amount, "Credit", std::nullopt, {}}},
         journal);
  }
  // A payment received on a receivable.
  void receipt(const std::string& date, const std::string& account, const std::string& amount,
               std::optional<std::string> relation, const std::string& ref) {
    // The credit carries the invoice's own reference, which is what joins it to the invoice's
    // group: 121.00 debit and 21.00 credit under F-1 leave 100.00 open.
    book(date,
         {{"1100", amount, "Debit", std::nullopt, {}}, {account, amount, "Credit", relation, ref}});
  }

  // Gives entries such as "F-2=-10.00" in the order of the answer, so comparing with a vector
  // checks the order as well as the content.
  static std::vector<std::string> refs_of(const json& answer) {
    std::vector<std::string> out;
    for (const auto& item : answer["items"]) {
      out.push_back(item["invoice_ref"].get<std::string>() + "=" +
                    item["open_amount"].get<std::string>());
    }
    return out;
  }

  std::string admin_;
};

TEST_F(BankOpenItemsTest, DebtorAndCreditorItemsWithPartialAndOverPayment) {
  // Comparing the dumped text fixes the key order too, since ordered_json keeps the keys as the
  // server wrote them. The query names no company and is answered for "default".
  EXPECT_EQ(ok_json("/api/v1/bank/open-items").dump(), R"({"kind":"debtor","count":0,"items":[]})");

  invoice("2024-03-01", "1300", "121.00", "R1", "F-1");
  receipt("2024-03-20", "1300", "21.00", "R1", "F-1");
  invoice("2024-02-01", "1300", "100.00", "R2", "F-2");
  receipt("2024-02-10", "1300", "110.00", "R2", "F-2");
  // A supplier's invoice on the payables, open until it is paid.
  book("2024-04-01", {{"4000", "50.00", "Debit", std::nullopt, {}},
                      {"1600", "50.00", "Credit", std::string("R3"), std::string("I-7")}});

  json debtors = ok_json("/api/v1/bank/open-items");
  EXPECT_EQ(debtors["kind"], "debtor");
  ASSERT_EQ(debtors["count"], 2);
  // F-1 comes first because its last date is the payment of 20 March, later than F-2's payment of
  // 10 February. The supplier's I-7 is on a payables account and so is not among the two.
  EXPECT_EQ(debtors["items"][0].dump(),
            R"({"account_id":"1300","relation_id":"R1","relation_name":"Klant Een",)"
            R"("invoice_ref":"F-1","first_date":"2024-03-01","last_date":"2024-03-20",)"
            R"("total_debit":"121.00","total_credit":"21.00","open_amount":"100.00"})");
  EXPECT_EQ(debtors["items"][1]["invoice_ref"], "F-2");
  EXPECT_EQ(debtors["items"][1]["open_amount"], "-10.00");  // overpaid

  json creditors = ok_json("/api/v1/bank/open-items?kind=creditor");
  // For creditors the sign turns round: the open amount is credit less debit, so an unpaid
  // supplier invoice of 50.00 is positive.
  EXPECT_EQ(refs_of(creditors), (std::vector<std::string>{"I-7=50.00"}));
  EXPECT_EQ(creditors["items"][0]["relation_name"], "Leverancier Drie");
  // Only "creditor" exactly selects the payables.
  json capital = ok_json("/api/v1/bank/open-items?kind=Creditor");
  // The answer repeats the kind as it was asked, yet the two items counted are the debtor items
  // F-1 and F-2.
  EXPECT_EQ(capital["kind"], "Creditor");
  EXPECT_EQ(capital["count"], 2);

  // Paying the supplier settles it: gone, unless settled items are asked for.
  book("2024-04-15", {{"1600", "50.00", "Debit", std::string("R3"), std::string("I-7")},
                      {"1100", "50.00", "Credit", std::nullopt, {}}});
  EXPECT_EQ(ok_json("/api/v1/bank/open-items?kind=creditor")["count"], 0);
  // A minimum of zero admits the item of 0.00 that the default minimum leaves out.
  EXPECT_EQ(refs_of(ok_json("/api/v1/bank/open-items?kind=creditor&min_open=0")),
            (std::vector<std::string>{"I-7=0.00"}));
  // One relation only.
  EXPECT_EQ(refs_of(ok_json("/api/v1/bank/open-items?relation_id=R2")),
            (std::vector<std::string>{"F-2=-10.00"}));
}

// The amounts lie one and two cents around 100 and one cent around 500, so that each filter's
// limit is tested on both sides.
TEST_F(BankOpenItemsTest, FiltersByMinimumAndByPaymentAmount) {
  invoice("2024-05-01", "1300", "100.00", "R1", "A-100");
  invoice("2024-05-02", "1300", "99.99", "R1", "A-9999");
  invoice("2024-05-03", "1300", "100.01", "R1", "A-10001");
  invoice("2024-05-04", "1300", "100.02", "R1", "A-10002");
  invoice("2024-05-05", "1300", "10.00", "R2", "A-NEG");
  receipt("2024-05-06", "1300", "110.00", "R2", "A-NEG");  // open -100.00
  invoice("2024-05-07", "1300", "499.99", "R2", "B-499");
  invoice("2024-05-08", "1300", "500.00", "R2", "B-500");

  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  // The amount filter ignores the sign on both sides and allows one cent of difference: 99.99 and
  // 100.01 match 100, 100.02 does not. A text that is no number filters nothing. The minimum
  // itself is included. With both filters set both must hold: 499.99 is within a cent of 500 but
  // below the minimum.
  const std::vector<Case> cases = {
      {"amount=100", {"A-NEG=-100.00", "A-10001=100.01", "A-9999=99.99", "A-100=100.00"}},
      {"amount=-100", {"A-NEG=-100.00", "A-10001=100.01", "A-9999=99.99", "A-100=100.00"}},
      {"amount=abc",
       {"B-500=500.00", "B-499=499.99", "A-NEG=-100.00", "A-10002=100.02", "A-10001=100.01",
        "A-9999=99.99", "A-100=100.00"}},
      {"min_open=500", {"B-500=500.00"}},
      {"min_open=100.01", {"B-500=500.00", "B-499=499.99", "A-10002=100.02", "A-10001=100.01"}},
      {"min_open=500&amount=500", {"B-500=500.00"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refs_of(ok_json("/api/v1/bank/open-items?" + c.query)), c.expected) << c.query;
  }
}

TEST_F(BankOpenItemsTest, OrdersByLastDateThenReferenceAndGroupsByAccountAndRelation) {
  invoice("2024-03-01", "1300", "10.00", "R1", "F-OLD");
  invoice("2024-05-01", "1300", "10.00", "R1", "F-9");
  invoice("2024-05-01", "1300", "10.00", "R1", "F-10");
  // One reference on two receivable accounts, and with and without relation.
  invoice("2024-04-01", "1300", "20.00", "R2", "F-SPLIT");
  // Same reference, date and relation as the line before, but another account, so it must stay a
  // separate item of 30.00 instead of being added to the 20.00.
  invoice("2024-04-01", "1310", "30.00", "R2", "F-SPLIT");
  invoice("2024-04-01", "1300", "40.00", std::nullopt, "F-SPLIT");

  json all = ok_json("/api/v1/bank/open-items");
  std::vector<std::string> order;
  for (const auto& item : all["items"]) order.push_back(item["invoice_ref"].get<std::string>());
  // The newest date comes first. On equal dates the reference is compared as text, so F-10
  // precedes F-9 although it was booked later.
  EXPECT_EQ(order,
            (std::vector<std::string>{"F-10", "F-9", "F-SPLIT", "F-SPLIT", "F-SPLIT", "F-OLD"}));
  // Groups equal in date and reference come in no fixed order: check them as a set.
  std::set<std::string> split;
  for (const auto& item : all["items"]) {
    if (item["invoice_ref"] != "F-SPLIT") continue;
    split.insert(
        item["account_id"].get<std::string>() + "/" +
        (item["relation_id"].is_null() ? "null" : item["relation_id"].get<std::string>()) + "/" +
        (item["relation_name"].is_null() ? "null" : item["relation_name"].get<std::string>()));
  }
  EXPECT_EQ(split,
            (std::set<std::string>{"1300/R2/Klant Twee", "1310/R2/Klant Twee", "1300/null/null"}));
}

// Only posted bookings outside the opening count: a booking held for approval
// is not in the books, so it is neither listed nor offered to the matcher.
TEST_F(BankOpenItemsTest, CountsPostedBookingsOnlyAndNoOpeningOrUnreferencedLines) {
  // Returns a matching rule only for bookings in the HOLD journal, which leaves those unposted;
  // the empty list for the other journals lets them post at once.
  journal::set_transaction_rule_matcher(
      [](storage::Connection&, std::string_view, const storage::Transaction& t)
          -> std::expected<std::vector<journal::MatchedTransactionRule>, std::string> {
        if (t.journal_id != "HOLD") return std::vector<journal::MatchedTransactionRule>{};
        return std::vector<journal::MatchedTransactionRule>{{"r1", "Inkoop", "g1", true}};
      });
  invoice("2024-06-01", "1300", "75.00", "R1", "F-POSTED");
  invoice("2024-06-02", "1300", "80.00", "R1", "F-HELD", "HOLD");
  invoice("2024-06-03", "1300", "90.00", "R1", "F-OPENING", "OPEN");
  invoice("2024-06-04", "1300", "95.00", "R1", "");
  // Makes sure that exactly the HOLD booking is unposted, so that F-HELD's absence from the list
  // below can be put down to that.
  ASSERT_EQ(count("SELECT COUNT(*) FROM transactions WHERE is_posted = 0"), 1);

  EXPECT_EQ(refs_of(ok_json("/api/v1/bank/open-items")),
            (std::vector<std::string>{"F-POSTED=75.00"}));
  // A payment that settles part of a held invoice leaves only the posted part.
  receipt("2024-06-05", "1300", "30.00", "R1", "F-HELD");
  // The receipt is booked in MEMO and so is posted. With the invoice's 80.00 debit not counted,
  // the group F-HELD holds only the 30.00 credit, which gives -30.00.
  EXPECT_EQ(refs_of(ok_json("/api/v1/bank/open-items")),
            (std::vector<std::string>{"F-HELD=-30.00", "F-POSTED=75.00"}));

  // Candidates carry the amount without its sign: the F-HELD item that the list shows as -30.00 is
  // offered as 30.00.
  auto candidates = banking::load_posted_open_item_candidates(db(), "default");
  ASSERT_TRUE(candidates.has_value());
  std::set<std::string> offered;
  for (const auto& c : *candidates) {
    offered.insert(c.relation_id + "/" + c.invoice_ref + "=" + c.amount.to_string());
  }
  EXPECT_EQ(offered, (std::set<std::string>{"R1/F-POSTED=75.00", "R1/F-HELD=30.00"}));
}

// An item without a relation is offered too (its invoice number settles it);
// a settled one, with or without a relation, is not.
TEST_F(BankOpenItemsTest, CandidatesNeedAtLeastACentWithOrWithoutARelation) {
  invoice("2024-03-01", "1300", "121.00", "R1", "F-1");
  receipt("2024-03-02", "1300", "200.00", "R1", "F-1");  // overpaid: 79.00 the other way
  invoice("2024-03-03", "1300", "50.00", "R2", "F-2");
  receipt("2024-03-04", "1300", "50.00", "R2", "F-2");  // settled
  invoice("2024-03-05", "1300", "60.00", std::nullopt, "F-3");
  invoice("2024-03-05", "1300", "40.00", std::nullopt, "F-4");
  receipt("2024-03-06", "1300", "40.00", std::nullopt, "F-4");  // settled
  book("2024-03-06", {{"4000", "12.50", "Debit", std::nullopt, {}},
                      {"1600", "12.50", "Credit", std::string("R3"), std::string("I-1")}});
  auto candidates = banking::load_posted_open_item_candidates(db(), "default");
  ASSERT_TRUE(candidates.has_value());
  // The relation is an empty string for an item without one, so F-3 appears as "/F-3=60.00". One
  // call returns debtor and creditor items together, and their order is not checked.
  std::set<std::string> offered;
  for (const auto& c : *candidates) {
    offered.insert(c.relation_id + "/" + c.invoice_ref + "=" + c.amount.to_string());
  }
  EXPECT_EQ(offered, (std::set<std::string>{"R1/F-1=79.00", "/F-3=60.00", "R3/I-1=12.50"}));
}

TEST_F(BankOpenItemsTest, SummaryGroupsPerRelationLargestTotalFirst) {
  EXPECT_EQ(ok_json("/api/v1/bank/open-items/summary").dump(), R"({"items":[]})");
  invoice("2024-03-01", "1300", "100.00", "R1", "F-1");
  invoice("2024-03-02", "1300", "50.50", "R1", "F-2");
  invoice("2024-03-03", "1300", "10.00", "R1", "F-3");
  receipt("2024-03-04", "1300", "30.00", "R1", "F-3");  // -20.00
  invoice("2024-03-05", "1300", "200.00", "R2", "F-4");
  // 1000.00 sorts before 200.00 by value, not by its text.
  invoice("2024-03-06", "1300", "1000.00", "R3", "F-5");
  invoice("2024-03-07", "1300", "9.00", std::nullopt, "F-6");  // no relation: no group

  // R1's total counts the overpaid item as negative: 100.00 + 50.50 - 20.00 = 130.50 over three
  // items. The 9.00 without a relation appears in no group.
  EXPECT_EQ(
      ok_json("/api/v1/bank/open-items/summary").dump(),
      R"({"items":[)"
      R"({"relation_id":"R3","relation_name":"Leverancier Drie","count":1,"total_open":"1000.00"},)"
      R"({"relation_id":"R2","relation_name":"Klant Twee","count":1,"total_open":"200.00"},)"
      R"({"relation_id":"R1","relation_name":"Klant Een","count":3,"total_open":"130.50"}]})");
  // The summary takes the list's query.
  EXPECT_EQ(ok_json("/api/v1/bank/open-items/summary?relation_id=R1&min_open=50").dump(),
            R"({"items":[{"relation_id":"R1","relation_name":"Klant Een","count":2,)"
            R"("total_open":"150.50"}]})");
}

// The totals are exact sums rounded half-even to cents: binary floats would
// give 0.01 for 0.005 + 0.010 and "-0.00" for a tiny negative total.
TEST(BankOpenItemsSummary, SumsExactlyAndRoundsHalfEvenToCents) {
  // Calls the summing function directly, without a server, to feed it amounts finer than a cent. A
  // sums to 0.015, a tie that goes to the even cent 0.02; B's 0.125 goes to 0.12. Items with an
  // empty or null relation are left out, and F's unreadable amount adds nothing to the total but
  // is still counted.
  const json items = json::parse(R"([
    {"relation_id":"A","relation_name":null,"open_amount":"0.005"},
    {"relation_id":"A","relation_name":"Naam A","open_amount":"0.010"},
    {"relation_id":"B","relation_name":"B","open_amount":"0.125"},
    {"relation_id":"C","relation_name":"C","open_amount":"-0.004"},
    {"relation_id":"D","relation_name":"D","open_amount":"-5"},
    {"relation_id":"E","relation_name":"E","open_amount":"0.1"},
    {"relation_id":"E","relation_name":"E","open_amount":"0.2"},
    {"relation_id":"","relation_name":"leeg","open_amount":"7.00"},
    {"relation_id":null,"relation_name":"geen","open_amount":"7.00"},
    {"relation_id":"F","relation_name":"F","open_amount":"geen getal"}
  ])");
  auto summary = routes::bank::summarize_open_items(items);
  ASSERT_TRUE(summary.has_value());
  std::vector<std::string> got;
  for (const auto& o : (*summary)["items"]) {
    got.push_back(o["relation_id"].get<std::string>() + ":" + o["total_open"].get<std::string>() +
                  ":" + std::to_string(o["count"].get<int>()) + ":" +
                  (o["relation_name"].is_null() ? "null" : o["relation_name"].get<std::string>()));
  }
  // The order follows the rounded totals: C stands before F although -0.004 is less than zero,
  // because both round to 0.00. A's name comes from its second item, as the first has none.
  EXPECT_EQ(got, (std::vector<std::string>{"E:0.30:2:E", "B:0.12:1:B", "A:0.02:2:Naam A",
                                           "C:0.00:1:C", "F:0.00:1:F", "D:-5.00:1:D"}));
}

// A company of many open items: what the server and its client hold at
// their peak while the items are read and answered stays within a few times
// the answer's own size (with a tree of JSON objects of the whole list it
// was more than eleven times), and the answer lists every item.
TEST_F(BankOpenItemsTest, TheListHoldsAFewTimesItsAnswerAtMost) {
  if (!count_allocations()) GTEST_SKIP() << "needs the sanitizer's allocation hooks";
  constexpr int kInvoices = 6000;
  // Written straight into the tables with ids 1001 to 7000, clear of the `id > 1000` condition by
  // which the next statement finds them.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
      "fiscal_year, date) SELECT 'default', 1000 + i, 'MEMO', 'Factuur', 3, 2024, '2024-03-01' "
      "FROM n",
      {std::int64_t{kInvoices}});
  // Every invoice gets its own reference and so its own item. The ".25" keeps each amount above
  // zero even where id % 500 is 0, so none is dropped as settled, and id % 9 + 1 gives days 1 to
  // 9, which fit the single digit after "2024-03-0". The second half adds the balancing credit
  // lines.
  exec(
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
      "effective_date, description, amount, debit_credit, relation_id, invoice_ref) "
      "SELECT company_id, id, 1, '1300', '2024-03-0' || (id % 9 + 1), 'regel', "
      "(id % 500) || '.25', 'Debit', 'R' || (id % 3 + 1), 'F-' || id FROM transactions "
      "WHERE company_id = 'default' AND id > 1000 "
      "UNION ALL SELECT company_id, id, 2, '8000', '2024-03-01', 'regel', (id % 500) || '.25', "
      "'Credit', NULL, NULL FROM transactions WHERE company_id = 'default' AND id > 1000");
  // Both totals are cleared before the flag goes on, so what was allocated while the rows were
  // written does not enter the peak.
  open_items_held = 0;
  open_items_peak = 0;
  open_items_counting = true;
  const http::ClientResponse r = as(admin_, "GET", "/api/v1/bank/open-items");
  // Counting stops before the answer is parsed; otherwise the test's own JSON tree of 6000 items
  // would raise the peak that is being measured.
  open_items_counting = false;
  ASSERT_EQ(r.status, 200) << r.body;
  const json answer = json::parse(r.body);
  EXPECT_EQ(answer["count"], kInvoices);
  EXPECT_EQ(answer["items"].size(), static_cast<std::size_t>(kInvoices));
  const auto answer_bytes = static_cast<std::int64_t>(r.body.size());
  // The answer's text is held by the server, its connection's buffers and
  // this client (about four times); the read's own lists add at most a few
  // times more.
  EXPECT_LT(open_items_peak.load(), 6 * answer_bytes)
      << "peak " << open_items_peak.load() << " bytes for an answer of " << answer_bytes;
}

TEST_F(BankOpenItemsTest, NeedsCompanyAccessAndTheReportKey) {
  // Puts an item in "default", so that the empty answer for "acme" below shows that the companies
  // are kept apart and not merely that there was nothing to list.
  invoice("2024-03-01", "1300", "100.00", "R1", "F-1");
  const std::string nobody = add_session("nobody");
  const std::string stranger = add_session("stranger");
  for (const std::string path : {"/api/v1/bank/open-items", "/api/v1/bank/open-items/summary"}) {
    auto no_key = as(nobody, "GET", path);
    // A member of the company without the needed right gets 400 with an error key, while someone
    // from outside the company gets 403. The two refusals differ, so both are checked on the list
    // and on the summary.
    EXPECT_EQ(no_key.status, 400) << path << ": " << no_key.body;
    EXPECT_EQ(json::parse(no_key.body)["error_key"], "error.permission_denied") << path;
    EXPECT_EQ(as(stranger, "GET", path + "?company_id=default").status, 403) << path;
    // Its own company has no items of ours.
    auto own = as(stranger, "GET", path + "?company_id=acme");
    EXPECT_EQ(own.status, 200) << path;
    EXPECT_EQ(json::parse(own.body)["items"].size(), 0U) << path;
  }
}

}  // namespace
}  // namespace tallvane::api::testing
