// The anomaly list, its dismissal and the dashboard's to-do list through the
// real server: who may list and who may dismiss, the refusals, who a
// dismissal names, a dismissal forgotten once its booking changes, and the
// to-do items' JSON on the server's clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "checks/recent_anomaly_scans.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using anomaly_json = nlohmann::ordered_json;

// The company id that raw puts in the query string and that dismissal and book_with_ref put in
// their bodies, so the two places in a request name the same company.
constexpr const char* kAnomalyCompany = "bakker";

// Fixture in which one company is built through the API and then booked on. The boss does the
// bookings and reads the list; the three sessions in tokens_ and the API key act where a test is
// about who is asking. The helpers stack: raw sends, call adds the demand for status 200,
// book_with_ref posts a booking through call, and listed turns the anomaly list into pairs that a
// test can compare whole.
class AnomaliesApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal failure in the base set-up ends that function alone, so without this check the rest
    // would run against a fixture that is half built.
    if (HasFatalFailure()) return;
    add_user("boss", {{"default", "Admin"}}, {"default"});
    boss_ = add_session("boss");
    start();
    call(boss_, "POST", "/api/v1/companies", {{"id", kAnomalyCompany}, {"name", "Bakkerij"}});
    // No test adds an account by hand; the numbers 40000, 16000 and 11000 in the bookings below
    // rely on this template.
    call(boss_, "POST", "/api/v1/coa-templates/apply",
         {{"company_id", kAnomalyCompany}, {"template_id", "algemeen"}});
    // Written straight to the table, because the lines made by book_with_ref carry HANOS as their
    // relation_id.
    exec("INSERT INTO relations (company_id, id, name) VALUES (?1, 'HANOS', 'Hanos')",
         {std::string(kAnomalyCompany)});
    // The order here fixes the indexes of tokens_. Each user is named after the group it gets,
    // which is why the dismissal test looks for 'Boekhouder' in dismissed_by. The loop comes after
    // the company was created, since the groups are given in that company.
    for (const char* group : {"Boekhouder", "Klant", "Readonly"}) {
      add_user(group, {{kAnomalyCompany, group}}, {kAnomalyCompany});
      tokens_.push_back(add_session(group));
    }
    robot_key_ = add_api_key("Boekhouder", kAnomalyCompany);
  }

  // Gives the response back unchecked, so that a test can look at a refusal; call is the variant
  // for requests that must succeed.
  http::ClientResponse raw(const std::string& token, const std::string& method,
                           const std::string& path, const anomaly_json& body = nullptr) {
    // A path that already has a query gets "&": "/api/v1/journals/book?force=true" goes out as
    // "/api/v1/journals/book?force=true&company_id=bakker". A plain path gets "?".
    const std::string sep = path.find('?') == std::string::npos ? "?" : "&";
    // A null body becomes no body at all; dumped, it would be sent as the text "null".
    return as(token, method, path + sep + "company_id=" + kAnomalyCompany,
              body.is_null() ? std::nullopt : std::optional<std::string>(body.dump()));
  }
  anomaly_json call(const std::string& token, const std::string& method, const std::string& path,
                    const anomaly_json& body = nullptr) {
    auto r = raw(token, method, path, body);
    // An EXPECT and not an ASSERT, since the function returns a value: a wrong status fails the
    // test, but the caller still gets the body and goes on.
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    // With exceptions off, a body that is no JSON gives a discarded value. It is handed back as a
    // JSON string, so a later comparison prints what the server really said.
    auto j = anomaly_json::parse(r.body, nullptr, false);
    return j.is_discarded() ? anomaly_json(r.body) : j;
  }
  // Falls back on the whole body when it is no JSON object or has no error_key, so a failed
  // comparison shows the server's reply instead of an empty string.
  static std::string error_key(const http::ClientResponse& r) {
    auto j = anomaly_json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error_key", r.body) : r.body;
  }

  // A purchase invoice of Hanos with the reference on every line.
  std::int64_t book_invoice(const std::string& ref, const std::string& day) {
    // The credit on 16000 sets an invoice apart from its payment, which debits that same account.
    return book_with_ref("INKOOP", ref, day, {{"40000", "Debit"}, {"16000", "Credit"}});
  }
  // Its payment from the bank, the reference again on both lines.
  std::int64_t book_payment(const std::string& ref, const std::string& day) {
    return book_with_ref("BANK", ref, day, {{"16000", "Debit"}, {"11000", "Credit"}});
  }
  // Each side becomes a line of 100.00, so one debit and one credit balance. With amount and
  // relation fixed, two bookings made here differ just in journal, reference, day and sides.
  std::int64_t book_with_ref(const std::string& journal, const std::string& ref,
                             const std::string& day,
                             const std::vector<std::pair<std::string, std::string>>& sides) {
    anomaly_json lines = anomaly_json::array();
    for (const auto& [account, side] : sides) {
      // The size is read before the line is added, so numbering starts at 1: 0 + 1 for the first
      // line, 1 + 1 for the second.
      lines.push_back(anomaly_json{{"line_nr", lines.size() + 1},
                                   {"account_id", account},
                                   {"effective_date", day},
                                   {"description", "Inkoop"},
                                   {"amount", "100.00"},
                                   {"debit_credit", side},
                                   {"relation_id", "HANOS"},
                                   {"invoice_ref", ref}});
    }
    // The period is the month cut out of the day: "2025-02-03" gives "02", so period 2. The fiscal
    // year is fixed, so the day has to be an ISO date in 2025.
    anomaly_json booking = {{"company_id", kAnomalyCompany},
                            {"id", 0},
                            {"journal_id", journal},
                            {"description", "Hanos " + ref},
                            {"period_number", std::stoi(day.substr(5, 2))},
                            {"fiscal_year", 2025},
                            {"date", day},
                            {"lines", std::move(lines)}};
    anomaly_json booked = call(boss_, "POST", "/api/v1/journals/book?force=true", booking);
    EXPECT_TRUE(booked.contains("id")) << booked.dump();
    // A reply object without an id yields 0, after the line above has already recorded the
    // failure.
    return booked.value("id", std::int64_t{0});
  }
  // Booking id to its listed types.
  std::vector<std::pair<std::int64_t, std::vector<std::string>>> listed() {
    anomaly_json list = call(boss_, "GET", "/api/v1/anomalies");
    // Checked on each reading of the list, so a total that disagrees with the items fails
    // whichever test calls this.
    EXPECT_EQ(list["total"], list["items"].size()) << list.dump();
    // A vector of pairs and not a map, so that comparisons also hold the server to its order: the
    // expectations below put the later booking first.
    std::vector<std::pair<std::int64_t, std::vector<std::string>>> out;
    for (const anomaly_json& item : list["items"]) {
      std::vector<std::string> types;
      for (const anomaly_json& a : item["anomalies"]) types.push_back(a["type"]);
      out.emplace_back(item["transaction_id"].get<std::int64_t>(), types);
    }
    return out;
  }
  anomaly_json dismissal(std::int64_t tx, const std::string& type) {
    return {{"company_id", kAnomalyCompany}, {"transaction_id", tx}, {"anomaly_type", type}};
  }

  std::string boss_;
  std::vector<std::string> tokens_;  // Boekhouder, Klant, Readonly
  std::string robot_key_;
};

