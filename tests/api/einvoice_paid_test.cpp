// Received e-invoices booked exactly as the upload drafts them and paid by a
// bank statement booked exactly as proposed, through the real server, in
// three companies (horeca, algemeen, and detailhandel with a year from April):
// every invoice is settled once, whether its supplier is a relation or not;
// the costs are counted once; two suppliers' invoices of one number stay two
// items until each is paid; an invoice in pounds is stored in pounds. A draft
// in a currency the document gives no rate for is refused on booking, naming
// the currency.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "http_client/client.hpp"
#include "storage/periods_repo.hpp"
#include "storage/seed_permissions.hpp"
#include "support/temp_dir.hpp"
#include "support/ubl_rules.hpp"

namespace tallvane::api::testing {
namespace {

using PaidJson = nlohmann::ordered_json;

// One received invoice: a line per net amount at `percent`, the document's
// VAT and payable amount as given.
struct ReceivedInvoice {
  std::string number;
  std::string supplier;
  std::string supplier_vat;  // its country decides whose VAT it is
  std::string date;
  std::string currency;
  std::vector<std::string> nets;
  std::string percent;
  std::string tax;
  std::string payable;
  // The document's own rate to euros and VAT in euros, when it states them.
  std::string rate_to_eur = "";
  std::string tax_in_eur = "";
};

// The start tag of an invoice's root with its namespaces, as the published
// base example writes it.
const std::string& ubl_invoice_root() {
  static const std::string root = [] {
    const std::string sample = tallvane::testing::read_file(
        tallvane::testing::ubl_data_dir() / "peppol-bis3" / "examples" / "base-example.xml");
    const std::size_t at = sample.find("<Invoice");
    return sample.substr(at, sample.find('>', at) - at + 1);
  }();
  return root;
}

std::string received_ubl(const ReceivedInvoice& inv) {
  const std::string c = "currencyID=\"" + inv.currency + "\"";
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + ubl_invoice_root() +
      "\n<cbc:ID>" + inv.number + "</cbc:ID><cbc:IssueDate>" + inv.date +
      "</cbc:IssueDate><cbc:DueDate>" + inv.date + "</cbc:DueDate>"
      "<cbc:DocumentCurrencyCode>" + inv.currency + "</cbc:DocumentCurrencyCode>";
  if (!inv.tax_in_eur.empty()) xml += "<cbc:TaxCurrencyCode>EUR</cbc:TaxCurrencyCode>";
  xml += "<cac:AccountingSupplierParty><cac:Party><cac:PartyName><cbc:Name>" + inv.supplier +
         "</cbc:Name></cac:PartyName><cac:PartyTaxScheme><cbc:CompanyID>" + inv.supplier_vat +
         "</cbc:CompanyID></cac:PartyTaxScheme></cac:Party></cac:AccountingSupplierParty>";
  if (!inv.rate_to_eur.empty()) {
    xml += "<cac:TaxExchangeRate><cbc:SourceCurrencyCode>" + inv.currency +
           "</cbc:SourceCurrencyCode><cbc:TargetCurrencyCode>EUR</cbc:TargetCurrencyCode>"
           "<cbc:CalculationRate>" + inv.rate_to_eur +
           "</cbc:CalculationRate><cbc:MathematicOperatorCode>Multiply"
           "</cbc:MathematicOperatorCode></cac:TaxExchangeRate>";
  }
  xml += "<cac:TaxTotal><cbc:TaxAmount " + c + ">" + inv.tax + "</cbc:TaxAmount></cac:TaxTotal>";
  if (!inv.tax_in_eur.empty()) {
    xml += "<cac:TaxTotal><cbc:TaxAmount currencyID=\"EUR\">" + inv.tax_in_eur +
           "</cbc:TaxAmount></cac:TaxTotal>";
  }
  xml += "<cac:LegalMonetaryTotal><cbc:PayableAmount " + c + ">" + inv.payable +
         "</cbc:PayableAmount></cac:LegalMonetaryTotal>";
  int nr = 0;
  for (const std::string& net : inv.nets) {
    ++nr;
    xml += "<cac:InvoiceLine><cbc:ID>" + std::to_string(nr) +
           "</cbc:ID><cbc:InvoicedQuantity>1</cbc:InvoicedQuantity><cbc:LineExtensionAmount " + c +
           ">" + net + "</cbc:LineExtensionAmount><cac:Item><cbc:Name>Levering " +
           std::to_string(nr) + "</cbc:Name><cac:ClassifiedTaxCategory><cbc:Percent>" +
           inv.percent + "</cbc:Percent></cac:ClassifiedTaxCategory></cac:Item></cac:InvoiceLine>";
  }
  return xml + "</Invoice>\n";
}

// A company of one chart, its fiscal year starting in `start_month`.
struct PaidChart {
  std::string chart;
  int start_month;
};

class EinvoicePaidTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_user("root", {{"default", "Admin"}}, {"default"});
    root_ = add_session("root");
    action_limiter_ = new_rate_limiter(100000, 5, clock_);
    start();
  }

