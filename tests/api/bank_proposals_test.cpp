// The bank proposals taken as given, through the real server, in a company of
// every built-in chart: a statement pays an open supplier invoice and
// receives an open sales invoice, and booking both lines exactly as proposed
// settles both invoices without touching the profit and loss; the lines that
// nothing matched are proposed on an account of the company's own chart, also
// where the fallback settings name accounts the chart does not have: money
// received on its suspense account (no one's turnover), money paid on its
// general cost account (else the suspense account), the bank's own charge on
// its bank costs account where it has one. Real
// Knab and ASN statements find their relations by the IBANs they name.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "bank_fixture.hpp"
#include "core/json.hpp"
#include "http_client/client.hpp"
#include "storage/periods_repo.hpp"
#include "storage/seed_permissions.hpp"
#include "support/coa_template_samples.hpp"

namespace tallvane::api::testing {
namespace {

using ProposalJson = nlohmann::ordered_json;

// One statement of March 2026: the supplier paid with its invoice number, the
// customer's payment by amount, two lines nothing matches and the bank's own
// charge.
constexpr const char* kProposalStatement =
    ":20:STMT2603\r\n"
    ":25:NL12INGB0001234567\r\n"
    ":28C:1/1\r\n"
    ":60F:C260301EUR1000,00\r\n"
    ":61:2603020302D242,00NTRFNONREF\r\n"
    ":86:/IBAN/NL91ABNA0417164300/NAME/Bakkerij Meelmans/REMI/Factuur I006\r\n"
    ":61:2603030303C121,00NTRFNONREF\r\n"
    ":86:/IBAN/NL02RABO0123456789/NAME/Lunchroom Noord/REMI/Bestelling 55\r\n"
    ":61:2603040304D12,50NTRFNONREF\r\n"
    ":86:Parkeren centrum\r\n"
    ":61:2603050305C30,00NTRFNONREF\r\n"
    ":86:Fooienpot\r\n"
    ":61:2603060306D1,25NMSCNONREF\r\n"
    ":86:Kosten OranjePakket\r\n"
    ":62F:C260306EUR895,25\r\n";

// The accounts each built-in chart proposes for what nothing matched: money
// received, money paid (the seeded setting names 47990 "Overige kosten"),
// the bank's charge.
struct ChartFallbacks {
  const char* id;
  const char* received;
  const char* paid;
  const char* bank_charge;
};
constexpr ChartFallbacks kChartFallbacks[] = {
    {"algemeen", "12000", "47990", "47990"},    {"bouw", "12000", "47990", "47990"},
    {"creatief", "12000", "47990", "47990"},    {"detailhandel", "12000", "47990", "47800"},
    {"groothandel", "12000", "47990", "47990"}, {"horeca", "12000", "12000", "47800"},
    {"transport", "12000", "47990", "47990"},   {"verhuur", "12000", "47990", "47990"},
    {"zorg", "12000", "47990", "47990"},        {"zzp-dienst", "12000", "47990", "47990"},
};

class BankProposalsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_user("root", {{"default", "Admin"}}, {"default"});
    root_ = add_session("root");
    action_limiter_ = new_rate_limiter(100000, 5, clock_);
    start();
  }

  ProposalJson call(const std::string& method, const std::string& target,
                    const ProposalJson& body = ProposalJson()) {
    auto r = as(root_, method, target,
                body.is_null() ? std::nullopt : std::optional<std::string>(body.dump()));
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return r.status == 200 ? ProposalJson::parse(r.body) : ProposalJson();
  }

  void relation(const std::string& company, const std::string& id, const std::string& name,
                const std::string& iban) {
    call("POST", "/api/v1/relations",
         {{"company_id", company},
          {"id", id},
          {"name", name},
          {"tax_registration_country", "NL"},
          {"street_address",
           {{"street", "Markt 1"},
            {"city", "Utrecht"},
            {"postal_code", "3511AA"},
            {"country", "NL"}}},
          {"bank_accounts", ProposalJson::array({{{"account_nr", iban}}})}});
  }

