// A small private limited company's annual report end to end through the
// server: its chart with RGS codes placed by the bv template, auto-assign and
// a bulk placing; two years booked through the journals API, the first closed
// with the year-end close; two shareholders and the fixed assets of the
// register. The report's figures agree account by account with the reports'
// balance sheet and profit and loss of both years, the asset schedule and the
// capital figures with sums worked out by hand, and the printed report with
// the report's figures.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "storage/seed_permissions.hpp"
#include "support/booking_body.hpp"
#include "support/pdf_tools.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
using tallvane::core::Decimal;

const std::string kBvCompany = "zonbv";
const std::string kBvAr = "/api/v1/annual-report";

// Amounts arrive as JSON strings to keep their decimals exact; a JSON number would make
// get<std::string>() throw. Null counts as zero.
Decimal bv_dec(const json& text) {
  if (text.is_null()) return Decimal();
  return Decimal::parse(text.get<std::string>()).value();
}

// For the expected figures written as literals, which would otherwise turn into a json value
// first.
Decimal bv_dec(const char* text) { return Decimal::parse(text).value(); }

// The printed form of an amount with at most two decimals, written out
// independently: "-" for zero, "." between thousands, "," before the cents,
// negative amounts in parentheses.
std::string bv_printed(const Decimal& amount) {
  // Zero has to be caught first, or it would come out as `0,00`.
  if (amount.is_zero()) return "-";
  // Works on the absolute value, so the digits hold no minus sign that would upset the grouping;
  // the sign returns as parentheses at the end. -1833.33 becomes `(1.833,33)`.
  std::string digits = amount.abs().round_dp(2).to_string();
  std::string cents = "00";
  if (const auto dot = digits.find('.'); dot != std::string::npos) {
    // Pads to two places: for 1166.5 the part after the dot is `5`, with zeros `500`, cut to `50`.
    // The dot and what follows are then dropped from the whole part.
    cents = (digits.substr(dot + 1) + "00").substr(0, 2);
    digits.resize(dot);
  }
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in where a multiple of three digits is left: in 15964 that is at index 2,
    // giving `15.964`. The test on i keeps 300 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += '.';
    grouped += digits[i];
  }
  const std::string text = grouped + "," + cents;
  return amount.is_negative() ? "(" + text + ")" : text;
}