  PaidJson call(const std::string& method, const std::string& target,
                const PaidJson& body = PaidJson(), int status = 200) {
    auto r = as(root_, method, target,
                body.is_null() ? std::nullopt : std::optional<std::string>(body.dump()));
    EXPECT_EQ(r.status, status) << method << " " << target << ": " << r.body;
    return PaidJson::parse(r.body, nullptr, false);
  }

  PaidJson post_file(const std::string& target, const std::string& name, const std::string& data) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    request.headers = session_headers(root_);
    request.body = http::MultipartBody{{{"file", data, name, std::nullopt}}};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    if (!response) return PaidJson();
    EXPECT_EQ(response->status, 200) << response->body;
    return PaidJson::parse(response->body, nullptr, false);
  }

  void make_company(const std::string& id, const PaidChart& c) {
    call("POST", "/api/v1/companies", {{"id", id}, {"name", c.chart}});
    ASSERT_TRUE(storage::seed_permissions(db()));
    put_setting(id, "fiscal_year_start_month", std::to_string(c.start_month));
    call("POST", "/api/v1/coa-templates/apply", {{"company_id", id}, {"template_id", c.chart}});
    for (int year : {2025, 2026}) ASSERT_TRUE(storage::ensure_fiscal_periods(db(), id, year));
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
          {"bank_accounts", PaidJson::array({{{"account_nr", iban}}})}});
  }

  // The fiscal year and period the company's calendar gives `date`.
  static std::pair<int, int> year_and_period(const std::string& date, int start_month) {
    const int year = std::stoi(date.substr(0, 4));
    const int month = std::stoi(date.substr(5, 2));
    return {month >= start_month ? year : year - 1, (month - start_month + 12) % 12 + 1};
  }

  PaidJson upload_invoice(const std::string& company, const ReceivedInvoice& inv) {
    return post_file("/api/v1/peppol/upload?company_id=" + company, inv.number + ".xml",
                     received_ubl(inv));
  }

  // The booking body of an upload's draft, every field as the draft gives it.
  static PaidJson drafted_booking(const std::string& company, const PaidJson& draft,
                                  int start_month) {
    const std::string date = draft.at("date").get<std::string>();
    const auto [year, period] = year_and_period(date, start_month);
    PaidJson body = {{"company_id", company},
                     {"id", 0},
                     {"journal_id", draft.at("journal_id_suggestion")},
                     {"description", draft.at("description")},
                     {"period_number", period},
                     {"fiscal_year", year},
                     {"date", date},
                     {"currency", draft.at("currency")}};
    if (draft.at("exchange_rate").is_string()) body["exchange_rate"] = draft.at("exchange_rate");
    PaidJson lines = PaidJson::array();
    for (const PaidJson& l : draft.at("lines")) {
      PaidJson line = {{"line_nr", l.at("line_nr")},         {"account_id", l.at("account_id")},
                       {"effective_date", date},             {"description", l.at("description")},
                       {"amount", l.at("amount")},           {"debit_credit", l.at("debit_credit")}};
      for (const char* key : {"relation_id", "invoice_ref", "doc_ref", "base_amount"}) {
        if (l.contains(key) && l.at(key).is_string()) line[key] = l.at(key);
      }
      lines.push_back(std::move(line));
    }
    body["lines"] = std::move(lines);
    return body;
  }

  // The staged line as proposed, as one book entry.
  static PaidJson as_proposed(const PaidJson& line) {
    return {{"staging_line_id", line.at("id")},
            {"date", line.at("date")},
            {"amount", line.at("amount")},
            {"credit_debit", line.at("credit_debit")},
            {"description", line.at("description")},
            {"counter_account_id", line.at("suggested_account_id")},
            {"relation_id", line.at("suggested_relation_id")},
            {"invoice_ref", line.at("suggested_invoice_ref")}};
  }

  // The creditor items as (invoice, open amount), in the list's order.
  std::multimap<std::string, std::string> creditor_items(const std::string& company) {
    std::multimap<std::string, std::string> out;
    const PaidJson list =
        call("GET", "/api/v1/bank/open-items?company_id=" + company + "&kind=creditor");
    for (const auto& item : list.value("items", PaidJson::array())) {
      out.emplace(item.value("invoice_ref", ""), item.value("open_amount", ""));
    }
    return out;
  }

  std::string scalar(const std::string& sql, const std::vector<storage::Value>& params) {
    auto row = db().query_one(sql, params);
    return row && *row ? (*row)->str(0) : std::string();
  }

  // Debit less credit on one account, as text with two decimals.
  std::string account_total(const std::string& company, const std::string& account) {
    return scalar(
        "SELECT printf('%.2f', COALESCE(SUM(CASE debit_credit WHEN 'Debit' THEN "
        "CAST(COALESCE(base_amount, amount) AS REAL) ELSE -CAST(COALESCE(base_amount, amount) AS "
        "REAL) END), 0)) FROM transaction_lines WHERE company_id = ?1 AND account_id = ?2",
        {company, account});
  }

  std::string result_lines(const std::string& company) {
    return scalar(
        "SELECT printf('%.2f', COALESCE(SUM(CASE tl.debit_credit WHEN 'Debit' THEN "
        "CAST(COALESCE(tl.base_amount, tl.amount) AS REAL) ELSE -CAST(COALESCE(tl.base_amount, "
        "tl.amount) AS REAL) END), 0)) FROM transaction_lines tl JOIN ledger_accounts la ON "
        "la.company_id = tl.company_id AND la.id = tl.account_id WHERE tl.company_id = ?1 AND "
        "la.account_type = 'ProfitLoss'",
        {company});
  }

  std::string root_;
};

