// A bank's statements from upload to ledger, through the real server: a
// company with its chart, relations with their bank accounts and open
// invoices made through the API; statements of six banks uploaded (ING,
// Triodos and Knab CSV, ABN AMRO and de Volksbank CAMT.053, Rabobank MT940);
// relations found by account number or name and invoices by reference or
// amount; lines booked (one split over two invoices) and one dismissed. Then
// the books must agree: settled invoices are no longer open, every year's
// trial balance balances, and a bank account booked from a whole CAMT.053
// statement moved by its closing minus opening balance.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "bank_fixture.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "http_client/client.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kCompany = "bank_bv";

const std::string kIngFile = "bankcsv/ing/ing2ofx_Alle_rekeningen.csv";
const std::string kTriodosFile = "bankcsv/triodos/triodos-voorbeeld.csv";
const std::string kAbnFile = "camt053/moiristo-camt/abnamro-camt053-dagafschrift.xml";
const std::string kSnsFile = "camt053/ing2ofx-sns/sns-transactie-historie.xml";
const std::string kKnabFile = "bankcsv/knab/ofxstatement-dutch_Knab_transactieoverzicht_ok.csv";
const std::string kRaboFile = "mt940/zilverline-mt940/rabobank_mt940_structured.txt";

// A member of a JSON object, null when absent (a const lookup of a missing
// key would not be checked).
json field(const json& object, const std::string& key) {
  if (!object.is_object()) return json();
  auto it = object.find(key);
  return it == object.end() ? json() : *it;
}

