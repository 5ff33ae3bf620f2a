// The journals module through the real server: journal maintenance with its
// approval step, batch booking, importing entries and the trial-balance
// upload.
#include <gtest/gtest.h>

#include "../sheets/xlsx_builder.hpp"
#include "approvals/seam.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"
#include "http_client/client.hpp"
#include "journal/approval_seam.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Drives a running server over HTTP with an administrator's session and checks both the replies
// and the rows left in the database. Each test starts from the ledger accounts, the two journals
// and the closed February 2024 that are seeded before the server starts, and adds what else it
// needs by SQL or through the API. JSON calls share one set of request helpers, while multipart
// uploads build their own request. The approval step and the rule matcher are set through free
// functions and outlive a test body, so teardown takes them out again.
class JournalsTest : public ApiTest {
 protected:
  // The base set-up comes first because users, sessions and SQL need its database; start() comes
  // last, so the server opens on the finished data. The tests count on these six account ids: 4999
  // and 9999 are left out, which makes them the unknown accounts of the batch and import tests.
  void SetUp() override {
    ApiTest::SetUp();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("klant", {{"default", "Klant"}}, {"default"});
    admin_ = add_session("boss");
    for (const char* id : {"1100", "1510", "1520", "1600", "4000", "8000"}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES ('default', ?1, ?1, 'Balance')",
          {std::string(id)});
    }
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
        "('default', 'MEMO', 'Memoriaal', 'Memorial'), ('default', 'INKOOP', 'Inkoop', "
        "'Purchase')");
    // The batch test runs into this closed period with 2024-02-10 and the import test with
    // 2024-02-02. The March and May dates used elsewhere get no period row here and are still
    // booked.
    exec(
        "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, "
        "start_date, end_date, status) VALUES ('default', 2024, 2, 'Feb', '2024-02-01', "
        "'2024-02-29', 'Closed')");
    start();
  }
  // Both hooks are cleared whether or not the test set them. The approval step of one test
  // captures a local vector by reference, so leaving it installed would let a later journal change
  // write into a vector that is gone.
  void TearDown() override {
    tallvane::approvals::set_entity_approval_step(nullptr);
    journal::set_transaction_rule_matcher(nullptr);
    ApiTest::TearDown();
  }
  http::ClientResponse as_admin(const std::string& method, const std::string& target,
                                std::optional<std::string> body = std::nullopt) {
    return send(method, target, session_headers(admin_), std::move(body));
  }
  // A status other than 200 is recorded as a failure but does not stop the test; the caller then
  // gets a null value. Because json is the ordered variant, dump() keeps the order of the reply's
  // fields, so the string comparisons below also pin that order.
  json ok_json(const std::string& method, const std::string& target,
               std::optional<std::string> body = std::nullopt) {
    auto r = as_admin(method, target, std::move(body));
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }
  // Goes past send() because the body is a multipart form and not a string. A transport failure is
  // recorded and turned into a default response; an HTTP refusal such as 413 is still a response
  // and is returned as it came.
  http::ClientResponse upload(std::vector<http::MultipartBody::Part> parts) {
    http::ClientRequest request;
    request.method = "POST";
    request.url =
        "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/journals/parse-saldibalans";
    request.headers = session_headers(admin_);
    request.body = http::MultipartBody{std::move(parts)};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response);
    return response.value_or(http::ClientResponse{});
  }
  std::string admin_;
};

