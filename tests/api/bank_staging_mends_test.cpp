// Staging lines kept and counted once, through the real server: the own
// account is part of a line's identity (and lines stored before it was keep
// matching), a bank line goes back to the queue when its booking is deleted
// (a rejected one only then), booking by content looks at waiting lines
// only, and the staging list comes a page at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>

#include "bank_fixture.hpp"
#include "banking/staging_identity.hpp"
#include "core/json.hpp"
#include "journal/approval_seam.hpp"
#include "storage/company_build.hpp"
#include "storage/long_write_wait.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
namespace bank = tallvane::banking;

// The default CSV layout: date, amount (signed), description, name, IBAN.
const std::string kFeeCsv = "date,amount,description,name,iban\n2024-03-29,-2.50,Kosten,,\n";
const std::string kAccountA = "NL02ABNA0123456789";
const std::string kAccountB = "NL44RABO0123456789";

class BankStagingMendsTest : public BankApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_bank_people();
    add_bank_books({"1100", "1110", "4000", "8000"});
    // An approver group with a bookkeeper who may decide the clerk's requests.
    exec("INSERT INTO groups (id, company_id, name) VALUES ('grp-acme', 'acme', 'Goedkeurders')");
    add_user("appr", {{"acme", "Boekhouder"}}, {"acme"});
    exec(
        "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('acme', 'appr', "
        "'grp-acme')");
    appr_ = add_session("appr");
    start();
  }
  void TearDown() override {
    journal::set_transaction_rule_matcher(nullptr);
    ApiTest::TearDown();
  }

  json upload(const std::string& content, const std::string& query) {
    auto response = send_statement(content, query, "afschrift.csv");
    EXPECT_TRUE(response && response->status == 200) << (response ? response->body : "");
    return response && response->status == 200 ? json::parse(response->body) : json();
  }
  std::vector<std::string> staged_accounts() {
    std::vector<std::string> out;
    auto rows = db().query(
        "SELECT COALESCE(bank_account_iban, '-') FROM bank_staging_lines "
        "WHERE company_id = 'acme' ORDER BY id");
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) out.push_back(r.str(0));
    return out;
  }
  std::int64_t line(const std::string& description, const std::string& amount = "100.00",
                    const std::string& status = "unbooked") {
    exec(
        "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
        "description, status, dedup_hash, currency) "
        "VALUES ('acme', '2024-03-15', ?1, 'Credit', ?2, ?3, ?4, 'EUR')",
        {amount, description, status, "h" + std::to_string(++hashes_)});
    return count("SELECT MAX(id) FROM bank_staging_lines");
  }
  http::ClientResponse book(const std::string& description, std::optional<std::int64_t> id,
                            const std::string& amount = "100.00") {
    json e = {{"date", "2024-03-15"},         {"amount", amount},
              {"credit_debit", "Credit"},     {"description", description},
              {"counter_account_id", "8000"}, {"relation_id", nullptr}};
    if (id) e["staging_line_id"] = *id;
    json body = {{"company_id", "acme"},
                 {"journal_id", "BNK"},
                 {"bank_account_id", "1100"},
                 {"fiscal_year", 2024},
                 {"entries", json::array({e})}};
    return as(clerk_, "POST", "/api/v1/bank/book?company_id=acme", body.dump());
  }
  // The booking number of a booked entry, 0 when it was not booked.
  static std::int64_t booked_id(const http::ClientResponse& r) {
    if (r.status != 200) return 0;
    const json item = json::parse(r.body)["results"][0];
    return item["status"] == "booked" ? item["transaction_id"].get<std::int64_t>() : 0;
  }
  std::optional<std::int64_t> booked_transaction_of(std::int64_t line_id) {
    auto row = db().query_one("SELECT booked_transaction_id FROM bank_staging_lines WHERE id = ?1",
                              {line_id});
    if (!row || !*row || !(*row)->text(0)) return std::nullopt;
    return (*row)->int64(0);
  }

  std::string appr_;
  int hashes_ = 0;
};

TEST_F(BankStagingMendsTest, TwoOwnAccountsEqualFeeLinesAreBothStaged) {
  json first = upload(kFeeCsv, "?company_id=acme&account_iban=" + kAccountA);
  json second = upload(kFeeCsv, "?company_id=acme&account_iban=" + kAccountB);
  EXPECT_EQ(first["stored"], 1);
  EXPECT_EQ(second["stored"], 1);
  EXPECT_EQ(second["duplicates"], 0);
  // The same account written another way is the same account.
  json again = upload(kFeeCsv, "?company_id=acme&account_iban=nl44%20rabo%200123456789");
  EXPECT_EQ(again["stored"], 0);
  EXPECT_EQ(again["duplicates"], 1);
  EXPECT_EQ(staged_accounts(), (std::vector<std::string>{kAccountA, kAccountB}));
}

