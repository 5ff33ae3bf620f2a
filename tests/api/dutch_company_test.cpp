// A small Dutch trading company booked end to end through the API — chart,
// journals, relations, periods and bookings — and then read back through the
// VAT return boxes, the ICP statement and every financial report, each figure
// worked out by hand beside its check.
//
// The company: founded in 2024 with 10000.00 capital, a cash sale and a rent
// bill that year. In 2025 (today is Thursday 15 May 2025): sales at 21% and
// 9% to a Dutch bakery, goods to Germany (with a credit note) and France at
// 0% under the reverse charge, an export invoice in dollars to the USA, a
// purchase and two rent bills with input VAT, and the bank moving some of it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "support/booking_body.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
using core::Decimal;

constexpr const char* Dr = "Debit";
constexpr const char* Cr = "Credit";

using Line = tallvane::testing::BookingLine;

using tallvane::testing::dec;

Decimal plus(const Decimal& a, const Decimal& b) { return a.checked_add(b).value(); }

class DutchCompanyTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    clock_.set(*core::Timestamp::parse_rfc3339("2025-05-15T10:00:00+00:00"));
    add_user("boss", {{"default", "Admin"}}, {"default"});
    admin_ = add_session("boss");
    start();
    ASSERT_NO_FATAL_FAILURE(set_up_company());
    ASSERT_NO_FATAL_FAILURE(book_2024());
    ASSERT_NO_FATAL_FAILURE(book_2025());
  }

  http::ClientResponse as_admin(const std::string& method, const std::string& target,
                                std::optional<std::string> body = std::nullopt) {
    return send(method, target, session_headers(admin_), std::move(body));
  }
  json get_ok(const std::string& target) {
    auto r = as_admin("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json::object();
  }
  void post_ok(const std::string& target, const json& body) {
    auto r = as_admin("POST", target, body.dump());
    ASSERT_EQ(r.status, 200) << target << " " << body.dump() << ": " << r.body;
  }

  void set_up_company() {
    struct Account {
      const char* id;
      const char* description;
      const char* type;
      const char* category;
    } chart[] = {
        {"0500", "Eigen vermogen", "Balance", nullptr},
        {"0590", "Resultaat boekjaar", "Balance", nullptr},
        {"1100", "Bank", "Balance", nullptr},
        {"1300", "Debiteuren", "Balance", nullptr},
        {"1510", "Te vorderen btw", "Balance", nullptr},
        {"1520", "Af te dragen btw hoog", "Balance", nullptr},
        {"1521", "Af te dragen btw laag", "Balance", nullptr},
        {"1600", "Crediteuren", "Balance", nullptr},
        {"4000", "Inkoop handelsgoederen", "ProfitLoss", "Kostprijs omzet"},
        {"4300", "Huisvestingskosten", "ProfitLoss", "Huisvesting"},
        {"8000", "Omzet hoog tarief", "ProfitLoss", "Omzet"},
        {"80003", "Omzet ICP goederen", "ProfitLoss", "Omzet"},
        {"8010", "Omzet laag tarief", "ProfitLoss", "Omzet"},
        {"8200", "Omzet export", "ProfitLoss", "Omzet"},
    };
    for (const Account& a : chart) {
      json body = {{"company_id", "default"},
                   {"id", a.id},
                   {"description", a.description},
                   {"account_type", a.type}};
      if (a.category != nullptr) body["category"] = a.category;
      ASSERT_NO_FATAL_FAILURE(post_ok("/api/v1/ledger", body));
    }
    const std::vector<std::vector<std::string>> journals = {{"MEMO", "Memoriaal", "Memorial"},
                                                            {"VERKOOP", "Verkoopboek", "Sales"},
                                                            {"INKOOP", "Inkoopboek", "Purchase"},
                                                            {"BANK", "Bank", "Bank"},
                                                            {"KAS", "Kas", "Cash"}};
    for (const auto& j : journals) {
      ASSERT_NO_FATAL_FAILURE(post_ok("/api/v1/journals", {{"company_id", "default"},
                                                           {"id", j[0]},
                                                           {"description", j[1]},
                                                           {"journal_type", j[2]}}));
    }
    const std::vector<std::vector<std::string>> relations = {
        {"DEB01", "Bakkerij Jansen BV", "NL", "NL001234567B01"},
        {"DEB02", "Müller GmbH", "DE", "DE 123 456 789"},
        {"DEB03", "Acme Inc.", "US", ""},
        {"DEB04", "Dupont SARL", "FR", "FR12345678901"},
        {"CRED01", "Groothandel De Vries BV", "NL", "NL009876543B01"},
        {"CRED02", "Pand Beheer BV", "NL", "NL005555555B01"}};
    for (const auto& r : relations) {
      json body = {{"company_id", "default"},
                   {"id", r[0]},
                   {"name", r[1]},
                   {"tax_registration_country", r[2]},
                   {"street_address",
                    {{"street", "Hoofdstraat 1"},
                     {"city", "Utrecht"},
                     {"postal_code", "3511AA"},
                     {"country", r[2]}}},
                   {"bank_accounts", json::array()}};
      if (!r[3].empty()) body["tax_ident"] = r[3];
      ASSERT_NO_FATAL_FAILURE(post_ok("/api/v1/relations", body));
    }
    ASSERT_NO_FATAL_FAILURE(post_ok("/api/v1/periods?year=2024", json::object()));
    ASSERT_NO_FATAL_FAILURE(post_ok("/api/v1/periods?year=2025", json::object()));
  }

  // One booking in the month's period; a foreign currency comes with the
  // rate the invoice states.
  void book(const std::string& journal, const std::string& date, const std::string& description,
            const std::vector<Line>& lines, const std::string& currency = "",
            const std::string& rate = "") {
    const json body =
        tallvane::testing::booking_body({"", journal, date, std::stoi(date.substr(0, 4)),
                                         std::stoi(date.substr(5, 2)), description, currency, rate},
                                        lines);
    auto r = as_admin("POST", "/api/v1/journals/book?force=true", body.dump());
    ASSERT_EQ(r.status, 200) << description << ": " << r.body;
    ASSERT_EQ(json::parse(r.body)["status"], "created") << r.body;
  }

  void book_2024() {
    ASSERT_NO_FATAL_FAILURE(book("MEMO", "2024-01-02", "Storting kapitaal",
                                 {{"1100", "10000.00", Dr}, {"0500", "10000.00", Cr}}));
    // A cash sale of 2000.00 + 21% = 2420.00 straight into the bank.
    ASSERT_NO_FATAL_FAILURE(
        book("VERKOOP", "2024-06-14", "Kassaverkoop",
             {{"1100", "2420.00", Dr}, {"8000", "2000.00", Cr}, {"1520", "420.00", Cr}}));
    // Rent 1000.00 + 21% = 1210.00 paid from the bank.
    ASSERT_NO_FATAL_FAILURE(
        book("INKOOP", "2024-09-10", "Huur september",
             {{"4300", "1000.00", Dr}, {"1510", "210.00", Dr}, {"1100", "1210.00", Cr}}));
  }

  void book_2025() {
    const std::vector<std::function<void()>> bookings = {
        // 1000.00 + 21% = 1210.00.
        [&] {
          book("VERKOOP", "2025-01-15", "F2025-001 brood hoog",
               {{"1300", "1210.00", Dr, "DEB01", "F2025-001"},
                {"8000", "1000.00", Cr, "DEB01"},
                {"1520", "210.00", Cr}});
        },
        // 800.00 + 21% = 968.00.
        [&] {
          book("INKOOP", "2025-01-20", "INK-501 handelsgoederen",
               {{"4000", "800.00", Dr},
                {"1510", "168.00", Dr},
                {"1600", "968.00", Cr, "CRED01", "INK-501"}});
        },
        // 500.00 + 9% = 545.00.
        [&] {
          book("VERKOOP", "2025-02-10", "F2025-002 brood laag",
               {{"1300", "545.00", Dr, "DEB01", "F2025-002"},
                {"8010", "500.00", Cr, "DEB01"},
                {"1521", "45.00", Cr}});
        },
        [&] {
          book("BANK", "2025-02-14", "Ontvangst F2025-001",
               {{"1100", "1210.00", Dr}, {"1300", "1210.00", Cr, "DEB01", "F2025-001"}});
        },
        // Goods to Germany, 0% with the VAT reverse-charged to the buyer.
        [&] {
          book("VERKOOP", "2025-02-20", "F2025-003 ICP",
               {{"1300", "2500.00", Dr, "DEB02", "F2025-003"}, {"80003", "2500.00", Cr, "DEB02"}});
        },
        // 1500.00 + 21% = 1815.00.
        [&] {
          book("INKOOP", "2025-03-01", "HUUR-03 huur maart",
               {{"4300", "1500.00", Dr},
                {"1510", "315.00", Dr},
                {"1600", "1815.00", Cr, "CRED02", "HUUR-03"}});
        },
        // A credit note of 200.00 on the German goods, under its own number.
        [&] {
          book("VERKOOP", "2025-03-05", "F2025-004 creditnota ICP",
               {{"80003", "200.00", Dr, "DEB02"}, {"1300", "200.00", Cr, "DEB02", "F2025-004"}});
        },
        [&] {
          book("BANK", "2025-03-10", "Betaling INK-501",
               {{"1600", "968.00", Dr, "CRED01", "INK-501"}, {"1100", "968.00", Cr}});
        },
        // USD 1234.56 at 0.9213 = 1137.400128 EUR, rounded to 1137.40.
        [&] {
          book("VERKOOP", "2025-03-20", "F2025-005 export USA",
               {{"1300", "1234.56", Dr, "DEB03", "F2025-005"}, {"8200", "1234.56", Cr, "DEB03"}},
               "USD", "0.9213");
        },
        [&] {
          book("VERKOOP", "2025-03-25", "F2025-008 ICP Frankrijk",
               {{"1300", "750.00", Dr, "DEB04", "F2025-008"}, {"80003", "750.00", Cr, "DEB04"}});
        },
        // 1000.00 of the German invoice is paid.
        [&] {
          book("BANK", "2025-04-15", "Ontvangst deel F2025-003",
               {{"1100", "1000.00", Dr}, {"1300", "1000.00", Cr, "DEB02", "F2025-003"}});
        },
        [&] {
          book("VERKOOP", "2025-04-24", "F2025-006 ICP",
               {{"1300", "1800.00", Dr, "DEB02", "F2025-006"}, {"80003", "1800.00", Cr, "DEB02"}});
        },
        [&] {
          book("INKOOP", "2025-05-01", "HUUR-05 huur mei",
               {{"4300", "1500.00", Dr},
                {"1510", "315.00", Dr},
                {"1600", "1815.00", Cr, "CRED02", "HUUR-05"}});
        },
        // 200.00 + 21% = 242.00.
        [&] {
          book("VERKOOP", "2025-05-12", "F2025-007 brood hoog",
               {{"1300", "242.00", Dr, "DEB01", "F2025-007"},
                {"8000", "200.00", Cr, "DEB01"},
                {"1520", "42.00", Cr}});
        },
    };
    for (const auto& b : bookings) ASSERT_NO_FATAL_FAILURE(b());
  }

  std::string admin_;
};