// A text member, empty when absent or not a text.
std::string text_of(const json& object, const std::string& key) {
  json value = field(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

core::Decimal dec_of(const json& text) {
  if (!text.is_string()) {
    ADD_FAILURE() << "not a decimal text: " << text;
    return core::Decimal();
  }
  auto d = core::Decimal::parse(text.get<std::string>());
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(core::Decimal());
}

class BankEndToEndTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    admin_ = add_session("boss");
    start();
    // Its creator administers a new company at once.
    call("POST", "/api/v1/companies", {{"id", kCompany}, {"name", "Bank BV"}});
    make_company();
  }

  json call(const std::string& method, const std::string& target, const json& body) {
    auto r = as(admin_, method, target, body.is_null() ? std::nullopt : std::optional(body.dump()));
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }
  json get(const std::string& target) { return call("GET", target, json()); }

  // The chart, journals, relations and open invoices, through the API.
  void make_company() {
    const std::vector<std::tuple<std::string, std::string, std::string>> accounts = {
        {"1010", "ING zakelijk", "Balance"},   {"1020", "Triodos", "Balance"},
        {"1030", "ABN AMRO", "Balance"},       {"1041", "Volksbank FVLB", "Balance"},
        {"1042", "Volksbank TRIO", "Balance"}, {"1043", "Volksbank LPLN", "Balance"},
        {"1044", "Volksbank RABO", "Balance"}, {"1050", "Knab", "Balance"},
        {"1060", "Rabobank", "Balance"},       {"1300", "Debiteuren", "Balance"},
        {"1600", "Crediteuren", "Balance"},    {"4000", "Kosten", "ProfitLoss"},
        {"8000", "Omzet", "ProfitLoss"}};
    for (const auto& [id, description, type] : accounts) {
      call("POST", "/api/v1/ledger",
           {{"company_id", kCompany},
            {"id", id},
            {"description", description},
            {"account_type", type}});
    }
    // The years of the statements, as a user opens them before booking.
    for (int year = 2000; year <= 2026; ++year) {
      call("POST",
           "/api/v1/periods?company_id=" + std::string(kCompany) + "&year=" + std::to_string(year),
           json());
    }
    for (const auto& [id, type] : std::vector<std::pair<std::string, std::string>>{
             {"VERK", "Sales"}, {"INK", "Purchase"}, {"BANK", "Bank"}}) {
      call("POST", "/api/v1/journals",
           {{"company_id", kCompany}, {"id", id}, {"description", id}, {"journal_type", type}});
    }
    relation("R-ACC8", "Acchouder 8", {"NL58INGB0702712760"});
    relation("R-ACC9", "Acchouder 9", {"NL86INGB0002445588"});
    relation("R-NORB", "Norberhuis Software", {"NL95TRIO0123456789"});
    relation("R-DEBTOR", "Debtor", {"NL27ABNA0562326340"});
    relation("R-JANSSEN", "Gert Janssen", {});
    relation("R-BEDRIJF", "Bedrijf B.V.", {});
    relation("R-DLN", "DLN Consulting", {});

    // Sales invoices (receivable) and purchase invoices (payable).
    sales("2023-05-01", "R-ACC8", "ING-1", "821.98");
    sales("2023-05-01", "R-ACC8", "ING-2", "1240.02");
    sales("2023-05-02", "R-ACC8", "ING-OPEN", "999.99");  // stays open
    sales("2023-05-01", "R-ACC9", "ING-3", "155.00");
    sales("2017-05-01", "R-NORB", "TRI-1", "25.78");
    purchase("2017-05-01", "R-NORB", "TRI-2", "15.50");
    purchase("2012-04-01", "R-DEBTOR", "1234556", "1.00");
    purchase("2012-04-01", "R-DEBTOR", "1234557", "921.00");
    sales("2019-05-01", "R-JANSSEN", "KNAB-1", "3500.00");
    sales("2013-03-11", "R-BEDRIJF", "201303-111", "100.00");
    sales("2013-03-11", "R-BEDRIJF", "201303-112", "69.90");
    sales("2013-03-28", "R-DLN", "201303-128", "1640.76");
  }

  void relation(const std::string& id, const std::string& name,
                const std::vector<std::string>& ibans) {
    json banks = json::array();
    for (const auto& iban : ibans) banks.push_back({{"account_nr", iban}});
    call("POST", "/api/v1/relations",
         {{"company_id", kCompany},
          {"id", id},
          {"name", name},
          {"tax_registration_country", "NL"},
          {"street_address",
           {{"street", "Markt 1"},
            {"city", "Utrecht"},
            {"postal_code", "3511AA"},
            {"country", "NL"}}},
          {"bank_accounts", banks}});
  }

  void invoice(const std::string& journal, const std::string& date, const std::string& relation,
               const std::string& ref, const std::string& amount, const std::string& debit,
               const std::string& credit, const std::string& relation_side) {
    auto line = [&](int nr, const std::string& account, const std::string& side) {
      json l = {{"line_nr", nr},      {"account_id", account}, {"effective_date", date},
                {"description", ref}, {"amount", amount},      {"debit_credit", side}};
      if (side == relation_side) {
        l["relation_id"] = relation;
        l["invoice_ref"] = ref;
      }
      return l;
    };
    call("POST", "/api/v1/journals/book?force=true",
         {{"company_id", kCompany},
          {"id", 0},
          {"journal_id", journal},
          {"description", "Factuur " + ref},
          {"period_number", std::stoi(date.substr(5, 2))},
          {"fiscal_year", std::stoi(date.substr(0, 4))},
          {"date", date},
          {"lines", json::array({line(1, debit, "Debit"), line(2, credit, "Credit")})}});
  }
  void sales(const std::string& date, const std::string& relation, const std::string& ref,
             const std::string& amount) {
    invoice("VERK", date, relation, ref, amount, "1300", "8000", "Debit");
  }
  void purchase(const std::string& date, const std::string& relation, const std::string& ref,
                const std::string& amount) {
    invoice("INK", date, relation, ref, amount, "4000", "1600", "Credit");
  }

  // POST /bank/parse with the file as the one part of the form.
  json upload_text(const std::string& content, const std::string& file_name,
                   const std::string& query) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) +
                  "/api/v1/bank/parse?company_id=" + kCompany + query;
    request.headers = session_headers(admin_);
    request.body = http::MultipartBody{{{"file", content, file_name, std::nullopt}}};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    if (!response) return json();
    EXPECT_EQ(response->status, 200) << file_name << ": " << response->body;
    return response->status == 200 ? json::parse(response->body) : json();
  }
  json upload(const std::string& relative, const std::string& query) {
    return upload_text(bank_sample_file(relative),
                       std::filesystem::path(relative).filename().string(), query);
  }

  // The unbooked staging lines of the company (fewer than a page of the
  // largest size).
  json staging() {
    const json page = get(std::string("/api/v1/bank/staging?per_page=1000&company_id=") + kCompany);
    EXPECT_LT(page["total"].get<std::int64_t>(), 1000);
    return page["items"];
  }
  // The one unbooked staging line of that account, date and amount (and
  // description part, when given).
  json staged_line(const std::string& iban, const std::string& date, const std::string& amount,
                   const std::string& description_part = "") {
    json found;
    int hits = 0;
    for (const auto& line : staging()) {
      if (field(line, "bank_account_iban") != iban || field(line, "date") != date ||
          field(line, "amount") != amount) {
        continue;
      }
      if (!description_part.empty() &&
          field(line, "description").get<std::string>().find(description_part) ==
              std::string::npos) {
        continue;
      }
      found = line;
      ++hits;
    }
    EXPECT_EQ(hits, 1) << iban << " " << date << " " << amount;
    return found;
  }
  std::vector<json> staged_of(const std::string& iban) {
    std::vector<json> out;
    for (const auto& line : staging()) {
      if (field(line, "bank_account_iban") == iban) out.push_back(line);
    }
    return out;
  }

  // A book entry for a staging line.
  static json entry(const json& line, const std::string& counter,
                    const std::optional<std::string>& relation = std::nullopt,
                    const std::optional<std::string>& invoice_ref = std::nullopt) {
    json e = {{"staging_line_id", field(line, "id")},
              {"date", field(line, "date")},
              {"amount", field(line, "amount")},
              {"credit_debit", field(line, "credit_debit")},
              {"description", field(line, "description")},
              {"counter_account_id", counter},
              {"relation_id", relation ? json(*relation) : json()}};
    if (invoice_ref) e["invoice_ref"] = *invoice_ref;
    return e;
  }
  // A plain line without invoice: money in is revenue, money out a cost.
  static json plain_entry(const json& line) {
    return entry(line, field(line, "credit_debit") == "Credit" ? "8000" : "4000");
  }

  json book(const std::string& bank_account, int year, const json& entries) {
    return call("POST", "/api/v1/bank/book",
                {{"company_id", kCompany},
                 {"journal_id", "BANK"},
                 {"bank_account_id", bank_account},
                 {"fiscal_year", year},
                 {"entries", entries}});
  }
  // Books every entry, one request per fiscal year of the dates.
  void book_per_year(const std::string& bank_account, const std::vector<json>& entries) {
    std::map<int, json> per_year;
    for (const auto& e : entries) {
      const int year = std::stoi(field(e, "date").get<std::string>().substr(0, 4));
      per_year.try_emplace(year, json::array()).first->second.push_back(e);
    }
    for (const auto& [year, list] : per_year) {
      json answer = book(bank_account, year, list);
      EXPECT_EQ(field(answer, "count"), list.size()) << answer.dump();
      EXPECT_EQ(field(answer, "results").size(), list.size()) << answer.dump();
    }
  }

  json trial_balance(int year) {
    return get("/api/v1/reports/trial-balance?company_id=" + std::string(kCompany) +
               "&fiscal_year=" + std::to_string(year));
  }
  // The account's balance (debit minus credit) over these years.
  core::Decimal balance_of(const std::string& account, const std::vector<int>& years) {
    core::Decimal total;
    for (int year : years) {
      for (const auto& line : field(trial_balance(year), "lines")) {
        if (field(line, "account_id") == account) total = total + dec_of(field(line, "balance"));
      }
    }
    return total;
  }

  std::set<std::string> open_refs() {
    std::set<std::string> refs;
    for (const std::string kind : {"debtor", "creditor"}) {
      json list =
          get("/api/v1/bank/open-items?company_id=" + std::string(kCompany) + "&kind=" + kind);
      for (const auto& item : field(list, "items")) {
        refs.insert(field(item, "invoice_ref").get<std::string>());
      }
    }
    return refs;
  }

  // The entry of a parse answer with this date and amount (and description part).
  static json parsed_entry(const json& answer, const std::string& date, const std::string& amount,
                           const std::string& description_part = "") {
    json found;
    int hits = 0;
    for (const auto& statement : field(answer, "statements")) {
      for (const auto& e : field(statement, "entries")) {
        if (field(e, "date") != date || field(e, "amount") != amount) continue;
        if (!description_part.empty() &&
            field(e, "description").get<std::string>().find(description_part) ==
                std::string::npos) {
          continue;
        }
        found = e;
        ++hits;
      }
    }
    EXPECT_EQ(hits, 1) << date << " " << amount << " " << description_part;
    return found;
  }
  static void expect_match(const json& entry, const std::string& relation,
                           const std::optional<std::string>& invoice) {
    EXPECT_EQ(field(entry, "matched_relation_id"), relation) << entry.dump();
    if (invoice) {
      EXPECT_EQ(field(entry, "matched_invoice_ref"), *invoice) << entry.dump();
    } else {
      EXPECT_TRUE(field(entry, "matched_invoice_ref").is_null()) << entry.dump();
    }
  }

  std::string admin_;
};