TEST_F(JournalsTest, CreatesListsUpdatesAndDeletesJournals) {
  EXPECT_EQ(
      ok_json("POST", "/api/v1/journals",
              R"({"company_id":"default","id":"BANK","description":"Bank","journal_type":"Bank"})")
          .dump(),
      R"({"status":"created","id":"BANK"})");
  auto dup =
      as_admin("POST", "/api/v1/journals",
               R"({"company_id":"default","id":"BANK","description":"x","journal_type":"Bank"})");
  EXPECT_EQ(json::parse(dup.body)["error_key"], "error.already_exists");
  // Journal types are matched by case: "bank" is refused where "Bank" was accepted above.
  EXPECT_EQ(as_admin("POST", "/api/v1/journals",
                     R"({"company_id":"default","id":"X","description":"x","journal_type":"bank"})")
                .status,
            422);
  json list = ok_json("GET", "/api/v1/journals");
  // Two seeded journals plus BANK: neither the duplicate nor the refused X left a row. ASSERT is
  // used because the next lines index into the list. BANK was added last but comes first and MEMO
  // third, so the list is ordered by id and not by insertion.
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0].dump(),
            R"({"company_id":"default","id":"BANK","description":"Bank","journal_type":"Bank"})");
  EXPECT_EQ(list[2]["id"], "MEMO");
  EXPECT_EQ(
      ok_json("PUT", "/api/v1/journals/update",
              R"({"company_id":"default","id":"BANK","description":"ING","journal_type":"Cash"})")
          .dump(),
      R"({"status":"updated"})");
  EXPECT_EQ(ok_json("GET", "/api/v1/journals")[0]["journal_type"], "Cash");

  // Written straight into the table, without lines, because one row that names MEMO is enough to
  // put the journal in use. The refusal below repeats the number of such rows, here 1.
  exec(
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
      "fiscal_year, date) VALUES ('default', 1, 'MEMO', 'x', 3, 2024, '2024-03-01')");
  auto in_use = as_admin("DELETE", "/api/v1/journals/delete?id=MEMO");
  EXPECT_EQ(json::parse(in_use.body)["error"],
            "Cannot delete journal 'MEMO': 1 transactions exist");
  // BANK has no transactions, so it can go, which leaves the two seeded journals. MEMO is still
  // among them after its refused delete.
  EXPECT_EQ(ok_json("DELETE", "/api/v1/journals/delete?id=BANK").dump(), R"({"status":"deleted"})");
  EXPECT_EQ(ok_json("GET", "/api/v1/journals").size(), 2U);

  // A client may read but not change journals.
  const std::string klant = add_session("klant");
  EXPECT_EQ(send("GET", "/api/v1/journals", session_headers(klant)).status, 200);
  auto refused =
      send("PUT", "/api/v1/journals/update", session_headers(klant),
           R"({"company_id":"default","id":"MEMO","description":"x","journal_type":"Memorial"})");
  EXPECT_EQ(json::parse(refused.body)["error_key"], "error.permission_denied");
}

TEST_F(JournalsTest, AMissingJournalIsNotFoundAndABlankIdIsRefused) {
  auto update =
      as_admin("PUT", "/api/v1/journals/update",
               R"({"company_id":"default","id":"NOPE","description":"x","journal_type":"Bank"})");
  EXPECT_EQ(update.status, 404) << update.body;
  EXPECT_EQ(json::parse(update.body)["error_key"], "error.not_found");
  auto removed = as_admin("DELETE", "/api/v1/journals/delete?id=NOPE");
  EXPECT_EQ(removed.status, 404) << removed.body;
  // Leaving the id parameter out gives the same 404 as an id that does not exist.
  EXPECT_EQ(as_admin("DELETE", "/api/v1/journals/delete").status, 404);
  // An id of spaces counts as blank just like an empty one. The first raw string ends right after
  // the opening quote of the id value and the second begins with its closing quote, so the id
  // lands between them.
  for (const char* id : {"", "  "}) {
    auto blank = as_admin("POST", "/api/v1/journals",
                          R"({"company_id":"default","id":")" + std::string(id) +
                              R"(","description":"x","journal_type":"Bank"})");
    EXPECT_EQ(blank.status, 400) << blank.body;
    EXPECT_EQ(json::parse(blank.body)["error_key"], "error.journal.id_required");
  }
  // Still the two seeded journals: the update of NOPE did not create it, and neither blank id was
  // stored.
  EXPECT_EQ(ok_json("GET", "/api/v1/journals").size(), 2U);
}