// "account debit credit balance" per line of a trial balance.
std::vector<std::string> trial_lines(const json& tb) {
  std::vector<std::string> out;
  for (const json& l : tb["lines"]) {
    out.push_back(l["account_id"].get<std::string>() + " " + l["debit"].get<std::string>() + " " +
                  l["credit"].get<std::string>() + " " + l["balance"].get<std::string>());
  }
  return out;
}

// "account amount" per line of a list of statement lines.
std::vector<std::string> amount_lines(const json& lines) {
  std::vector<std::string> out;
  for (const json& l : lines) {
    out.push_back(l["account_id"].get<std::string>() + " " + l["amount"].get<std::string>());
  }
  return out;
}

TEST_F(DutchCompanyTest, VatReturnBoxesOfTheFirstQuarter) {
  struct Box {
    const char* rubriek;
    std::vector<std::string> accounts;
    const char* description;
  } boxes[] = {
      {"1a", {"8000", "1520"}, "Leveringen/diensten belast met hoog tarief"},
      {"1b", {"8010", "1521"}, "Leveringen/diensten belast met laag tarief"},
      {"3a", {"8200"}, "Leveringen naar landen buiten de EU"},
      {"3b", {"80003"}, "Leveringen naar of diensten in landen binnen de EU"},
      {"5b", {"1510"}, "Voorbelasting"},
  };
  for (const Box& b : boxes) {
    auto r = as_admin(
        "POST", "/api/v1/vat/ob-mapping",
        json{{"rubriek", b.rubriek}, {"account_ids", b.accounts}, {"description", b.description}}
            .dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"saved","rubriek":")" + std::string(b.rubriek) +
                          R"(","accounts":)" + std::to_string(b.accounts.size()) + "}");
  }
  const json mapping = get_ok("/api/v1/vat/ob-mapping");
  EXPECT_EQ(mapping.dump(),
            R"({"items":[)"
            R"({"rubriek":"1a","account_ids":["1520","8000"],)"
            R"("description":"Leveringen/diensten belast met hoog tarief"},)"
            R"({"rubriek":"1b","account_ids":["1521","8010"],)"
            R"("description":"Leveringen/diensten belast met laag tarief"},)"
            R"({"rubriek":"3a","account_ids":["8200"],)"
            R"("description":"Leveringen naar landen buiten de EU"},)"
            R"({"rubriek":"3b","account_ids":["80003"],)"
            R"("description":"Leveringen naar of diensten in landen binnen de EU"},)"
            R"({"rubriek":"5b","account_ids":["1510"],"description":"Voorbelasting"}]})");

  // The quarter as the user reads it: the trial balance as at 31 March (the
  // year began on 1 January), each box's mapped accounts from the mapping
  // read back; turnover on the profit-and-loss accounts, VAT on the balance
  // accounts, credits counted positive.
  const json tb = get_ok("/api/v1/reports/trial-balance?fiscal_year=2025&date=2025-03-31");
  EXPECT_EQ(tb["date"], "2025-03-31");
  struct Figures {
    const char* rubriek;
    const char* turnover;
    const char* vat;
  } expected[] = {
      // 1000.00 sold at 21% (F2025-001) and 1000.00 x 21% = 210.00; May's sale is not in Q1.
      {"1a", "1000.00", "210.00"},
      // 500.00 at 9% (F2025-002): 45.00.
      {"1b", "500.00", "45.00"},
      // Export: USD 1234.56 x 0.9213 = 1137.40 EUR, no VAT.
      {"3a", "1137.40", "0"},
      // Intra-EU goods: 2500.00 - 200.00 credit note + 750.00 = 3050.00, no VAT.
      {"3b", "3050.00", "0"},
      // Input VAT 168.00 + 315.00 = 483.00, a debit: -483.00.
      {"5b", "0", "-483.00"},
  };
  Decimal vat_due;
  ASSERT_EQ(mapping["items"].size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const json& box = mapping["items"][i];
    ASSERT_EQ(box["rubriek"], expected[i].rubriek);
    Decimal turnover;
    Decimal vat;
    for (const json& account : box["account_ids"]) {
      bool found = false;
      for (const json& l : tb["lines"]) {
        if (l["account_id"] != account) continue;
        found = true;
        const Decimal credit = -dec(l["balance"].get<std::string>());
        if (l["account_type"] == "ProfitLoss") {
          turnover = plus(turnover, credit);
        } else {
          vat = plus(vat, credit);
        }
      }
      EXPECT_TRUE(found) << account << " has no line in the first quarter";
    }
    EXPECT_EQ(turnover, dec(expected[i].turnover))
        << expected[i].rubriek << " turnover " << turnover.to_string();
    EXPECT_EQ(vat, dec(expected[i].vat)) << expected[i].rubriek << " VAT " << vat.to_string();
    vat_due = plus(vat_due, vat);
  }
  // 210.00 + 45.00 - 483.00 = -228.00: the quarter is a refund of 228.00.
  EXPECT_EQ(vat_due, dec("-228.00")) << vat_due.to_string();

  // The turnover boxes together are the quarter's revenue:
  // 1000.00 + 500.00 + 1137.40 + 3050.00 = 5687.40; costs 800.00 + 1500.00 = 2300.00.
  const json q1 =
      get_ok("/api/v1/reports/profit-loss?fiscal_year=2025&from=2025-01-01&to=2025-03-31");
  EXPECT_EQ(q1["total_revenue"], "5687.40");
  EXPECT_EQ(q1["total_expenses"], "2300.00");
  EXPECT_EQ(q1["net_result"], "3387.40");
}