TEST_F(BankStagingMendsTest, LinesStoredUnderTheOldIdentityKeepMatching) {
  // The hash a line was stored under before the own account took part,
  // fixed here as that code wrote it.
  const bank::StagingIdentity old_form{"acme", "2024-03-01",         "10.00", "Credit", "Huur",
                                       "REF1", "NL01BANK0123456789", 0,       "X"};
  EXPECT_EQ(bank::staging_legacy_dedup_hash(old_form),
            "a4f39a6fa1b4e33194819d2da5e7badc9f1e92bb891cc65a98e97ec4ac16faf7");
  EXPECT_NE(bank::staging_dedup_hash(old_form), bank::staging_legacy_dedup_hash(old_form));

  // The fee line of account A, stored by the old code.
  import_export::bank::BankEntry fee;
  fee.date = *core::Date::parse("2024-03-29");
  fee.amount = *core::Decimal::parse("2.50");
  fee.credit_debit = import_export::bank::CreditDebit::Debit;
  fee.description = "Kosten";
  const bank::StagingIdentity stored = bank::staging_identity_of("acme", kAccountA, fee);
  exec(
      "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
      "description, bank_account_iban, dedup_hash) VALUES ('acme', '2024-03-29', '2.50', "
      "'Debit', 'Kosten', ?1, ?2)",
      {kAccountA, bank::staging_legacy_dedup_hash(stored)});

  json same = upload(kFeeCsv, "?company_id=acme&account_iban=" + kAccountA);
  EXPECT_EQ(same["stored"], 0);
  EXPECT_EQ(same["duplicates"], 1);
  json other = upload(kFeeCsv, "?company_id=acme&account_iban=" + kAccountB);
  EXPECT_EQ(other["stored"], 1);
  EXPECT_EQ(staged_accounts(), (std::vector<std::string>{kAccountA, kAccountB}));
}

TEST_F(BankStagingMendsTest, LinesStoredBeforeTheBanksOwnFormsWereReadStayOneLine) {
  // One line of a Knab, an ASN and a Triodos statement, stored as the reader
  // read them before it took the other party from the banks' own forms: the
  // description held the party's line (or the subfields' codes), and no IBAN
  // was read.
  struct Stored {
    const char* file;
    const char* own_account;
    const char* date;
    const char* amount;
    const char* side;
    const char* reference;  // empty for none
    const char* description;
    std::size_t lines;
  } stored[] = {
      {"mt940/wolph-mt940/jejik/knab.sta", "123456789", "2014-07-29", "500", "Credit",
       "B4G29PGDCK1QFV3E",
       "12160475 0050001631430920 ORDERID: 264267 MEDIA MARKT ONLINE NE REK: "
       "NL84INGB0234561789/NAAM: MMS ONLINE NEDERLAND B.V.",
       3},
      {"mt940/wolph-mt940/ASNB/asn-2020-01-redacted.940.txt", "NL81ASNB9999999999", "2020-01-01",
       "65.00", "Debit", "", "NL47INGB9999999999 hr abcd voorbeeld Betaling sieraden", 8},
      // Triodos' text with its ">NN" codes, as read before its subfields were.
      {"mt940/zilverline-mt940/triodos.txt", "TRIODOSBANK/0390123456", "2011-01-01", "15.70",
       "Debit", "",
       "000>100987654321 >20ALGEMENE TUSSENREKENING KOS>21TEN VAN 01-10-2010 TOT EN M "
       ">22ET 31-12-2010>310390123456",
       2},
  };
  for (const Stored& line : stored) {
    SCOPED_TRACE(line.file);
    exec("DELETE FROM bank_staging_lines");
    const bank::StagingIdentity as_stored{"acme",           line.date,      line.amount, line.side,
                                          line.description, line.reference, "",          0,
                                          line.own_account};
    exec(
        "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, "
        "description, bank_account_iban, dedup_hash) VALUES ('acme', ?1, ?2, ?3, ?4, ?5, ?6)",
        {std::string(line.date), std::string(line.amount), std::string(line.side),
         std::string(line.description), std::string(line.own_account),
         bank::staging_dedup_hash(as_stored)});
    const json read = upload(bank_sample_file(line.file), "?company_id=acme&format=mt940");
    EXPECT_EQ(read["duplicates"], 1);
    EXPECT_EQ(read["stored"], static_cast<int>(line.lines) - 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = 'acme'"),
              static_cast<std::int64_t>(line.lines));
  }
}