// SetUp leaves a running server with a chart, journals and open periods but no bookings. The test
// then places the accounts, books 2024, closes it, books 2025 and registers the partners and
// assets. The amounts of these steps are tied together: the depreciation booked must equal what
// the asset register works out, and the tax follows from the result, so one changed booking moves
// several expected figures.
class AnnualReportBvApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_company(kBvCompany);
    // The company is added by hand, so its permission groups have to be seeded as well before a
    // user can be given the group `Admin` in it.
    ASSERT_TRUE(storage::seed_company_groups(db(), kBvCompany));
    exec(
        "UPDATE companies SET name = 'Zonnedak Installaties BV', city = 'Amersfoort' WHERE id = ?1",
        {kBvCompany});
    add_user("accountant", {{kBvCompany, "Admin"}}, {kBvCompany});
    admin_ = add_session("accountant");
    // The chart as imported from the bookkeeping package, RGS codes included.
    struct ChartRow {
      const char* id;
      const char* description;
      const char* type;
      const char* rgs;  // "" for none
    };
    // The 27 accounts cover the ways an account finds its section: by its code, by its words, or
    // not at all. Two capital accounts share one code, so they land in one section but stay
    // separate for the two shareholders. Adding a row changes the counts of assigned and shown
    // accounts, which are derived from chart_.
    const ChartRow chart[] = {
        {"0100", "Inventaris", "Balance", "BMvaMvaBei"},
        {"0110", "Cumulatieve afschrijving inventaris", "Balance", "BMvaMvaCae"},
        {"0200", "Vervoermiddelen", "Balance", "BMvaMvaVvm"},
        {"0210", "Cumulatieve afschrijving vervoermiddelen", "Balance", "BMvaMvaCav"},
        {"0510", "Geplaatst kapitaal Jansen Holding", "Balance", "BEivKapGok"},
        {"0520", "Geplaatst kapitaal De Vries", "Balance", "BEivKapGok"},
        {"0700", "Banklening Rabobank", "Balance", "BLasLanBal"},
        {"1100", "Rabobank zakelijk", "Balance", "BLimBanRba"},
        {"1300", "Debiteuren", "Balance", "BVorHadDeb"},
        {"1500", "Te betalen omzetbelasting hoog", "Balance", "BSchBepBtwAfo"},
        {"1510", "Te betalen omzetbelasting laag", "Balance", "BSchBepBtwAfl"},
        {"1520", "Voorbelasting", "Balance", ""},
        {"1530", "Te betalen vennootschapsbelasting", "Balance", "BSchBepVpb"},
        {"1540", "Te betalen loonheffing", "Balance", "BSchBepLhe"},
        {"1600", "Crediteuren", "Balance", "BSchCreHac"},
        {"1800", "Nog te betalen rente", "Balance", "BSchOvaNtr"},
        {"4000", "Lonen en salarissen", "ProfitLoss", ""},
        {"4100", "Huur bedrijfsruimte", "ProfitLoss", ""},
        {"4200", "Afschrijving inventaris", "ProfitLoss", "WAfsAfsBei"},
        // Its words point at transport costs; its code wins.
        {"4210", "Afschrijving vervoermiddelen", "ProfitLoss", "WAfsAfsVvm"},
        {"4950", "Vennootschapsbelasting", "ProfitLoss", "WBelBel"},
        {"7000", "Inkoopwaarde van de omzet", "ProfitLoss", "WKprHan"},
        {"8000", "Omzet installaties hoog tarief", "ProfitLoss", "WOmzNetOih"},
        {"8100", "Omzet onderhoud laag tarief", "ProfitLoss", "WOmzNetOol"},
        // Its number reads as revenue; its words win.
        {"8900", "Rentelasten banklening", "ProfitLoss", ""},
        {"99997", "Resultaat vorige boekjaren", "Balance", ""},
        {"99998", "Resultaat lopend boekjaar", "Balance", ""},
    };
    for (const ChartRow& a : chart) {
      // NULLIF stores NULL for an empty code, so these accounts count as having none.
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type, rgs_code) "
          "VALUES (?1, ?2, ?3, ?4, NULLIF(?5, ''))",
          {kBvCompany, std::string(a.id), std::string(a.description), std::string(a.type),
           std::string(a.rgs)});
      chart_.emplace_back(a.id);
    }
    // The chart went in by SQL; what follows goes through `call` and needs the server to be
    // running.
    start();
    for (const auto& [id, type] : std::vector<std::pair<std::string, std::string>>{
             {"OPEN", "Opening"}, {"BANK", "Bank"}, {"VERK", "Sales"}, {"INK", "Purchase"}}) {
      call(
          "POST", "/api/v1/journals",
          json{
              {"company_id", kBvCompany}, {"id", id}, {"description", id}, {"journal_type", type}});
    }
    // Creates the memorial journal just when the company has none yet. `call` expects status 200,
    // so a second one with the same id could fail the set-up.
    if (count("SELECT COUNT(*) FROM journals WHERE company_id = ?1 AND id = 'MEMO'",
              {kBvCompany}) == 0) {
      call("POST", "/api/v1/journals",
           json{{"company_id", kBvCompany},
                {"id", "MEMO"},
                {"description", "Memoriaal"},
                {"journal_type", "Memorial"}});
    }
    for (int year : {2024, 2025}) {
      // The periods of both years must exist before the bookings name them. The null body makes
      // `call` send the request without one.
      call("POST", "/api/v1/periods?company_id=" + kBvCompany + "&year=" + std::to_string(year),
           json());
    }
  }

  // Sends the request as the admin. A status other than 200 is recorded without stopping the
  // caller, so the test checks HasFailure() once its set-up is done. A body that does not parse
  // gives a discarded value instead of an exception.
  json call(const std::string& method, const std::string& target, const json& body) {
    auto r = body.is_null() ? as(admin_, method, target) : as(admin_, method, target, body.dump());
    EXPECT_EQ(r.status, 200) << method << ' ' << target << ' ' << r.body;
    return json::parse(r.body, nullptr, false);
  }

  json get(const std::string& target) {
    auto r = as(admin_, "GET", target);
    EXPECT_EQ(r.status, 200) << target << ' ' << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // One booking through the journals API; "D"/"C" per line.
  void book(const std::string& journal, const std::string& date, int period,
            const std::string& description,
            const std::vector<std::tuple<std::string, std::string, char>>& lines) {
    using Line = tallvane::testing::BookingLine;
    // Accounts and amounts pass through as text; a side other than 'D' becomes a credit. Nothing
    // here checks that the lines balance.
    std::vector<Line> out;
    for (const auto& [account, amount, side] : lines) {
      out.push_back(Line{account, amount, side == 'D' ? "Debit" : "Credit"});
    }
    // The fiscal year is read from the first four characters of the date, so `2025-04-01` books in
    // 2025; the period is given separately and must fit that date.
    const int year = std::stoi(date.substr(0, 4));
    const json body = tallvane::testing::booking_body(
        {kBvCompany, journal, date, year, period, description}, out);
    call("POST", "/api/v1/journals/book?company_id=" + kBvCompany + "&force=true", body);
  }

  // Result before tax: revenue of 30,000 and 10,000, less 6,000 purchases, 9,000 wages, 3,600 rent
  // and 1,033.33 depreciation, leaves 20,366.67. The depreciation is a full year of the desk, 200,
  // plus ten months of the laptop, 833.33. The VAT accounts are left open at year end, so they
  // show on the closing balance sheet of 2024.
  void book_2024() {
    book("OPEN", "2024-01-01", 0, "Openingsbalans",
         {{"1100", "20000.00", 'D'}, {"0510", "12000.00", 'C'}, {"0520", "8000.00", 'C'}});
    book("INK", "2024-01-10", 1, "Bureau",
         {{"0100", "1200.00", 'D'}, {"1520", "252.00", 'D'}, {"1600", "1452.00", 'C'}});
    book("INK", "2024-03-15", 3, "Laptop",
         {{"0100", "3000.00", 'D'}, {"1520", "630.00", 'D'}, {"1600", "3630.00", 'C'}});
    book("BANK", "2024-03-31", 3, "Betaling inventaris",
         {{"1600", "5082.00", 'D'}, {"1100", "5082.00", 'C'}});
    book("VERK", "2024-04-30", 4, "Installatie 21%",
         {{"1300", "36300.00", 'D'}, {"8000", "30000.00", 'C'}, {"1500", "6300.00", 'C'}});
    book("VERK", "2024-09-30", 9, "Onderhoud 9%",
         {{"1300", "10900.00", 'D'}, {"8100", "10000.00", 'C'}, {"1510", "900.00", 'C'}});
    book("BANK", "2024-10-31", 10, "Ontvangsten debiteuren",
         {{"1100", "40000.00", 'D'}, {"1300", "40000.00", 'C'}});
    book("INK", "2024-05-15", 5, "Panelen",
         {{"7000", "6000.00", 'D'}, {"1520", "1260.00", 'D'}, {"1600", "7260.00", 'C'}});
    book("BANK", "2024-05-31", 5, "Betaling panelen",
         {{"1600", "7260.00", 'D'}, {"1100", "7260.00", 'C'}});
    book("MEMO", "2024-12-20", 12, "Lonen 2024",
         {{"4000", "9000.00", 'D'}, {"1540", "2000.00", 'C'}, {"1100", "7000.00", 'C'}});
    book("BANK", "2024-12-01", 12, "Huur 2024",
         {{"4100", "3600.00", 'D'}, {"1100", "3600.00", 'C'}});
    book("MEMO", "2024-12-31", 12, "Afschrijving 2024",
         {{"4200", "1033.33", 'D'}, {"0110", "1033.33", 'C'}});
    // 19% of the result before tax of 20,366.67.
    book("MEMO", "2024-12-31", 12, "Vennootschapsbelasting 2024",
         {{"4950", "3869.67", 'D'}, {"1530", "3869.67", 'C'}});
  }

  // Result before tax: revenue of 45,000 and 12,000, less 8,000 purchases, 12,000 wages, 4,200
  // rent, 5,000 on the two depreciation accounts and 750 interest, leaves 27,050.
  void book_2025() {
    book("BANK", "2025-02-01", 2, "Storting Jansen Holding",
         {{"1100", "3000.00", 'D'}, {"0510", "3000.00", 'C'}});
    book("BANK", "2025-03-01", 3, "Terugbetaling De Vries",
         {{"0520", "1000.00", 'D'}, {"1100", "1000.00", 'C'}});
    book("BANK", "2025-04-01", 4, "Banklening",
         {{"1100", "20000.00", 'D'}, {"0700", "20000.00", 'C'}});
    book("INK", "2025-04-01", 4, "Bestelbus",
         {{"0200", "24000.00", 'D'}, {"1520", "5040.00", 'D'}, {"1600", "29040.00", 'C'}});
    book("BANK", "2025-04-15", 4, "Betaling bestelbus",
         {{"1600", "29040.00", 'D'}, {"1100", "29040.00", 'C'}});
    // Settles the VAT of 2024: 6,300 and 900 owed, less the input tax of 252, 630 and 1,260, makes
    // 5,058 to pay. The entry brings the three accounts back to zero for that year.
    book("BANK", "2025-04-30", 4, "Aangifte omzetbelasting 2024",
         {{"1500", "6300.00", 'D'},
          {"1510", "900.00", 'D'},
          {"1520", "2142.00", 'C'},
          {"1100", "5058.00", 'C'}});
    book("BANK", "2025-05-01", 5, "Vennootschapsbelasting 2024",
         {{"1530", "3869.67", 'D'}, {"1100", "3869.67", 'C'}});
    book("BANK", "2025-01-31", 1, "Loonheffing 2024",
         {{"1540", "2000.00", 'D'}, {"1100", "2000.00", 'C'}});
    // The desk cost 1,200 and has 300 depreciated by June, of which 100 is booked just at year
    // end. The remaining 900 is a loss, booked on the depreciation account, so 4200 ends at 2,000
    // while the asset schedule shows 1,100.
    book("MEMO", "2025-06-20", 6, "Verkoop bureau voor nihil",
         {{"0110", "300.00", 'D'}, {"4200", "900.00", 'D'}, {"0100", "1200.00", 'C'}});
    book("VERK", "2025-06-30", 6, "Installaties 21%",
         {{"1300", "54450.00", 'D'}, {"8000", "45000.00", 'C'}, {"1500", "9450.00", 'C'}});
    book("VERK", "2025-08-31", 8, "Onderhoud 9%",
         {{"1300", "13080.00", 'D'}, {"8100", "12000.00", 'C'}, {"1510", "1080.00", 'C'}});
    book("BANK", "2025-11-30", 11, "Ontvangsten debiteuren",
         {{"1100", "60000.00", 'D'}, {"1300", "60000.00", 'C'}});
    book("INK", "2025-07-15", 7, "Omvormers",
         {{"7000", "8000.00", 'D'}, {"1520", "1680.00", 'D'}, {"1600", "9680.00", 'C'}});
    book("BANK", "2025-07-31", 7, "Betaling omvormers",
         {{"1600", "9680.00", 'D'}, {"1100", "9680.00", 'C'}});
    book("MEMO", "2025-12-20", 12, "Lonen 2025",
         {{"4000", "12000.00", 'D'}, {"1540", "2600.00", 'C'}, {"1100", "9400.00", 'C'}});
    book("BANK", "2025-12-01", 12, "Huur 2025",
         {{"4100", "4200.00", 'D'}, {"1100", "4200.00", 'C'}});
    book("BANK", "2025-10-01", 10, "Aflossing banklening",
         {{"0700", "2000.00", 'D'}, {"1100", "2000.00", 'C'}});
    book("MEMO", "2025-12-31", 12, "Rente banklening 2025",
         {{"8900", "750.00", 'D'}, {"1800", "750.00", 'C'}});
    // 1,100 is six months of the desk, 100, plus a year of the laptop, 1,000. The van has its own
    // pair of accounts, with 3,000 for nine months.
    book("MEMO", "2025-12-31", 12, "Afschrijving 2025",
         {{"4200", "1100.00", 'D'},
          {"0110", "1100.00", 'C'},
          {"4210", "3000.00", 'D'},
          {"0210", "3000.00", 'C'}});
    // 19% of the result before tax of 27,050.00.
    book("MEMO", "2025-12-31", 12, "Vennootschapsbelasting 2025",
         {{"4950", "5139.50", 'D'}, {"1530", "5139.50", 'C'}});
  }

  // The sections of the company by label.
  std::map<std::string, std::int64_t> sections_by_label() {
    // Lets the set-up find a template section without knowing its id. Should a label occur twice,
    // the first one listed is kept.
    std::map<std::string, std::int64_t> out;
    for (const json& s : get(kBvAr + "/sections?company_id=" + kBvCompany)) {
      out.emplace(s["label"].get<std::string>(), s["id"].get<std::int64_t>());
    }
    return out;
  }

  // Puts each account of the chart in a section in three steps: the template makes the sections,
  // the automatic assignment places what its rules recognise, and the bulk call places the three
  // accounts left over. The two extra sections must exist before the bulk call, which needs their
  // ids.
  void set_up_report() {
    auto applied =
        as(admin_, "POST", kBvAr + "/apply-template?legal_form=bv&company_id=" + kBvCompany);
    // The later steps look sections up by label, so without the template there is no point in
    // going on; the caller wraps this method to stop as well.
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(json::parse(applied.body)["sections_created"], 23);
    // The template has no section for wages or the corporate tax.
    const json wages = call("POST", kBvAr + "/sections",
                            json{{"company_id", kBvCompany},
                                 {"parent", "pl_expenses"},
                                 {"label", "Lonen en salarissen"},
                                 {"sort_order", 15}});
    // The tax gets a section under `pl_tax`, outside the six blocks the test walks through. That
    // is why account 4950 is later expected in none of them.
    const json tax = call(
        "POST", kBvAr + "/sections",
        json{
            {"company_id", kBvCompany}, {"parent", "pl_tax"}, {"label", "Vennootschapsbelasting"}});
    const json assigned =
        call("POST", kBvAr + "/auto-assign-mappings", json{{"company_id", kBvCompany}});
    // Voorbelasting, the wages and the tax match no rule: class 1 and 4
    // name no section of the template.
    EXPECT_EQ(assigned.dump(), json({{"status", "ok"},
                                     {"added", chart_.size() - 3},
                                     {"skipped_already_mapped", 0},
                                     {"skipped_no_match", 3}})
                                   .dump());
    const auto labels = sections_by_label();
    // `at` throws when the template has no section with that label, so a renamed section stops the
    // test here.
    const json bulk = call(
        "POST", kBvAr + "/sections/accounts/bulk",
        json{{"company_id", kBvCompany},
             {"mappings",
              {{{"section_id", labels.at("Te vorderen Omzetbelasting")}, {"account_id", "1520"}},
               {{"section_id", wages["id"]}, {"account_id", "4000"}},
               {{"section_id", tax["id"]}, {"account_id", "4950"}}}}});
    EXPECT_EQ(bulk["count"], 3);
    // Counting distinct accounts shows that none is without a section; that none shows twice is
    // checked later, on the report itself.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT account_id) FROM annual_report_section_accounts "
                    "WHERE company_id = ?1",
                    {kBvCompany}),
              static_cast<std::int64_t>(chart_.size()));
  }

  // The two partners get their interest in different ways on purpose: one from a fixed amount in a
  // profit-share row for 2025, the other from a percentage on the partner itself. Each points at
  // its own capital account, from which the report takes the movements.
  void register_partners_and_assets() {
    const json jansen = call("POST", kBvAr + "/stakeholders",
                             json{{"company_id", kBvCompany},
                                  {"name", "Jansen Holding BV"},
                                  {"role", "shareholder"},
                                  {"share_pct", "60"},
                                  {"capital_account_id", "0510"}});
    call("POST", kBvAr + "/stakeholders",
         json{{"company_id", kBvCompany},
              {"name", "De Vries"},
              {"role", "shareholder"},
              {"share_pct", "40"},
              {"capital_account_id", "0520"},
              {"interest_rate_pct", "2.5"}});
    // Needs the id from the first partner's reply, so that partner has to be created before. If
    // the reply has none, an empty id is sent and the failure shows here.
    call("POST", kBvAr + "/profit-shares",
         json{{"company_id", kBvCompany},
              {"stakeholder_id", jansen.value("id", "")},
              {"fiscal_year", 2025},
              {"share_pct", "60"},
              {"fixed_interest_amount", "300.00"}});
    // The assets cover four cases: sold during the year, held throughout, bought during the year,
    // and bought after it. The laptop and the printer have no residual value, so the laptop is
    // written off over its full price: 3,000 in three years is 1,000 a year.
    const json assets = json::array({{{"id", "zon-fa-1"},
                                      {"description", "Bureau"},
                                      {"category", "Inventaris"},
                                      {"purchase_date", "2024-01-10"},
                                      {"purchase_price", "1200.00"},
                                      {"residual_value", "200.00"},
                                      {"depreciation_years", 5},
                                      {"disposed_date", "2025-06-20"}},
                                     {{"id", "zon-fa-2"},
                                      {"description", "Laptop"},
                                      {"category", "Inventaris"},
                                      {"purchase_date", "2024-03-15"},
                                      {"purchase_price", "3000.00"},
                                      {"depreciation_years", 3}},
                                     {{"id", "zon-fa-3"},
                                      {"description", "Bestelbus"},
                                      {"category", "Vervoermiddelen"},
                                      {"purchase_date", "2025-04-01"},
                                      {"purchase_price", "24000.00"},
                                      {"residual_value", "4000.00"},
                                      {"depreciation_years", 5}},
                                     {{"id", "zon-fa-4"},
                                      {"description", "Printer"},
                                      {"category", "Inventaris"},
                                      {"purchase_date", "2026-02-01"},
                                      {"purchase_price", "800.00"},
                                      {"depreciation_years", 4}}});
    // The assets go in through the configuration import, with the company as its own source. In
    // merge mode the sections and partners made earlier stay.
    call("POST", kBvAr + "/config/import",
         json{{"company_id", kBvCompany},
              {"mode", "merge"},
              {"data", {{"source_company_id", kBvCompany}, {"fixed_assets", assets}}}});
  }

  std::string admin_;
  // The ids of the chart, kept so that the expected counts follow its length.
  std::vector<std::string> chart_;
};

