// The upload of received UBL documents through the server: every published
// example reads with the totals xmllint reads from it and gives a balanced
// draft; the form's "file" part, the supplier match, the accounts, the sides
// of a credit note, refusals with the reader's message, keys and the limiter.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "http_client/client.hpp"
#include "storage/periods_repo.hpp"
#include "storage/seed_permissions.hpp"
#include "support/coa_template_samples.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::api::testing {
namespace {

using PeppolJson = core::json::Json;

std::filesystem::path peppol_ubl_dir() {
  return std::filesystem::path(TALLVANE_TESTDATA_DIR) / "ubl";
}

// What `xmllint --xpath` gives for `xpath` on `file`.
std::string xmllint_string(const std::filesystem::path& file, const std::string& xpath) {
  // The expression sits in double quotes for the shell, so names inside it must be quoted with
  // single quotes, and the path in single quotes. XPath's string() takes the first matching node
  // in document order and gives an empty string when nothing matches. Stderr is merged in, so
  // xmllint's own message ends up in the returned text.
  const std::string command =
      "xmllint --xpath \"string(" + xpath + ")\" '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  // Failures come back as marker text instead of an exception. A caller that parses the result as
  // a decimal then fails with that text in its message.
  if (pipe == nullptr) return "<xmllint could not be started>";
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // pclose gives a wait status, not an exit code, so WIFEXITED has to be asked before WEXITSTATUS
  // means anything. When the shell can't find xmllint it exits non-zero and ends in the branch
  // below too.
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<xmllint failed: " + out + ">";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The root's child `name`, by local name.
std::string root_child(const std::string& name) { return "/*/*[local-name()='" + name + "']"; }

// Reads an amount, surrounding blanks allowed. Text that is no decimal is recorded as a failure
// and counted as zero, so the test runs on and can report further mismatches.
core::Decimal peppol_decimal(const std::string& text) {
  auto d = core::Decimal::parse(core::trim(text));
  EXPECT_TRUE(d.has_value()) << "not a decimal: " << text;
  return d.value_or(core::Decimal());
}

// Gives the tests a signed-in admin and the helpers to post documents. SetUp leaves the server
// unstarted: each test calls start() itself, after it has put in place the limiter, users,
// settings or rows it wants there from the first request.
class PeppolUploadTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_user("root", {{"default", "Admin"}}, {"default"});
    root_ = add_session("root");
  }

  // Sends a real multipart request over loopback to the test server. A transport error is recorded
  // here and an empty default response returned, so callers still have to check the status.
  http::ClientResponse post_form(const std::string& target,
                                 std::vector<http::MultipartBody::Part> parts,
                                 http::Headers headers) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    request.headers = std::move(headers);
    request.body = http::MultipartBody{std::move(parts)};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    return response.value_or(http::ClientResponse{});
  }
  // Posts the document as a single part named "file", under root's session. All uploads through
  // here therefore count against one caller in the limiter, which is why the tests that send many
  // documents install a wider limiter first.
  http::ClientResponse upload(const std::string& xml,
                              const std::string& target = "/api/v1/peppol/upload") {
    return post_form(target, {{"file", xml, "factuur.xml", std::nullopt}}, session_headers(root_));
  }
  // Directory iteration has no fixed order; sorting makes every run take the documents in the same
  // sequence.
  static std::vector<std::filesystem::path> published_examples() {
    std::vector<std::filesystem::path> files;
    for (const char* dir : {"peppol-bis3/examples", "en16931/examples"}) {
      for (const auto& entry : std::filesystem::directory_iterator(peppol_ubl_dir() / dir)) {
        files.push_back(entry.path());
      }
    }
    std::ranges::sort(files);
    return files;
  }
  // Exceptions are off for the parse: a body that isn't JSON gives a discarded value, and the
  // first at() or value() on it throws instead.
  static PeppolJson body_of(const http::ClientResponse& r) {
    return PeppolJson::parse(r.body, nullptr, false);
  }

  // Token of root's session, made anew in SetUp for each test.
  std::string root_;
};