TEST_F(BankStagingMendsTest, EachLineIsBookedAgainstItsOwnBankAccount) {
  upload(kFeeCsv, "?company_id=acme&account_iban=" + kAccountA);
  upload(kFeeCsv, "?company_id=acme&account_iban=" + kAccountB);
  const std::int64_t a = count("SELECT MIN(id) FROM bank_staging_lines WHERE company_id = 'acme'");
  const std::int64_t b = count("SELECT MAX(id) FROM bank_staging_lines WHERE company_id = 'acme'");
  auto entry = [](std::int64_t id, const std::string& bank_account) {
    return json{{"date", "2024-03-29"},         {"amount", "2.50"},
                {"credit_debit", "Debit"},      {"description", "Kosten"},
                {"counter_account_id", "4000"}, {"relation_id", nullptr},
                {"staging_line_id", id},        {"bank_account_id", bank_account}};
  };
  json body = {{"company_id", "acme"},
               {"journal_id", "BNK"},
               {"bank_account_id", "1100"},
               {"fiscal_year", 2024},
               {"entries", json::array({entry(a, "1100"), entry(b, "1110")})}};
  auto r = as(clerk_, "POST", "/api/v1/bank/book?company_id=acme", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["count"], 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme' AND "
                  "line_nr = 1 AND account_id = '1110' AND debit_credit = 'Credit'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme' AND "
                  "line_nr = 1 AND account_id = '1100' AND debit_credit = 'Credit'"),
            1);
}