  // A two-line invoice; the line on `open_account` names the relation and
  // the invoice.
  void invoice(const std::string& company, const std::string& journal, const std::string& ref,
               const std::string& relation, const std::string& amount,
               const std::string& debit_account, const std::string& credit_account,
               const std::string& open_account, const std::string& date = "2026-02-10") {
    ProposalJson lines = ProposalJson::array();
    int nr = 1;
    for (const auto& [account, side] :
         {std::pair{debit_account, "Debit"}, std::pair{credit_account, "Credit"}}) {
      ProposalJson line{{"line_nr", nr++},    {"account_id", account}, {"effective_date", date},
                        {"description", ref}, {"amount", amount},      {"debit_credit", side}};
      if (account == open_account) {
        line["relation_id"] = relation;
        line["invoice_ref"] = ref;
      }
      lines.push_back(std::move(line));
    }
    call("POST", "/api/v1/journals/book?company_id=" + company + "&force=true",
         {{"company_id", company},
          {"id", 0},
          {"journal_id", journal},
          {"description", "Factuur " + ref},
          {"period_number", std::stoi(date.substr(5, 2))},
          {"fiscal_year", std::stoi(date.substr(0, 4))},
          {"date", date},
          {"lines", std::move(lines)}});
  }

  // The first id the query gives for the company, empty when none.
  std::string first_id(const std::string& sql, const std::string& company) {
    auto row = db().query_one(sql, {company});
    return row && *row ? (*row)->str(0) : std::string();
  }

  // A company of its own on the built-in chart `chart_id`.
  void company_on_chart(const std::string& company, const std::string& chart_id) {
    call("POST", "/api/v1/companies", {{"id", company}, {"name", chart_id}});
    ASSERT_TRUE(storage::seed_permissions(db()));
    call("POST", "/api/v1/coa-templates/apply",
         {{"company_id", company}, {"template_id", chart_id}});
  }

  // The company's first cost and first revenue account.
  std::string first_cost_account(const std::string& company) {
    return first_id(
        "SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = 'ProfitLoss' "
        "AND category LIKE 'Kosten%' ORDER BY id LIMIT 1",
        company);
  }
  std::string first_revenue_account(const std::string& company) {
    return first_id(
        "SELECT id FROM ledger_accounts WHERE company_id = ?1 AND account_type = 'ProfitLoss' "
        "AND category = 'Omzet' ORDER BY id LIMIT 1",
        company);
  }

  // Debit minus credit over the company's profit-and-loss lines, as text.
  std::string result_lines(const std::string& company) {
    return first_id(
        "SELECT printf('%.2f', COALESCE(SUM(CASE tl.debit_credit WHEN 'Debit' THEN "
        "CAST(tl.amount AS REAL) ELSE -CAST(tl.amount AS REAL) END), 0)) FROM "
        "transaction_lines tl JOIN ledger_accounts la ON la.company_id = tl.company_id AND "
        "la.id = tl.account_id WHERE tl.company_id = ?1 AND la.account_type = 'ProfitLoss'",
        company);
  }

  std::vector<std::string> open_refs(const std::string& company) {
    std::vector<std::string> refs;
    for (const char* kind : {"debtor", "creditor"}) {
      const ProposalJson list =
          call("GET", "/api/v1/bank/open-items?company_id=" + company + "&kind=" + kind);
      for (const auto& item : list.value("items", ProposalJson::array())) {
        refs.push_back(item.value("invoice_ref", ""));
      }
    }
    return refs;
  }

  // `format` empty: the server tells the reader from the file.
  ProposalJson upload(const std::string& company, const std::string& text,
                      const std::string& file_name = "maart.sta",
                      const std::string& format = "mt940") {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/bank/parse?" +
                  (format.empty() ? std::string() : "format=" + format + "&") +
                  "company_id=" + company;
    request.headers = session_headers(root_);
    request.body = http::MultipartBody{{{"file", text, file_name, std::nullopt}}};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    if (!response) return ProposalJson();
    EXPECT_EQ(response->status, 200) << response->body;
    return response->status == 200 ? ProposalJson::parse(response->body) : ProposalJson();
  }

  // The staged line as proposed, as one book entry.
  static ProposalJson as_proposed(const ProposalJson& line) {
    return {{"staging_line_id", line.at("id")},
            {"date", line.at("date")},
            {"amount", line.at("amount")},
            {"credit_debit", line.at("credit_debit")},
            {"description", line.at("description")},
            {"counter_account_id", line.at("suggested_account_id")},
            {"relation_id", line.at("suggested_relation_id")},
            {"invoice_ref", line.at("suggested_invoice_ref")}};
  }

