// The annual report of a new private limited company, as a new user makes
// it, for each built-in chart template through the server: the chart
// applied, a year booked on every account through the journals API, the bv
// template and auto-assign. Every account lands in a section of its own side,
// the report's figures agree with the reports' balance sheet and profit and
// loss, and an account taken out of its section is listed and unbalances the
// year. Before any section there is no report but a coded refusal.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "storage/seed_permissions.hpp"
#include "support/booking_body.hpp"
#include "support/coa_template_samples.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
using tallvane::core::Decimal;
using tallvane::testing::coa_samples::kTemplates;

const std::string kNewAr = "/api/v1/annual-report";

Decimal new_company_dec(const json& text) {
  return Decimal::parse(text.get<std::string>()).value();
}

class AnnualReportNewCompanyApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_user("boss", {{"default", "Admin"}}, {"default"});
    admin_ = add_session("boss");
    start();
  }

  void new_company(const std::string& id) {
    add_company(id);
    auto seeded = storage::seed_permissions(db());
    ASSERT_TRUE(seeded) << seeded.error().display();
    exec(
        "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
        "SELECT ?1, 'boss', id FROM groups WHERE company_id = ?1 AND name = 'Admin'",
        {id});
  }

  json call(const std::string& method, const std::string& target, const json& body = nullptr) {
    auto r = body.is_null() ? as(admin_, method, target) : as(admin_, method, target, body.dump());
    EXPECT_EQ(r.status, 200) << method << ' ' << target << ' ' << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // One booking in the memorial journal against the bank.
  void book(const std::string& company, const std::string& account, const std::string& amount,
            bool debit) {
    using Line = tallvane::testing::BookingLine;
    const std::string side = debit ? "Debit" : "Credit";
    const std::string other = debit ? "Credit" : "Debit";
    const json body = tallvane::testing::booking_body(
        {company, "MEMO", "2025-06-15", 2025, 6, "Boeking " + account},
        {Line{account, amount, side}, Line{"11000", amount, other}});
    call("POST", "/api/v1/journals/book?company_id=" + company + "&force=true", body);
  }

  std::string admin_;
};

struct NewChartAccount {
  std::string id;
  std::string description;
  std::string type;
  std::string category;
};

// The side a bookkeeper books an account on in its ordinary run: assets and
// costs debit, the contra accounts of the fixed assets, liabilities, equity
// and revenue credit.
bool new_company_natural_debit(const NewChartAccount& a) {
  const bool depreciation = a.description.find("fschrijving") != std::string::npos;
  if (a.type == "ProfitLoss")
    return a.category != "Omzet" && a.category != "Opbrengsten financieel";
  if (a.category == "Vaste activa") return !depreciation;
  if (a.category == "BTW") return a.description.find("oorbelasting") != std::string::npos;
  return a.category == "Voorraad" || a.category == "Vorderingen" ||
         a.category == "Liquide middelen";
}

