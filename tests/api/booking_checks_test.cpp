// The booking checks through the real server, for a Dutch bakery: a supplier
// invoice booked twice, a telephone bill ten times off, groceries and private
// withdrawals, a customer's sale at another VAT rate; the warnings of the
// create answer in check order, and the company's own switch that silences
// them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "checks/booking_checks.hpp"
#include "core/json.hpp"
#include "journal/booking_checks.hpp"
#include "storage/periods_repo.hpp"

namespace tallvane::api::testing {
namespace {

using bakery_json = nlohmann::ordered_json;

// One booking line: account, amount, side, relation and invoice ("" for none).
struct BakeryLine {
  std::string account;
  std::string amount;
  std::string side;
  std::string relation = "";
  std::string invoice = "";
};

class BookingChecksApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    tallvane::checks::install_booking_checks();
    add_user("boss", {{"default", "Admin"}}, {"default"});
    start();
    // Made as an administrator makes one, with its groups.
    boss_ = add_session("boss");
    auto made =
        as(boss_, "POST", "/api/v1/companies", R"({"id":"bakkerij","name":"Bakkerij De Korst"})");
    ASSERT_EQ(made.status, 200) << made.body;
    add_user("bakker", {{"bakkerij", "Boekhouder"}}, {"bakkerij"});
    bakker_ = add_session("bakker");
    for (const auto& [id, description, type] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"1100", "Bank", "Balance"},
             {"1300", "Debiteuren", "Balance"},
             {"1520", "Af te dragen btw", "Balance"},
             {"1600", "Crediteuren", "Balance"},
             {"1800", "Privé-opnamen", "Balance"},
             {"4300", "Telefoon en internet", "ProfitLoss"},
             {"4400", "Kantinekosten", "ProfitLoss"},
             {"7000", "Inkoop grondstoffen", "ProfitLoss"},
             {"8000", "Omzet", "ProfitLoss"}}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
          "('bakkerij', ?1, ?2, ?3)",
          {id, description, type});
    }
    exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('bakkerij', "
        "'MEMO', 'Memoriaal', 'Memorial')");
    exec(
        "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) VALUES "
        "('bakkerij', 'L9', 'Laag', '9', '1520'), ('bakkerij', 'H21', 'Hoog', '21', '1520')");
    for (std::int32_t year : {2024, 2025}) {
      ASSERT_TRUE(storage::ensure_fiscal_periods(db(), "bakkerij", year));
    }
  }
  void TearDown() override {
    journal::set_booking_checks_runner(nullptr);
    ApiTest::TearDown();
  }

  // The create answer of the booking, which must be stored.
  bakery_json book(const std::string& day, const std::string& description,
                   const std::vector<BakeryLine>& lines) {
    bakery_json body = {{"company_id", "bakkerij"},
                        {"id", 0},
                        {"journal_id", "MEMO"},
                        {"description", description},
                        {"period_number", std::stoi(day.substr(5, 2))},
                        {"fiscal_year", std::stoi(day.substr(0, 4))},
                        {"date", day},
                        {"lines", bakery_json::array()}};
    int nr = 0;
    for (const BakeryLine& l : lines) {
      body["lines"].push_back(
          {{"line_nr", ++nr},
           {"account_id", l.account},
           {"effective_date", day},
           {"description", description},
           {"amount", l.amount},
           {"debit_credit", l.side},
           {"relation_id", l.relation.empty() ? bakery_json(nullptr) : bakery_json(l.relation)},
           {"invoice_ref", l.invoice.empty() ? bakery_json(nullptr) : bakery_json(l.invoice)}});
    }
    auto r =
        as(bakker_, "POST", "/api/v1/journals/book?force=true&company_id=bakkerij", body.dump());
    EXPECT_EQ(r.status, 200) << description << ": " << r.body;
    bakery_json answer = bakery_json::parse(r.body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return bakery_json::object();
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "id", "warnings", "approval"}));
    EXPECT_EQ(answer["status"], "created");
    return answer;
  }

  // A bakery booking that warns as suspicious spending when checks run.
  bakery_json book_groceries() {
    return book("2024-06-03", "Boodschappen Albert Heijn",
                {{"4400", "32.40", "Debit"}, {"1100", "32.40", "Credit"}});
  }

  // The value the settings list shows the administrator for `key` of `company`.
  std::string listed(const std::string& company, const std::string& key) {
    auto r = as(boss_, "GET", "/api/v1/settings?company_id=" + company);
    EXPECT_EQ(r.status, 200) << r.body;
    const bakery_json list = bakery_json::parse(r.body, nullptr, false);
    if (!list.is_object() || !list.contains("items")) return "<no list>";
    for (const bakery_json& item : list["items"]) {
      if (item["key"] == key) return item["value"].get<std::string>();
    }
    return "<not listed>";
  }

  std::string boss_, bakker_;
};