  void book(const std::string& company, const std::vector<ProposalJson>& entries,
            int fiscal_year = 2026) {
    const ProposalJson answer = call("POST", "/api/v1/bank/book",
                                     {{"company_id", company},
                                      {"journal_id", "BANK"},
                                      {"bank_account_id", "11000"},
                                      {"fiscal_year", fiscal_year},
                                      {"entries", entries}});
    EXPECT_EQ(answer.value("count", -1), static_cast<int>(entries.size())) << answer.dump();
  }

  std::string root_;
};

TEST_F(BankProposalsTest, BookedAsProposedTheLinesSettleTheInvoicesInEveryBuiltInChart) {
  // Every built-in chart, each once.
  ASSERT_EQ(std::size(kChartFallbacks), std::size(tallvane::testing::coa_samples::kTemplates));
  for (std::size_t i = 0; i < std::size(kChartFallbacks); ++i) {
    ASSERT_STREQ(kChartFallbacks[i].id, tallvane::testing::coa_samples::kTemplates[i].id);
  }
  for (const ChartFallbacks& chart : kChartFallbacks) {
    SCOPED_TRACE(chart.id);
    const std::string company = std::string("p-") + chart.id;
    company_on_chart(company, chart.id);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(storage::ensure_fiscal_periods(db(), company, 2026));
    relation(company, "LEV1", "Bakkerij Meelmans", "NL91ABNA0417164300");
    relation(company, "KLA1", "Lunchroom Noord", "NL02RABO0123456789");

    const std::string cost = first_cost_account(company);
    const std::string revenue = first_revenue_account(company);
    ASSERT_FALSE(cost.empty());
    ASSERT_FALSE(revenue.empty());
    invoice(company, "INKOOP", "I006", "LEV1", "242.00", cost, "16000", "16000");
    invoice(company, "VERKOOP", "S001", "KLA1", "121.00", "13000", revenue, "13000");
    EXPECT_EQ(open_refs(company).size(), 2u);
    const std::string result_before = result_lines(company);

    upload(company, kProposalStatement);
    const ProposalJson page =
        call("GET", "/api/v1/bank/staging?per_page=100&company_id=" + company);
    const ProposalJson& lines = page.at("items");
    ASSERT_EQ(lines.size(), 5u) << page.dump();

    std::vector<ProposalJson> matched, unmatched;
    for (const ProposalJson& line : lines) {
      // Every line has a proposal, and it is an account of the company's chart.
      ASSERT_TRUE(line.at("suggested_account_id").is_string()) << line.dump();
      const std::string account = line.at("suggested_account_id").get<std::string>();
      EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = ?1 AND id = ?2",
                      {company, account}),
                1)
          << line.dump();
      const std::string amount = line.at("amount").get<std::string>();
      if (amount == "242.00") {
        EXPECT_EQ(line.at("suggested_invoice_ref"), "I006");
        EXPECT_EQ(account, "16000");
        matched.push_back(as_proposed(line));
      } else if (amount == "121.00") {
        EXPECT_EQ(line.at("suggested_invoice_ref"), "S001");
        EXPECT_EQ(account, "13000");
        matched.push_back(as_proposed(line));
      } else {
        const std::string description = line.at("description").get<std::string>();
        const char* expected = description == "Fooienpot"          ? chart.received
                               : description == "Parkeren centrum" ? chart.paid
                                                                   : chart.bank_charge;
        EXPECT_EQ(account, expected) << description;
        unmatched.push_back(as_proposed(line));
      }
    }
    ASSERT_EQ(matched.size(), 2u);

    book(company, matched);
    EXPECT_TRUE(open_refs(company).empty());
    EXPECT_EQ(result_lines(company), result_before);
    // The other proposals book as they stand too.
    book(company, unmatched);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND "
                    "status = 'unbooked'",
                    {company}),
              0);
  }
}