TEST_F(DutchCompanyTest, IcpStatementAndCsvOfEachQuarter) {
  // Germany: 2500.00 - 200.00 = 2300.00 goods, the VAT number without its
  // blanks; France 750.00. Dutch sales and the US export are not on 80003.
  const json q1 = get_ok("/api/v1/vat/icp?year=2025&quarter=1");
  EXPECT_EQ(q1.dump(), json::parse(R"({"year":2025,"quarter":1,"period_from":"2025-01-01",)"
                                   R"("period_to":"2025-03-31","items":[)"
                                   R"({"relation_id":"DEB02","relation_name":"Müller GmbH",)"
                                   R"("country_code":"DE","vat_number":"DE123456789",)"
                                   R"("amount_goods":"2300.00","amount_services":"0.00",)"
                                   R"("total":"2300.00"},)"
                                   R"({"relation_id":"DEB04","relation_name":"Dupont SARL",)"
                                   R"("country_code":"FR","vat_number":"FR12345678901",)"
                                   R"("amount_goods":"750.00","amount_services":"0.00",)"
                                   R"("total":"750.00"}],"warnings":[],)"
                                   R"("total_goods":"3050.00","total_services":"0.00",)"
                                   R"("grand_total":"3050.00"})")
                           .dump());
  // Box 3b and the ICP statement tell the same 3050.00.
  auto csv = as_admin("GET", "/api/v1/vat/icp/csv?year=2025&quarter=1");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.body,
            "Land;BTW-nummer;Relatie;Leveringen (EUR);Diensten (EUR);Totaal (EUR)\n"
            "DE;DE123456789;\"Müller GmbH\";2300,00;0,00;2300,00\n"
            "FR;FR12345678901;\"Dupont SARL\";750,00;0,00;750,00\n"
            "TOTAAL;;;3050,00;0,00;3050,00\n");
  EXPECT_EQ(csv.headers.get("content-type").value_or(""), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.headers.get("content-disposition").value_or(""),
            "attachment; filename=\"icp-2025-Q1.csv\"");

  // Second quarter: only F2025-006, 1800.00 to Germany.
  const json q2 = get_ok("/api/v1/vat/icp?year=2025&quarter=2");
  ASSERT_EQ(q2["items"].size(), 1U) << q2.dump();
  EXPECT_EQ(q2["items"][0]["relation_id"], "DEB02");
  EXPECT_EQ(q2["items"][0]["amount_goods"], "1800.00");
  EXPECT_EQ(q2["grand_total"], "1800.00");
  EXPECT_EQ(as_admin("GET", "/api/v1/vat/icp/csv?year=2025&quarter=2").body,
            "Land;BTW-nummer;Relatie;Leveringen (EUR);Diensten (EUR);Totaal (EUR)\n"
            "DE;DE123456789;\"Müller GmbH\";1800,00;0,00;1800,00\n"
            "TOTAAL;;;1800,00;0,00;1800,00\n");
}