// Debit total equals credit total, every amount a decimal not below zero.
void expect_balanced(const PeppolJson& draft, const std::string& what) {
  // Both sums start at zero; the side of each line decides which of the two its amount is added
  // to.
  core::Decimal debit;
  core::Decimal credit;
  for (const PeppolJson& line : draft.at("lines")) {
    const core::Decimal amount = peppol_decimal(line.at("amount").get<std::string>());
    // The side carries the direction, so a negative amount would be a line booked on the wrong
    // side even if the totals still agreed.
    EXPECT_GE(amount, core::Decimal()) << what;
    (line.at("debit_credit") == "Debit" ? debit : credit) += amount;
  }
  EXPECT_EQ(debit, credit) << what << ": " << draft.dump();
  // A published example adds up: its own amounts balance, no difference line.
  for (const PeppolJson& line : draft.at("lines")) {
    // A difference line would make any draft balance, so without this check the equality above
    // would prove little.
    EXPECT_NE(line.at("description"), "Verschil in document") << what << ": " << draft.dump();
  }
  // rfind with position 0 is a starts-with test: the creditor line has to come last. Other tests
  // lean on that order when they read the relation from lines.back().
  EXPECT_EQ(draft.at("lines").back().at("description").get<std::string>().rfind("Crediteur: ", 0),
            0u)
      << what;
}

TEST_F(PeppolUploadTest, EveryPublishedExampleReadsItsTotalsAndGivesABalancedDraft) {
  // More examples than one client may upload in the limiter's window.
  action_limiter_ = new_rate_limiter(1000, 5, clock_);
  // The limiter has to be replaced before the server starts.
  start();
  std::vector<std::filesystem::path> files;
  for (const char* dir : {"peppol-bis3/examples", "en16931/examples"}) {
    for (const auto& entry : std::filesystem::directory_iterator(peppol_ubl_dir() / dir)) {
      files.push_back(entry.path());
    }
  }
  // Guards against a missing or thinned-out example directory, with which the loop below would
  // pass having checked little or nothing.
  ASSERT_GE(files.size(), 27u);
  // This is an XPath expression, not a currency code. It is pasted into the predicate for the tax
  // amount below, where xmllint evaluates it against the same document.
  const std::string currency = "string(" + root_child("DocumentCurrencyCode") + ")";
  for (const std::filesystem::path& file : files) {
    const std::string what = file.filename().string();
    auto r = upload(tallvane::testing::read_file(file));
    ASSERT_EQ(r.status, 200) << what << ": " << r.body;
    const PeppolJson body = body_of(r);
    const PeppolJson& got = body.at("extracted");
    const std::string totals = root_child("LegalMonetaryTotal");
    // Both sides are parsed before comparing, so a difference in blanks around the figure doesn't
    // count.
    EXPECT_EQ(peppol_decimal(got.at("payable_amount").get<std::string>()),
              peppol_decimal(xmllint_string(file, totals + "/*[local-name()='PayableAmount']")))
        << what;
    EXPECT_EQ(
        peppol_decimal(got.at("tax_exclusive_amount").get<std::string>()),
        peppol_decimal(xmllint_string(file, totals + "/*[local-name()='TaxExclusiveAmount']")))
        << what;
    // A document may hold a second TaxTotal in another currency, so the predicate keeps amounts in
    // the document's own currency. The parentheses make [1] pick the first of the whole set;
    // without them it would mean the first within each TaxTotal.
    EXPECT_EQ(peppol_decimal(got.at("tax_amount").get<std::string>()),
              peppol_decimal(xmllint_string(
                  file, "(" + root_child("TaxTotal") +
                            "/*[local-name()='TaxAmount'][@currencyID=" + currency + "])[1]")))
        << what;
    EXPECT_EQ(got.at("issue_date"), xmllint_string(file, root_child("IssueDate"))) << what;
    // The draft is dated on the document's issue date, not on the day of upload.
    EXPECT_EQ(body.at("draft").at("date"), got.at("issue_date")) << what;
    expect_balanced(body.at("draft"), what);
  }
}

// Builds a small document without namespaces: one line of 100.00 at 21 %, so tax 21.00 and payable
// 121.00. supplier_extra lands inside Party after the name, body between the supplier and the
// line. Tests alter the result by searching for literal pieces such as "Leverancier BV" or
// "121.00", so changing the text here can break them.
std::string peppol_doc(const std::string& root, const std::string& supplier_extra,
                       const std::string& body) {
  // UBL names the line element after the kind of document, so it has to follow the root.
  const std::string line = root == "CreditNote" ? "CreditNoteLine" : "InvoiceLine";
  return "<" + root +
         "><ID>F-7</ID><IssueDate>2024-03-01</IssueDate>"
         "<AccountingSupplierParty><Party><PartyName><Name>Leverancier BV</Name></PartyName>" +
         supplier_extra + "</Party></AccountingSupplierParty>" + body + "<" + line +
         "><ID>1</ID><LineExtensionAmount>100.00</LineExtensionAmount><Item><Name>Papier</Name>"
         "<ClassifiedTaxCategory><Percent>21.00</Percent></ClassifiedTaxCategory></Item></" +
         line +
         "><TaxTotal><TaxAmount>21.00</TaxAmount></TaxTotal><LegalMonetaryTotal>"
         "<TaxExclusiveAmount>100.00</TaxExclusiveAmount><PayableAmount>121.00</PayableAmount>"
         "</LegalMonetaryTotal></" +
         root + ">";
}