TEST_F(JournalsTest, JournalChangesPassTheApprovalStep) {
  std::vector<std::string> seen;
  // Stands in for the real approval step: it notes each change and holds it under the fixed id
  // pc_1, which the replies must repeat. It captures the local vector by reference, which is why
  // TearDown has to remove it.
  tallvane::approvals::set_entity_approval_step(
      [&](storage::Pool&, const tallvane::approvals::EntityChangeRequest& change) {
        // A change without an entity id is noted as "-". That is the case for a create, even
        // though the request body names KAS.
        seen.push_back(change.entity_type + ":" + change.operation + ":" +
                       change.entity_id.value_or("-"));
        return tallvane::approvals::EntityApprovalOutcome::held("pc_1");
      });
  const std::string held = R"({"status":"pending_approval","pending_change_id":"pc_1"})";
  EXPECT_EQ(
      ok_json("POST", "/api/v1/journals",
              R"({"company_id":"default","id":"KAS","description":"Kas","journal_type":"Cash"})")
          .dump(),
      held);
  EXPECT_EQ(
      ok_json("PUT", "/api/v1/journals/update",
              R"({"company_id":"default","id":"MEMO","description":"M","journal_type":"Memorial"})")
          .dump(),
      held);
  EXPECT_EQ(ok_json("DELETE", "/api/v1/journals/delete?id=INKOOP").dump(), held);
  // The step is asked once for each request, in the order sent. The expected list would differ if
  // a route skipped the step or asked it twice.
  EXPECT_EQ(seen, (std::vector<std::string>{"journal:create:-", "journal:update:MEMO",
                                            "journal:delete:INKOOP"}));
  // A held change leaves the table as it was: KAS is not added, INKOOP is not removed, and MEMO,
  // second by id, keeps its description.
  json list = ok_json("GET", "/api/v1/journals");
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[1]["description"], "Memoriaal");
}

TEST_F(JournalsTest, HardApprovalRuleHoldsABookingBack) {
  // Any booking in INKOOP matches two rules, r1 with its last field true, which makes it hard, and
  // r2 with false, which makes it soft. A booking in another journal matches none, so moving it to
  // MEMO further down takes it out of reach of both.
  journal::set_transaction_rule_matcher(
      [](storage::Connection&, std::string_view, const storage::Transaction& t)
          -> std::expected<std::vector<journal::MatchedTransactionRule>, std::string> {
        if (t.journal_id != "INKOOP") return std::vector<journal::MatchedTransactionRule>{};
        return std::vector<journal::MatchedTransactionRule>{{"r1", "Inkoop", "g1", true},
                                                            {"r2", "Soft", "g2", false}};
      });
  // The request names no journal. That the expense lands in INKOOP shows from the two approval
  // requests counted next, since the matcher returns rules for that journal alone.
  json r = ok_json("POST", "/api/v1/transactions/quick-book",
                   R"({"kind":"expense","amount_inc_vat":"10.00","vat_rate":0,"date":"2024-05-02",)"
                   R"("category_account_id":"4000","payment_account_id":"1100"})");
  const auto id = r["id"].get<std::int64_t>();
  // One pending request for each matched rule. The id is a four-character prefix and 32 more
  // characters, 36 in all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE transaction_id = ?1 AND "
                  "status = 'pending' AND id LIKE 'apr_%' AND length(id) = 36",
                  {id}),
            2);
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE id = ?1", {id}), 0);
  // Rewritten into another journal: the requests are cancelled, but the hard
  // one is asked again for the new content, which stays held until decided.
  json d = ok_json("GET", "/api/v1/transactions/get?id=" + std::to_string(id));
  // The transaction is sent back as it was read, with just the journal changed, so the new
  // approval outcome can come from nothing but that change.
  d["journal_id"] = "MEMO";
  json updated = ok_json("PUT", "/api/v1/transactions/update", d.dump());
  // The count is 1 and not 2 because the soft rule r2 is not asked again; the request that remains
  // is the one for r1, and it keeps the booking locked.
  EXPECT_EQ(updated["approval"].dump(), R"({"count":1,"hard_locked":true})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE transaction_id = ?1 AND "
                  "status = 'cancelled' AND decision_reason = 'auto: tx gewijzigd'",
                  {id}),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE transaction_id = ?1 AND "
                  "status = 'pending' AND rule_id = 'r1' AND mode = 'hard'",
                  {id}),
            1);
  EXPECT_EQ(count("SELECT is_posted FROM transactions WHERE id = ?1", {id}), 0);
}