// The relation's invoice, two of suppliers that are no relation with one
// number, and a relation's invoice in pounds at the rate the document states.
const ReceivedInvoice kPaidInvoices[] = {
    {"INV-A-1", "Groothandel Pieters", "NL001234567B01", "2026-01-12", "EUR",
     {"600.00", "400.00"}, "21.00", "210.00", "1210.00"},
    {"12115118", "Drukkerij Nieuw", "NL002345678B01", "2026-01-14", "EUR", {"394.49"}, "21.00",
     "82.84", "477.33"},
    {"12115118", "Kantoorhuis Oost", "NL003456789B01", "2026-01-15", "EUR", {"100.00"}, "21.00",
     "21.00", "121.00"},
    {"LS-77", "London Supplies Ltd", "GB123456789", "2026-01-16", "GBP", {"1200.00"}, "0.00",
     "0.00", "1200.00", "1.17"},
};

// The statement paying all four: the relations by IBAN, the others by their
// number in the text and their name.
constexpr const char* kPaidStatement =
    ":20:STMT2602\r\n"
    ":25:NL12INGB0001234567\r\n"
    ":28C:1/1\r\n"
    ":60F:C260201EUR9000,00\r\n"
    ":61:2602020202D1210,00NTRFNONREF\r\n"
    ":86:/IBAN/NL91ABNA0417164300/NAME/Groothandel Pieters/REMI/Factuur INV-A-1\r\n"
    ":61:2602030203D477,33NTRFNONREF\r\n"
    ":86:/IBAN/NL20RABO0111222333/NAME/Drukkerij Nieuw/REMI/Factuur 12115118\r\n"
    ":61:2602040204D121,00NTRFNONREF\r\n"
    ":86:/IBAN/NL69ABNA0444555666/NAME/Kantoorhuis Oost/REMI/Nota 12115118\r\n"
    ":61:2602050205D1404,00NTRFNONREF\r\n"
    ":86:/IBAN/GB29NWBK60161331926819/NAME/London Supplies Ltd/REMI/Invoice LS-77\r\n"
    ":62F:C260205EUR5787,67\r\n";