// (account, side, amount) per draft line.
std::vector<std::string> draft_rows(const PeppolJson& body) {
  // Gives each line as one string, for example "4500 Debit 100.00", so a whole draft compares in
  // one go, order included.
  std::vector<std::string> rows;
  for (const PeppolJson& l : body.at("draft").at("lines")) {
    rows.push_back(l.at("account_id").get<std::string>() + " " +
                   l.at("debit_credit").get<std::string>() + " " +
                   l.at("amount").get<std::string>());
  }
  return rows;
}

TEST_F(PeppolUploadTest, CreditNoteSidesAccountsAndSupplierMatch) {
  // R1 has the VAT number but another name, while R2 has the name in other letter case and no
  // number. The invoice below fits both, R1 by number and R2 by name, so getting R1 shows that the
  // number goes before the name.
  exec(
      "INSERT INTO relations (company_id, id, name, tax_ident) VALUES "
      "('default', 'R1', 'Iemand Anders', 'NL001B01'), ('default', 'R2', 'LEVERANCIER bv', NULL),"
      "('default', 'R3', 'Élan', NULL)");
  // These two settings name the cost and input VAT accounts expected in the rows below. No setting
  // is saved for the creditor account 16000.
  put_setting("default", "default_debit_account", "4500");
  put_setting("default", "default_vat_input_account", "1520");
  // A saved setting wins when it names an account of the company's chart.
  exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('default', '4500', 'Kosten', 'ProfitLoss'), ('default', '1520', 'BTW', 'Balance'), "
      "('default', '16000', 'Crediteuren', 'Balance')");
  start();
  struct Case {
    const char* name;
    std::string xml;
    PeppolJson matched;  // id or null
    std::vector<std::string> rows;
  };
  // In the second case NL999 belongs to no relation, so the match falls back to the name, where
  // "Leverancier BV" finds "LEVERANCIER bv". Its amounts stay positive and only the sides change:
  // 100.00 and 21.00 go to credit, 121.00 to debit.
  const std::vector<Case> cases = {
      {"invoice matched by its VAT number",
       peppol_doc("Invoice", "<PartyTaxScheme><CompanyID>NL001B01</CompanyID></PartyTaxScheme>",
                  ""),
       "R1",
       {"4500 Debit 100.00", "1520 Debit 21.00", "16000 Credit 121.00"}},
      {"credit note matched by name, sides turned",
       peppol_doc("CreditNote", "<PartyTaxScheme><CompanyID>NL999</CompanyID></PartyTaxScheme>",
                  ""),
       "R2",
       {"4500 Credit 100.00", "1520 Credit 21.00", "16000 Debit 121.00"}},
  };
  for (const Case& c : cases) {
    auto r = upload(c.xml);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    const PeppolJson body = body_of(r);
    // Without a match matched_relation is null, and asking null for "id" would throw, so null is
    // compared as it is.
    EXPECT_EQ(body.at("matched_relation").is_null() ? PeppolJson(nullptr)
                                                    : body.at("matched_relation").at("id"),
              c.matched)
        << c.name;
    // The matched relation must also reach the creditor line, which is the last one.
    EXPECT_EQ(body.at("draft").at("lines").back().at("relation_id"), c.matched) << c.name;
    EXPECT_EQ(draft_rows(body), c.rows) << c.name;
  }
  // A non-ASCII letter in another case is another name.
  std::string xml = peppol_doc("Invoice", "", "");
  // "Leverancier BV" is 14 bytes long. The document has no VAT number, so only the name is left to
  // match, and R3 is spelled with a capital É.
  xml.replace(xml.find("Leverancier BV"), 14, "élan");
  const PeppolJson body = body_of(upload(xml));
  EXPECT_TRUE(body.at("matched_relation").is_null()) << body.dump();
  // With no relation found the answer proposes a new one under the name from the document.
  EXPECT_EQ(body.at("new_relation_suggestion").at("name"), "élan");
  EXPECT_EQ(body.at("draft").at("description"), "Factuur: élan \u2014 F-7");
}