TEST_F(JournalsTest, BatchBooksEachRowOnItsOwn) {
  exec(
      "INSERT INTO journals (company_id, id, description, journal_type) "
      "VALUES ('default', 'VERK', 'Verkoop', 'Sales')");
  // Seven rows, numbered from 0. Rows 0 and 2 are a purchase and a sale that can be booked. The
  // others each fail for one reason: a blank journal id, a date in closed February, an unknown
  // account, a decimal comma, and a VAT rate without a VAT account. The spaces around 1510 in row
  // 0 are deliberate input and must be trimmed.
  const std::string rows =
      R"({"items":[)"
      R"({"date":"2024-03-15","journal_id":"INKOOP","description":"Bon","expense_account_id":"4000",)"
      R"("counter_account_id":"1100","amount":"121.00","vat_rate":21,"vat_account_id":" 1510 "},)"
      R"({"date":"2024-03-15","journal_id":" ","description":"x","expense_account_id":"4000",)"
      R"("counter_account_id":"1100","amount":"1"},)"
      R"({"date":"2024-03-16","journal_id":"VERK","description":"Sale","expense_account_id":"8000",)"
      R"("counter_account_id":"1100","amount":"0.625","vat_rate":25,"vat_account_id":"1520","kind":"VERKOOP"},)"
      R"({"date":"2024-02-10","journal_id":"MEMO","description":"closed","expense_account_id":"4000",)"
      R"("counter_account_id":"1100","amount":"5"},)"
      R"({"date":"2024-03-17","journal_id":"MEMO","description":"ghost","expense_account_id":"4999",)"
      R"("counter_account_id":"1100","amount":"5"},)"
      R"({"date":"2024-03-17","journal_id":"MEMO","description":"bad","expense_account_id":"4000",)"
      R"("counter_account_id":"1100","amount":"12,50"},)"
      R"({"date":"2024-03-17","journal_id":"MEMO","description":"novat","expense_account_id":"4000",)"
      R"("counter_account_id":"1100","amount":"10","vat_rate":21}]})";
  // Failing rows do not fail the request: the reply is a 200 with status "done", and the outcome
  // of each row stands under items at the row's own index. Row 2 is booked although row 1 before
  // it failed.
  json r = ok_json("POST", "/api/v1/journals/book-batch", rows);
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["total"], 7);
  EXPECT_EQ(r["success"], 2);
  EXPECT_EQ(r["failed"], 5);
  EXPECT_EQ(r["items"][0]["status"], "ok");
  EXPECT_EQ(r["items"][0]["date"], "2024-03-15");
  EXPECT_EQ(r["items"][1].dump(), R"({"index":1,"status":"failed","error":"journal_id required"})");
  EXPECT_EQ(r["items"][3]["error"], "Period 2 of year 2024 is closed - no mutations allowed");
  EXPECT_EQ(r["items"][4]["error"], "account '4999' does not exist");
  // rfind with position 0 is a starts-with test. It pins the prefix with the offending text and
  // leaves the parser's own wording after it open.
  EXPECT_EQ(r["items"][5]["error"].get<std::string>().rfind("invalid amount '12,50': ", 0), 0U);
  EXPECT_EQ(r["items"][6]["error"], "vat_account_id required when vat_rate is set");

  json purchase = ok_json(
      "GET", "/api/v1/transactions/get?id=" + std::to_string(r["items"][0]["id"].get<int>()));
  ASSERT_EQ(purchase["lines"].size(), 3U);
  // The amount includes VAT: at 21 percent, 121.00 holds 121 × 21 / 121 = 21.00 VAT and 100.00
  // net. The lines come in the order expense, VAT, counter account, and the last carries the full
  // amount on the other side.
  EXPECT_EQ(purchase["lines"][0]["amount"], "100.00");
  EXPECT_EQ(purchase["lines"][1]["amount"], "21.00");
  EXPECT_EQ(purchase["lines"][1]["account_id"], "1510");
  EXPECT_EQ(purchase["lines"][1]["description"], "BTW 21%");
  EXPECT_EQ(purchase["lines"][2]["debit_credit"], "Credit");
  EXPECT_EQ(purchase["lines"][2]["amount"], "121.00");
  json sale = ok_json(
      "GET", "/api/v1/transactions/get?id=" + std::to_string(r["items"][2]["id"].get<int>()));
  // A sale turns the sides round: the revenue account is credited and the counter account debited.
  EXPECT_EQ(sale["lines"][0]["debit_credit"], "Credit");
  // The VAT is rounded and the net amount is what remains: 0.625 × 25 / 125 = 0.125 becomes 0.12,
  // and 0.625 - 0.12 = 0.505. The net keeps its third decimal because rounding it as well would
  // leave the two lines short of or above 0.625.
  EXPECT_EQ(sale["lines"][0]["amount"], "0.505");
  EXPECT_EQ(sale["lines"][1]["amount"], "0.12");  // 0.125 to the even digit
  EXPECT_EQ(sale["lines"][2]["debit_credit"], "Debit");
  EXPECT_EQ(sale["period_number"], 3);

  EXPECT_EQ(ok_json("POST", "/api/v1/journals/book-batch", R"({"items":[]})").dump(),
            R"({"status":"done","total":0,"success":0,"failed":0,"items":[]})");
}

