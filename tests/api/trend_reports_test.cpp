// The dashboard reports through the real server: revenue and costs per month,
// the liquid balance per month, journals and months without bookings, and the
// headline figures, on a small company booked in a fresh database with
// figures worked out by hand; defaults of the year, access, refusals, years at
// the ends of the range and failing statements.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

struct TrendLn {
  std::string account;
  std::string amount;
  std::string side;
  std::optional<std::string> base = std::nullopt;
};

const char* const kLabels =
    R"(["jan","feb","mrt","apr","mei","jun","jul","aug","sep","okt","nov","dec"])";

class TrendReportsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();  // the clock stands at 2025-06-01 12:00 UTC
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("reader", {{"default", "Readonly"}}, {"default"});
    add_user("nobody", {}, {"default"});
    admin_ = add_session("boss");
    start();
  }

  void account(const std::string& id, const std::string& type) {
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES ('default', ?1, ?1, ?2)",
        {id, type});
  }

  void journal(const std::string& id, const std::string& description, const std::string& type) {
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES ('default', ?1, ?2, ?3)",
        {id, description, type});
  }

  void book(std::int64_t id, const std::string& journal_id, int year, int period,
            const std::vector<TrendLn>& lines, bool posted = true) {
    const std::string day = std::to_string(year) + "-" + (period < 10 ? "0" : "") +
                            std::to_string(period == 0 ? 1 : period) + "-01";
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date, is_posted) VALUES ('default', ?1, ?2, 'b', ?3, ?4, ?5, ?6)",
        {id, journal_id, std::int64_t{period}, std::int64_t{year}, day,
         std::int64_t{posted ? 1 : 0}});
    std::int64_t nr = 1;
    for (const TrendLn& l : lines) {
      exec(
          "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
          "effective_date, description, amount, debit_credit, base_amount) "
          "VALUES ('default', ?1, ?2, ?3, ?4, 'l', ?5, ?6, ?7)",
          {id, nr++, l.account, day, l.amount, l.side,
           l.base ? storage::Value(*l.base) : storage::Value(storage::Null{})});
    }
  }

  void mail(const std::string& company, std::int64_t uid, const std::string& status) {
    exec(
        "INSERT INTO mailbox_messages (company_id, imap_uid, received_at, status) "
        "VALUES (?1, ?2, '2024-05-01 10:00:00', ?3)",
        {company, uid, status});
  }

  json get_ok(const std::string& target) {
    auto r = send("GET", target, session_headers(admin_));
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body);
  }

  std::string admin_;
};