// A company of each built-in chart made through the API: every published
// example's draft books as it stands, the trial balance holds what the
// documents say, and a fixed asset posts with no depreciation setting saved.
TEST_F(PeppolUploadTest, EveryDraftBooksAsItStandsInACompanyOfEveryBuiltInChart) {
  // Root uploads every example once per chart, so the limit has to exceed the number of files
  // times the number of charts.
  action_limiter_ = new_rate_limiter(100000, 5, clock_);
  start();
  const std::vector<std::filesystem::path> files = published_examples();
  ASSERT_GE(files.size(), 27u);
  // Deliberately left open: users append the quoted element name and the closing bracket, as in
  // totals + "'PayableAmount']".
  const std::string totals = root_child("LegalMonetaryTotal") + "/*[local-name()=";
  // The documents' own figures, read once: every chart reads the same.
  std::map<std::pair<std::string, std::string>, std::string> read;
  // Starting xmllint is a process per question, so answers are kept by file and expression.
  // try_emplace inserts an empty string for a new key and reports it as fresh, and only then is
  // xmllint run. An empty answer is kept too and isn't asked again.
  const auto read_once = [&](const std::filesystem::path& file, const std::string& xpath) {
    auto [at, fresh] = read.try_emplace({file.string(), xpath});
    if (fresh) at->second = xmllint_string(file, xpath);
    return at->second;
  };
  // The examples' other currencies at par, so the books hold the documents'
  // own figures; the drafts carry their currencies and book in them.
  for (const char* currency : {"DKK", "GBP", "NOK", "SEK"}) {
    // The single date in 2000 puts the rate before the documents' own dates, and a rate of 1 keeps
    // amounts in the books equal to those in the documents.
    exec("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
         "(?1, 'EUR', '1', '2000-01-01')",
         {std::string(currency)});
  }
  for (const auto& chart : tallvane::testing::coa_samples::kTemplates) {
    const std::string company = std::string("c-") + chart.id;
    auto made = as(root_, "POST", "/api/v1/companies",
                   PeppolJson{{"id", company}, {"name", chart.id}}.dump());
    ASSERT_EQ(made.status, 200) << made.body;
    // Run after the company is made and before the first request that names it.
    ASSERT_TRUE(storage::seed_permissions(db()));
    auto applied = as(root_, "POST", "/api/v1/coa-templates/apply",
                      PeppolJson{{"company_id", company}, {"template_id", chart.id}}.dump());
    ASSERT_EQ(applied.status, 200) << applied.body;
    // Per fiscal year: creditors, input VAT and costs as the documents give them.
    struct Expected {
      // Balances as debit minus credit, so what is owed to creditors is negative. For each
      // document the three changes add up to zero.
      core::Decimal creditors, vat, costs;
    };
    // Kept by year because the trial balance below is asked for one fiscal year at a time, while
    // the examples may fall in several.
    std::map<std::int32_t, Expected> expected;
    for (const std::filesystem::path& file : files) {
      const std::string what = std::string(chart.id) + " " + file.filename().string();
      auto r = upload(tallvane::testing::read_file(file),
                      "/api/v1/peppol/upload?company_id=" + company);
      ASSERT_EQ(r.status, 200) << what << ": " << r.body;
      const PeppolJson body = body_of(r);
      const PeppolJson& draft = body.at("draft");
      const std::string date = draft.at("date").get<std::string>();
      // The date is ISO text: "2024-03-01" gives year 2024 here and period 3 from characters 5 and
      // 6 further down.
      const std::int32_t year = std::stoi(date.substr(0, 4));
      // The year's periods must exist before anything can be booked in it. The call is repeated
      // for each document, also when an earlier one had the same year.
      ASSERT_TRUE(storage::ensure_fiscal_periods(db(), company, year)) << what;
      PeppolJson lines = PeppolJson::array();
      for (const PeppolJson& l : draft.at("lines")) {
        // The draft's values are copied over unchanged; only the line's effective date is filled
        // in, from the draft's date. That is what makes this a test of the draft as it stands.
        PeppolJson line{{"line_nr", l.at("line_nr")},
                        {"account_id", l.at("account_id")},
                        {"effective_date", date},
                        {"description", l.at("description")},
                        {"amount", l.at("amount")},
                        {"debit_credit", l.at("debit_credit")}};
        // A line carries these keys only when they apply, so they are copied when present; at() on
        // an absent key would throw.
        for (const char* key : {"relation_id", "invoice_ref", "doc_ref", "base_amount"}) {
          if (l.contains(key)) line[key] = l.at(key);
        }
        lines.push_back(std::move(line));
      }
      PeppolJson booking{{"company_id", company},
                         {"id", 0},
                         {"journal_id", draft.at("journal_id_suggestion")},
                         {"description", draft.at("description")},
                         {"period_number", std::stoi(date.substr(5, 2))},
                         {"fiscal_year", year},
                         {"date", date},
                         {"currency", draft.at("currency")},
                         {"lines", std::move(lines)}};
      // The rate is passed on only when the draft holds one as text; otherwise the booking leaves
      // the key out.
      if (draft.at("exchange_rate").is_string()) booking["exchange_rate"] = draft.at("exchange_rate");
      auto booked = as(root_, "POST", "/api/v1/journals/book?company_id=" + company + "&force=true",
                       booking.dump());
      ASSERT_EQ(booked.status, 200) << what << ": " << booked.body << "\n" << draft.dump();
      // A status of 200 alone isn't enough: the answer must also say that the entry was created.
      ASSERT_EQ(body_of(booked).value("status", ""), "created") << what << ": " << booked.body;
      // An invoice's amounts raise costs and creditors; a credit note's lower them.
      const bool credit_note = body.at("document_type") == "credit_note";
      // Reads one figure of the monetary total and turns its sign for a credit note. PrepaidAmount
      // may be absent, which xmllint reports as empty text and which counts as zero here.
      const auto signed_total = [&](const std::string& name) {
        const std::string text = read_once(file, totals + "'" + name + "']");
        const core::Decimal d = text.empty() ? core::Decimal() : peppol_decimal(text);
        return credit_note ? -d : d;
      };
      // Taken from the reader's answer rather than from xmllint; the first test in this file
      // compares that same field with xmllint for every example.
      const core::Decimal tax =
          credit_note ? -peppol_decimal(body.at("extracted").at("tax_amount").get<std::string>())
                      : peppol_decimal(body.at("extracted").at("tax_amount").get<std::string>());
      // A prepayment doesn't lower the creditor balance: with a total of 121.00 of which 21.00 is
      // prepaid, payable is 100.00 and the expected debt is still 121.00.
      const core::Decimal owed = signed_total("PayableAmount") + signed_total("PrepaidAmount");
      // A foreign supplier's VAT (the country of its VAT number, else of its
      // address) is not the Dutch return's to reclaim: it is a cost.
      const std::string supplier = "//*[local-name()='AccountingSupplierParty']";
      std::string country =
          read_once(file, supplier + "//*[local-name()='PartyTaxScheme']/*[local-name()='CompanyID']")
              .substr(0, 2);
      // The length is checked before the characters are read, and the casts are needed because
      // isalpha is undefined for negative char values. "NL001B01" gives NL, while "123456789"
      // gives "12", which isn't a country, so the address decides.
      if (country.size() < 2 || !std::isalpha(static_cast<unsigned char>(country[0])) ||
          !std::isalpha(static_cast<unsigned char>(country[1]))) {
        country = read_once(file, supplier +
                                           "//*[local-name()='PostalAddress']/*[local-name()='Country']"
                                           "/*[local-name()='IdentificationCode']");
      }
      // A document that names no country at all counts as Dutch.
      const bool foreign = !country.empty() && country != "NL";
      const bool vat_line = std::ranges::any_of(draft.at("lines"), [&](const PeppolJson& l) {
        return l.at("description") == "Buitenlandse BTW (niet aftrekbaar)";
      });
      // The line must be there exactly when a foreign supplier charged tax: not for a Dutch one,
      // and not when the tax is zero.
      EXPECT_EQ(vat_line, foreign && tax != core::Decimal()) << what << ": " << draft.dump();
      Expected& e = expected[year];
      // For 121.00 with 21.00 tax, a Dutch supplier gives creditors -121.00, VAT 21.00 and costs
      // 100.00. A foreign one gives creditors -121.00, VAT 0 and costs 121.00. Credit notes arrive
      // here with their signs already turned.
      e.creditors -= owed;
      e.vat += foreign ? core::Decimal() : tax;
      e.costs += foreign ? owed : owed - tax;
    }
    // This has to come before the fixed asset below, because depreciation posted in 2025 would
    // show up in that year's balance as well.
    for (const auto& [year, e] : expected) {
      const std::string y = std::to_string(year);
      auto tb = as(root_, "GET",
                   "/api/v1/reports/trial-balance?company_id=" + company + "&fiscal_year=" + y +
                       "&date=" + y + "-12-31");
      ASSERT_EQ(tb.status, 200) << tb.body;
      Expected got;
      // A copy is taken because body_of returns a temporary; looping over its "lines" directly
      // could leave the loop reading a destroyed object.
      const PeppolJson balance_lines = body_of(tb).at("lines");
      for (const PeppolJson& line : balance_lines) {
        // Debit minus credit, the same sign convention as in the expected figures.
        const core::Decimal balance =
            peppol_decimal(line.at("debit").get<std::string>()) -
            peppol_decimal(line.at("credit").get<std::string>());
        const std::string description = line.at("description").get<std::string>();
        // A chart without a general cost account holds the costs on its
        // suspense account until they are sorted out.
        if (line.at("account_type") == "ProfitLoss" || description == "Kruisposten") {
          got.costs += balance;
        } else if (description == "Crediteuren") {
          got.creditors += balance;
        } else if (description.find("voorbelasting") != std::string::npos) {
          // Charts word this account differently, so part of the description is enough.
          got.vat += balance;
        } else {
          // An account outside the three groups is a failure in itself, so an amount booked in the
          // wrong place can't go unnoticed.
          ADD_FAILURE() << chart.id << " " << y << ": booked on " << line.dump();
        }
      }
      EXPECT_EQ(got.creditors, e.creditors) << chart.id << " " << y;
      // A chart without an input-VAT account books the VAT as a cost.
      const bool claims_vat = std::string_view(chart.id) != "zorg";
      EXPECT_EQ(got.vat, claims_vat ? e.vat : core::Decimal()) << chart.id << " " << y;
      // Without an input VAT account the 21.00 of a Dutch invoice of 121.00 joins the costs,
      // making them 121.00 instead of 100.00.
      EXPECT_EQ(got.costs, claims_vat ? e.costs : e.costs + e.vat) << chart.id << " " << y;
    }

    // A fixed asset, no depreciation setting saved: the chart's own accounts.
    ASSERT_TRUE(storage::ensure_fiscal_periods(db(), company, 2025));
    auto asset = as(root_, "POST", "/api/v1/annual-report/fixed-assets",
                    PeppolJson{{"company_id", company},
                               {"description", "Laptop"},
                               {"purchase_date", "2025-01-01"},
                               {"purchase_price", "1200.00"},
                               {"depreciation_years", 3}}
                        .dump());
    ASSERT_EQ(asset.status, 200) << chart.id << ": " << asset.body;
    auto posted = as(root_, "POST",
                     "/api/v1/annual-report/fixed-assets/post-depreciation?year=2025&company_id=" +
                         company);
    ASSERT_EQ(posted.status, 200) << chart.id << ": " << posted.body;
    EXPECT_EQ(body_of(posted).value("status", ""), "posted") << chart.id << ": " << posted.body;
    // Two lines are expected for the asset, both on accounts with "afschrijving" in their
    // description, so neither side may land elsewhere. The join needs the company as well as the
    // account id, since ids may recur from one company to another.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines l JOIN ledger_accounts a ON "
                    "a.company_id = l.company_id AND a.id = l.account_id WHERE l.company_id = ?1 "
                    "AND l.description LIKE 'Laptop%' AND lower(a.description) LIKE "
                    "'%afschrijving%'",
                    {company}),
              2)
        << chart.id;
  }
  // A saved setting still chooses; an account the chart lacks is refused
  // naming the setting.
  put_setting("c-horeca", "depreciation_expense_account", "44400");
  // A year with no depreciation posted yet, still within the laptop's three years, so the refusal
  // comes from the account and not from an earlier posting.
  ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "c-horeca", 2026));
  auto refused = as(root_, "POST",
                    "/api/v1/annual-report/fixed-assets/post-depreciation?year=2026&company_id="
                    "c-horeca");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(body_of(refused).value("error_key", ""), "error.booking.unknown_account")
      << refused.body;
  // The whole object is compared, so a missing or an extra parameter fails as well.
  EXPECT_EQ(body_of(refused).at("error_params"),
            PeppolJson::parse(R"({"account_id":"44400","setting":"depreciation_expense_account"})"))
      << refused.body;
}