TEST_F(JournalsTest, ImportBooksNothingWhileOneEntryIsBad) {
  // Balances over three lines, 60 + 40.00 against 100, so amounts with and without decimals must
  // add up. It names no journal and its lines have no description, which the checks on the booked
  // entry rely on.
  const std::string good =
      R"({"date":"2024-03-01","description":"Open","lines":[{"account_id":" 1100 ","debit":"60"},)"
      R"({"account_id":"1100","debit":"40.00"},{"account_id":"1600","credit":"100"}]})";
  const std::string bad =
      R"({"date":"2024-03-02","description":"Bad","lines":[{"account_id":"1100","debit":"100"},)"
      R"({"account_id":"1600","credit":"90"}]})";
  // Debit and credit are equal here, so the unknown account is the one thing wrong with it.
  const std::string ghost =
      R"({"date":"2024-03-02","description":"Ghost","lines":[{"account_id":"9999","debit":"5"},)"
      R"({"account_id":"9999","credit":"5"}]})";
  json r = ok_json("POST", "/api/v1/journals/import-entries",
                   R"({"entries":[)" + good + "," + bad + "," + ghost + "]}");
  EXPECT_EQ(r,
            json::parse(
                R"({"status":"validation_error","errors":[{"entry_index":1,"message":)"
                R"("entry does not balance: debit 100 \u2260 credit 90"},)"
                R"({"entry_index":2,"line_index":0,"message":"account '9999' does not exist"},)"
                R"({"entry_index":2,"line_index":1,"message":"account '9999' does not exist"}]})"));
  // The good entry at index 0 was not booked either: all entries are checked before the first one
  // is written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);

  // The -5 debit cannot be summed as it stands: that would give 0 debit against 5 credit and
  // refuse the whole import. The entry has to get past the balance check and fail on its closed
  // period instead.
  const std::string closed =
      R"({"journal_id":"INKOOP","date":"2024-02-02","description":"Feb","lines":[)"
      R"({"account_id":"1100","debit":"-5","credit":"5"},{"account_id":"1600","debit":"5"}]})";
  // A closed period is found while booking and not in the check beforehand, so it stops its own
  // entry and no other. The ids are those of entries 0 and 2, which means a position in ids is not
  // an entry index.
  r = ok_json("POST", "/api/v1/journals/import-entries",
              R"({"entries":[)" + good + "," + closed + "," + good + "]}");
  EXPECT_EQ(r["status"], "partial_success");
  EXPECT_EQ(r["ids"].size(), 2U);
  EXPECT_EQ(
      r["errors"][0].dump(),
      R"({"entry_index":1,"message":"Period 2 of year 2024 is closed - no mutations allowed"})");
  json booked =
      ok_json("GET", "/api/v1/transactions/get?id=" + std::to_string(r["ids"][0].get<int>()));
  // Without a journal_id the entry ends up in MEMO, the account id has lost its spaces, and a line
  // without a description takes over that of its entry.
  EXPECT_EQ(booked["journal_id"], "MEMO");
  EXPECT_EQ(booked["lines"][0]["account_id"], "1100");
  EXPECT_EQ(booked["lines"][0]["description"], "Open");

  // An empty import is an error, unlike the empty batch, which is simply done. It is reported
  // under entry_index 0 although there is no such entry.
  EXPECT_EQ(
      ok_json("POST", "/api/v1/journals/import-entries", R"({"entries":[]})").dump(),
      R"({"status":"validation_error","errors":[{"entry_index":0,"message":"no entries provided"}]})");
  json created =
      ok_json("POST", "/api/v1/journals/import-entries", R"({"entries":[)" + good + "]}");
  EXPECT_EQ(created["status"], "created");
  EXPECT_EQ(created["count"], 1);
}

