// What every road through the booking service refuses or settles, through the
// real server: a VAT rate outside 0 to 100, a date outside the company's
// fiscal years, a control character in a text, and foreign-currency lines
// whose base amounts must balance exactly however the amount is split.
#include <gtest/gtest.h>

#include <tuple>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "storage/periods_repo.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Each test posts JSON to the running server as one administrator and then reads the stored rows
// back by SQL, so both the answer and the books are checked. The helpers batch_row and booking
// build requests that are valid by default, and a case spoils one thing in them, so a refusal can
// only come from that. Everything happens in company default, whose rows start out empty in each
// test, which is what lets the tests count whole tables.
class BookingMendsTest : public ApiTest {
 protected:
  // All master data is in place before start(), so the server begins with the accounts, the
  // journal and the fiscal year. Adding a second fiscal year here would turn the refusal of
  // 2023-12-31 or 9999-01-01 into a booking if it covered that date.
  void SetUp() override {
    ApiTest::SetUp();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    admin_ = add_session("boss");
    // The parameter ?1 is bound once and used twice, so each account's description is its own
    // number.
    for (const char* id : {"1100", "1510", "1600", "4000", "8000"}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES ('default', ?1, ?1, 'Balance')",
          {std::string(id)});
    }
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) "
        "VALUES ('default', 'MEMO', 'Memoriaal', 'Memorial')");
    // The company keeps the fiscal year 2024 only.
    ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "default", 2024));
    start();
  }

  // Any status but 200 records a failure with the server's answer and yields a null JSON value.
  // The test itself goes on, so callers assert on what they need before they index into it.
  json post_ok(const std::string& target, const json& body) {
    auto r = as(admin_, "POST", target, body.dump());
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }
  // A row of the batch route names two accounts and one amount and leaves the lines to the server.
  // The parameters cover just what the cases vary: date, VAT rate and description.
  static json batch_row(const std::string& date = "2024-03-10", int vat_rate = 21,
                        const std::string& description = "Bonnetje") {
    return {{"date", date},
            {"journal_id", "MEMO"},
            {"description", description},
            {"expense_account_id", "4000"},
            {"counter_account_id", "1100"},
            {"amount", "100.00"},
            {"vat_rate", vat_rate},
            {"vat_account_id", "1510"}};
  }
  // Builds the body of a complete booking. Period and year are cut from the date, so 2024-03-10
  // gives period 3 of 2024, which fits only a fiscal year that follows the calendar. Currency and
  // rate are left out of the body when not given, and base_amount is never set here: a test that
  // wants one adds it to the result.
  static json booking(const std::string& date, const std::string& description,
                      const std::vector<std::tuple<std::string, std::string, std::string>>& lines,
                      std::optional<std::string> currency = std::nullopt,
                      std::optional<std::string> rate = std::nullopt) {
    json t = {{"company_id", "default"},
              {"id", 0},
              {"journal_id", "MEMO"},
              {"description", description},
              {"period_number", std::stoi(date.substr(5, 2))},
              {"fiscal_year", std::stoi(date.substr(0, 4))},
              {"date", date},
              {"lines", json::array()}};
    if (currency) t["currency"] = *currency;
    if (rate) t["exchange_rate"] = *rate;
    int nr = 0;
    for (const auto& [account, amount, side] : lines) {
      t["lines"].push_back({{"line_nr", ++nr},
                            {"account_id", account},
                            {"effective_date", date},
                            {"description", description},
                            {"amount", amount},
                            {"debit_credit", side}});
    }
    return t;
  }
  // Base totals of a booking's sides as "debit/credit".
  std::string base_totals(std::int64_t transaction) {
    // Descending order on debit_credit puts Debit before Credit, which gives the debit/credit
    // order of the result. The sums go through REAL and are printed at two decimals, so this only
    // compares totals; base_amounts checks the exact stored text.
    auto row = db().query_one(
        "SELECT group_concat(total, '/') FROM (SELECT printf('%.2f', SUM(CAST(base_amount AS "
        "REAL))) AS total FROM transaction_lines WHERE company_id = 'default' AND "
        "transaction_id = ?1 GROUP BY debit_credit ORDER BY debit_credit DESC)",
        {transaction});
    return row && *row ? (*row)->str(0) : "";
  }
  // Returns the stored texts in line order, which shows on which line a rounding cent ended up.
  // Totals alone would not tell.
  std::vector<std::string> base_amounts(std::int64_t transaction) {
    std::vector<std::string> out;
    auto rows = db().query(
        "SELECT base_amount FROM transaction_lines WHERE company_id = 'default' AND "
        "transaction_id = ?1 ORDER BY line_nr",
        {transaction});
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) out.push_back(r.str(0));
    return out;
  }

  std::string admin_;
};