using AnomalyListing = std::vector<std::pair<std::int64_t, std::vector<std::string>>>;

TEST_F(AnomaliesApiTest, ADismissalIsForgottenWhenItsBookingChanges) {
  EXPECT_EQ(call(boss_, "GET", "/api/v1/anomalies").dump(), R"({"items":[],"total":0})");
  const std::int64_t first = book_invoice("F-2024-0312", "2025-02-03");
  const std::int64_t again = book_invoice("F-2024-0312", "2025-02-18");
  ASSERT_EQ(listed(),
            (AnomalyListing{{again, {"duplicate_invoice"}}, {first, {"duplicate_invoice"}}}));
  // The reference as booked, not the lower-cased key the bookings are matched on.
  const anomaly_json listing = call(boss_, "GET", "/api/v1/anomalies");
  // Both bookings were made with the same spelling, so one expected value serves for the pair.
  for (const anomaly_json& item : listing["items"]) {
    EXPECT_EQ(item["anomalies"][0]["invoice_ref"], "F-2024-0312") << item.dump();
  }

  call(tokens_[0], "POST", "/api/v1/anomalies/dismiss", dismissal(again, "duplicate_invoice"));
  // The dismissal hides one booking of the pair without taking it out of the comparison: the first
  // is still flagged as its duplicate.
  EXPECT_EQ(listed(), (AnomalyListing{{first, {"duplicate_invoice"}}}));

  // The booking is read back as stored and the review keys are dropped, so the update sends the
  // booking itself. Erasing a key that is absent does nothing.
  anomaly_json stored = call(boss_, "GET", "/api/v1/transactions/get?id=" + std::to_string(again));
  for (const char* extra :
       {"review_status", "review_note", "reviewed_at", "reviewed_by", "reviewed_by_name"}) {
    stored.erase(extra);
  }
  // Reference, amount and date stay as they were, so the pair was a duplicate all along; the
  // booking can return to the list just because its dismissal no longer counts.
  stored["description"] = "Hanos F-2024-0312 (tweede levering)";
  call(boss_, "PUT", "/api/v1/transactions/update", stored);
  EXPECT_EQ(listed(),
            (AnomalyListing{{again, {"duplicate_invoice"}}, {first, {"duplicate_invoice"}}}));
}