TEST_F(JournalsTest, TrialBalanceUploadProposesCorrections) {
  using sheets::testing::make_xlsx;
  using S = std::string;
  // A title with the year, two header rows and two accounts. The correction column holds 100 and
  // -40, which do not cancel out; the VJP column holds zeros.
  const std::string xlsx = make_xlsx({{S("Brugstaat 2024")},
                                      {S("Rekening"), S("Correctie"), S("VJP")},
                                      {S(""), S("beginbalans"), S("")},
                                      {S("1000 Kas"), 100LL, 0LL},
                                      {S("2000 Crediteuren"), -40LL, 0LL}});
  auto r = upload({{"file", xlsx, "brugstaat.xlsx", std::nullopt}});
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["status"], "ok");
  // No config is sent, so the year comes from the title cell. Columns count from 0, which makes
  // the correction column number 1, and the title and header rows are not among the two rows
  // returned.
  EXPECT_EQ(j["fiscal_year"], 2024);
  EXPECT_EQ(j["columns"]["correctie_begin_col"], 1);
  EXPECT_EQ(j["rows"].size(), 2U);
  // One entry, for the corrections; the VJP column is all zeros and yields none.
  ASSERT_EQ(j["proposal"]["entries"].size(), 1U);
  // The accounts add up to 100 - 40 = 60 debit, so a third line credits 60 to the balancing
  // account. The raw string needs its own delimiter x because the description ends in a bracket
  // followed by a quote, which would close a plain one.
  EXPECT_EQ(
      j["proposal"]["entries"][0]["lines"][2].dump(),
      R"x({"account_id":"99997","debit":null,"credit":"60","description":"Correctie beginbalans 2024 (sluitpost)"})x");
  EXPECT_EQ(j["config"].dump(),
            R"({"fiscal_year":2024,"tegen_rek_correctie":"99997","tegen_rek_vjp":"99998",)"
            R"("date_correctie":"2024-01-01","date_vjp":"2024-12-31","include_correctie":true,)"
            R"("include_vjp":true})");

  // The blank second config part must not replace the first. The first one's year goes before the
  // 2024 in the title, its empty account is kept as given and not filled with 99997, and the dates
  // follow its year.
  auto with_config = upload(
      {{"file", xlsx, "b.xlsx", std::nullopt},
       {"config", R"({"fiscal_year":2023,"tegen_rek_correctie":""})", std::nullopt, std::nullopt},
       {"config", "   ", std::nullopt, std::nullopt}});
  json c = json::parse(with_config.body);
  EXPECT_EQ(c["config"]["fiscal_year"], 2023);
  EXPECT_EQ(c["config"]["tegen_rek_correctie"], "");
  EXPECT_EQ(c["config"]["date_vjp"], "2023-12-31");

  // An empty object is not the same as a blank part: it counts as a config, and one without a
  // fiscal_year is an error even though the sheet's title has a year.
  json bad_config = json::parse(
      upload({{"file", xlsx, "b.xlsx", std::nullopt}, {"config", "{}", std::nullopt, std::nullopt}})
          .body);
  EXPECT_EQ(bad_config["status"], "parse_error");
  EXPECT_NE(bad_config["error"].get<std::string>().find("fiscal_year"), std::string::npos);
  json not_xlsx = json::parse(upload({{"file", "plain text", "b.xlsx", std::nullopt}}).body);
  EXPECT_EQ(not_xlsx["status"], "parse_error");
  EXPECT_EQ(not_xlsx["error"].get<std::string>().rfind("kan xlsx niet openen: ", 0), 0U);
  // The part name is matched by case, so "File" counts as no upload at all.
  auto no_file = upload({{"File", xlsx, "b.xlsx", std::nullopt}});
  EXPECT_EQ(json::parse(no_file.body)["error_key"], "error.no_file_uploaded");
}