// The charges the Dutch banks book for their own services, in their own
// statements (the public samples where they hold one, else the bank's layout
// with own texts), each read by the reader the server picks for the file.
// Beside them, lines that name a bank or a surcharge but are purchases.
struct BankChargeLine {
  const char* file;  // under tests/data
  const char* upload_name;
  const char* date;
  const char* amount;
  bool charge;  // false: a card payment or cash withdrawal
};
constexpr BankChargeLine kBankChargeLines[] = {
    // ING: "Kosten OranjePakket" on two own accounts, the business charge.
    {"bankcsv/ing/ing-alle-rekeningen.csv", "ing.csv", "2024-04-02", "1.25", true},
    {"bankcsv/ing/ing-zakelijk-kosten.csv", "ing-zakelijk.csv", "2026-04-01", "7.95", true},
    {"bankcsv/ing/ing-zakelijk-kosten.csv", "ing-zakelijk.csv", "2026-04-02", "11.71", false},
    // Rabobank: "Kosten" for a quarter, in the old and the structured form;
    // its CSV export with its heading: the package, and a subscription paid
    // to another account.
    {"mt940/zilverline-mt940/rabobank.txt", "rabo.txt", "2012-10-01", "30.25", true},
    {"mt940/zilverline-mt940/rabobank_mt940_structured.txt", "rabo-sepa.txt", "2013-04-01",
     "130.29", true},
    {"bankcsv/rabobank/rabobank-export.csv", "CSV_A_20260402.csv", "2026-04-02", "7.95", true},
    {"bankcsv/rabobank/rabobank-export.csv", "CSV_A_20260402.csv", "2026-03-05", "49.99", false},
    // Triodos: its quarterly charge in ">NN" subfields, and the office rent.
    {"mt940/zilverline-mt940/triodos.txt", "triodos.txt", "2011-01-01", "15.70", true},
    {"mt940/zilverline-mt940/triodos.txt", "triodos.txt", "2011-01-25", "700.00", false},
    // ING's settlement of its charges for a quarter.
    {"mt940/zilverline-mt940/ing_structured.txt", "ing.940", "2013-07-01", "10.00", true},
    // ABN AMRO: its products listed under its name; a card payment abroad.
    {"bankcsv/abnamro/TXT_SAMPLE.TAB", "TXT231231235959.TAB", "2022-12-20", "7.00", true},
    {"bankcsv/abnamro/TXT_SAMPLE.TAB", "TXT231231235959.TAB", "2023-02-20", "11.71", false},
    // Direct debits of other parties whose texts speak of costs for a
    // period, their accounts in the text ("IBAN: ...", "/IBAN/...").
    {"bankcsv/abnamro/abnamro-incasso-kosten.TAB", "TXT260402120000.TAB", "2026-04-01", "412.00",
     false},
    {"bankcsv/abnamro/abnamro-incasso-kosten.TAB", "TXT260402120000.TAB", "2026-04-02", "50.00",
     false},
    // de Volksbank: ASN's and RegioBank's account, SNS's account and card.
    {"bankcsv/asn/ofxstatement-dutch_transactie-historie_NL00ASNB9999999999_20220717204133.csv",
     "asn.csv", "2022-06-25", "2.20", true},
    {"bankcsv/regiobank/regiobank-kosten.csv", "regiobank.csv", "2026-04-01", "3.50", true},
    {"camt053/ing2ofx-sns/sns-SNS_Enkele.xml", "sns.xml", "2023-05-24", "0.75", true},
    {"camt053/ing2ofx-sns/sns-SNS_Enkele.xml", "sns.xml", "2023-05-24", "2.55", true},
    {"bankcsv/bunq/bunq-kosten.csv", "bunq.csv", "2026-04-01", "13.99", true},
    // bunq's own fee in its six-column exports, Dutch and English, and a
    // payment to a supplier; Rabobank's charge under its English titles.
    {"bankcsv/bunq/bunq-zes-kolommen.csv", "bunq-nl.csv", "2024-05-02", "2.56", true},
    {"bankcsv/bunq/bunq-zes-kolommen.csv", "bunq-nl.csv", "2024-05-06", "48.40", false},
    {"bankcsv/bunq/bunq-six-columns.csv", "bunq-en.csv", "2024-06-03", "2.56", true},
    {"bankcsv/rabobank/rabobank-export-engels.csv", "CSV_A_20260602.csv", "2026-06-02", "7.95",
     true},
    {"bankcsv/rabobank/rabobank-export-engels.csv", "CSV_A_20260602.csv", "2026-05-05", "49.99",
     false},
    {"bankcsv/knab/knab-kosten.csv", "knab.csv", "2026-04-01", "8.50", true},
    {"bankcsv/triodos/triodos-kosten.csv", "triodos.csv", "2026-04-01", "6.00", true},
    // Cash taken from another bank's machine, named in the text; ING's
    // settlement of its charges ("RC AFREKENING BETALINGSVERKEER").
    {"mt940/wolph-mt940/jejik/ing.sta", "ing.sta", "2010-07-22", "20.00", false},
    {"mt940/wolph-mt940/jejik/ing.sta", "ing.sta", "2010-07-22", "25.03", true},
};