std::string keys_of(const bakery_json& answer) {
  std::string out;
  for (const bakery_json& w : answer.value("warnings", bakery_json::array())) {
    out += w["message_key"].get<std::string>() + "\n";
  }
  return out;
}

TEST_F(BookingChecksApiTest, ABakeryIsWarnedInCheckOrder) {
  // Hanos' invoice F-2024-0312 booked again 15 days later names the first.
  const std::vector<BakeryLine> hanos = {{"7000", "612.35", "Debit", "HANOS", "F-2024-0312"},
                                         {"1600", "612.35", "Credit", "HANOS", "F-2024-0312"}};
  const bakery_json first = book("2024-03-01", "Hanos inkoop meel", hanos);
  EXPECT_EQ(first["warnings"], bakery_json::array());
  const bakery_json again = book("2024-03-16", "Hanos inkoop meel", hanos);
  EXPECT_EQ(again["warnings"].dump(),
            R"([{"check_name":"duplicate_invoice","severity":"warning","message_key":)"
            R"("check.duplicate_invoice.match","params":{"invoice_ref":"F-2024-0312",)"
            R"("relation_id":"HANOS","matches":[)" +
                std::to_string(first.value("id", std::int64_t{0})) + "]}}]");
  // 366 days after the second, 381 after the first: no longer a duplicate.
  EXPECT_EQ(book("2025-03-17", "Hanos inkoop meel", hanos)["warnings"], bakery_json::array());

  // Five months of KPN at 45.00: 450.00 is too high, 4.50 too low.
  for (const char* day : {"2024-01-20", "2024-02-20", "2024-03-20", "2024-04-20", "2024-05-20"}) {
    EXPECT_EQ(book(day, "KPN zakelijk",
                   {{"4300", "45.00", "Debit", "KPN"}, {"1100", "45.00", "Credit"}})["warnings"],
              bakery_json::array());
  }
  const std::string outlier_prefix =
      R"([{"check_name":"outlier_amount","severity":"warning","message_key":)"
      R"("check.outlier_amount.)";
  EXPECT_EQ(book("2024-06-20", "KPN zakelijk",
                 {{"4300", "450.00", "Debit", "KPN"}, {"1100", "450.00", "Credit"}})["warnings"]
                .dump(),
            outlier_prefix +
                R"(too_high","params":{"account_id":"4300","relation_id":"KPN","amount":)"
                R"("450.00","median":"45.00","samples":5,"suggested_amount":"45.00"}}])");
  EXPECT_EQ(book("2024-06-20", "KPN zakelijk",
                 {{"4300", "4.50", "Debit", "KPN"}, {"1100", "4.50", "Credit"}})["warnings"]
                .dump(),
            outlier_prefix +
                R"(too_low","params":{"account_id":"4300","relation_id":"KPN","amount":)"
                R"("4.50","median":"45.00","samples":5,"suggested_amount":"45.00"}}])");

  // Groceries are suspicious; a private withdrawal is explicit and critical,
  // and its account, named private, is worth a note of its own.
  EXPECT_EQ(book_groceries()["warnings"].dump(),
            R"([{"check_name":"private_account","severity":"warning","message_key":)"
            R"("check.private_account.suspicious_category","params":{"category":)"
            R"("boodschappen"}}])");
  const std::string account_note =
      R"({"check_name":"private_account","severity":"info","message_key":)"
      R"("check.private_account.account_named_private","params":{"account_id":"1800",)"
      R"("account_description":"Privé-opnamen"}})";
  EXPECT_EQ(book("2024-06-04", "Privé opname",
                 {{"1800", "500.00", "Debit"}, {"1100", "500.00", "Credit"}})["warnings"]
                .dump(),
            R"([{"check_name":"private_account","severity":"critical","message_key":)"
            R"("check.private_account.explicit","params":{"keyword":"privé"}},)" +
                account_note + "]");
  EXPECT_EQ(book("2024-06-05", "Kasopname",
                 {{"1800", "50.00", "Debit"}, {"1100", "50.00", "Credit"}})["warnings"]
                .dump(),
            "[" + account_note + "]");

  // Three sales to Café de Hoek at 9%: one at 21% warns, one at 13% (4 points) not.
  const auto sale = [&](const std::string& day, const std::string& vat, const std::string& ref) {
    const std::string total = std::to_string(100 + std::stoi(vat)) + ".00";
    return book(day, "Gebak Café de Hoek",
                {{"8000", "100.00", "Credit", "CAFE"},
                 {"1520", vat + ".00", "Credit", "CAFE"},
                 {"1300", total, "Debit", "CAFE", ref}});
  };
  sale("2024-04-10", "9", "V-2024-041");
  sale("2024-04-20", "9", "V-2024-042");
  sale("2024-04-30", "9", "V-2024-043");
  EXPECT_EQ(sale("2024-05-10", "13", "V-2024-051")["warnings"], bakery_json::array());
  EXPECT_EQ(sale("2024-05-10", "21", "V-2024-052")["warnings"].dump(),
            R"([{"check_name":"vat_rate_consistency","severity":"warning","message_key":)"
            R"("check.vat_rate_consistency.diff","params":{"relation_id":"CAFE",)"
            R"("current_pct":21,"history_pct":9,"history_txs":3}}])");

  // One booking every check finds fault in: the warnings in check order,
  // whatever the order of the lines.
  const bakery_json all = book("2024-06-01", "Privé taart",
                               {{"8000", "1000.00", "Credit", "CAFE"},
                                {"1520", "210.00", "Credit", "CAFE"},
                                {"1300", "1210.00", "Debit", "CAFE", "V-2024-041"}});
  EXPECT_EQ(keys_of(all),
            "check.duplicate_invoice.match\ncheck.private_account.explicit\n"
            "check.vat_rate_consistency.diff\ncheck.outlier_amount.too_high\n"
            "check.outlier_amount.too_high\ncheck.outlier_amount.too_high\n");
}

// The five switches are each company's own: company `default`'s row silences
// `default` alone, and the settings list shows what each company reads.
TEST_F(BookingChecksApiTest, ACompanysOwnSwitchSilencesItAlone) {
  put_setting("bakkerij", "checks_enabled", " OFF ");
  EXPECT_EQ(book_groceries()["warnings"], bakery_json::array());
  EXPECT_EQ(listed("bakkerij", "checks_enabled"), " OFF ");
  EXPECT_EQ(listed("default", "checks_enabled"), "true");

  exec("DELETE FROM settings WHERE company_id = 'bakkerij' AND key = 'checks_enabled'");
  put_setting("default", "checks_enabled", " OFF ");
  put_setting("default", "checks_private_account_enabled", "off");
  EXPECT_EQ(keys_of(book_groceries()), "check.private_account.suspicious_category\n");
  EXPECT_EQ(listed("bakkerij", "checks_enabled"), "true");
  EXPECT_EQ(listed("bakkerij", "checks_private_account_enabled"), "true");
  EXPECT_EQ(listed("default", "checks_enabled"), " OFF ");
  EXPECT_EQ(listed("default", "checks_private_account_enabled"), "off");
}

}  // namespace
}  // namespace tallvane::api::testing