// Debit minus credit per account from the reports API's balance sheet and
// profit and loss of one year (each lists an account on the side its sign
// puts it).
std::map<std::string, Decimal> bv_report_figures(const json& balance_sheet,
                                                 const json& profit_loss) {
  // Brings the four lists to one sign: an amount listed as a liability or as revenue is a credit
  // and turns negative, so capital of 15,000 becomes -15,000. An account without a line has no
  // entry; the caller's lookup with [] then gives zero.
  std::map<std::string, Decimal> out;
  const auto take = [&out](const json& lines, bool debit_side) {
    for (const json& l : lines) {
      const Decimal amount = bv_dec(l["amount"]);
      out[l["account_id"].get<std::string>()] = debit_side ? amount : -amount;
    }
  };
  take(balance_sheet["assets"], true);
  take(balance_sheet["liabilities"], false);
  take(profit_loss["revenue"], false);
  take(profit_loss["expenses"], true);
  return out;
}

// Returns the first line that has the label, after it the current amount and after that the
// previous one, or an empty string. An empty label matches on any line, and an empty previous
// amount skips that test.
std::string bv_line_with(const std::string& text, const std::string& label,
                         const std::string& current, const std::string& previous) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(label);
    if (at == std::string::npos) continue;
    // The search starts behind the label, so figures in the label itself do not count. The
    // previous amount is likewise sought behind the current one, so two equal amounts must be
    // printed twice.
    const auto c = line.find(current, at + label.size());
    if (c == std::string::npos) continue;
    if (previous.empty() || line.find(previous, c + current.size()) != std::string::npos) {
      return line;
    }
  }
  return "";
}