TEST_F(TrendReportsTest, MonthlyTrendNetsRevenueAndCostsPerPeriod) {
  account("8000", "ProfitLoss");
  account("4000", "ProfitLoss");
  account("7000", "ProfitLoss");
  account("8900", "Balance");
  account("1100", "Balance");
  journal("VRK", "Verkoop", "Sales");
  journal("BEG", "Beginbalans", "Opening");
  // February: an invoice of 100.00 and a credit note of 30.00.
  book(1, "VRK", 2024, 2, {{"8000", "100.00", "Credit"}, {"1100", "100.00", "Debit"}});
  book(2, "VRK", 2024, 2, {{"8000", "30.00", "Debit"}, {"1100", "30.00", "Credit"}});
  // May: only a credit note, in a journal that is gone (still counted).
  book(3, "GONE", 2024, 5, {{"8000", "20.00", "Debit"}, {"1100", "20.00", "Credit"}});
  // A USD invoice in June counts at its base amount.
  book(4, "VRK", 2024, 6, {{"8000", "500.00", "Credit", "460.00"}, {"1100", "500.00", "Debit"}});
  // Costs in March, less a refund; costs on 7000 are in neither series.
  book(5, "MEM", 2024, 3,
       {{"4000", "40.00", "Debit"}, {"4000", "5.00", "Credit"}, {"7000", "9.00", "Debit"}});
  // Not counted: a balance account with a revenue number, period 0, an
  // opening journal, an unposted booking, another year.
  book(6, "MEM", 2024, 4, {{"8900", "11.00", "Credit"}});
  book(7, "MEM", 2024, 0, {{"8000", "12.00", "Credit"}});
  book(8, "BEG", 2024, 1, {{"8000", "13.00", "Credit"}, {"4000", "13.00", "Debit"}});
  book(9, "VRK", 2024, 7, {{"8000", "14.00", "Credit"}}, false);
  book(10, "VRK", 2023, 7, {{"8000", "15.00", "Credit"}});

  EXPECT_EQ(get_ok("/api/v1/reports/monthly-trend?fiscal_year=2024").dump(),
            std::string(R"({"fiscal_year":2024,"labels":)") + kLabels +
                R"(,"series":[{"name":"Omzet","values":)"
                R"(["0","70.00","0","0","-20.00","460.00","0","0","0","0","0","0"]},)"
                R"({"name":"Kosten","values":)"
                R"(["0","0","35.00","0","0","0","0","0","0","0","0","0"]}]})");

  struct Case {
    const char* kind;
    const char* names;
  } cases[] = {{"&kind=both", R"(["Omzet","Kosten"])"},
               {"&kind=revenue", R"(["Omzet"])"},
               {"&kind=expense", R"(["Kosten"])"},
               {"&kind=expenses", "[]"},
               {"&kind=Both", "[]"},
               {"&kind=", "[]"}};
  for (const Case& c : cases) {
    const json r = get_ok(std::string("/api/v1/reports/monthly-trend?fiscal_year=2024") + c.kind);
    json names = json::array();
    for (const json& s : r["series"]) names.push_back(s["name"]);
    EXPECT_EQ(names.dump(), c.names) << c.kind;
    EXPECT_EQ(r["labels"].dump(), kLabels) << c.kind;
  }
  // A year without bookings: twelve zeros.
  EXPECT_EQ(
      get_ok("/api/v1/reports/monthly-trend?fiscal_year=2022&kind=revenue")["series"][0]["values"]
          .dump(),
      R"(["0","0","0","0","0","0","0","0","0","0","0","0"])");
}

TEST_F(TrendReportsTest, LiquidityTrendRunsFromTheOpeningBalance) {
  for (const char* id : {"1000", "1100", "10", "1150", "1200", "1", "8000"}) {
    account(id, id == std::string("8000") ? "ProfitLoss" : "Balance");
  }
  journal("BEG", "Beginbalans", "Opening");
  // Opening: every earlier year plus this year's period 0; per account from
  // its latest year with an opening line, which restates that account's years
  // before (1100 only here: 1000 and 10 keep 2022 and 2023).
  book(1, "MEM", 2022, 5, {{"1000", "300.00", "Debit"}, {"8000", "300.00", "Credit"}});
  book(2, "MEM", 2023, 12, {{"10", "50.00", "Credit"}, {"8000", "50.00", "Debit"}});
  book(3, "BEG", 2024, 0, {{"1100", " 100.00 ", "Debit"}});
  // Movements: March nets 10.00 on 1000 and 100.00 on 1150; an opening
  // journal in May still moves; amounts in base currency.
  book(4, "MEM", 2024, 3, {{"1000", "12.50", "Debit"}, {"1000", "2.5", "Credit"}});
  book(5, "MEM", 2024, 3, {{"1150", "100.00", "Debit"}});
  book(6, "BEG", 2024, 5, {{"1100", "80.00", "Credit", "75.00"}});
  // Not liquid, not posted, a later year, or not a number.
  book(7, "MEM", 2024, 4, {{"1200", "1.00", "Debit"}, {"1", "2.00", "Debit"}});
  book(8, "MEM", 2024, 6, {{"1000", "3.00", "Debit"}}, false);
  book(9, "MEM", 2025, 1, {{"1000", "4.00", "Debit"}});
  book(10, "MEM", 2024, 8, {{"1000", "abc", "Debit"}});

  EXPECT_EQ(get_ok("/api/v1/reports/liquidity-trend?fiscal_year=2024").dump(),
            std::string(R"({"fiscal_year":2024,"opening_balance":"350.00","labels":)") + kLabels +
                R"(,"series":[{"name":"Liquiditeit","values":["350.00","350.00","460.00",)"
                R"("460.00","385.00","385.00","385.00","385.00","385.00","385.00","385.00",)"
                R"("385.00"]}]})");
  // Before any opening every earlier year counts: 300.00 from 2022.
  const json earlier = get_ok("/api/v1/reports/liquidity-trend?fiscal_year=2023");
  EXPECT_EQ(earlier["opening_balance"], "300.00");
  EXPECT_EQ(earlier["series"][0]["values"][11], "250.00");
  // After it, 2024's closing 385.00: 1100 from its opening on, the others whole.
  const json later = get_ok("/api/v1/reports/liquidity-trend?fiscal_year=2025");
  EXPECT_EQ(later["opening_balance"], "385.00");
  EXPECT_EQ(later["series"][0]["values"][0], "389.00");

  const json none = get_ok("/api/v1/reports/liquidity-trend?fiscal_year=2000");
  EXPECT_EQ(none["opening_balance"], "0");
  EXPECT_EQ(none["series"][0]["values"].dump(),
            R"(["0","0","0","0","0","0","0","0","0","0","0","0"])");
}