TEST_F(DutchCompanyTest, StatementsOfTheYearSoFar) {
  // No query: this year (2025) as of today; the 2024 bookings stay out.
  const json tb = get_ok("/api/v1/reports/trial-balance");
  EXPECT_EQ(tb["date"], "2025-05-15");
  EXPECT_EQ(trial_lines(tb),
            (std::vector<std::string>{
                // Bank: in 1210.00 + 1000.00 = 2210.00, out 968.00.
                "1100 2210.00 968.00 1242.00",
                // Debtors: 1210.00 + 545.00 + 2500.00 + 1137.40 + 750.00 + 1800.00 + 242.00
                // = 8184.40; credit note 200.00 + received 1210.00 + 1000.00 = 2410.00.
                "1300 8184.40 2410.00 5774.40",
                // Input VAT 168.00 + 315.00 + 315.00.
                "1510 798.00 0 798.00",
                // VAT 21%: 210.00 + 42.00; VAT 9%: 45.00.
                "1520 0 252.00 -252.00",
                "1521 0 45.00 -45.00",
                // Creditors: paid 968.00; billed 968.00 + 1815.00 + 1815.00 = 4598.00.
                "1600 968.00 4598.00 -3630.00",
                "4000 800.00 0 800.00",
                // Rent 1500.00 + 1500.00.
                "4300 3000.00 0 3000.00",
                // 1000.00 + 200.00.
                "8000 0 1200.00 -1200.00",
                // 2500.00 + 750.00 + 1800.00 = 5050.00, less the 200.00 credit note.
                "80003 200.00 5050.00 -4850.00",
                "8010 0 500.00 -500.00",
                // The dollar invoice at its base amount.
                "8200 0 1137.40 -1137.40",
            }));
  // 2210.00 + 8184.40 + 798.00 + 968.00 + 800.00 + 3000.00 + 200.00 = 16160.40, and
  // 968.00 + 2410.00 + 252.00 + 45.00 + 4598.00 + 1200.00 + 5050.00 + 500.00 + 1137.40
  // = 16160.40.
  EXPECT_EQ(tb["total_debit"], "16160.40");
  EXPECT_EQ(tb["total_credit"], "16160.40");

  const json bs = get_ok("/api/v1/reports/balance-sheet");
  EXPECT_EQ(bs["date"], "2025-05-15");
  // The balance-sheet accounts carry 2024 (no year-end close yet): the bank
  // 10000.00 + 2420.00 - 1210.00 + 1242.00 = 12452.00, input VAT 210.00 + 798.00,
  // VAT 21% 420.00 + 252.00 and the capital paid in.
  EXPECT_EQ(amount_lines(bs["assets"]),
            (std::vector<std::string>{"1100 12452.00", "1300 5774.40", "1510 1008.00"}));
  EXPECT_EQ(
      amount_lines(bs["liabilities"]),
      (std::vector<std::string>{"0500 10000.00", "1520 672.00", "1521 45.00", "1600 3630.00"}));
  // 12452.00 + 5774.40 + 1008.00 = 19234.40; 10000.00 + 672.00 + 45.00 + 3630.00 =
  // 14347.00; they differ by the results not yet closed: 1000.00 (2024) + 3887.40 (2025).
  EXPECT_EQ(bs["total_assets"], "19234.40");
  EXPECT_EQ(bs["total_liabilities"], "14347.00");

  const json pl = get_ok("/api/v1/reports/profit-loss?fiscal_year=2025");
  EXPECT_EQ(pl["from_date"], "2025-01-01");
  EXPECT_EQ(pl["to_date"], "2025-12-31");
  EXPECT_EQ(amount_lines(pl["revenue"]), (std::vector<std::string>{"8000 1200.00", "80003 4850.00",
                                                                   "8010 500.00", "8200 1137.40"}));
  EXPECT_EQ(pl["revenue"][0]["category"], "Omzet");
  EXPECT_EQ(amount_lines(pl["expenses"]),
            (std::vector<std::string>{"4000 800.00", "4300 3000.00"}));
  // 1200.00 + 4850.00 + 500.00 + 1137.40 = 7687.40; 800.00 + 3000.00 = 3800.00;
  // 7687.40 - 3800.00 = 3887.40, which is also 7814.40 - 3927.00 on the balance sheet.
  EXPECT_EQ(pl["total_revenue"], "7687.40");
  EXPECT_EQ(pl["total_expenses"], "3800.00");
  EXPECT_EQ(pl["net_result"], "3887.40");

  EXPECT_EQ(get_ok("/api/v1/reports/stats").dump(),
            R"({"fiscal_year":2025,"revenue":"7687.40","expenses":"3800.00",)"
            R"("profit":"3887.40","unbooked_transactions":0})");
  // 2024: 2000.00 revenue, 1000.00 rent.
  EXPECT_EQ(get_ok("/api/v1/reports/stats?fiscal_year=2024")["profit"], "1000.00");
}