TEST_F(BankProposalsTest, EveryDutchBanksOwnChargeGoesToTheChartsBankCostsInEveryBuiltInChart) {
  for (const ChartFallbacks& chart : kChartFallbacks) {
    SCOPED_TRACE(chart.id);
    const std::string company = std::string("k-") + chart.id;
    company_on_chart(company, chart.id);
    if (HasFatalFailure()) return;
    std::string uploaded;
    for (const BankChargeLine& line : kBankChargeLines) {
      if (line.file == uploaded) continue;
      uploaded = line.file;
      std::string text = bank_sample_file(line.file);
      if (uploaded.ends_with("TXT_SAMPLE.TAB")) {
        // ABN AMRO's export as the bank writes it, without the sample's comments.
        std::string bare;
        for (std::size_t pos = 0; pos < text.size();) {
          std::size_t nl = text.find('\n', pos);
          nl = nl == std::string::npos ? text.size() : nl + 1;
          if (text[pos] != '#') bare += text.substr(pos, nl - pos);
          pos = nl;
        }
        text = std::move(bare);
      }
      upload(company, text, line.upload_name, "");
    }
    const ProposalJson page =
        call("GET", "/api/v1/bank/staging?per_page=500&company_id=" + company);
    for (const BankChargeLine& want : kBankChargeLines) {
      SCOPED_TRACE(std::string(want.upload_name) + " " + want.date + " " + want.amount);
      int seen = 0;
      for (const ProposalJson& line : page.at("items")) {
        if (line.at("date") != want.date || line.at("amount") != want.amount ||
            line.at("credit_debit") != "Debit") {
          continue;
        }
        ++seen;
        EXPECT_EQ(line.at("suggested_account_id"), want.charge ? chart.bank_charge : chart.paid)
            << line.dump();
      }
      EXPECT_GE(seen, 1);
    }
  }
}

// Real statements of two Dutch banks, whose other parties are named in the
// banks' own forms (Knab's "REK:/NAAM:" line, ASN's account and name before
// the text): the relations are found by IBAN, their invoices by reference or
// amount, and booking those lines as proposed settles them.
TEST_F(BankProposalsTest, RealKnabAndAsnStatementsSettleTheInvoicesOfTheRelationsTheirIbansName) {
  const std::string company = "p-real";
  call("POST", "/api/v1/companies", {{"id", company}, {"name", "Horeca"}});
  ASSERT_TRUE(storage::seed_permissions(db()));
  call("POST", "/api/v1/coa-templates/apply", {{"company_id", company}, {"template_id", "horeca"}});
  for (int year : {2014, 2020}) ASSERT_TRUE(storage::ensure_fiscal_periods(db(), company, year));
  relation(company, "PICQER", "Picqer", "NL65INGB0123456789");
  relation(company, "MMS", "Media Markt Online", "NL84INGB0234561789");
  relation(company, "TS", "Transfer Solutions", "NL25INGB9999999999");
  relation(company, "ICS", "ICS", "NL08ABNA9999999999");
  invoice(company, "INKOOP", "201403110", "PICQER", "7260.00", "47100", "16000", "16000",
          "2014-07-01");
  invoice(company, "VERKOOP", "264267", "MMS", "500.00", "13000", "80000", "13000", "2014-07-01");
  invoice(company, "VERKOOP", "TS-2020-1", "TS", "828.72", "13000", "80000", "13000", "2020-01-10");
  invoice(company, "INKOOP", "ICS-DEC", "ICS", "801.55", "47100", "16000", "16000", "2020-01-02");
  ASSERT_EQ(open_refs(company).size(), 4u);
  const std::string result_before = result_lines(company);

  upload(company, bank_sample_file("mt940/wolph-mt940/jejik/knab.sta"), "knab.sta");
  upload(company, bank_sample_file("mt940/wolph-mt940/ASNB/asn-2020-01-redacted.940.txt"),
         "asn.940");
  const ProposalJson page = call("GET", "/api/v1/bank/staging?per_page=100&company_id=" + company);
  std::map<int, std::vector<ProposalJson>> settling;  // per fiscal year
  std::map<std::string, std::string> account_of;      // invoice -> proposed account
  for (const ProposalJson& line : page.at("items")) {
    ASSERT_TRUE(line.at("suggested_account_id").is_string()) << line.dump();
    if (!line.at("suggested_invoice_ref").is_string()) continue;
    account_of[line.at("suggested_invoice_ref").get<std::string>()] =
        line.at("suggested_account_id").get<std::string>();
    settling[std::stoi(line.at("date").get<std::string>().substr(0, 4))].push_back(
        as_proposed(line));
  }
  EXPECT_EQ(account_of, (std::map<std::string, std::string>{{"201403110", "16000"},
                                                            {"264267", "13000"},
                                                            {"ICS-DEC", "16000"},
                                                            {"TS-2020-1", "13000"}}));
  for (const auto& [year, entries] : settling) book(company, entries, year);
  EXPECT_TRUE(open_refs(company).empty());
  EXPECT_EQ(result_lines(company), result_before);
}