class MissingBookingsTest : public TrendReportsTest {
 protected:
  void journals() {
    journal("BNK", "Bank", "Bank");
    journal("KAS", "Kas", "Cash");
    journal("INK", "Inkoop", "Purchase");
    journal("VRK", "Verkoop", "Sales");
    journal("MEM", "Memoriaal", "Memorial");
    journal("BEG", "Beginbalans", "Opening");
    std::int64_t id = 1;
    // 2025 (now June: periods 1 to 5 are over). Bank misses March.
    for (int p : {1, 2, 4, 5}) book(id++, "BNK", 2025, p, {});
    for (int p : {1, 2, 3, 4, 5}) book(id++, "KAS", 2025, p, {});
    // Purchase: only a booking waiting for approval; Sales: only the opening period.
    book(id++, "INK", 2025, 2, {}, false);
    book(id++, "VRK", 2025, 0, {});
    // Sales in 2024: November only.
    book(id++, "VRK", 2024, 11, {});
  }
};

TEST_F(MissingBookingsTest, ReportsEmptyMonthsAndDormantJournals) {
  journals();
  EXPECT_EQ(get_ok("/api/v1/reports/missing-bookings?fiscal_year=2025").dump(),
            R"({"year":2025,"count":3,"items":[)"
            R"({"type":"empty_month","journal_id":"BNK","journal_description":"Bank",)"
            R"("journal_type":"Bank","period_number":3,"year":2025},)"
            R"({"type":"dormant_journal","journal_id":"INK","journal_description":"Inkoop",)"
            R"("journal_type":"Purchase","year":2025},)"
            R"({"type":"dormant_journal","journal_id":"VRK","journal_description":"Verkoop",)"
            R"("journal_type":"Sales","year":2025}]})");
  // The year unset is the current UTC year.
  EXPECT_EQ(get_ok("/api/v1/reports/missing-bookings")["count"], 3);

  // A past year: all twelve periods. Bank, Cash and Purchase are dormant;
  // Sales misses every month but November, latest month first.
  const json past = get_ok("/api/v1/reports/missing-bookings?fiscal_year=2024");
  EXPECT_EQ(past["count"], 14);
  std::string order;
  for (const json& i : past["items"]) {
    order += i["journal_id"].get<std::string>() + ":" +
             (i.contains("period_number") ? i["period_number"].dump() : "-") + " ";
  }
  EXPECT_EQ(order,
            "VRK:12 VRK:10 VRK:9 VRK:8 VRK:7 VRK:6 VRK:5 VRK:4 VRK:3 VRK:2 VRK:1 "
            "BNK:- KAS:- INK:- ");

  // Nothing is over yet: a later year, or the current one in January.
  EXPECT_EQ(get_ok("/api/v1/reports/missing-bookings?fiscal_year=2026").dump(),
            R"({"year":2026,"count":0,"items":[]})");
  clock_.set(*core::Timestamp::parse_rfc3339("2025-01-31T23:00:00+00:00"));
  EXPECT_EQ(get_ok("/api/v1/reports/missing-bookings").dump(),
            R"({"year":2025,"count":0,"items":[]})");
}