// A payment carries the invoice's reference on the creditors account's other
// side: it settles the invoice and is no second booking of it. The invoice
// booked twice still is.
TEST_F(AnomaliesApiTest, APaymentWithTheInvoicesReferenceIsNoDuplicateInvoice) {
  const std::int64_t invoice = book_invoice("F-2025-0007", "2025-02-03");
  book_payment("F-2025-0007", "2025-02-28");
  EXPECT_EQ(listed(), AnomalyListing{});
  // Written in lower case and with a trailing space, so this also shows that neither hides a
  // duplicate. The payment stays out of the list here too.
  const std::int64_t again = book_invoice("f-2025-0007 ", "2025-03-04");
  EXPECT_EQ(listed(),
            (AnomalyListing{{again, {"duplicate_invoice"}}, {invoice, {"duplicate_invoice"}}}));
}

TEST_F(AnomaliesApiTest, TheDismissalNamesTheSessionsUserAndNoUserForAKey) {
  const std::int64_t tx = book_invoice("F-1", "2025-02-03");
  call(tokens_[0], "POST", "/api/v1/anomalies/dismiss", dismissal(tx, "amount_outlier"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM anomaly_dismissals WHERE transaction_id = ?1 AND "
                  "dismissed_by = 'Boekhouder'",
                  {tx}),
            1);
  // Sent without raw, which takes a session token; the company therefore has to be added to the
  // query by hand.
  auto by_key = send("POST", "/api/v1/anomalies/dismiss?company_id=" + std::string(kAnomalyCompany),
                     key_headers(robot_key_), dismissal(tx, "amount_outlier").dump());
  EXPECT_EQ(by_key.status, 200) << by_key.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM anomaly_dismissals WHERE transaction_id = ?1 AND "
                  "dismissed_by IS NULL",
                  {tx}),
            1);
  // The key dismissed the same booking and type as the session did. One row remains and its
  // dismissed_by is now NULL, so the second dismissal took the place of the first.
  EXPECT_EQ(count("SELECT COUNT(*) FROM anomaly_dismissals"), 1);
}