// An archive of `entries` tiny parts, for the entry limit of the xlsx reader.
std::string zip_with_entries(int entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  // zip_close() gives up the archive's reference to the source. This extra one keeps the buffer
  // alive so the finished bytes can be read from it; the zip_source_free() at the end releases it.
  zip_source_keep(out);
  for (int i = 0; i < entries; ++i) {
    const std::string name = "xl/part" + std::to_string(i) + ".xml";
    // The final 0 tells libzip not to free the data, which is a string literal. The parts are read
    // when the archive is closed, so the data has to live until then, as a literal does.
    zip_file_add(z, name.c_str(), zip_source_buffer(z, "x", 1, 0), ZIP_FL_OVERWRITE);
  }
  zip_close(z);
  std::string bytes;
  // The buffer holds the archive only after zip_close() has written it. Seeking to the end gives
  // its size, and seeking back is needed before the read, which would otherwise start at the end.
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  bytes.resize(static_cast<std::size_t>(zip_source_tell(out)));
  zip_source_seek(out, 0, SEEK_SET);
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(bytes.size()));
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

TEST_F(JournalsTest, UploadsHaveSizeAndEntryLimits) {
  auto too_large = upload({{"file", std::string(3u * 1024 * 1024, 'x'), "b.xlsx", std::nullopt}});
  EXPECT_EQ(too_large.status, 413) << too_large.body;

  // With one byte in each part this upload stays under the size limit, so it reaches the xlsx
  // reader. The refusal is therefore a 200 with a parse_error and not a 413.
  auto crowded = upload({{"file", zip_with_entries(2001), "b.xlsx", std::nullopt}});
  ASSERT_EQ(crowded.status, 200) << crowded.body;
  json j = json::parse(crowded.body);
  EXPECT_EQ(j["status"], "parse_error");
  EXPECT_NE(j["error"].get<std::string>().find("te veel onderdelen in het archief"),
            std::string::npos)
      << j.dump();
}

}  // namespace
}  // namespace tallvane::api::testing