// A supplier abroad charging its own VAT: a GB supplier at 25 % is drafted
// with the VAT on the cost, never on Dutch input VAT, in a company of each
// built-in chart, or on the account the company names for foreign VAT; a
// Dutch VAT number wins over a foreign address.
TEST_F(PeppolUploadTest, AForeignSuppliersVatGoesWithTheCostNeverToDutchInputVat) {
  // The standard limiter is enough here: five uploads for each of two charts make ten, below the
  // twenty that the last test counts.
  start();
  const auto document = [](const std::string& vat_id, const std::string& country) {
    std::string xml = peppol_doc(
        "Invoice",
        "<PostalAddress><Country><IdentificationCode>" + country +
            "</IdentificationCode></Country></PostalAddress><PartyTaxScheme><CompanyID>" + vat_id +
            "</CompanyID></PartyTaxScheme>",
        "");
    // Turns the sample into one at 25 %: 100.00 plus 25.00 makes 125.00. The tags belong to the
    // search text because "21.00" alone also occurs inside "121.00". If a piece isn't found,
    // replace throws.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"<Percent>21.00", "<Percent>25.00"},
                                   {"<TaxAmount>21.00", "<TaxAmount>25.00"},
                                   {"<PayableAmount>121.00", "<PayableAmount>125.00"}}) {
      xml.replace(xml.find(from), from.size(), to);
    }
    return xml;
  };
  for (const char* chart : {"algemeen", "horeca"}) {
    SCOPED_TRACE(chart);
    const std::string company = std::string("c-") + chart;
    auto made = as(root_, "POST", "/api/v1/companies",
                   PeppolJson{{"id", company}, {"name", chart}}.dump());
    ASSERT_EQ(made.status, 200) << made.body;
    ASSERT_TRUE(storage::seed_permissions(db()));
    auto applied = as(root_, "POST", "/api/v1/coa-templates/apply",
                      PeppolJson{{"company_id", company}, {"template_id", chart}}.dump());
    ASSERT_EQ(applied.status, 200) << applied.body;
    // Returns the draft by value, so it outlives the parsed body. The check is an EXPECT because
    // gtest's ASSERT can't be used in a function that returns a value.
    const auto draft_of = [&](const std::string& xml) {
      auto r = upload(xml, "/api/v1/peppol/upload?company_id=" + company);
      EXPECT_EQ(r.status, 200) << r.body;
      return body_of(r).at("draft");
    };
    // Recognises an input VAT account by its description in the company's own chart, so the test
    // needs no account numbers per chart.
    const auto is_input_vat = [&](const PeppolJson& account) {
      return count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = ?1 AND id = ?2 AND "
                   "lower(description) LIKE '%voorbelasting%'",
                   {company, account.get<std::string>()}) == 1;
    };

    const PeppolJson foreign = draft_of(document("GB123456789", "GB"));
    // Cost, VAT and creditor. The count is asserted first because the lines are then read by
    // index, which isn't checked on a const value.
    ASSERT_EQ(foreign.at("lines").size(), 3u) << foreign.dump();
    const PeppolJson& cost = foreign.at("lines")[0];
    const PeppolJson& vat = foreign.at("lines")[1];
    // With no account named for foreign VAT, the tax goes to the very account that takes the cost.
    EXPECT_EQ(vat.at("account_id"), cost.at("account_id")) << foreign.dump();
    EXPECT_EQ(vat.at("description"), "Buitenlandse BTW (niet aftrekbaar)");
    EXPECT_EQ(vat.at("amount"), "25.00");
    EXPECT_EQ(vat.at("debit_credit"), "Debit");
    EXPECT_FALSE(is_input_vat(vat.at("account_id"))) << foreign.dump();
    // The address alone tells it when the VAT number has no country letters.
    EXPECT_EQ(draft_of(document("123456789", "DE")).at("lines")[1].at("account_id"),
              cost.at("account_id"));

    // A Dutch VAT number is Dutch VAT, the address abroad notwithstanding.
    const PeppolJson dutch = draft_of(document("NL001234567B01", "BE"));
    EXPECT_EQ(dutch.at("lines")[1].at("description"), "BTW voorbelasting") << dutch.dump();
    EXPECT_TRUE(is_input_vat(dutch.at("lines")[1].at("account_id"))) << dutch.dump();

    // The account the company names for it, when its chart has it.
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "(?1, '49990', 'Buitenlandse BTW', 'ProfitLoss')",
        {company});
    // From here on the setting steers the drafts of this company, so the checks that rely on its
    // absence have to stay above.
    put_setting(company, "default_foreign_vat_account", "49990");
    EXPECT_EQ(draft_of(document("GB123456789", "GB")).at("lines")[1].at("account_id"), "49990");
    // An account the chart doesn't have is passed over and the VAT falls back to the cost account;
    // the upload itself still succeeds.
    put_setting(company, "default_foreign_vat_account", "00001");
    EXPECT_EQ(draft_of(document("GB123456789", "GB")).at("lines")[1].at("account_id"),
              cost.at("account_id"));
  }
}