TEST_F(DutchCompanyTest, DebtorsCreditorsAndTheirAge) {
  // At base amounts: the dollar invoice counts as 1137.40.
  EXPECT_EQ(get_ok("/api/v1/reports/debtors?fiscal_year=2025").dump(),
            json::parse(
                // Jansen: 1210.00 + 545.00 + 242.00 = 1997.00 billed, 1210.00 received.
                R"({"type":"debtors","fiscal_year":2025,"items":[)"
                R"({"relation_id":"DEB01","relation_name":"Bakkerij Jansen BV",)"
                R"("debit":"1997.00","credit":"1210.00","balance":"787.00"},)"
                // Müller: 2500.00 + 1800.00 = 4300.00; 200.00 + 1000.00 = 1200.00.
                R"({"relation_id":"DEB02","relation_name":"Müller GmbH",)"
                R"("debit":"4300.00","credit":"1200.00","balance":"3100.00"},)"
                R"({"relation_id":"DEB03","relation_name":"Acme Inc.",)"
                R"("debit":"1137.40","credit":"0","balance":"1137.40"},)"
                R"({"relation_id":"DEB04","relation_name":"Dupont SARL",)"
                R"("debit":"750.00","credit":"0","balance":"750.00"}],)"
                // 787.00 + 3100.00 + 1137.40 + 750.00 = 5774.40, the debtors account.
                R"("total_open":"5774.40"})")
                .dump());
  // De Vries is paid in full (968.00 - 968.00) and left out; rent 1815.00 twice is open.
  EXPECT_EQ(get_ok("/api/v1/reports/creditors?fiscal_year=2025").dump(),
            R"({"type":"creditors","fiscal_year":2025,"items":[)"
            R"({"relation_id":"CRED02","relation_name":"Pand Beheer BV",)"
            R"("debit":"0","credit":"3630.00","balance":"3630.00"}],"total_open":"3630.00"})");

  // Age in days to today, 15 May: 15 Jan 120, 10 Feb 94, 14 Feb 90, 20 Feb 84,
  // 5 Mar 71, 20 Mar 56, 25 Mar 51, 15 Apr 30, 24 Apr 21, 12 May 3.
  auto buckets = [](const json& aging) {
    std::vector<std::string> out;
    auto row = [](const std::string& name, const json& b) {
      return name + " " + b["bucket_0_30"].get<std::string>() + " " +
             b["bucket_31_60"].get<std::string>() + " " + b["bucket_61_90"].get<std::string>() +
             " " + b["bucket_90_plus"].get<std::string>() + " " + b["total"].get<std::string>();
    };
    for (const json& item : aging["items"]) out.push_back(row(item["relation_id"], item));
    out.push_back(row("totals", aging["totals"]));
    return out;
  };
  const json debtors = get_ok("/api/v1/reports/aging");
  EXPECT_EQ(debtors["type"], "debtors");
  EXPECT_EQ(debtors["fiscal_year"], 2025);
  EXPECT_EQ(debtors["date"], "2025-05-15");
  EXPECT_EQ(buckets(debtors),
            (std::vector<std::string>{
                // 242.00 (3 days); received 1210.00 (90 days); 1210.00 + 545.00 (120, 94).
                "DEB01 242.00 0 -1210.00 1755.00 787.00",
                // 1800.00 - 1000.00 (21, 30 days); 2500.00 - 200.00 (84, 71 days).
                "DEB02 800.00 0 2300.00 0 3100.00",
                "DEB03 0 1137.40 0 0 1137.40",
                "DEB04 0 750.00 0 0 750.00",
                // 242.00 + 800.00; 1137.40 + 750.00; -1210.00 + 2300.00; 1755.00.
                "totals 1042.00 1887.40 1090.00 1755.00 5774.40",
            }));
  // Creditors: rent of 1 May (14 days) and 1 March (75 days); De Vries nets to zero.
  EXPECT_EQ(buckets(get_ok("/api/v1/reports/aging?type=creditors&fiscal_year=2025")),
            (std::vector<std::string>{"CRED02 1815.00 0 1815.00 0 3630.00",
                                      "totals 1815.00 0 1815.00 0 3630.00"}));
}