// ABN AMRO's tab-separated export names the other party inside its text
// ("IBAN: ... Naam: ... Omschrijving: ..."): the relation of that IBAN is
// proposed and its open invoice matched, with or without the format named.
TEST_F(BankProposalsTest, AnAbnAmroTabLineProposesTheRelationItsTextNames) {
  const std::string company = "p-abn";
  call("POST", "/api/v1/companies", {{"id", company}, {"name", "Zorg"}});
  ASSERT_TRUE(storage::seed_permissions(db()));
  call("POST", "/api/v1/coa-templates/apply", {{"company_id", company}, {"template_id", "zorg"}});
  ASSERT_TRUE(storage::ensure_fiscal_periods(db(), company, 2026));
  relation(company, "BOOMHUT", "Kinderopvang De Boomhut", "NL69INGB0123456789");
  invoice(company, "INKOOP", "BH-2026-04", "BOOMHUT", "412.00", "47100", "16000", "16000",
          "2026-03-25");
  const std::string text = bank_sample_file("bankcsv/abnamro/abnamro-incasso-kosten.TAB");
  for (const char* format : {"abn", ""}) {
    SCOPED_TRACE(format);
    exec("DELETE FROM bank_staging_lines");
    const ProposalJson read = upload(company, text, "TXT260402120000.TAB", format);
    const ProposalJson& entry = read.at("statements").at(0).at("entries").at(0);
    EXPECT_EQ(entry.at("counterparty_iban"), "NL69INGB0123456789");
    EXPECT_EQ(entry.at("counterparty_name"), "KINDEROPVANG DE BOOMHUT");
    EXPECT_EQ(entry.at("description"), "Kosten kinderopvang periode april 2026");
    EXPECT_EQ(entry.at("matched_relation_id"), "BOOMHUT");
    const ProposalJson page =
        call("GET", "/api/v1/bank/staging?per_page=100&company_id=" + company);
    bool seen = false;
    for (const ProposalJson& line : page.at("items")) {
      if (line.at("amount") != "412.00") continue;
      seen = true;
      EXPECT_EQ(line.at("suggested_relation_id"), "BOOMHUT") << line.dump();
      EXPECT_EQ(line.at("suggested_invoice_ref"), "BH-2026-04") << line.dump();
    }
    EXPECT_TRUE(seen);
  }
}

// The staged line as proposed, a payment of several invoices split over
// them as the proposal names them.
ProposalJson as_proposed_with_splits(const ProposalJson& line) {
  ProposalJson entry = {{"staging_line_id", line.at("id")},
                        {"date", line.at("date")},
                        {"amount", line.at("amount")},
                        {"credit_debit", line.at("credit_debit")},
                        {"description", line.at("description")},
                        {"counter_account_id", line.at("suggested_account_id")},
                        {"relation_id", line.at("suggested_relation_id")},
                        {"invoice_ref", line.at("suggested_invoice_ref")}};
  if (line.contains("suggested_open_items")) entry["splits"] = line.at("suggested_open_items");
  return entry;
}