TEST_F(PeppolUploadTest, TheFilePartAndTheReadersRefusal) {
  start();
  const std::string xml = peppol_doc("Invoice", "", "");
  struct Case {
    const char* name;
    std::vector<http::MultipartBody::Part> parts;
    int status;
    // Read by status: the expected filename in the answer for 200, the expected error key
    // otherwise.
    PeppolJson filename_or_key;
  };
  // Part names are matched with their case, so "File" doesn't count. In the second case the first
  // part isn't XML, so success shows that the last was read, and its missing filename comes back
  // as null. The third puts the good document first, so the refusal shows there is no falling back
  // to it.
  const std::vector<Case> cases = {
      {"another name", {{"File", xml, "a.xml", std::nullopt}}, 400, "error.peppol.no_file"},
      {"the last file part wins",
       {{"file", "kapot", "a.xml", std::nullopt}, {"file", xml, std::nullopt, std::nullopt}},
       200,
       nullptr},
      {"a file part the reader refuses",
       {{"file", xml, "a.xml", std::nullopt},
        {"file", "<Invoice><ID>1</ID></Invoice>", "b.xml", std::nullopt}},
       400,
       "error.peppol.parse"},
  };
  for (const Case& c : cases) {
    auto r = post_form("/api/v1/peppol/upload", c.parts, session_headers(root_));
    ASSERT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const PeppolJson body = body_of(r);
    EXPECT_EQ(c.status == 200 ? body.at("filename") : body.at("error_key"), c.filename_or_key)
        << c.name;
  }
  // The message arrives whole as one parameter, whatever it holds.
  std::string bad = xml;
  // "121.00" occurs once, as the payable amount. The XML entity is read as a plain ampersand, so
  // the reader sees 1=2&3|4%. In the answer = becomes %3D, & becomes %26, | becomes %7C and %
  // becomes %25, so none of them can be taken for a separator.
  bad.replace(bad.find("121.00"), 6, "1=2&amp;3|4%");
  const PeppolJson refused = body_of(upload(bad));
  EXPECT_EQ(refused.at("error_params"),
            PeppolJson::parse(R"({"reason":"Ongeldig getal: 1%3D2%263%7C4%25"})"))
      << refused.dump();
}