// All cases travel in one request, which also proves that a refused row does not take its
// neighbours with it: the request answers 200 and each row carries its own status.
TEST_F(BookingMendsTest, BatchRowsOutsideTheRulesAreRefused) {
  struct Case {
    std::string name;
    json row;
    std::string error;  // what the row's error text holds; empty: booked
  };
  // 100 and 101 stand on either side of the upper bound. The NUL text needs its explicit length, 3
  // + 1 + 5 = 9 characters, because a plain literal would end at the NUL and arrive as a harmless
  // "Bon". Carriage return, line feed and tab are control characters too, but they are accepted.
  const std::vector<Case> cases = {
      {"21% in a kept year", batch_row(), ""},
      {"100%", batch_row("2024-03-10", 100), ""},
      {"255%", batch_row("2024-03-10", 255), "vat_rate must be between 0 and 100"},
      {"101%", batch_row("2024-03-10", 101), "vat_rate must be between 0 and 100"},
      {"year 9999", batch_row("9999-01-01"), "error.booking.date_outside_fiscal_years"},
      {"a year the company does not keep", batch_row("2023-12-31"),
       "error.booking.date_outside_fiscal_years"},
      {"NUL in the description", batch_row("2024-03-10", 21, std::string("Bon\0netje", 9)),
       "error.booking.control_character"},
      {"escape in the description", batch_row("2024-03-10", 21, "Bon\x1B[2Jnetje"),
       "error.booking.control_character"},
      {"line breaks in the description", batch_row("2024-03-10", 21, "Bon\r\nnetje\tA"), ""},
  };
  // The answer's items are matched to the cases by position, so the size is asserted before the
  // loop indexes them.
  json items = json::array();
  for (const Case& c : cases) items.push_back(c.row);
  const json answer = post_ok("/api/v1/journals/book-batch", {{"items", items}});
  ASSERT_EQ(answer["items"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json& result = answer["items"][i];
    if (cases[i].error.empty()) {
      EXPECT_EQ(result["status"], "ok") << cases[i].name << ": " << result.dump();
    } else {
      EXPECT_EQ(result["status"], "failed") << cases[i].name;
      // The key is looked for within the error text, which may hold more than the key.
      EXPECT_NE(result.value("error", "").find(cases[i].error), std::string::npos)
          << cases[i].name << ": " << result.dump();
    }
  }
  // The three are the cases with an empty error: 21%, 100% and the line breaks.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default' AND "
                  "(instr(description, char(0)) > 0 OR instr(description, char(27)) > 0)"),
            0);
}