// Knab's public statement pays two open invoices of one supplier in one line
// (-7,260.00, "FACTUUR 201403110, 201403113", 3,630.00 each) and receives a
// customer's payment of one invoice: in every built-in chart the first is
// proposed as settling both on the payables, the second as before, and
// booked as proposed both invoices are settled by one balanced booking
// each, with the profit and loss untouched.
TEST_F(BankProposalsTest, AKnabPaymentOfTwoInvoicesIsProposedAndBookedAsSettlingEachInEveryChart) {
  for (const ChartFallbacks& chart : kChartFallbacks) {
    SCOPED_TRACE(chart.id);
    const std::string company = std::string("two-") + chart.id;
    company_on_chart(company, chart.id);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(storage::ensure_fiscal_periods(db(), company, 2014));
    relation(company, "PICQER", "Picqer", "NL65INGB0123456789");
    relation(company, "MMS", "Media Markt Online", "NL84INGB0234561789");
    const std::string cost = first_cost_account(company);
    const std::string revenue = first_revenue_account(company);
    for (const char* ref : {"201403110", "201403113"}) {
      invoice(company, "INKOOP", ref, "PICQER", "3630.00", cost, "16000", "16000", "2014-07-01");
    }
    invoice(company, "VERKOOP", "264267", "MMS", "500.00", "13000", revenue, "13000", "2014-07-01");
    ASSERT_EQ(open_refs(company).size(), 3u);
    const std::string result_before = result_lines(company);

    const ProposalJson read =
        upload(company, bank_sample_file("mt940/wolph-mt940/jejik/knab.sta"), "knab.sta");
    int seen = 0;
    for (const ProposalJson& statement : read.at("statements")) {
      for (const ProposalJson& entry : statement.at("entries")) {
        if (entry.at("amount") == "7260") {
          ++seen;
          EXPECT_EQ(entry.at("matched_relation_id"), "PICQER");
          EXPECT_EQ(entry.at("matched_account_id"), "16000");
          EXPECT_FALSE(entry.contains("matched_invoice_ref")) << entry.dump();
          EXPECT_EQ(entry.value("matched_open_items", ProposalJson()).dump(),
                    R"([{"invoice_ref":"201403110","amount":"3630.00"},)"
                    R"({"invoice_ref":"201403113","amount":"3630.00"}])");
          EXPECT_GE(entry.at("match_confidence").get<double>(), 0.94);
        } else if (entry.at("amount") == "500" && entry.at("date") == "2014-07-29") {
          // One invoice: answered as it always was.
          ++seen;
          EXPECT_EQ(entry.at("matched_invoice_ref"), "264267");
          EXPECT_EQ(entry.at("matched_account_id"), "13000");
          EXPECT_FALSE(entry.contains("matched_open_items")) << entry.dump();
          EXPECT_EQ(entry.size(), 17u) << entry.dump();
        }
      }
    }
    EXPECT_EQ(seen, 2);

    const ProposalJson page =
        call("GET", "/api/v1/bank/staging?per_page=100&company_id=" + company);
    std::vector<ProposalJson> entries;
    for (const ProposalJson& line : page.at("items")) {
      if (line.at("amount") == "7260") {
        EXPECT_EQ(line.at("suggested_account_id"), "16000") << line.dump();
        EXPECT_TRUE(line.at("suggested_invoice_ref").is_null()) << line.dump();
        ASSERT_TRUE(line.contains("suggested_open_items")) << line.dump();
        entries.push_back(as_proposed_with_splits(line));
      } else if (line.at("amount") == "500" && line.at("date") == "2014-07-29") {
        EXPECT_EQ(line.at("suggested_invoice_ref"), "264267") << line.dump();
        EXPECT_FALSE(line.contains("suggested_open_items")) << line.dump();
        entries.push_back(as_proposed_with_splits(line));
      }
    }
    ASSERT_EQ(entries.size(), 2u);
    book(company, entries, 2014);
    EXPECT_TRUE(open_refs(company).empty());
    EXPECT_EQ(result_lines(company), result_before);
    // The payment is one booking: the bank line and a line on the payables
    // for each invoice, with the relation, debit equal to credit.
    const std::string tx = first_id(
        "SELECT booked_transaction_id FROM bank_staging_lines WHERE company_id = ?1 "
        "AND amount = '7260' AND status = 'booked'",
        company);
    ASSERT_FALSE(tx.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND "
                    "transaction_id = ?2",
                    {company, std::stoll(tx)}),
              3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND "
                    "transaction_id = ?2 AND account_id = '16000' AND debit_credit = 'Debit' "
                    "AND relation_id = 'PICQER' AND amount = '3630.00' AND invoice_ref IN "
                    "('201403110', '201403113')",
                    {company, std::stoll(tx)}),
              2);
    EXPECT_EQ(first_id("SELECT printf('%.2f', SUM(CASE debit_credit WHEN 'Debit' THEN "
                       "CAST(amount AS REAL) ELSE -CAST(amount AS REAL) END)) FROM "
                       "transaction_lines WHERE company_id = ?1 AND transaction_id = " +
                           tx,
                       company),
              "0.00");
  }
}