TEST_F(EinvoicePaidTest, DraftedInvoicesPaidAsProposedAreSettledOnceInThreeCharts) {
  const PaidChart charts[] = {{"horeca", 1}, {"algemeen", 1}, {"detailhandel", 4}};
  for (const PaidChart& chart : charts) {
    SCOPED_TRACE(chart.chart);
    const std::string company = "e-" + chart.chart;
    make_company(company, chart);
    relation(company, "LEV1", "Groothandel Pieters", "NL91ABNA0417164300");
    relation(company, "LEV2", "London Supplies Ltd", "GB29NWBK60161331926819");
    const std::string result_before = result_lines(company);

    std::string expense_account;
    for (const ReceivedInvoice& inv : kPaidInvoices) {
      SCOPED_TRACE(inv.supplier);
      const PaidJson upload = upload_invoice(company, inv);
      const PaidJson& draft = upload.at("draft");
      EXPECT_EQ(draft.at("currency"), inv.currency);
      EXPECT_EQ(upload.at("matched_relation").is_null(), inv.number == "12115118");
      expense_account = draft.at("lines").at(0).at("account_id").get<std::string>();
      const PaidJson booked =
          call("POST", "/api/v1/journals/book?company_id=" + company,
               drafted_booking(company, draft, chart.start_month));
      EXPECT_EQ(booked.value("status", ""), "created") << booked.dump();
    }
    // The pounds are kept as the document gives them, the euros at its rate.
    EXPECT_EQ(scalar("SELECT currency || ' ' || exchange_rate FROM transactions WHERE "
                     "company_id = ?1 AND description LIKE '%LS-77'",
                     {company}),
              "GBP 1.17");
    EXPECT_EQ(scalar("SELECT amount || ' ' || base_amount FROM transaction_lines WHERE "
                     "company_id = ?1 AND invoice_ref = 'LS-77'",
                     {company}),
              "1200.00 1404.00");
    // Two suppliers, one number: two items.
    EXPECT_EQ(creditor_items(company),
              (std::multimap<std::string, std::string>{{"12115118", "121.00"},
                                                       {"12115118", "477.33"},
                                                       {"INV-A-1", "1210.00"},
                                                       {"LS-77", "1404.00"}}));
    // The costs: every net amount once, and nothing else on the account.
    const std::string costs = "2898.49";  // 1,000.00 + 394.49 + 100.00 + 1,200.00 at 1.17
    EXPECT_NE(expense_account, "47100");  // no one's specific cost
    EXPECT_EQ(account_total(company, expense_account), costs);
    const std::string result_booked = result_lines(company);

    post_file("/api/v1/bank/parse?format=mt940&company_id=" + company, "februari.sta",
              kPaidStatement);
    const PaidJson page = call("GET", "/api/v1/bank/staging?per_page=100&company_id=" + company);
    std::vector<PaidJson> entries;
    for (const PaidJson& line : page.at("items")) {
      EXPECT_EQ(line.at("suggested_account_id"), "16000") << line.dump();
      entries.push_back(as_proposed(line));
    }
    ASSERT_EQ(entries.size(), 4u) << page.dump();
    const PaidJson answer = call("POST", "/api/v1/bank/book",
                                 {{"company_id", company},
                                  {"journal_id", "BANK"},
                                  {"bank_account_id", "11000"},
                                  {"fiscal_year", chart.start_month == 4 ? 2025 : 2026},
                                  {"entries", entries}});
    EXPECT_EQ(answer.value("count", -1), 4) << answer.dump();

    EXPECT_TRUE(creditor_items(company).empty());
    EXPECT_EQ(account_total(company, "16000"), "0.00");
    EXPECT_EQ(account_total(company, expense_account), costs);
    EXPECT_EQ(result_lines(company), result_booked);
    // Where the chart has a general cost account the costs are the result;
    // else they wait on its suspense account.
    EXPECT_EQ(result_booked == result_before, expense_account == "12000") << result_booked;
  }
}