TEST_F(PeppolUploadTest, FileNamesAreAnsweredCleanedLikeAClientUploads) {
  start();
  // The attachment's name holds path steps and, as a character reference, a line break. Slashes
  // come back as underscores and the line break is dropped, which gives the same name as the
  // uploaded file's below.
  const std::string xml = peppol_doc(
      "Invoice", "",
      "<AdditionalDocumentReference><ID>B1</ID><Attachment><EmbeddedDocumentBinaryObject "
      "mimeCode=\"text/html\" filename=\"../../evil&#10;.html\">QUJD</EmbeddedDocumentBinaryObject>"
      "</Attachment></AdditionalDocumentReference>");
  auto r = post_form("/api/v1/peppol/upload", {{"file", xml, "../../evil.html", std::nullopt}},
                     session_headers(root_));
  ASSERT_EQ(r.status, 200) << r.body;
  const PeppolJson body = body_of(r);
  EXPECT_EQ(body.at("filename"), ".._.._evil.html") << body.dump();
  ASSERT_EQ(body.at("attachments").size(), 1u) << body.dump();
  EXPECT_EQ(body.at("attachments").at(0).at("filename"), ".._.._evil.html") << body.dump();
  // Cleaning touches the name only; the content comes back as it was sent.
  EXPECT_EQ(body.at("attachments").at(0).at("data_base64"), "QUJD");
}

