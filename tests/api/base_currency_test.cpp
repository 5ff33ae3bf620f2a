// One base currency per company, read the same way by every booking: the
// company's own setting `base_currency`, else the installation's (company
// `default`), else EUR. Through the real server: a company whose books are
// in dollars books a dollar booking without any rate, and a euro booking
// needs one there, while the installation stays in euros.
#include <gtest/gtest.h>

#include <string>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "storage/companies.hpp"
#include "storage/settings.hpp"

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

}  // namespace
}  // namespace tallvane::api::testing