TEST_F(DutchCompanyTest, ComparisonWithTheFirstYearAndTheAnnualAccounts) {
  const json cmp = get_ok("/api/v1/reports/comparison");
  EXPECT_EQ(cmp["year1"], 2024);
  EXPECT_EQ(cmp["year2"], 2025);
  std::vector<std::string> lines;
  for (const json& l : cmp["lines"]) {
    lines.push_back(
        l["account_id"].get<std::string>() + " " + l["year1_balance"].get<std::string>() + " " +
        l["year2_balance"].get<std::string>() + " " + l["difference"].get<std::string>() + " " +
        l["percentage_change"].get<std::string>());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       // 0 - -10000.00 = 10000.00; 10000.00 x 100 / -10000.00 = -100.
                       "0500 -10000.00 0 10000.00 -100.0",
                       // 10000.00 + 2420.00 - 1210.00 = 11210.00; 1242.00 - 11210.00 =
                       // -9968.00; -996800 / 11210 = -88.92.
                       "1100 11210.00 1242.00 -9968.00 -88.9",
                       "1300 0 5774.40 5774.40 0.0",
                       // 588.00 x 100 / 210.00 = 280.
                       "1510 210.00 798.00 588.00 280.0",
                       // -252.00 - -420.00 = 168.00; 16800 / -420 = -40.
                       "1520 -420.00 -252.00 168.00 -40.0",
                       "1521 0 -45.00 -45.00 0.0",
                       "1600 0 -3630.00 -3630.00 0.0",
                       "4000 0 800.00 800.00 0.0",
                       // 2000.00 x 100 / 1000.00 = 200.
                       "4300 1000.00 3000.00 2000.00 200.0",
                       // 800.00 x 100 / -2000.00 = -40.
                       "8000 -2000.00 -1200.00 800.00 -40.0",
                       "80003 0 -4850.00 -4850.00 0.0",
                       "8010 0 -500.00 -500.00 0.0",
                       "8200 0 -1137.40 -1137.40 0.0",
                   }));
  // 2024: 10000.00 + 2420.00 + 1000.00 + 210.00 = 13630.00 on either side.
  EXPECT_EQ(cmp["totals"].dump(), R"({"year1_debit":"13630.00","year1_credit":"13630.00",)"
                                  R"("year2_debit":"16160.40","year2_credit":"16160.40"})");

  const json annual = get_ok("/api/v1/reports/annual-accounts?fiscal_year=2025");
  EXPECT_EQ(annual["company_name"], "Mijn Administratie");
  EXPECT_EQ(annual["fiscal_year"], 2025);
  EXPECT_EQ(annual["generated_at"], "2025-05-15T10:00:00+00:00");
  for (const auto& [key, path] :
       std::vector<std::pair<std::string, std::string>>{{"trial_balance", "trial-balance"},
                                                        {"balance_sheet", "balance-sheet"},
                                                        {"profit_loss", "profit-loss"},
                                                        {"debtors", "debtors"},
                                                        {"creditors", "creditors"}}) {
    EXPECT_EQ(annual[key].dump(), get_ok("/api/v1/reports/" + path + "?fiscal_year=2025").dump())
        << key;
  }
  // The same figures as worked out for each statement above.
  EXPECT_EQ(annual["trial_balance"]["total_debit"], "16160.40");
  EXPECT_EQ(annual["balance_sheet"]["total_assets"], "19234.40");
  EXPECT_EQ(annual["profit_loss"]["net_result"], "3887.40");
  EXPECT_EQ(annual["debtors"]["total_open"], "5774.40");
  EXPECT_EQ(annual["creditors"]["total_open"], "3630.00");
  // The first year: 2000.00 - 1000.00.
  EXPECT_EQ(get_ok("/api/v1/reports/annual-accounts?fiscal_year=2024")["profit_loss"]["net_result"],
            "1000.00");
}