// Lines of known relations with open invoices where no invoice or set of
// them is the amount, in Knab's layout: each is proposed on the payables
// (money paid) or the receivables (money received) where the relation's
// invoices stand, never on a cost or revenue account; booked as proposed
// they leave the invoices open and the profit and loss untouched. A line of
// no relation keeps the chart's fallback.
TEST_F(BankProposalsTest,
       ALineOfARelationWithOpenInvoicesNoneOfWhichItPaysGoesToItsOpenItemsAccount) {
  constexpr const char* kStatement =
      ":20:B4G30MS9D00A003E\r\n"
      ":25:123456789\r\n"
      ":28C:999/2\r\n"
      ":60F:C140729EUR9000,00\r\n"
      ":61:1407300730D1000,00NTRFNONREF//B4G29PGCVO7Q06UA\r\n"
      ":86:TERMIJN JULI\r\n"
      "REK: NL65INGB0123456789/NAAM: PICQER\r\n"
      ":61:1407300730D7000,00NTRFNONREF//B4G29PGCVO7Q06UB\r\n"
      ":86:FACTUUR 201403110, 201403113\r\n"
      "REK: NL65INGB0123456789/NAAM: PICQER\r\n"
      ":61:1407300730C120,00NTRFNONREF//B4G29PGCVO7Q06UC\r\n"
      ":86:AANBETALING\r\n"
      "REK: NL84INGB0234561789/NAAM: MMS ONLINE NEDERLAND B.V.\r\n"
      ":61:1407300730D50,00NTRFNONREF//B4G29PGCVO7Q06UD\r\n"
      ":86:PARKEREN\r\n"
      "REK: NL11INGB0999999999/NAAM: PARKEERBEDRIJF\r\n"
      ":62F:C140730EUR830,00\r\n"
      "-\r\n";
  struct Want {
    const char* amount;
    const char* relation;  // "-" for none
    const char* account;   // "paid": the chart's fallback for money paid
  } const wants[] = {{"1000.00", "PICQER", "16000"},
                     {"7000.00", "PICQER", "16000"},
                     {"120.00", "MMS", "13000"},
                     {"50.00", "-", "paid"}};
  for (const char* chart_id : {"algemeen", "horeca"}) {
    SCOPED_TRACE(chart_id);
    const ChartFallbacks* chart = nullptr;
    for (const ChartFallbacks& c : kChartFallbacks) {
      if (std::string(c.id) == chart_id) chart = &c;
    }
    ASSERT_NE(chart, nullptr);
    const std::string company = std::string("nosum-") + chart_id;
    company_on_chart(company, chart_id);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(storage::ensure_fiscal_periods(db(), company, 2014));
    relation(company, "PICQER", "Picqer", "NL65INGB0123456789");
    relation(company, "MMS", "Media Markt Online", "NL84INGB0234561789");
    const std::string cost = first_cost_account(company);
    const std::string revenue = first_revenue_account(company);
    for (const char* ref : {"201403110", "201403113"}) {
      invoice(company, "INKOOP", ref, "PICQER", "3630.00", cost, "16000", "16000", "2014-07-01");
    }
    invoice(company, "VERKOOP", "264267", "MMS", "500.00", "13000", revenue, "13000", "2014-07-01");
    const std::string result_before = result_lines(company);

    upload(company, kStatement, "knab-juli.sta");
    const ProposalJson page =
        call("GET", "/api/v1/bank/staging?per_page=100&company_id=" + company);
    std::vector<ProposalJson> entries;
    for (const Want& want : wants) {
      SCOPED_TRACE(want.amount);
      int seen = 0;
      for (const ProposalJson& line : page.at("items")) {
        if (line.at("amount") != want.amount) continue;
        ++seen;
        const ProposalJson& relation_id = line.at("suggested_relation_id");
        EXPECT_EQ(relation_id.is_null() ? std::string("-") : relation_id.get<std::string>(),
                  want.relation);
        EXPECT_EQ(line.at("suggested_account_id"),
                  std::string(want.account) == "paid" ? chart->paid : want.account)
            << line.dump();
        EXPECT_TRUE(line.at("suggested_invoice_ref").is_null()) << line.dump();
        EXPECT_FALSE(line.contains("suggested_open_items")) << line.dump();
        if (std::string(want.account) != "paid") entries.push_back(as_proposed_with_splits(line));
      }
      EXPECT_EQ(seen, 1);
    }
    book(company, entries, 2014);
    EXPECT_EQ(open_refs(company).size(), 3u);
    EXPECT_EQ(result_lines(company), result_before);
  }
}

}  // namespace
}  // namespace tallvane::api::testing