TEST_F(PeppolUploadTest, KeysAreJudgedLikeSessionsAndUploadsAreLimited) {
  add_user("clerk", {{"default", "Boekhouder"}}, {"default"});
  add_user("client", {{"default", "Klant"}}, {"default"});
  start();
  const std::string xml = peppol_doc("Invoice", "", "");
  struct Case {
    const char* name;
    http::Headers headers;
    int status;
  };
  // Each user comes once with a key and once with a session, and both must get the same answer.
  // The order matters: cases[1], the clerk's session, is used again at the end.
  const std::vector<Case> cases = {
      {"the clerk's key", key_headers(add_api_key("clerk", "default")), 200},
      {"the clerk's session", session_headers(add_session("clerk")), 200},
      {"a client's key", key_headers(add_api_key("client", "default")), 400},
      {"a client's session", session_headers(add_session("client")), 400},
  };
  for (const Case& c : cases) {
    auto r = post_form("/api/v1/peppol/upload", {{"file", xml, "a.xml", std::nullopt}}, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  // 20 per caller in 5 minutes, refused documents included (the callers
  // above count apart); the next is turned away.
  for (int i = 1; i < 20; ++i) EXPECT_EQ(upload("<kapot").status, 400) << i;
  // The loop made 19 refused uploads, so this is root's twentieth and still gets through; the next
  // is the twenty-first.
  EXPECT_EQ(upload(xml).status, 200);
  auto refused = upload(xml);
  EXPECT_EQ(refused.status, 429) << refused.body;
  // This refusal has its key under "error", whereas the refusals of a document are read from
  // "error_key".
  EXPECT_EQ(body_of(refused).value("error", ""), "error.peppol.rate_limited");
  // Another user behind the same address is not turned away with him.
  auto other = post_form("/api/v1/peppol/upload", {{"file", xml, "b.xml", std::nullopt}},
                         cases[1].headers);
  EXPECT_EQ(other.status, 200) << other.body;
}

}  // namespace
}  // namespace tallvane::api::testing
