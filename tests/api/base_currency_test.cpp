// One base currency per company, read the same way by every booking: the
// company's own setting `base_currency`, else the installation's (company
// `default`), else EUR. Through the real server: a company whose books are
// in dollars books a dollar booking without any rate, and a euro booking
// needs one there, while the installation stays in euros; a euro sale there
// stays in euros when it is read, changed, reversed, revalued, written to
// the audit file and to its e-invoice, and a dollar sale's e-invoice states
// its VAT in dollars.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "storage/companies.hpp"
#include "storage/periods_repo.hpp"
#include "storage/seed_permissions.hpp"
#include "storage/settings.hpp"
#include "support/temp_dir.hpp"
#include "support/ubl_rules.hpp"
#include "support/ubl_voorbeeld.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

class BaseCurrencyTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(storage::create_company_ready_for_use(db(), "dollar", "Dollar BV", 2024,
                                                      std::nullopt));
    for (const char* id : {"1100", "8000"}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES ('dollar', ?1, ?1, 'Balance')",
          {std::string(id)});
    }
    exec(
        "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES "
        "('dollar', 'MEMO', 'Memoriaal', 'Memorial')");
    put_setting("default", "base_currency", "EUR");
    put_setting("dollar", "base_currency", "usd ");
    add_user("boss", {{"dollar", "Admin"}}, {"dollar"});
    boss_ = add_session("boss");
    start();
  }

  http::ClientResponse book(const std::string& currency) {
    json t = {{"company_id", "dollar"}, {"id", 0},
              {"journal_id", "MEMO"},   {"description", "Verkoop " + currency},
              {"period_number", 3},     {"fiscal_year", 2024},
              {"date", "2024-03-12"},   {"lines", json::array()},
              {"currency", currency}};
    int nr = 0;
    for (const auto& [account, side] : {std::pair{"1100", "Debit"}, std::pair{"8000", "Credit"}}) {
      t["lines"].push_back({{"line_nr", ++nr},
                            {"account_id", account},
                            {"effective_date", "2024-03-12"},
                            {"description", "Verkoop"},
                            {"amount", "100.00"},
                            {"debit_credit", side}});
    }
    return as(boss_, "POST", "/api/v1/journals/book?company_id=dollar&force=true", t.dump());
  }

  std::string boss_;
};

TEST_F(BaseCurrencyTest, TheCompanysOwnBaseCurrencyHoldsForItsBookings) {
  EXPECT_EQ(storage::base_currency(db(), "dollar"), "USD");
  EXPECT_EQ(storage::base_currency(db(), "default"), "EUR");
  exec("DELETE FROM settings WHERE key = 'base_currency'");
  EXPECT_EQ(storage::base_currency(db(), "dollar"), "EUR") << "no setting at all";
  put_setting("default", "base_currency", "GBP");
  EXPECT_EQ(storage::base_currency(db(), "dollar"), "GBP") << "the installation's";
  put_setting("dollar", "base_currency", "usd ");

  // In dollars: no rate needed, nothing converted.
  auto dollars = book("USD");
  ASSERT_EQ(dollars.status, 200) << dollars.body;
  const std::int64_t id = json::parse(dollars.body)["id"].get<std::int64_t>();
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'dollar' AND id = ?1 "
                  "AND exchange_rate IS NULL",
                  {id}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'dollar' AND "
                  "transaction_id = ?1 AND base_amount IS NULL",
                  {id}),
            2);
  // Euros are the foreign currency here: without a rate they are refused.
  auto euros = book("EUR");
  EXPECT_EQ(euros.status, 400) << euros.body;
  EXPECT_EQ(json::parse(euros.body).value("error_key", ""), "error.currency.rate_not_found")
      << euros.body;
}