TEST_F(AnnualReportBvApiTest, TheReportOfTwoBookedYearsAgreesWithTheReportsAndIsPrintedSo) {
  // A fatal assertion in the helper returns just from the helper; the wrapper makes the test stop
  // too.
  ASSERT_NO_FATAL_FAILURE(set_up_report());
  book_2024();
  // 2024 has to be closed before 2025 is booked, so that 2025 opens from a closed year. The result
  // it reports is 20,366.67 less the tax of 3,869.67.
  auto closed = as(admin_, "POST", "/api/v1/yearend/2024/close?company_id=" + kBvCompany);
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(json::parse(closed.body)["net_result"], "16497.00");
  book_2025();
  register_partners_and_assets();
  // The bookings and registrations record failures without stopping. Ending here keeps one refused
  // booking from returning as dozens of wrong figures below.
  ASSERT_FALSE(HasFailure());

  const json doc = get(kBvAr + "/generate?company_id=" + kBvCompany +
                       "&fiscal_year=2025&post_result_destination=true");
  // `doc` is const, and reading a missing key from a const json object is undefined, so the two
  // parts are checked before they are used.
  ASSERT_TRUE(doc.contains("balance") && doc.contains("profit_loss")) << doc.dump();
  const std::string reports = "/api/v1/reports/";
  const std::string of = "?company_id=" + kBvCompany + "&fiscal_year=";
  const json pl_current = get(reports + "profit-loss" + of + "2025");
  const json pl_previous = get(reports + "profit-loss" + of + "2024");
  const json bs_current = get(reports + "balance-sheet" + of + "2025");
  const json bs_previous = get(reports + "balance-sheet" + of + "2024");
  auto current = bv_report_figures(bs_current, pl_current);
  auto previous = bv_report_figures(bs_previous, pl_previous);

  // Every account line is the reports' figure signed by its block; every
  // section and block total adds its lines; each account shows once.
  struct Block {
    // Refers into `doc`, which has to outlive the blocks.
    const json& node;
    // The ledger figures are debit minus credit. Liabilities, revenue and the financial block show
    // credits as positive, so their sign is turned: revenue of -57,000 shows as 57,000, and
    // interest paid of 750 as -750.
    bool credit_positive;
  };
  const json& balance = doc["balance"];
  const json& pl = doc["profit_loss"];
  const Block blocks[] = {{balance["assets"], false}, {balance["liabilities"], true},
                          {pl["revenue"], true},      {pl["cost_of_sales"], false},
                          {pl["expenses"], false},    {pl["financial"], true}};
  const Decimal net_current = bv_dec(pl_current["net_result"]);
  const Decimal net_previous = bv_dec(pl_previous["net_result"]);
  std::set<std::string> shown;
  const json* equity = nullptr;
  for (const Block& block : blocks) {
    Decimal block_current, block_previous;
    for (const json& section : block.node["sections"]) {
      Decimal sum_current, sum_previous;
      for (const json& line : section["accounts"]) {
        const std::string id = line["account_id"];
        EXPECT_TRUE(shown.insert(id).second) << id;
        const auto signed_figure = [&block](const Decimal& d) {
          return block.credit_positive ? -d : d;
        };
        EXPECT_EQ(bv_dec(line["current"]), signed_figure(current[id])) << id;
        EXPECT_EQ(bv_dec(line["previous"]), signed_figure(previous[id])) << id;
        sum_current += bv_dec(line["current"]);
        sum_previous += bv_dec(line["previous"]);
      }
      // One section takes the result of the year. It is added to the section's total without an
      // account line, so the sum of the lines alone would fall short by the net result. A second
      // section with this mark fails the test.
      if (section.contains("post_result_destination")) {
        EXPECT_EQ(equity, nullptr);
        equity = &section;
        sum_current += net_current;
        sum_previous += net_previous;
      }
      EXPECT_EQ(bv_dec(section["current_total"]), sum_current) << section["label"];
      EXPECT_EQ(bv_dec(section["previous_total"]), sum_previous) << section["label"];
      // The total of a calculated section is checked but left out of the block total, which adds
      // up the other sections.
      if (!section["calculated"].get<bool>()) {
        block_current += sum_current;
        block_previous += sum_previous;
      }
    }
    EXPECT_EQ(bv_dec(block.node["total_current"]), block_current) << block.node["parent"];
    EXPECT_EQ(bv_dec(block.node["total_previous"]), block_previous) << block.node["parent"];
  }
  ASSERT_NE(equity, nullptr);
  EXPECT_EQ((*equity)["label"], "Eigen vermogen");
  // Only the tax stands outside the printed blocks; every account with a
  // figure in either year is in one of them.
  for (const auto* figures : {&current, &previous}) {
    for (const auto& [id, amount] : *figures) {
      if (!amount.is_zero() && id != "4950") {
        EXPECT_TRUE(shown.contains(id)) << id;
      }
    }
  }
  EXPECT_FALSE(shown.contains("4950"));
  // This counts the accounts without a figure too: creditors end both years at zero and must still
  // be listed. Of the 27 accounts, just the tax is missing.
  EXPECT_EQ(shown.size(), chart_.size() - 1);

  // The result lines: the reports' net result is after the tax.
  const Decimal tax_current = current["4950"], tax_previous = previous["4950"];
  EXPECT_EQ(tax_current, bv_dec("5139.50"));
  // For 2025 this is 21,910.50 plus 5,139.50, the 27,050 from which the tax was worked out; for
  // 2024 it is 20,366.67.
  EXPECT_EQ(bv_dec(pl["result_before_tax"]["current"]), net_current + tax_current);
  EXPECT_EQ(bv_dec(pl["result_before_tax"]["previous"]), net_previous + tax_previous);
  EXPECT_EQ(bv_dec(pl["gross_margin"]["current"]),
            bv_dec(pl["revenue"]["total_current"]) - bv_dec(pl["cost_of_sales"]["total_current"]));
  EXPECT_EQ(bv_dec(pl["operating_result"]["current"]),
            bv_dec(pl["gross_margin"]["current"]) - bv_dec(pl["expenses"]["total_current"]));
  // The financial block is added, not subtracted, because interest paid is already negative in it.
  EXPECT_EQ(bv_dec(pl["result_before_tax"]["current"]),
            bv_dec(pl["operating_result"]["current"]) + bv_dec(pl["financial"]["total_current"]));

  // The sheet balances in both years, and matches the reports' sheet.
  for (const auto& [year_key, bs, net] : {std::tuple{"current", &bs_current, net_current},
                                          std::tuple{"previous", &bs_previous, net_previous}}) {
    const std::string total = std::string("total_") + year_key;
    // Differences are compared, not totals, because the two put contra accounts on different
    // sides: accumulated depreciation reduces the assets here but is a liability line in the
    // reports' sheet. The net result is taken off because this report counts it in equity and the
    // other sheet leaves it out. In 2025 both sides come to 21,910.50.
    EXPECT_EQ(bv_dec(balance["assets"][total]) - (bv_dec(balance["liabilities"][total]) - net),
              bv_dec((*bs)["total_assets"]) - bv_dec((*bs)["total_liabilities"]))
        << year_key;
    EXPECT_EQ(balance["check"][std::string("balanced_") + year_key], true);
    EXPECT_EQ(bv_dec(balance["check"][std::string("diff_") + year_key]), Decimal());
  }

  // The fixed assets, worked out by hand. Inventaris: the desk (1,200, 200
  // residual, 5 years: 200 a year, 100 in the six months of 2025 up to its
  // sale) and the laptop (3,000, 3 years: 833.33 for ten months of 2024,
  // 1,000 in 2025); the printer bought in 2026 is in no column. The van:
  // 24,000, 4,000 residual, 5 years: nine months of 2025 make 3,000.
  struct CategoryFigures {
    const char* name;
    const char* opening_cost;
    // Depreciation is kept negative, and what a disposal releases positive, so the closing figure
    // is a plain sum: -1,033.33 + 300 - 1,100 = -1,833.33.
    const char* opening_depreciation;
    const char* additions;
    // The cost of what was sold is a positive figure that the closing cost subtracts: 4,200 -
    // 1,200 = 3,000. The printed report shows it in parentheses.
    const char* disposals;
    const char* disposals_depreciation;
    const char* depreciation_this_year;
    const char* closing_cost;
    const char* closing_depreciation;
    const char* closing_book_value;
    std::int64_t pct;
  } const expected_categories[] = {
      {"Inventaris", "4200", "-1033.33", "0", "1200", "300", "-1100", "3000", "-1833.33", "1166.67",
       25},
      {"Vervoermiddelen", "0", "0", "24000", "0", "0", "-3000", "24000", "-3000", "21000", 20}};
  const json& categories = doc["fixed_assets"]["categories"];
  // The size must be right before the loop reads both entries by index.
  ASSERT_EQ(categories.size(), 2u) << categories.dump();
  for (std::size_t i = 0; i < 2; ++i) {
    const CategoryFigures& e = expected_categories[i];
    const json& c = categories[i];
    EXPECT_EQ(c["name"], e.name);
    EXPECT_EQ(bv_dec(c["opening_cost"]), bv_dec(e.opening_cost)) << e.name;
    EXPECT_EQ(bv_dec(c["opening_depreciation"]), bv_dec(e.opening_depreciation)) << e.name;
    EXPECT_EQ(bv_dec(c["opening_book_value"]),
              bv_dec(e.opening_cost) + bv_dec(e.opening_depreciation))
        << e.name;
    EXPECT_EQ(bv_dec(c["additions"]), bv_dec(e.additions)) << e.name;
    EXPECT_EQ(bv_dec(c["disposals"]), bv_dec(e.disposals)) << e.name;
    EXPECT_EQ(bv_dec(c["disposals_depreciation"]), bv_dec(e.disposals_depreciation)) << e.name;
    EXPECT_EQ(bv_dec(c["depreciation_this_year"]), bv_dec(e.depreciation_this_year)) << e.name;
    EXPECT_EQ(bv_dec(c["closing_cost"]), bv_dec(e.closing_cost)) << e.name;
    EXPECT_EQ(bv_dec(c["closing_depreciation"]), bv_dec(e.closing_depreciation)) << e.name;
    EXPECT_EQ(bv_dec(c["closing_book_value"]), bv_dec(e.closing_book_value)) << e.name;
    EXPECT_EQ(c["depreciation_pct"], std::to_string(e.pct)) << e.name;
  }
  // The ledger's fixed assets end where the schedule does.
  EXPECT_EQ(current["0100"] + current["0110"], bv_dec("1166.67"));
  EXPECT_EQ(current["0200"] + current["0210"], bv_dec("21000"));

  // The capital by hand, the partners by name: the result after tax of 21,910.50 shared 60/40;
  // Jansen's interest is the profit-share row's fixed 300, De Vries (no row)
  // gets 2.5% of the opening 8,000.
  EXPECT_EQ(net_current, bv_dec("21910.50"));
  struct PartnerFigures {
    const char* name;
    const char* opening;
    const char* withdrawals;
    const char* deposits;
    const char* interest;
    const char* share;
    // The closing figure is the opening less withdrawals plus deposits, interest and share: 8,000
    // - 1,000 + 200 + 8,764.20 = 15,964.20, and 12,000 + 3,000 + 300 + 13,146.30 = 28,446.30.
    const char* closing;
  } const expected_partners[] = {
      {"De Vries", "8000", "1000", "0", "200", "8764.20", "15964.20"},
      {"Jansen Holding BV", "12000", "0", "3000", "300", "13146.30", "28446.30"}};
  const json& partners = doc["stakeholders"];
  ASSERT_EQ(partners.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const PartnerFigures& e = expected_partners[i];
    const json& m = partners[i]["capital_mutation"];
    EXPECT_EQ(partners[i]["name"], e.name);
    EXPECT_EQ(bv_dec(m["opening_balance"]), bv_dec(e.opening)) << e.name;
    EXPECT_EQ(bv_dec(m["withdrawals"]), bv_dec(e.withdrawals)) << e.name;
    EXPECT_EQ(bv_dec(m["deposits"]), bv_dec(e.deposits)) << e.name;
    EXPECT_EQ(bv_dec(m["interest"]), bv_dec(e.interest)) << e.name;
    EXPECT_EQ(bv_dec(m["share_of_result"]), bv_dec(e.share)) << e.name;
    EXPECT_EQ(bv_dec(m["closing_balance"]), bv_dec(e.closing)) << e.name;
  }
  // The capital accounts' year-end balances hold the opening and the movements.
  EXPECT_EQ(-current["0510"], bv_dec("15000"));
  EXPECT_EQ(-current["0520"], bv_dec("7000"));

  // The printed report of the same request.
  auto printed = as(
      admin_, "GET",
      kBvAr + "/pdf?company_id=" + kBvCompany + "&fiscal_year=2025&post_result_destination=true");
  ASSERT_EQ(printed.status, 200) << printed.body;
  // The layout option keeps the columns of a table row on one text line, which bv_line_with
  // depends on.
  const std::string text =
      tallvane::testing::poppler_output("pdftotext -layout", printed.body, " -");
  ASSERT_FALSE(text.empty());
  std::size_t at = 0;
  for (const char* heading :
       {"Jaarrekening 2025", "Balans per 31 december 2025", "Activa", "Passiva",
        "Winst- en verliesrekening over 2025", "Resultaat voor belastingen", "Algemene toelichting",
        "Toelichting op de balans per 31 december 2025", "Mutatie-overzicht materiele vaste activa",
        "Kapitaal-mutaties per belanghebbende",
        "Toelichting op de winst- en verliesrekening over 2025", "Overige gegevens"}) {
    const auto found = text.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading << "\n" << text;
    // The next search starts just behind this heading, so the list checks the order of the
    // headings as well as their presence.
    at = found + 1;
  }
  for (const Block& block : blocks) {
    for (const json& section : block.node["sections"]) {
      const std::string label = section["label"];
      const std::string c = bv_printed(bv_dec(section["current_total"]));
      const std::string p = bv_printed(bv_dec(section["previous_total"]));
      EXPECT_NE(bv_line_with(text, label, c, p), "") << label << ' ' << c << ' ' << p;
    }
    const std::string c = bv_printed(bv_dec(block.node["total_current"]));
    const std::string p = bv_printed(bv_dec(block.node["total_previous"]));
    // The totals are looked for without a label: some line must have both amounts in the right
    // order.
    EXPECT_NE(bv_line_with(text, "", c, p), "") << block.node["parent"] << ' ' << c << ' ' << p;
  }
  for (const char* result : {"gross_margin", "operating_result", "result_before_tax"}) {
    const std::string c = bv_printed(bv_dec(pl[result]["current"]));
    const std::string p = bv_printed(bv_dec(pl[result]["previous"]));
    EXPECT_NE(bv_line_with(text, "", c, p), "") << result;
  }
  for (const json& c : categories) {
    EXPECT_NE(bv_line_with(text, "Boekwaarde per 31 december",
                           bv_printed(bv_dec(c["closing_book_value"])), ""),
              "")
        << c["name"];
    // The sign is turned before formatting, so 1,200 is sought as `(1.200,00)`; a category without
    // disposals is sought as `-`.
    EXPECT_NE(bv_line_with(text, "Desinvesteringen aanschafwaarde",
                           bv_printed(-bv_dec(c["disposals"])), ""),
              "")
        << c["name"];
  }
  for (const json& partner : partners) {
    EXPECT_NE(bv_line_with(text, "Stand per 31 december",
                           bv_printed(bv_dec(partner["capital_mutation"]["closing_balance"])), ""),
              "")
        << partner["name"];
  }
  int pages = 0;
  std::istringstream in(text);
  // pdftotext ends each page with a form feed, so splitting on it gives the pages. Pieces with
  // nothing but blanks are not counted.
  for (std::string page; std::getline(in, page, '\f');) {
    if (page.find_first_not_of(" \n") == std::string::npos) continue;
    ++pages;
    EXPECT_NE(page.find("Pagina " + std::to_string(pages)), std::string::npos) << page;
  }
  std::size_t pagina_lines = 0;
  for (auto p = text.find("Pagina "); p != std::string::npos; p = text.find("Pagina ", p + 1)) {
    ++pagina_lines;
  }
  // Every page was found to have its number at least once; with as many mentions as pages, each
  // has it exactly once.
  EXPECT_EQ(pagina_lines, static_cast<std::size_t>(pages));
  // Counts the pages a second way, from the PDF itself, so a page that yields no text would show
  // as a difference.
  EXPECT_EQ(tallvane::testing::rendered_page_count(printed.body), pages);
}

}  // namespace
}  // namespace tallvane::api::testing