TEST_F(AnomaliesApiTest, RefusalsOfTheListAndTheDismissal) {
  const std::int64_t tx = book_invoice("F-1", "2025-02-03");
  // An empty key means that no error key is compared, as in the cases that expect 200.
  struct Case {
    std::string name;
    std::string token;
    std::string method;
    std::string path;
    anomaly_json body;
    int status;
    std::string key;
  };
  const std::string other = "/api/v1/anomalies/dismiss";
  // The client and the read-only user are refused in different ways, 400 and 403 with their own
  // keys. The last three refusals use a session that may dismiss, so what fails there is the type
  // or the booking and not the permission.
  const std::vector<Case> cases = {
      {"client lists", tokens_[1], "GET", "/api/v1/anomalies", nullptr, 200, ""},
      {"client may not dismiss", tokens_[1], "POST", other, dismissal(tx, "duplicate_invoice"), 400,
       "error.permission_denied"},
      {"read-only may not dismiss", tokens_[2], "POST", other, dismissal(tx, "duplicate_invoice"),
       403, "error.access_denied"},
      {"a check's name is no type", tokens_[0], "POST", other, dismissal(tx, "outlier_amount"), 400,
       "error.invalid_anomaly_type"},
      {"case counts", tokens_[0], "POST", other, dismissal(tx, "Duplicate_invoice"), 400,
       "error.invalid_anomaly_type"},
      {"no such booking", tokens_[0], "POST", other, dismissal(tx + 100, "duplicate_invoice"), 400,
       "error.invalid_reference"},
      {"client sees the to-do list", tokens_[1], "GET", "/api/v1/action-items", nullptr, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = raw(c.token, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.key.empty()) {
      EXPECT_EQ(error_key(r), c.key);
    }
  }
  // The status alone would not show a row written before the refusal; this count does.
  EXPECT_EQ(count("SELECT COUNT(*) FROM anomaly_dismissals"), 0);
}

TEST_F(AnomaliesApiTest, ActionItemsInOrderAndWithoutACountNoCountKey) {
  // On 1 June 2025 the first quarter, booked and unfiled, was due in April;
  // the invoice booked twice flags both bookings; one booking has a question.
  const std::int64_t first = book_invoice("F-1", "2025-02-03");
  book_invoice("F-1", "2025-02-20");
  // Set in the table directly, on one of the two flagged bookings, so the review count is 1 while
  // the anomaly count is 2.
  exec("UPDATE transactions SET review_status = 'question' WHERE company_id = ?1 AND id = ?2",
       {std::string(kAnomalyCompany), first});
  anomaly_json list = call(boss_, "GET", "/api/v1/action-items");
  // The whole text is compared, which works because ordered_json keeps the keys in the order
  // received. The total counts items, not bookings: 3, although the anomaly item alone stands for
  // 2 bookings.
  EXPECT_EQ(list.dump(), R"({"items":[{"type":"vat_not_filed","severity":"urgent","title_key":)"
                         R"("action.vat_not_filed.title","title_params":{"year":2025,"quarter":1},)"
                         R"("action_url":"/ob-aangifte.html","expandable":false},)"
                         R"({"type":"anomaly_check","severity":"attention","count":2,"title_key":)"
                         R"("action.anomaly_check.title","title_params":{"count":2},)"
                         R"("action_url":"/boekingen.html","expandable":true},)"
                         R"({"type":"review","severity":"attention","count":1,"title_key":)"
                         R"("action.review.title","title_params":{"count":1},)"
                         R"("action_url":"/boekingen.html","expandable":false}],"total":3})");
}

// The dashboard asks the anomaly list and the to-do list together: the
// second reuses the first's scan of a moment ago, and any write (a booking, a
// dismissal) makes the next one see it.
TEST_F(AnomaliesApiTest, ActionItemsReuseAScanOfAMomentAgoUntilTheNextWrite) {
  // Gives 0 when the to-do list has no anomaly item, and -1 when the item is there without a
  // count, so a lost count cannot pass for "nothing flagged".
  const auto flagged_count = [&]() -> std::int64_t {
    const anomaly_json list = call(boss_, "GET", "/api/v1/action-items");
    for (const anomaly_json& item : list["items"]) {
      if (item["type"] == "anomaly_check") return item.value("count", std::int64_t{-1});
    }
    return 0;
  };
  const std::int64_t first = book_invoice("F-7", "2025-02-03");
  audit_->wait_idle();  // its audit entry is a write too
  EXPECT_EQ(flagged_count(), 0);
  // Taken after the first request, which had to see the new booking. Had the audit entry still
  // been under way, it could land after this reading and cause another scan, and the comparison
  // below would fail now and then.
  const std::uint64_t scanned = anomaly_scans_->scans();
  EXPECT_EQ(flagged_count(), 0);
  EXPECT_EQ(listed(), AnomalyListing{});
  EXPECT_EQ(anomaly_scans_->scans(), scanned) << "scanned again with nothing written";

  const std::int64_t again = book_invoice("F-7", "2025-02-20");
  audit_->wait_idle();
  EXPECT_EQ(flagged_count(), 2);
  // Exactly one more: the booking made the earlier scan stale, and the list read next shares the
  // new one.
  EXPECT_EQ(anomaly_scans_->scans(), scanned + 1);
  EXPECT_EQ(listed(),
            (AnomalyListing{{again, {"duplicate_invoice"}}, {first, {"duplicate_invoice"}}}));
  EXPECT_EQ(anomaly_scans_->scans(), scanned + 1);

  call(boss_, "POST", "/api/v1/anomalies/dismiss", dismissal(again, "duplicate_invoice"));
  EXPECT_EQ(listed(), (AnomalyListing{{first, {"duplicate_invoice"}}}));
  // From here on the results are compared and not the number of scans, so there is no need to wait
  // for the audit entries.
  EXPECT_EQ(flagged_count(), 1);
  // A write outside the API, on the same database, counts as well.
  exec("DELETE FROM anomaly_dismissals");
  EXPECT_EQ(flagged_count(), 2);
}

// A monthly filer marks January to March 2025 month by month: on 1 June the
// first quarter is filed, its bookings are history (the invoice booked twice
// in February is no longer listed), and the to-do names the month the tax
// office expects next, April; once April is filed nothing is left.
TEST_F(AnomaliesApiTest, AMonthlyFilersMarksFileTheirMonthsAndQuarter) {
  book_invoice("F-1", "2025-02-03");
  book_invoice("F-1", "2025-02-20");
  // Its reference occurs once, so it is no duplicate; it puts a booking in April, after the
  // quarter that gets filed.
  book_invoice("F-2", "2025-04-10");
  const auto mark_month = [&](int month) {
    call(boss_, "POST", "/api/v1/vat/return-status",
         {{"company_id", kAnomalyCompany},
          {"fiscal_year", 2025},
          {"period_type", "month"},
          {"period_number", month}});
  };
  // The three marks together file the quarter, though no mark names a quarter.
  for (int month = 1; month <= 3; ++month) mark_month(month);
  EXPECT_EQ(listed(), AnomalyListing{});
  // The parameters now hold a month where a quarterly item holds a quarter.
  EXPECT_EQ(call(boss_, "GET", "/api/v1/action-items").dump(),
            R"({"items":[{"type":"vat_not_filed","severity":"urgent","title_key":)"
            R"("action.vat_not_filed.title","title_params":{"year":2025,"month":4},)"
            R"("action_url":"/ob-aangifte.html","expandable":false}],"total":1})");
  mark_month(4);
  // May is over on 1 June too, but it is not asked for yet.
  EXPECT_EQ(call(boss_, "GET", "/api/v1/action-items").dump(), R"({"items":[],"total":0})");
}

}  // namespace
}  // namespace tallvane::api::testing