// Kroner with the rate and the VAT in euros the document states: the draft
// carries both, and booked as drafted every line is stored in kroner with the
// euros the document gives. Without a rate the booking is refused, naming the
// currency, and nothing is stored in euros.
TEST_F(EinvoicePaidTest, AForeignDraftBooksAtTheDocumentsRateOrIsRefusedNamingTheCurrency) {
  make_company("e-dkk", {"algemeen", 1});
  const struct {
    std::string number;
    std::string rate;
    // (amount, base) per stored line; empty: refused
    std::multimap<std::string, std::string> stored;
  } cases[] = {
      // 1,000.00 and 210.00 at 0.1341; the document's VAT is 28.16, the
      // creditor what balances them.
      {"DK-5", "0.1341",
       {{"1000.00", "134.10"}, {"210.00", "28.16"}, {"1210.00", "162.26"}}},
      {"DK-6", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const ReceivedInvoice kroner{c.number, "Kobenhavn Design", "NL004567890B01", "2026-01-20",
                                 "DKK", {"1000.00"}, "21.00", "210.00", "1210.00", c.rate,
                                 "28.16"};
    const PaidJson draft = upload_invoice("e-dkk", kroner).at("draft");
    EXPECT_EQ(draft.at("currency"), "DKK");
    EXPECT_EQ(draft.at("exchange_rate"), c.rate.empty() ? PaidJson() : PaidJson(c.rate));
    const auto r = as(root_, "POST", "/api/v1/journals/book?company_id=e-dkk",
                      drafted_booking("e-dkk", draft, 1).dump());
    const PaidJson answer = PaidJson::parse(r.body, nullptr, false);
    std::multimap<std::string, std::string> stored;
    auto rows = db().query(
        "SELECT tl.amount, tl.base_amount FROM transaction_lines tl JOIN transactions t ON "
        "t.company_id = tl.company_id AND t.id = tl.transaction_id WHERE t.company_id = ?1 AND "
        "t.description LIKE ?2 AND t.currency = 'DKK'",
        {std::string("e-dkk"), "%" + c.number});
    ASSERT_TRUE(rows);
    for (const storage::Row& row : *rows) stored.emplace(row.str(0), row.str(1));
    EXPECT_EQ(stored, c.stored) << r.body;
    if (c.stored.empty()) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(answer.value("error_key", ""), "error.currency.rate_not_found") << r.body;
      EXPECT_EQ(answer["error_params"].value("currency", ""), "DKK") << r.body;
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND description "
                       "LIKE ?2",
                       {std::string("e-dkk"), "%" + c.number}),
                "0");
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
}

}  // namespace
}  // namespace tallvane::api::testing