// "week ending inflow outflow net balance" per week of a forecast.
std::vector<std::string> forecast_weeks(const json& f) {
  std::vector<std::string> out;
  for (const json& w : f["items"]) {
    out.push_back(std::to_string(w["week"].get<int>()) + " " + w["week_ending"].get<std::string>() +
                  " " + w["inflow"].get<std::string>() + " " + w["outflow"].get<std::string>() +
                  " " + w["net"].get<std::string>() + " " + w["balance"].get<std::string>());
  }
  return out;
}

TEST_F(DutchCompanyTest, LiquidityForecastFromTheOpenInvoices) {
  // Bank today, all years: 10000.00 + 2420.00 - 1210.00 + 1210.00 - 968.00 + 1000.00
  // = 12452.00. Open invoices, due 30 days after their latest line (today when
  // that has passed), in the week of that day:
  //   F2025-002 545.00, due 12 Mar -> week 1 in;
  //   F2025-003 2500.00 - 1000.00 = 1500.00, last line 15 Apr, due today -> week 1 in;
  //   F2025-004 credit note -200.00, due 4 Apr -> week 1 out;
  //   F2025-005 1137.40 (base), due 19 Apr -> week 1 in;
  //   F2025-008 750.00, due 24 Apr -> week 1 in;
  //   HUUR-03 -1815.00, due 31 Mar -> week 1 out;
  //   F2025-006 1800.00, due 24 May (day 9) -> week 2 in;
  //   HUUR-05 -1815.00, due 31 May (day 16) -> week 3 out;
  //   F2025-007 242.00, due 11 Jun (day 27) -> week 4 in;
  //   F2025-001 and INK-501 are paid.
  const json f = get_ok("/api/v1/reports/liquidity-forecast");
  EXPECT_EQ(f["starting_balance"], "12452.00");
  EXPECT_EQ(f["as_of"], "2025-05-15");
  EXPECT_EQ(f["weeks"], 12);
  EXPECT_EQ(f["payment_days"], 30);
  std::vector<std::string> expected = {
      // In 545.00 + 1500.00 + 1137.40 + 750.00 = 3932.40; out 200.00 + 1815.00 = 2015.00.
      "1 2025-05-22 3932.40 2015.00 1917.40 14369.40",
      "2 2025-05-29 1800.00 0 1800.00 16169.40",
      "3 2025-06-05 0 1815.00 -1815.00 14354.40",
      "4 2025-06-12 242.00 0 242.00 14596.40",
  };
  const char* endings[] = {"2025-06-19", "2025-06-26", "2025-07-03", "2025-07-10",
                           "2025-07-17", "2025-07-24", "2025-07-31", "2025-08-07"};
  for (int w = 5; w <= 12; ++w) {
    expected.push_back(std::to_string(w) + " " + endings[w - 5] + " 0 0 0 14596.40");
  }
  EXPECT_EQ(forecast_weeks(f), expected);

  // Two weeks: the last one takes everything due later, 1800.00 + 242.00 in, 1815.00 out.
  const json two = get_ok("/api/v1/reports/liquidity-forecast?weeks=2");
  EXPECT_EQ(forecast_weeks(two),
            (std::vector<std::string>{"1 2025-05-22 3932.40 2015.00 1917.40 14369.40",
                                      "2 2025-05-29 2042.00 1815.00 227.00 14596.40"}));
}

