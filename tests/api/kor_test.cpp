// The small-business scheme through the real server: status figures against
// the threshold, switching on and off with the settings permission, and that
// one company's scheme never shows in another.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Drives the scheme's endpoints over HTTP and checks both the answers and the rows they leave in
// the settings and audit tables. Set-up gives company default accounts, a journal and two years of
// periods, while acme gets no bookings, so figures or settings that cross over would show. Revenue
// is booked through the server with the same admin session that later asks for the status. The
// ledger rows and the session therefore have to exist before the first booking.
class KorApiTest : public ApiTest {
 protected:
  // The base set-up comes first because the company, the users and the rows below build on it. The
  // server starts last, once the ledger rows are in place.
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    // Reading the status of a company takes `report.view` there.
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    admin_ = add_session("boss");
    // The first digit picks the type: 1300 becomes a Balance account, and 4000, 8000 and 8400
    // become ProfitLoss. The id doubles as the description, since ?1 is bound once and used twice.
    for (const char* id : {"1300", "4000", "8000", "8400"}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES ('default', ?1, ?1, ?2)",
          {std::string(id), std::string(id[0] == '1' ? "Balance" : "ProfitLoss")});
    }
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES ('default', 'MEMO', 'Memo', 'Memorial')");
    // Twelve periods for each of the two years that the tests book in. Every period runs from 1
    // January to 31 December, so a booking's date always lies inside the period named with it.
    for (int m = 1; m <= 12; ++m) {
      for (const char* y : {"2023", "2024"}) {
        exec(
            "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, "
            "start_date, end_date) VALUES ('default', ?2, ?1, 'P', ?2 || '-01-01', ?2 || '-12-31')",
            {std::int64_t{m}, std::string(y)});
      }
    }
    start();
  }
  http::ClientResponse as_admin(const std::string& method, const std::string& target,
                                std::optional<std::string> body = {}) {
    return send(method, target, session_headers(admin_), std::move(body));
  }
  // Posts a two-line booking in company default. Period and year are cut from the date, so it must
  // be written YYYY-MM-DD: "2024-02-01" gives year 2024 and period 2.
  void book(const std::string& date, const std::string& debit, const std::string& credit,
            const std::string& amount) {
    json body = {{"company_id", ""},
                 {"id", 0},
                 {"journal_id", "MEMO"},
                 {"description", "x"},
                 {"period_number", std::stoi(date.substr(5, 2))},
                 {"fiscal_year", std::stoi(date.substr(0, 4))},
                 {"date", date},
                 {"lines", json::array()}};
    int nr = 0;
    // Both lines carry the same amount, one on each side, so the booking balances. They are
    // numbered 1 for the debit and 2 for the credit.
    for (auto [account, side] : {std::pair{debit, "Debit"}, std::pair{credit, "Credit"}}) {
      body["lines"].push_back({{"line_nr", ++nr},
                               {"account_id", account},
                               {"effective_date", date},
                               {"description", "r"},
                               {"amount", amount},
                               {"debit_credit", side}});
    }
    auto r = as_admin("POST", "/api/v1/journals/book?force=true", body.dump());
    // A fatal assertion leaves only this helper. The calling test runs on after a failed booking,
    // and its figures will then be off as well.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string admin_;
};

// Follows one scheme through its life: off with the default threshold, on with a lower one, off
// again. The order matters, because the later checks read settings left by the earlier requests.
TEST_F(KorApiTest, StatusSumsTheYearsRevenueAccounts) {
  book("2024-02-01", "1300", "8000", "9000.00");
  book("2024-05-01", "1300", "8400", "3500.00");
  book("2024-06-01", "8000", "1300", "155.33");   // credit note
  // Account 4000 is ProfitLoss like the revenue accounts, so this line shows that the account type
  // alone does not make an amount count as revenue.
  book("2024-06-02", "4000", "1300", "700.00");   // costs: not revenue
  book("2023-12-01", "1300", "8000", "5000.00");  // another fiscal year
  auto r = as_admin("GET", "/api/v1/kor/status?year=2024");
  ASSERT_EQ(r.status, 200) << r.body;
  // 9000.00 + 3500.00 - 155.33 = 12344.67; 61.72335 % rounds to 61.7.
  EXPECT_EQ(r.body, R"({"enabled":false,"start_date":null,"threshold":"20000.00","year":2024,)"
                    R"("ytd_revenue":"12344.67","pct_of_threshold":"61.7","remaining":"7655.33",)"
                    R"("warning_level":"none"})");

  // The bookings stay the same and only the threshold drops, which raises the share from 61.7 to
  // 82.3 percent and moves the warning level from none to warning.
  auto on =
      as_admin("POST", "/api/v1/kor/enable", R"({"start_date":"2024-01-01","threshold":"15000"})");
  ASSERT_EQ(on.status, 200) << on.body;
  // The threshold comes back as it was sent, "15000" without decimals, and is not rewritten to the
  // form of the default "20000.00".
  EXPECT_EQ(on.body, R"({"status":"enabled","start_date":"2024-01-01","threshold":"15000"})");
  const json st = json::parse(as_admin("GET", "/api/v1/kor/status?year=2024").body);
  EXPECT_EQ(st["enabled"], true);
  EXPECT_EQ(st["start_date"], "2024-01-01");
  EXPECT_EQ(st["threshold"], "15000");
  EXPECT_EQ(st["pct_of_threshold"], "82.3");  // 82.2978
  EXPECT_EQ(st["warning_level"], "warning");
  // A year with a trailing letter is refused as a whole; the leading 2024 is not used.
  EXPECT_EQ(as_admin("GET", "/api/v1/kor/status?year=2024x").status, 400);

  // The scheme of company default does not reach acme.
  const json other =
      json::parse(as_admin("GET", "/api/v1/kor/status?company_id=acme&year=2024").body);
  EXPECT_EQ(other["enabled"], false);
  EXPECT_EQ(other["threshold"], "20000.00");
  // Without any booking the sum is "0", not "0.00".
  EXPECT_EQ(other["ytd_revenue"], "0");

  auto off = as_admin("POST", "/api/v1/kor/disable", R"({"reason":"omzet te hoog"})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.body, R"({"status":"disabled"})");
  const json after = json::parse(as_admin("GET", "/api/v1/kor/status?year=2024").body);
  EXPECT_EQ(after["enabled"], false);
  // Switching off keeps the chosen threshold. Only the enabled flag goes back, not the amount to
  // "20000.00".
  EXPECT_EQ(after["threshold"], "15000");
  // The audit details are compared as whole text, so a change to their wording or to the order of
  // start and threshold fails here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'kor_enable' AND "
                  "details = 'start=2024-01-01 threshold=15000'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'kor_disable' AND "
                  "details = 'omzet te hoog'"),
            1);
}