TEST_F(AnnualReportNewCompanyApiTest, EveryChartTemplateGivesAReportThatAgreesWithTheReports) {
  for (const auto& tmpl : kTemplates) {
    const std::string company = std::string("nb-") + tmpl.id;
    SCOPED_TRACE(company);
    new_company(company);
    call("POST", "/api/v1/coa-templates/apply",
         json{{"company_id", company}, {"template_id", tmpl.id}});
    std::vector<NewChartAccount> chart;
    auto rows = db().query(
        "SELECT id, description, account_type, COALESCE(category, '') FROM ledger_accounts "
        "WHERE company_id = ?1 ORDER BY id",
        {company});
    ASSERT_TRUE(rows);
    for (const storage::Row& r : *rows) chart.push_back({r.str(0), r.str(1), r.str(2), r.str(3)});
    ASSERT_EQ(chart.size(), tmpl.accounts);

    // Before any section: a coded refusal, for the document and the PDF.
    const std::string of = "?company_id=" + company + "&fiscal_year=2025";
    for (const std::string path : {"/generate", "/pdf"}) {
      auto refused = as(admin_, "GET", kNewAr + path + of);
      EXPECT_EQ(refused.status, 400) << path << ' ' << refused.body;
      EXPECT_NE(refused.body.find("\"error_key\":\"error.annual_report.no_sections\""),
                std::string::npos)
          << refused.body;
      // It names the way to sections: the template, then the accounts placed.
      json answer = json::parse(refused.body, nullptr, false);
      EXPECT_EQ(answer["error_params"]["apply_template"],
                "POST /api/v1/annual-report/apply-template")
          << refused.body;
      EXPECT_EQ(answer["error_params"]["assign_accounts"],
                "POST /api/v1/annual-report/auto-assign-mappings")
          << refused.body;
    }

    // Every account but the bank carries an amount of its own.
    int n = 0;
    for (const NewChartAccount& a : chart) {
      if (a.id == "11000") continue;
      ++n;
      book(company, a.id, std::to_string(100 + 17 * n) + "." + std::to_string(10 + n % 90),
           new_company_natural_debit(a));
    }
    ASSERT_FALSE(HasFailure());

    auto applied =
        as(admin_, "POST", kNewAr + "/apply-template?legal_form=bv&company_id=" + company);
    ASSERT_EQ(applied.status, 200) << applied.body;
    const json assigned =
        call("POST", kNewAr + "/auto-assign-mappings", json{{"company_id", company}});
    EXPECT_EQ(assigned["added"], chart.size()) << assigned.dump();
    EXPECT_EQ(assigned["skipped_no_match"], 0) << assigned.dump();

    const json doc = call("GET", kNewAr + "/generate" + of);
    const json bs = call("GET", "/api/v1/reports/balance-sheet" + of);
    const json pl = call("GET", "/api/v1/reports/profit-loss" + of);
    ASSERT_TRUE(doc.contains("unmapped_accounts")) << doc.dump();
    EXPECT_TRUE(doc["unmapped_accounts"].empty()) << doc["unmapped_accounts"].dump();

    // Each account shows once, in a block of its own side, at the ledger's
    // figure signed by the block.
    std::map<std::string, Decimal> ledger;  // debit minus credit
    for (const json& line : bs["assets"])
      ledger[line["account_id"]] = new_company_dec(line["amount"]);
    for (const json& line : bs["liabilities"])
      ledger[line["account_id"]] = -new_company_dec(line["amount"]);
    for (const json& line : pl["revenue"])
      ledger[line["account_id"]] = -new_company_dec(line["amount"]);
    for (const json& line : pl["expenses"])
      ledger[line["account_id"]] = new_company_dec(line["amount"]);
    std::map<std::string, std::string> block_of;
    const json& balance = doc["balance"];
    const json& result = doc["profit_loss"];
    const std::vector<std::pair<std::string, const json*>> blocks = {
        {"assets", &balance["assets"]},    {"liabilities", &balance["liabilities"]},
        {"revenue", &result["revenue"]},   {"cost_of_sales", &result["cost_of_sales"]},
        {"expenses", &result["expenses"]}, {"financial", &result["financial"]}};
    for (const auto& [name, block] : blocks) {
      const bool credit_positive =
          name == "liabilities" || name == "revenue" || name == "financial";
      for (const json& section : (*block)["sections"]) {
        for (const json& line : section["accounts"]) {
          const std::string id = line["account_id"];
          EXPECT_TRUE(block_of.emplace(id, name).second) << id << " twice";
          const Decimal shown = new_company_dec(line["current"]);
          EXPECT_EQ(credit_positive ? -shown : shown, ledger[id]) << id << " in " << name;
        }
      }
    }
    for (const NewChartAccount& a : chart) {
      if (!block_of.contains(a.id)) {
        ADD_FAILURE() << a.id << " " << a.description << " in no block";
        continue;
      }
      const bool balance_block = block_of[a.id] == "assets" || block_of[a.id] == "liabilities";
      EXPECT_EQ(balance_block, a.type == "Balance") << a.id << " " << a.description;
    }

    // The result is the profit-and-loss report's.
    const Decimal net = new_company_dec(pl["net_result"]);
    EXPECT_EQ(new_company_dec(result["result_before_tax"]["current"]), net);
    // The balance totals are the balance-sheet report's, the credit balances
    // that the sections net against the assets (accumulated depreciation, an
    // overdrawn bank) taken off both sides; the result stands in equity on a
    // line of its own, so the two agree.
    Decimal netted;
    for (const json& line : bs["liabilities"]) {
      if (block_of[line["account_id"]] == "assets")
        netted = netted + new_company_dec(line["amount"]);
    }
    for (const json& line : bs["assets"]) {
      if (block_of[line["account_id"]] == "liabilities")
        netted = netted + new_company_dec(line["amount"]);
    }
    const json& check = balance["check"];
    EXPECT_EQ(new_company_dec(check["assets_current"]),
              new_company_dec(bs["total_assets"]) - netted);
    EXPECT_EQ(new_company_dec(check["liabilities_current"]),
              new_company_dec(bs["total_liabilities"]) - netted + net);
    EXPECT_EQ(new_company_dec(check["diff_current"]), Decimal());
    EXPECT_EQ(check["balanced_current"], true) << check;
    const json posted = call("GET", kNewAr + "/generate" + of + "&post_result_destination=true");
    EXPECT_EQ(posted["balance"]["check"]["balanced_current"], true) << posted["balance"]["check"];

    // One account taken out of its section on purpose: listed with its
    // amount, and the year no longer balances although the totals do.
    const NewChartAccount& left_out = chart.back();
    std::int64_t section_id = 0;
    auto mapping = db().query(
        "SELECT section_id FROM annual_report_section_accounts WHERE company_id = ?1 "
        "AND account_id = ?2",
        {company, left_out.id});
    ASSERT_TRUE(mapping && mapping->size() == 1u);
    section_id = (*mapping)[0].int64(0);
    call("DELETE", kNewAr + "/sections/accounts/delete?company_id=" + company +
                       "&section_id=" + std::to_string(section_id) + "&account_id=" + left_out.id);
    const json without = call("GET", kNewAr + "/generate" + of + "&post_result_destination=true");
    ASSERT_EQ(without["unmapped_accounts"].size(), 1u) << without["unmapped_accounts"].dump();
    const json& listed = without["unmapped_accounts"][0];
    EXPECT_EQ(listed["account_id"], left_out.id);
    EXPECT_EQ(listed["account_type"], left_out.type);
    EXPECT_EQ(new_company_dec(listed["current"]), ledger[left_out.id]);
    EXPECT_EQ(without["balance"]["check"]["balanced_current"], false);
  }
}

}  // namespace
}  // namespace tallvane::api::testing