TEST_F(MissingBookingsTest, ACompanyWithoutSuchJournalsHasNothingMissing) {
  journal("MEM", "Memoriaal", "Memorial");
  EXPECT_EQ(get_ok("/api/v1/reports/missing-bookings?fiscal_year=2024").dump(),
            R"({"year":2024,"count":0,"items":[]})");
}

TEST_F(TrendReportsTest, StatsSortAccountsByTheSignOfTheirBalance) {
  account("8000", "ProfitLoss");
  account("4000", "ProfitLoss");
  account("4100", "ProfitLoss");
  account("4200", "ProfitLoss");
  account("1100", "Balance");
  book(1, "VRK", 2024, 3, {{"8000", "1000.00", "Credit"}, {"1100", "1000.00", "Debit"}});
  book(2, "INK", 2024, 4, {{"4000", "400.00", "Debit"}, {"1100", "400.00", "Credit"}});
  // A refund larger than the cost: 50.00 of revenue.
  book(3, "INK", 2024, 5, {{"4100", "100.00", "Debit"}, {"4100", "150.00", "Credit"}});
  // Cancelling lines at scale 3 add to neither sum.
  book(4, "MEM", 2024, 6, {{"4200", "10.000", "Debit"}, {"4200", "10.000", "Credit"}});
  // The opening period counts.
  book(5, "BEG", 2024, 0, {{"8000", "5.00", "Credit"}});
  // Not counted: unposted, another year.
  book(6, "VRK", 2024, 7, {{"8000", "7.00", "Credit"}}, false);
  book(7, "VRK", 2023, 7, {{"4000", "8.00", "Debit"}});
  add_company("other");
  mail("default", 1, "pending");
  mail("default", 2, "pending");
  mail("default", 3, "pending");
  mail("default", 4, "processed");
  mail("other", 1, "pending");

  EXPECT_EQ(get_ok("/api/v1/reports/stats?fiscal_year=2024&date=2024-01-31&from=x").dump(),
            R"({"fiscal_year":2024,"revenue":"1055.00","expenses":"400.00",)"
            R"("profit":"655.00","unbooked_transactions":3})");
  EXPECT_EQ(get_ok("/api/v1/reports/stats?fiscal_year=2023").dump(),
            R"({"fiscal_year":2023,"revenue":"0","expenses":"8.00",)"
            R"("profit":"-8.00","unbooked_transactions":3})");

  // A failing count is shown as 0; the figures stand.
  exec("DROP TABLE mailbox_messages");
  EXPECT_EQ(get_ok("/api/v1/reports/stats?fiscal_year=2024")["unbooked_transactions"], 0);
  EXPECT_EQ(get_ok("/api/v1/reports/stats?fiscal_year=2024")["profit"], "655.00");
}

TEST_F(TrendReportsTest, StatsReadEveryProfitAndLossAccount) {
  exec(R"(
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 10050)
      INSERT INTO ledger_accounts (company_id, id, description, account_type)
      SELECT 'default', printf('A%05d', i), 'gen', 'ProfitLoss' FROM n)");
  // Only the last account, far past the first 10,000, has a booking.
  book(1, "MEM", 2024, 2, {{"A10049", "12.34", "Debit"}});
  EXPECT_EQ(get_ok("/api/v1/reports/stats?fiscal_year=2024")["expenses"], "12.34");
}