TEST_F(BankStagingMendsTest, ABankLineWhoseBookingLeavesTheBooksCanBeBookedAgain) {
  // Each way a booking leaves the books, followed by booking the line again.
  struct Road {
    std::string name;
    bool held;  // booked under a hard approval rule
    std::function<http::ClientResponse(std::int64_t)> remove;
  };
  const std::vector<Road> roads = {
      {"delete", false,
       [&](std::int64_t tx) {
         return as(admin_, "DELETE",
                   "/api/v1/transactions/delete?company_id=acme&id=" + std::to_string(tx));
       }},
      {"bulk delete", false,
       [&](std::int64_t tx) {
         return as(admin_, "POST", "/api/v1/transactions/bulk?company_id=acme",
                   json({{"company_id", "acme"}, {"action", "delete"}, {"ids", {tx}}}).dump());
       }},
      // A rejected booking may still be changed and approved, so its line
      // stays booked until the booking itself goes.
      {"hard rejection, then delete", true,
       [&](std::int64_t tx) {
         const std::string request = db().query_one(
                                             "SELECT id FROM approval_requests WHERE company_id = "
                                             "'acme' AND transaction_id = ?1",
                                             {tx})
                                         .value()
                                         .value()
                                         .str(0);
         auto rejected =
             as(appr_, "POST", "/api/v1/approvals/decide?company_id=acme",
                json({{"id", request}, {"decision", "reject"}, {"company_id", "acme"}}).dump());
         EXPECT_EQ(rejected.status, 200) << rejected.body;
         EXPECT_EQ(db().query_one("SELECT status FROM bank_staging_lines WHERE "
                                  "booked_transaction_id = ?1",
                                  {tx})
                       .value()
                       .value()
                       .str(0),
                   "booked");
         return as(admin_, "DELETE",
                   "/api/v1/transactions/delete?company_id=acme&id=" + std::to_string(tx));
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    if (road.held) {
      journal::set_transaction_rule_matcher(
          [](storage::Connection&, std::string_view, const storage::Transaction&)
              -> std::expected<std::vector<journal::MatchedTransactionRule>, std::string> {
            return std::vector<journal::MatchedTransactionRule>{
                {"r1", "Grote betaling", "grp-acme", true}};
          });
    }
    const std::int64_t id = line("Betaling " + road.name);
    const std::int64_t first = booked_id(book("Betaling " + road.name, id));
    ASSERT_NE(first, 0);
    ASSERT_EQ(status_of(id), "booked");
    journal::set_transaction_rule_matcher(nullptr);

    auto removed = road.remove(first);
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(status_of(id), "unbooked");
    EXPECT_EQ(booked_transaction_of(id), std::nullopt);

    const std::int64_t second = booked_id(book("Betaling " + road.name, id));
    EXPECT_NE(second, 0);
    EXPECT_EQ(status_of(id), "booked");
    EXPECT_EQ(booked_transaction_of(id), second);
  }
}

TEST_F(BankStagingMendsTest, BookingByContentCountsWaitingLinesOnly) {
  // Two equal payments: one booked by its id, one dismissed; the content
  // then names one waiting line each time.
  const std::int64_t twin1 = line("Huur");
  const std::int64_t twin2 = line("Huur");
  ASSERT_NE(booked_id(book("Huur", twin1)), 0);
  const std::int64_t by_content = booked_id(book("Huur", std::nullopt));
  EXPECT_NE(by_content, 0);
  EXPECT_EQ(booked_transaction_of(twin2), by_content);

  line("Abonnement", "25.00", "dismissed");
  const std::int64_t waiting = line("Abonnement", "25.00");
  EXPECT_NE(booked_id(book("Abonnement", std::nullopt, "25.00")), 0);
  EXPECT_EQ(status_of(waiting), "booked");

  // Nothing waits any more: the refusal names the booked line.
  auto again = book("Huur", std::nullopt);
  ASSERT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(json::parse(again.body)["error_key"], "error.bank.staging_line_booked");
}

TEST_F(BankStagingMendsTest, TheStagingListIsPaged) {
  for (int i = 0; i < 120; ++i) line("Regel " + std::to_string(i));
  line("Geboekt", "100.00", "booked");
  struct Case {
    std::string query;
    std::size_t items;
    std::int64_t page;
    std::int64_t per_page;
  };
  const std::vector<Case> cases = {
      {"", 50, 1, 50},       {"&per_page=100", 100, 1, 100},   {"&page=3&per_page=50", 20, 3, 50},
      {"&page=9", 0, 9, 50}, {"&per_page=5000", 120, 1, 1000},
  };
  for (const Case& c : cases) {
    auto r = as(viewer_, "GET", "/api/v1/bank/staging?company_id=acme" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    const json page = json::parse(r.body);
    EXPECT_EQ(page["items"].size(), c.items) << c.query;
    EXPECT_EQ(page.value("total", json()), 120) << c.query;
    EXPECT_EQ(page.value("page", json()), c.page) << c.query;
    EXPECT_EQ(page.value("per_page", json()), c.per_page) << c.query;
  }
  // Pages follow the list's order without gaps or repeats.
  const json p1 =
      json::parse(as(viewer_, "GET", "/api/v1/bank/staging?company_id=acme&per_page=60").body);
  const json p2 = json::parse(
      as(viewer_, "GET", "/api/v1/bank/staging?company_id=acme&per_page=60&page=2").body);
  std::set<std::int64_t> ids;
  for (const auto* p : {&p1, &p2}) {
    for (const auto& item : (*p)["items"]) ids.insert(item["id"].get<std::int64_t>());
  }
  EXPECT_EQ(ids.size(), 120u);
  EXPECT_GT(p1["items"].back()["id"].get<std::int64_t>(),
            p2["items"].front()["id"].get<std::int64_t>());
  EXPECT_EQ(as(viewer_, "GET", "/api/v1/bank/staging?company_id=acme&page=0").status, 400);
}

TEST_F(BankStagingMendsTest, AnUploadDecidesItsLinesWithoutHoldingTheWriteTurn) {
  // Which lines the company holds already is looked up against its stored
  // lines, which may take long: the write turn is given back first, so
  // another writer can commit while it runs, and no line of the upload is
  // stored yet at that moment.
  std::string first = "date,amount,description,name,iban\n";
  std::string second = first;
  for (int i = 1; i <= 30; ++i) {
    const std::string amount = std::to_string(10 + i) + ".00";
    first += "2024-03-15," + amount + ",Huur k" + std::to_string(i) + ",,\n";
    second += "2024-03-15," + amount + ",Huur k" + std::to_string(i) + ",,\n";
    second += "2024-03-16," + amount + ",Rente k" + std::to_string(i) + ",,\n";
  }
  EXPECT_EQ(upload(first, "?company_id=acme&account_iban=" + kAccountA)["stored"], 30);

  std::atomic<bool> seen{false};
  std::int64_t stored_then = -1;
  bool other_writer_committed = false;
  storage::set_write_slice_observer([&] {
    if (seen.exchange(true)) return;
    stored_then = count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = 'acme'");
    other_writer_committed =
        db().execute("BEGIN IMMEDIATE").has_value() && db().execute("COMMIT").has_value();
  });
  json again = upload(second, "?company_id=acme&account_iban=" + kAccountA);
  storage::set_write_slice_observer(nullptr);
  EXPECT_EQ(again["stored"], 30);
  EXPECT_EQ(again["duplicates"], 30);
  ASSERT_TRUE(seen) << "the upload never gave the write turn back before storing";
  EXPECT_EQ(stored_then, 30);
  EXPECT_TRUE(other_writer_committed);
}

// An upload of a few lines writes in one transaction: a read of the company
// under way never meets its long write (one counts as begun once its
// registration is committed apart from its end).
TEST_F(BankStagingMendsTest, AnUploadOfAFewLinesShowsTheCompanysReadsNoLongWrite) {
  const std::string file =
      "date,amount,description,name,iban\n2024-03-15,12.00,Huur,,\n2024-03-16,-4.50,Kosten,,\n";
  const std::uint64_t before = storage::long_writes_begun("acme");
  EXPECT_EQ(upload(file, "?company_id=acme&account_iban=" + kAccountA)["stored"], 2);
  EXPECT_EQ(storage::long_writes_begun("acme"), before);
}

}  // namespace
}  // namespace tallvane::api::testing