TEST_F(BankEndToEndTest, StatementsOfSixBanksFromUploadToBalancedBooks) {
  const std::set<std::string> all_open = {"ING-1",  "ING-2",      "ING-OPEN",   "ING-3",
                                          "TRI-1",  "TRI-2",      "1234556",    "1234557",
                                          "KNAB-1", "201303-111", "201303-112", "201303-128"};
  ASSERT_EQ(open_refs(), all_open);

  // --- Upload: every line stored once, relations and invoices proposed. ---
  const json ing = upload(kIngFile, "&format=ing&account_iban=NL90KNAB0445266309");
  const json triodos = upload(kTriodosFile, "&format=triodos&account_iban=NL06TRIO0123456789");
  const json abn = upload(kAbnFile, "&format=camt053");
  const json sns = upload(kSnsFile, "&format=camt053");
  const json knab = upload(kKnabFile, "&format=knab&account_iban=NL99KNAB9999999999");
  const json rabo = upload(kRaboFile, "&format=mt940");
  struct Uploaded {
    const json* answer;
    std::size_t lines;
  };
  for (const auto& [answer, lines] : std::vector<Uploaded>{
           {&ing, 124}, {&triodos, 2}, {&abn, 13}, {&sns, 9}, {&knab, 28}, {&rabo, 9}}) {
    std::size_t entries = 0;
    for (const auto& s : field(*answer, "statements")) entries += field(s, "entries").size();
    EXPECT_EQ(entries, lines);
    EXPECT_EQ(field(*answer, "stored"), lines);
    EXPECT_EQ(field(*answer, "duplicates"), 0);
    EXPECT_EQ(field(*answer, "failed"), 0);
  }
  EXPECT_EQ(field(abn, "source_format"), "Camt053");
  EXPECT_EQ(field(rabo, "source_format"), "Mt940");
  EXPECT_EQ(field(knab, "source_format"), "Csv");

  // By account number and by amount.
  expect_match(parsed_entry(ing, "2023-05-23", "821.98"), "R-ACC8", "ING-1");
  expect_match(parsed_entry(ing, "2023-05-23", "1240.02"), "R-ACC8", "ING-2");
  expect_match(parsed_entry(ing, "2023-05-22", "155.00"), "R-ACC9", "ING-3");
  expect_match(parsed_entry(triodos, "2017-05-25", "25.78"), "R-NORB", "TRI-1");
  expect_match(parsed_entry(triodos, "2017-05-25", "15.50"), "R-NORB", "TRI-2");
  // By account number and by name, invoices by the reference in the description.
  expect_match(parsed_entry(abn, "2012-04-02", "1.00", "1234556"), "R-DEBTOR", "1234556");
  expect_match(parsed_entry(abn, "2012-04-02", "921.00"), "R-DEBTOR", "1234557");
  expect_match(parsed_entry(rabo, "2013-04-04", "1640.76"), "R-DLN", "201303-128");
  // By name and amount.
  expect_match(parsed_entry(knab, "2019-05-27", "3500"), "R-JANSSEN", "KNAB-1");
  // Two references in one description and no single amount: the relation only.
  expect_match(parsed_entry(rabo, "2013-04-03", "169.90"), "R-BEDRIJF", std::nullopt);

  // The staging lines carry the proposals.
  const json ing1 = staged_line("NL90KNAB0445266309", "2023-05-23", "821.98");
  EXPECT_EQ(field(ing1, "suggested_relation_id"), "R-ACC8");
  EXPECT_EQ(field(ing1, "suggested_invoice_ref"), "ING-1");

  // --- Booking ---
  // ING: three payments of two customers, each settling the proposed invoice.
  std::vector<json> ing_entries;
  for (const char* amount : {"821.98", "1240.02", "155.00"}) {
    const json line =
        staged_line("NL90KNAB0445266309",
                    amount == std::string("155.00") ? "2023-05-22" : "2023-05-23", amount);
    ing_entries.push_back(entry(line, "1300", text_of(line, "suggested_relation_id"),
                                text_of(line, "suggested_invoice_ref")));
  }
  book_per_year("1010", ing_entries);

  // Triodos: a customer's payment and a supplier's invoice paid.
  std::vector<json> triodos_entries;
  for (const json& line : staged_of("NL06TRIO0123456789")) {
    const bool in = field(line, "credit_debit") == "Credit";
    triodos_entries.push_back(entry(line, in ? "1300" : "1600",
                                    text_of(line, "suggested_relation_id"),
                                    text_of(line, "suggested_invoice_ref")));
  }
  ASSERT_EQ(triodos_entries.size(), 2U);
  book_per_year("1020", triodos_entries);

  // ABN AMRO: the whole statement; the two supplier payments settle their invoices.
  std::vector<json> abn_entries;
  for (const json& line : staged_of("NL77ABNA0574908765")) {
    if (!field(line, "suggested_invoice_ref").is_null()) {
      abn_entries.push_back(entry(line, "1600", text_of(line, "suggested_relation_id"),
                                  text_of(line, "suggested_invoice_ref")));
    } else {
      abn_entries.push_back(plain_entry(line));
    }
  }
  ASSERT_EQ(abn_entries.size(), 13U);
  book_per_year("1030", abn_entries);

  // De Volksbank: four statements of four accounts, each booked whole.
  const std::vector<std::pair<std::string, std::string>> sns_accounts = {
      {"NL75FVLB0105564737", "1041"},
      {"NL45TRIO0953178943", "1042"},
      {"NL20LPLN0892606304", "1043"},
      {"NL38RABO0192584529", "1044"}};
  for (const auto& [iban, account] : sns_accounts) {
    std::vector<json> entries;
    for (const json& line : staged_of(iban)) entries.push_back(plain_entry(line));
    ASSERT_FALSE(entries.empty()) << iban;
    book_per_year(account, entries);
  }

  // Knab: the customer's payment by name and amount.
  const json knab_line = staged_line("NL99KNAB9999999999", "2019-05-27", "3500");
  book_per_year("1050", {entry(knab_line, "1300", std::string("R-JANSSEN"),
                               text_of(knab_line, "suggested_invoice_ref"))});

  // Rabobank: one payment split over the two invoices it names, one by
  // reference, and the bank's costs dismissed.
  const json split_line = staged_line("NL50RABO0123456789", "2013-04-03", "169.90");
  json split = entry(split_line, "1300", std::string("R-BEDRIJF"));
  split["splits"] = json::array({{{"invoice_ref", "201303-111"}, {"amount", "100.00"}},
                                 {{"invoice_ref", "201303-112"}, {"amount", "69.90"}}});
  const json dln_line = staged_line("NL50RABO0123456789", "2013-04-04", "1640.76");
  book_per_year("1060", {split, entry(dln_line, "1300", std::string("R-DLN"),
                                      text_of(dln_line, "suggested_invoice_ref"))});
  const json costs = staged_line("NL50RABO0123456789", "2013-04-01", "130.29");
  json dismissed = call("POST", "/api/v1/bank/staging/dismiss",
                        {{"company_id", kCompany}, {"ids", json::array({costs["id"]})}});
  EXPECT_EQ(dismissed["count"], 1);
  // The split booking: the bank line and one counter line per invoice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines tl JOIN bank_staging_lines s ON "
                  "s.company_id = tl.company_id AND s.booked_transaction_id = tl.transaction_id "
                  "WHERE s.id = ?1",
                  {field(split_line, "id").get<std::int64_t>()}),
            3);

  // --- The books agree ---
  EXPECT_EQ(open_refs(), (std::set<std::string>{"ING-OPEN"}));
  json summary = get("/api/v1/bank/open-items/summary?company_id=" + std::string(kCompany));
  EXPECT_EQ(summary.dump(), R"({"items":[{"relation_id":"R-ACC8","relation_name":"Acchouder 8",)"
                            R"("count":1,"total_open":"999.99"}]})");

  for (int year : {2012, 2013, 2017, 2019, 2023}) {
    json tb = trial_balance(year);
    EXPECT_FALSE(tb["lines"].empty()) << year;
    EXPECT_EQ(dec_of(tb["total_debit"]), dec_of(tb["total_credit"])) << year << ": " << tb.dump();
  }

  // Each whole CAMT.053 statement moved its bank account by closing - opening.
  auto movement = [](const json& answer, const std::string& iban) {
    for (const auto& s : field(answer, "statements")) {
      if (field(s, "account_iban") == iban) {
        return dec_of(field(s, "closing_balance")) - dec_of(field(s, "opening_balance"));
      }
    }
    ADD_FAILURE() << "no statement of " << iban;
    return core::Decimal();
  };
  EXPECT_EQ(movement(abn, "NL77ABNA0574908765"), core::Decimal::parse("-900.00").value());
  EXPECT_EQ(balance_of("1030", {2012, 2013}), movement(abn, "NL77ABNA0574908765"));
  EXPECT_EQ(movement(sns, "NL75FVLB0105564737"), core::Decimal::parse("6.84").value());
  EXPECT_EQ(movement(sns, "NL45TRIO0953178943"), core::Decimal::parse("4.10").value());
  for (const auto& [iban, account] : sns_accounts) {
    EXPECT_EQ(balance_of(account, {2023}), movement(sns, iban)) << iban;
  }
  // The other bank accounts moved by what was booked from them.
  EXPECT_EQ(balance_of("1010", {2023}), core::Decimal::parse("2217.00").value());
  EXPECT_EQ(balance_of("1020", {2017}), core::Decimal::parse("10.28").value());
  EXPECT_EQ(balance_of("1050", {2019}), core::Decimal::parse("3500").value());
  EXPECT_EQ(balance_of("1060", {2013}), core::Decimal::parse("1810.66").value());

  // Nothing booked or dismissed waits any more; the rest still does.
  const std::int64_t waiting =
      count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND status = 'unbooked'",
            {std::string(kCompany)});
  EXPECT_EQ(waiting, 124 + 2 + 13 + 9 + 28 + 9 - 3 - 2 - 13 - 9 - 1 - 2 - 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE status = 'dismissed'"), 1);

  // --- A second upload stores nothing new, booked lines stay booked. ---
  for (const auto& [file, query, lines] :
       std::vector<std::tuple<std::string, std::string, std::int64_t>>{
           {kAbnFile, "&format=camt053", 13},
           {kRaboFile, "&format=mt940", 9},
           {kIngFile, "&format=ing&account_iban=NL90KNAB0445266309", 124}}) {
    json again = upload(file, query);
    EXPECT_EQ(again["stored"], 0) << file;
    EXPECT_EQ(again["duplicates"], lines) << file;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND "
                  "status = 'unbooked'",
                  {std::string(kCompany)}),
            waiting);

  // --- Booking a booked line again is refused and books nothing. ---
  const std::int64_t transactions_before =
      count("SELECT COUNT(*) FROM transactions WHERE company_id = ?1", {std::string(kCompany)});
  auto rebook = [&](const json& entries) {
    return as(admin_, "POST", "/api/v1/bank/book",
              json({{"company_id", kCompany},
                    {"journal_id", "BANK"},
                    {"bank_account_id", "1010"},
                    {"fiscal_year", 2023},
                    {"entries", entries}})
                  .dump());
  };
  auto again = rebook(json::array({ing_entries[0]}));
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(field(json::parse(again.body, nullptr, false), "error_key"),
            "error.bank.staging_line_booked")
      << again.body;
  // Beside a line that still waits, only that one is booked.
  const json fresh = staged_line("NL90KNAB0445266309", "2023-05-11", "25.00");
  auto mixed = rebook(json::array({ing_entries[0], plain_entry(fresh)}));
  ASSERT_EQ(mixed.status, 200) << mixed.body;
  const json answer = json::parse(mixed.body);
  EXPECT_EQ(field(answer, "count"), 1) << mixed.body;
  const json results = field(answer, "results");
  ASSERT_EQ(results.size(), 2U) << mixed.body;
  EXPECT_EQ(field(results[0], "status"), "failed");
  EXPECT_EQ(field(results[1], "status"), "booked");
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM transactions WHERE company_id = ?1", {std::string(kCompany)}),
      transactions_before + 1);
  EXPECT_EQ(open_refs(), (std::set<std::string>{"ING-OPEN"}));
}