// Voorbeeld BV's books kept in dollars: euros are its foreign currency, at
// 1.10 dollars from 1 January 2025. The test clock stands at 1 June 2025.
class DollarBooksTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    add_company("usd");
    ASSERT_TRUE(storage::seed_company_groups(db(), "usd"));
    tallvane::testing::seed_voorbeeld_bv(
        [this](std::string_view sql, const std::vector<storage::Value>& params) {
          exec(std::string(sql), params);
        },
        "usd");
    ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "usd", 2025));
    put_setting("usd", "base_currency", "USD");
    add_user("boss", {{"default", "Admin"}, {"usd", "Admin"}}, {"default", "usd"});
    boss_ = add_session("boss");
    start();
    enter_rate("1.10", "2025-01-01");
  }

  void enter_rate(const std::string& rate, const std::string& date) {
    const json body = {
        {"from_currency", "EUR"}, {"to_currency", "USD"}, {"rate", rate}, {"date", date}};
    auto r = as(boss_, "POST", "/api/v1/currency/rates", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  }

  // A sale to K001 of `net` at 21% on 12 March, in `currency` (none: the
  // books' own); answers its number.
  std::int64_t sell(const std::optional<std::string>& currency, const std::string& gross,
                    const std::string& net, const std::string& vat, const std::string& invoice) {
    json t = {{"company_id", "usd"}, {"id", 0},           {"journal_id", "VERK"},
              {"description", "Factuur " + invoice},      {"period_number", 3},
              {"fiscal_year", 2025},  {"date", "2025-03-12"}, {"lines", json::array()}};
    if (currency) t["currency"] = *currency;
    struct Part {
      const char* account;
      const std::string& amount;
      const char* side;
    };
    int nr = 0;
    for (const Part& p : {Part{"1300", gross, "Debit"}, Part{"8000", net, "Credit"},
                          Part{"1520", vat, "Credit"}}) {
      json line = {{"line_nr", ++nr},         {"account_id", p.account},
                   {"effective_date", "2025-03-12"}, {"description", "Advies"},
                   {"amount", p.amount},      {"debit_credit", p.side}};
      if (nr == 1) {
        line["relation_id"] = "K001";
        line["invoice_ref"] = invoice;
      }
      t["lines"].push_back(std::move(line));
    }
    auto r = as(boss_, "POST", "/api/v1/journals/book?company_id=usd&force=true", t.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body)["id"].get<std::int64_t>() : 0;
  }

  json get_booking(std::int64_t id) {
    auto r = as(boss_, "GET", "/api/v1/transactions/get?company_id=usd&id=" + std::to_string(id));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  std::string text(const std::string& sql, const std::vector<storage::Value>& params) {
    auto row = db().query_one(sql, params);
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? (*row)->str(0) : std::string();
  }

  // Currency, rate and the base amounts of lines 1 to 3 as stored.
  std::string stored(std::int64_t id) {
    std::string out = text(
        "SELECT currency || ' ' || COALESCE(exchange_rate, '-') FROM transactions WHERE "
        "company_id = 'usd' AND id = ?1",
        {id});
    for (int nr = 1; nr <= 3; ++nr) {
      out += " " + text("SELECT COALESCE(base_amount, '-') FROM transaction_lines WHERE "
                        "company_id = 'usd' AND transaction_id = ?1 AND line_nr = ?2",
                        {id, std::int64_t{nr}});
    }
    return out;
  }

  json revaluation(const std::string& method, const std::string& route) {
    auto r = as(boss_, method,
                "/api/v1/currency/revalue/" + route + "?company_id=usd&year=2025&period=6");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  std::string e_invoice(std::int64_t id) {
    auto r = as(boss_, "GET", "/api/v1/ubl?company_id=usd&id=" + std::to_string(id));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  std::string boss_;
};

TEST_F(DollarBooksTest, AEuroSaleStaysInEurosAndADollarSaleStatesItsVatInDollars) {
  const std::int64_t euros = sell("EUR", "242.00", "200.00", "42.00", "F-1");
  const std::int64_t dollars = sell(std::nullopt, "1210.00", "1000.00", "210.00", "F-2");
  ASSERT_FALSE(HasFailure());
  const std::string booked = "EUR 1.10 266.20 220.00 46.20";
  ASSERT_EQ(stored(euros), booked);

  // Read back and changed in its description only, as a screen sends it.
  json read = get_booking(euros);
  EXPECT_EQ(read.value("currency", ""), "EUR") << read.dump();
  EXPECT_EQ(read.value("exchange_rate", ""), "1.10") << read.dump();
  EXPECT_EQ(read["lines"][0].value("base_amount", ""), "266.20") << read.dump();
  read["description"] = "Factuur F-1 (advies maart)";
  auto changed = as(boss_, "PUT", "/api/v1/transactions/update?company_id=usd", read.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(stored(euros), booked);

  // The audit file carries each line's euro amount beside its dollar amount.
  // The file is indented; the layout between elements is dropped before
  // looking for a line's currency block.
  auto audit_file = as(boss_, "GET", "/api/v1/xaf/export?company_id=usd&year=2025");
  ASSERT_EQ(audit_file.status, 200) << audit_file.body;
  const std::string& file = audit_file.body;
  std::string elements;
  for (std::size_t at = 0; at < file.size();) {
    const std::size_t next = file.find_first_not_of(" \t\r\n", at);
    if (next != at && !elements.empty() && elements.back() == '>' &&
        (next == std::string::npos || file[next] == '<')) {
      at = next == std::string::npos ? file.size() : next;
      continue;
    }
    elements += file[at++];
  }
  for (const char* amount : {"242.00", "200.00", "42.00"}) {
    EXPECT_NE(elements.find(std::string("<currency><curCode>EUR</curCode><curAmnt>") + amount +
                            "</curAmnt></currency>"),
              std::string::npos)
        << amount << "\n"
        << audit_file.body;
  }
  EXPECT_EQ(elements.find("<curCode>USD</curCode><curAmnt>"), std::string::npos)
      << "a dollar line has no foreign amount";

  // The e-invoices: the euro sale in euros with its VAT in dollars beside
  // it, the dollar sale in dollars alone.
  const tallvane::testing::TempDir dir;
  const std::string in_euros = e_invoice(euros);
  EXPECT_NE(in_euros.find("<cbc:DocumentCurrencyCode>EUR</cbc:DocumentCurrencyCode>"),
            std::string::npos)
      << in_euros;
  EXPECT_NE(in_euros.find("<cbc:TaxCurrencyCode>USD</cbc:TaxCurrencyCode>"), std::string::npos)
      << in_euros;
  EXPECT_NE(in_euros.find("<cbc:TaxAmount currencyID=\"EUR\">42.00</cbc:TaxAmount>"),
            std::string::npos)
      << in_euros;
  EXPECT_NE(in_euros.find("<cbc:TaxAmount currencyID=\"USD\">46.20</cbc:TaxAmount>"),
            std::string::npos)
      << in_euros;
  const std::string in_dollars = e_invoice(dollars);
  EXPECT_NE(in_dollars.find("<cbc:DocumentCurrencyCode>USD</cbc:DocumentCurrencyCode>"),
            std::string::npos)
      << in_dollars;
  EXPECT_EQ(in_dollars.find("TaxCurrencyCode"), std::string::npos) << in_dollars;
  EXPECT_EQ(in_dollars.find("currencyID=\"EUR\""), std::string::npos) << in_dollars;
  EXPECT_NE(in_dollars.find("<cbc:TaxAmount currencyID=\"USD\">210.00</cbc:TaxAmount>"),
            std::string::npos)
      << in_dollars;
  const auto failures = tallvane::testing::ubl_rule_failures(
      {dir.write("euros.xml", in_euros), dir.write("dollars.xml", in_dollars)});
  EXPECT_TRUE(failures.empty()) << tallvane::testing::describe(failures);

  // At 1.20 by the end of June the euro receivable is worth 24.20 more;
  // reversed on 1 June it is worth nothing, and nothing is revalued.
  enter_rate("1.20", "2025-06-30");
  json before = revaluation("GET", "preview");
  ASSERT_EQ(before.value("count", 0), 1) << before.dump();
  EXPECT_EQ(before["items"][0].value("currency", ""), "EUR");
  EXPECT_EQ(before["items"][0].value("delta", ""), "24.20") << before.dump();
  auto reversed = as(boss_, "POST", "/api/v1/transactions/reverse?company_id=usd",
                     json{{"company_id", "usd"}, {"id", euros}}.dump());
  ASSERT_EQ(reversed.status, 200) << reversed.body;
  const std::int64_t reversal = count(
      "SELECT id FROM transactions WHERE company_id = 'usd' AND reverses_id = ?1", {euros});
  EXPECT_EQ(stored(reversal), booked);
  EXPECT_EQ(get_booking(reversal).value("currency", ""), "EUR");
  json after = revaluation("GET", "preview");
  EXPECT_EQ(after.value("count", -1), 0) << after.dump();
  EXPECT_EQ(revaluation("POST", "apply").value("status", ""), "no_adjustments");
  EXPECT_EQ(count("SELECT COUNT(*) FROM revaluation_lines WHERE company_id = 'usd'"), 0);
}

}  // namespace
}  // namespace tallvane::api::testing