// Here a refusal fails the whole request with status 400 and an error_key, where the batch route
// answers 200 with an error per row. The refusals stand although force=true is passed.
TEST_F(BookingMendsTest, TheCompleteBookingRoadRefusesTheSame) {
  const std::vector<std::tuple<std::string, std::string, std::string>> lines = {
      {"4000", "10.00", "Debit"}, {"1100", "10.00", "Credit"}};
  struct Case {
    std::string name;
    json booking;
    std::string error_key;
  };
  json nul_account = booking("2024-03-10", "Bon", lines);
  // The length 3 keeps the trailing NUL in the string. It sits in the second line's invoice
  // reference, so a check of descriptions or of the first line alone would miss it.
  nul_account["lines"][1]["invoice_ref"] = std::string("F1\0", 3);
  const std::vector<Case> cases = {
      {"year 9999", booking("9999-01-01", "Bon", lines), "error.booking.date_outside_fiscal_years"},
      {"NUL in the description", booking("2024-03-10", std::string("B\0n", 3), lines),
       "error.booking.control_character"},
      {"NUL in an invoice reference", nul_account, "error.booking.control_character"},
  };
  for (const Case& c : cases) {
    auto r = as(admin_, "POST", "/api/v1/journals/book?force=true", c.booking.dump());
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    if (r.status == 400) {
      EXPECT_EQ(json::parse(r.body)["error_key"], c.error_key) << c.name;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'"), 0);
}

TEST_F(BookingMendsTest, AForeignCurrencyBookingSplitOverLinesBalancesInTheBaseCurrency) {
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, std::string, std::string>> lines;
    std::string totals;              // debit/credit in euros
    std::vector<std::string> bases;  // per line
  };
  // The odd cent goes to the largest line of the side, wherever it stands. At 0.91235, 60.00 gives
  // 54.741 and 40.00 gives 36.494, rounded 54.74 + 36.49 = 91.23, one short of 91.24; the 60.00
  // line becomes 54.75, whether it comes first or last. The two debits of 50.00 give 45.6175 each,
  // 45.62 twice, and already make 91.24.
  const std::vector<Case> cases = {
      // 100.00 * 0.91235 = 91.235, 91.24 to even; 40 and 30 and 30 round to 91.23.
      {"three ways",
       {{"1100", "100.00", "Debit"},
        {"8000", "40.00", "Credit"},
        {"8000", "30.00", "Credit"},
        {"8000", "30.00", "Credit"}},
       "91.24/91.24",
       {"91.24", "36.50", "27.37", "27.37"}},
      {"60 and 40",
       {{"1100", "100.00", "Debit"}, {"8000", "60.00", "Credit"}, {"8000", "40.00", "Credit"}},
       "91.24/91.24",
       {"91.24", "54.75", "36.49"}},
      // Both sides split: each side is brought to the total at the rate.
      {"both sides",
       {{"4000", "50.00", "Debit"},
        {"4000", "50.00", "Debit"},
        {"8000", "40.00", "Credit"},
        {"8000", "60.00", "Credit"}},
       "91.24/91.24",
       {"45.62", "45.62", "36.49", "54.75"}},
  };
  for (const Case& c : cases) {
    const json answer = post_ok("/api/v1/journals/book?force=true",
                                booking("2024-03-10", c.name, c.lines, "USD", "0.91235"));
    ASSERT_EQ(answer.value("status", ""), "created") << c.name << ": " << answer.dump();
    const std::int64_t id = answer["id"].get<std::int64_t>();
    EXPECT_EQ(base_totals(id), c.totals) << c.name;
    EXPECT_EQ(base_amounts(id), c.bases) << c.name;
  }
}

TEST_F(BookingMendsTest, GivenBaseAmountsThatDoNotBalanceAreRefused) {
  json t = booking("2024-03-10", "Gegeven",
                   {{"1100", "100.00", "Debit"}, {"8000", "100.00", "Credit"}}, "USD", "0.91235");
  // The rate would give 91.24 on both sides. With both amounts given, 95.00 against 91.24 leaves
  // 3.76 open, and nothing is adjusted to close it.
  t["lines"][0]["base_amount"] = "95.00";
  t["lines"][1]["base_amount"] = "91.24";
  auto r = as(admin_, "POST", "/api/v1/journals/book?force=true", t.dump());
  ASSERT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json::parse(r.body)["error_key"], "error.booking.base_not_balanced");
  // One side given, the other computed within rounding: the computed side follows.
  t["lines"][0]["base_amount"] = "91.25";
  // Without its own base amount the credit is computed as 91.235, rounded to 91.24, one cent from
  // the given 91.25. The given amount wins and the computed one moves to 91.25.
  t["lines"][1].erase("base_amount");
  const json ok = post_ok("/api/v1/journals/book?force=true", t);
  ASSERT_EQ(ok.value("status", ""), "created") << ok.dump();
  EXPECT_EQ(base_amounts(ok["id"].get<std::int64_t>()),
            (std::vector<std::string>{"91.25", "91.25"}));
}

}  // namespace
}  // namespace tallvane::api::testing