// Two real payments that look alike are two lines: a copy of a statement with
// one line twice stores the second one, and a later upload of the copy
// stores nothing.
TEST_F(BankEndToEndTest, ALineTwiceInACopyOfAStatementStaysTwoLines) {
  const std::string original = bank_sample_file(kTriodosFile);
  const json first =
      upload_text(original, "triodos.csv", "&format=triodos&account_iban=NL06TRIO0123456789");
  EXPECT_EQ(first["stored"], 2);

  // The copy repeats the credit line.
  const std::string credit_line = original.substr(0, original.find('\n') + 1);
  const std::string copy = credit_line + original;
  const std::string query = "&format=triodos&account_iban=NL06TRIO0123456789";
  json second = upload_text(copy, "triodos-kopie.csv", query);
  EXPECT_EQ(second["stored"], 1);
  EXPECT_EQ(second["duplicates"], 2);
  std::int64_t credits = 0;
  for (const auto& line : staging()) {
    if (field(line, "description") == "Betaling factuur mei") ++credits;
  }
  EXPECT_EQ(credits, 2);

  json third = upload_text(copy, "triodos-kopie.csv", query);
  EXPECT_EQ(third["stored"], 0);
  EXPECT_EQ(third["duplicates"], 3);
  EXPECT_EQ(staging().size(), 3U);
}

}  // namespace
}  // namespace tallvane::api::testing