TEST_F(TrendReportsTest, DefaultYearIsUtcForTheTrendsAndLocalForTheStats) {
  // 23:30 UTC on New Year's Eve is already 2026 an hour east of UTC.
  clock_.set(*core::Timestamp::parse_rfc3339("2025-12-31T23:30:00+00:00"));
  clock_.set_local_offset(3600);
  admin_ = add_session("boss");
  EXPECT_EQ(get_ok("/api/v1/reports/monthly-trend")["fiscal_year"], 2025);
  EXPECT_EQ(get_ok("/api/v1/reports/liquidity-trend")["fiscal_year"], 2025);
  EXPECT_EQ(get_ok("/api/v1/reports/missing-bookings")["year"], 2025);
  EXPECT_EQ(get_ok("/api/v1/reports/stats")["fiscal_year"], 2026);
}

const char* const kRoutes[] = {"monthly-trend", "liquidity-trend", "missing-bookings", "stats"};

TEST_F(TrendReportsTest, AccessAndQueryRefusals) {
  for (const char* path : kRoutes) {
    const std::string target = std::string("/api/v1/reports/") + path;
    auto denied = send("GET", target, session_headers(add_session("nobody")));
    EXPECT_EQ(denied.status, 400) << path;
    EXPECT_NE(denied.body.find("error.permission_denied"), std::string::npos) << denied.body;
    auto allowed = send("GET", target, session_headers(add_session("reader")));
    EXPECT_EQ(allowed.status, 200) << path << ": " << allowed.body;
    EXPECT_EQ(send("GET", target).status, 401) << path;

    for (const char* query : {"?fiscal_year=abc", "?fiscal_year=2147483648",
                              "?fiscal_year=2024&fiscal_year=2023", "?fiscal_year="}) {
      auto bad = send("GET", target + query, session_headers(admin_));
      EXPECT_EQ(bad.status, 400) << path << query;
      EXPECT_EQ(bad.body.rfind("Failed to deserialize query string: ", 0), 0U) << bad.body;
    }
  }
}

// No year in the range of the query breaks a report: years at the ends of the
// 32-bit range and years no calendar date can hold answer like any other.
TEST_F(TrendReportsTest, YearsAtTheEndsOfTheRangeAnswer) {
  journal("BNK", "Bank", "Bank");
  for (const char* path : kRoutes) {
    for (const char* year : {"-2147483648", "0", "10000", "2147483647"}) {
      const json r = get_ok(std::string("/api/v1/reports/") + path + "?fiscal_year=" + year);
      const char* key = std::string(path) == "missing-bookings" ? "year" : "fiscal_year";
      EXPECT_EQ(r[key].dump(), year) << path;
    }
  }
  // Past years look at all twelve months; later ones at none.
  EXPECT_EQ(get_ok("/api/v1/reports/missing-bookings?fiscal_year=-2147483648")["count"], 1);
  EXPECT_EQ(get_ok("/api/v1/reports/missing-bookings?fiscal_year=2147483647")["count"], 0);
}

TEST_F(TrendReportsTest, AFailingStatementIsAStorageError) {
  journal("BNK", "Bank", "Bank");
  exec("ALTER TABLE journals RENAME TO journals_moved");
  for (const char* target : {"/api/v1/reports/monthly-trend?fiscal_year=2024",
                             "/api/v1/reports/missing-bookings?fiscal_year=2024"}) {
    auto r = send("GET", target, session_headers(admin_));
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(json::parse(r.body)["error_key"], "error.storage") << r.body;
  }
  // A year with nothing over reads nothing, so it still answers.
  EXPECT_EQ(get_ok("/api/v1/reports/missing-bookings?fiscal_year=2026")["count"], 0);
  // Without revenue or costs chosen the monthly trend reads nothing either.
  EXPECT_EQ(get_ok("/api/v1/reports/monthly-trend?fiscal_year=2024&kind=none")["series"].dump(),
            "[]");
}

}  // namespace
}  // namespace tallvane::api::testing