TEST_F(KorApiTest, EnableValidatesAndNeedsTheSettingsPermission) {
  // An empty key marks a case where only the status is compared. 2024-02-30 has the right form but
  // is no day in the calendar, and an empty string is refused rather than read as a field left
  // out. A threshold sent as a JSON number gives 422, not 400.
  struct Case {
    const char* body;
    int status;
    const char* key;
  } cases[] = {
      {R"({"start_date":"2024-02-30"})", 400, "error.kor.invalid_date"},
      {R"({"start_date":"01-02-2024"})", 400, "error.kor.invalid_date"},
      {R"({"start_date":""})", 400, "error.kor.invalid_date"},
      {R"({"threshold":"20.000,00"})", 400, "error.kor.invalid_threshold"},
      {R"({"threshold":""})", 400, "error.kor.invalid_threshold"},
      {R"({"threshold":20000})", 422, ""},
  };
  for (const Case& c : cases) {
    auto r = as_admin("POST", "/api/v1/kor/enable", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (*c.key) {
      EXPECT_EQ(json::parse(r.body)["error_key"], c.key) << c.body;
    }
  }
  // None of the refused requests may leave a setting behind, not even the valid half of its input.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'kor_%'"), 0);

  // Fields left out take defaults, unlike the empty strings above. Only the length of the start
  // date is checked, ten characters as in YYYY-MM-DD.
  auto defaults = as_admin("POST", "/api/v1/kor/enable", "{}");
  ASSERT_EQ(defaults.status, 200) << defaults.body;
  const json d = json::parse(defaults.body);
  EXPECT_EQ(d["threshold"], "20000.00");
  EXPECT_EQ(d["start_date"].get<std::string>().size(), 10U);
  EXPECT_EQ(as_admin("GET", "/api/v1/kor/enable").status, 405);

  // Admin only in acme: naming acme in the query and default in the body is refused.
  add_user("acme-admin", {{"acme", "Admin"}}, {"acme", "default"});
  const std::string token = add_session("acme-admin");
  auto refused = send("POST", "/api/v1/kor/disable?company_id=acme", session_headers(token),
                      R"({"company_id":"default"})");
  // The two company names disagree, so the request is refused as a whole. The count below shows
  // that neither company was switched off.
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(json::parse(refused.body)["error_key"], "error.request.company_mismatch");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key = 'kor_enabled' AND value = 'false'"),
            0);
  auto own = send("POST", "/api/v1/kor/disable?company_id=acme", session_headers(token),
                  R"({"company_id":"acme"})");
  ASSERT_EQ(own.status, 200) << own.body;
  // The scheme was never switched on in acme, yet switching it off stores a setting there, and
  // just one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'acme' AND key LIKE 'kor_%'"),
            1);
  // No reason was sent, so the details are NULL rather than an empty text. A count of one also
  // shows that the refused request left no such record.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'kor_disable' AND "
                  "details IS NULL"),
            1);
}

// The KOR status and the ICP statement read the books: like every report they
// need `report.view`, not only access to the company.
TEST_F(KorApiTest, StatusAndIcpStatementNeedReportView) {
  // This user may enter company default but belongs to no group there, so what is refused is the
  // permission and not the company.
  add_user("nobody", {}, {"default"});
  const std::string nobody = add_session("nobody");
  for (const char* target : {"/api/v1/kor/status", "/api/v1/vat/icp?year=2024&quarter=1",
                             "/api/v1/vat/icp/csv?year=2024&quarter=1"}) {
    auto denied = send("GET", target, session_headers(nobody));
    EXPECT_EQ(denied.status, 400) << target << denied.body;
    EXPECT_NE(denied.body.find("error.permission_denied"), std::string::npos) << denied.body;
    // The same target answers the admin with 200, which rules out that the refusal came from the
    // query itself.
    EXPECT_EQ(as_admin("GET", target).status, 200) << target;
  }
}

}  // namespace
}  // namespace tallvane::api::testing