TEST_F(DutchCompanyTest, TrendsOfTheYear) {
  const json months =
      json::parse(R"(["jan","feb","mrt","apr","mei","jun","jul","aug","sep","okt","nov","dec"])");
  // Revenue per month: Jan 1000.00; Feb 500.00 + 2500.00; Mar -200.00 + 1137.40 + 750.00;
  // Apr 1800.00; May 200.00. Costs: Jan 800.00, Mar 1500.00, May 1500.00.
  const json trend = get_ok("/api/v1/reports/monthly-trend");
  EXPECT_EQ(trend["fiscal_year"], 2025);
  EXPECT_EQ(trend["labels"], months);
  EXPECT_EQ(trend["series"].dump(),
            R"([{"name":"Omzet","values":["1000.00","3000.00","1687.40","1800.00","200.00",)"
            R"("0","0","0","0","0","0","0"]},)"
            R"({"name":"Kosten","values":["800.00","0","1500.00","0","1500.00",)"
            R"("0","0","0","0","0","0","0"]}])");
  EXPECT_EQ(get_ok("/api/v1/reports/monthly-trend?kind=revenue")["series"].size(), 1U);

  // Bank before 2025: 10000.00 + 2420.00 - 1210.00 = 11210.00; then Feb +1210.00,
  // Mar -968.00, Apr +1000.00.
  const json liquidity = get_ok("/api/v1/reports/liquidity-trend");
  EXPECT_EQ(liquidity["opening_balance"], "11210.00");
  EXPECT_EQ(liquidity["labels"], months);
  EXPECT_EQ(liquidity["series"].dump(),
            R"([{"name":"Liquiditeit","values":["11210.00","12420.00","11452.00","12452.00",)"
            R"("12452.00","12452.00","12452.00","12452.00","12452.00","12452.00","12452.00",)"
            R"("12452.00"]}])");

  // Months over by 15 May: January to April. Sales booked every month; purchases
  // in January and March only; the bank moved from February on; the cash book
  // never. Latest month first, then by journal type.
  EXPECT_EQ(get_ok("/api/v1/reports/missing-bookings").dump(),
            R"({"year":2025,"count":4,"items":[)"
            R"({"type":"empty_month","journal_id":"INKOOP","journal_description":"Inkoopboek",)"
            R"("journal_type":"Purchase","period_number":4,"year":2025},)"
            R"({"type":"empty_month","journal_id":"INKOOP","journal_description":"Inkoopboek",)"
            R"("journal_type":"Purchase","period_number":2,"year":2025},)"
            R"({"type":"empty_month","journal_id":"BANK","journal_description":"Bank",)"
            R"("journal_type":"Bank","period_number":1,"year":2025},)"
            R"({"type":"dormant_journal","journal_id":"KAS","journal_description":"Kas",)"
            R"("journal_type":"Cash","year":2025}]})");
}

// Closing 2024 books its balances again as the opening of 2025 (period 0).
// Closing the books moves no money, so the bank seen by the liquidity trend
// and the forecast must stay what it was. Disabled while both still count
// the bank twice, once in 2024's lines and once in 2025's opening.
TEST_F(DutchCompanyTest, ClosingTheFirstYearMovesNoMoney) {
  auto closed =
      as_admin("POST", "/api/v1/yearend/2024/close?result_account_id=0590&capital_account_id=0500");
  ASSERT_EQ(closed.status, 200) << closed.body;
  ASSERT_EQ(json::parse(closed.body)["opening_balance_generated"], true) << closed.body;
  // 10000.00 + 2420.00 - 1210.00, counted once.
  EXPECT_EQ(get_ok("/api/v1/reports/liquidity-trend")["opening_balance"], "11210.00");
  EXPECT_EQ(get_ok("/api/v1/reports/liquidity-forecast")["starting_balance"], "12452.00");
}

}  // namespace
}  // namespace tallvane::api::testing
