// The private-expense check on a real database: the description's private
// marker, accounts named private, and typical private spending, matched on
// the Unicode lower-cased texts without word boundaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "booking_check_fixture.hpp"
#include "checks/private_account.hpp"
#include "storage/ledger_accounts_repo.hpp"

namespace tallvane::checks::testing {
namespace {

using tallvane::testing::booking;
using tallvane::testing::C;
using tallvane::testing::D;

// Adds three accounts with telling names to the base fixture's data. Two of them must be reported
// by the check and 'Persoonlijk' must not.
class PrivateAccountCheckTest : public BookingCheckTest {
 protected:
  void SetUp() override {
    BookingCheckTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this line the
    // inserts would run on a fixture that is not ready.
    if (HasFatalFailure()) return;
    for (const auto& [id, description] : std::vector<std::pair<std::string, std::string>>{
             {"1800", "Privé-opnamen"}, {"1810", "PRIVATE ACCOUNT"}, {"1820", "Persoonlijk"}}) {
      exec(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
          "('default', ?1, ?2, 'Balance')",
          {id, description});
    }
  }
};

// The three helpers build the exact JSON text that `dump()` is compared with, so key order and
// spacing count as well as the values.
std::string explicit_warning(const std::string& keyword) {
  return R"({"check_name":"private_account","severity":"critical","message_key":)"
         R"("check.private_account.explicit","params":{"keyword":")" +
         keyword + R"("}})";
}
// The description goes in unescaped and in the account's own spelling; a name with a quote or
// backslash would need escaping here first.
std::string account_warning(const std::string& id, const std::string& description) {
  return R"({"check_name":"private_account","severity":"info","message_key":)"
         R"("check.private_account.account_named_private","params":{"account_id":")" +
         id + R"(","account_description":")" + description + R"("}})";
}
std::string category_warning(const std::string& category) {
  return R"({"check_name":"private_account","severity":"warning","message_key":)"
         R"("check.private_account.suspicious_category","params":{"category":")" +
         category + R"("}})";
}

// A marker in the description suppresses the category: "Privé hotel" on 1800 gives the marker and
// the account but no "hotel". Without a marker, account and category are both reported, the
// account first, as "Vakantie" on 1800 shows. "Dinerbon" contains "diner", but "Business dinner"
// does not.
TEST_F(PrivateAccountCheckTest, MarkersAccountsAndCategories) {
  struct Case {
    std::string description;
    std::string debit_account;
    std::string expected;
  } cases[] = {
      {"Privé opname hotel", "4300", "[" + explicit_warning("privé") + "]"},
      {"PRIVATE dinner", "4300", "[" + explicit_warning("private") + "]"},
      {"ÉTÉ PRIVÉ", "4300", "[" + explicit_warning("privé") + "]"},  // É lower-cases to é
      {"privéopname", "4300", "[" + explicit_warning("privé") + "]"},
      {"Boodschappen Jumbo", "4300", "[" + category_warning("boodschappen") + "]"},
      {"Boodschappen Albert Heijn", "4300", "[" + category_warning("boodschappen") + "]"},
      {"Hotel Amsterdam", "4300", "[" + category_warning("hotel") + "]"},
      {"Hotelkosten", "4300", "[" + category_warning("hotel") + "]"},
      {"Dinerbon", "4300", "[" + category_warning("diner") + "]"},
      {"Business dinner", "4300", "[]"},
      {"Huur kantoor", "4300", "[]"},
      {"Opname", "1800", "[" + account_warning("1800", "Privé-opnamen") + "]"},
      {"Opname", "1810", "[" + account_warning("1810", "PRIVATE ACCOUNT") + "]"},
      {"Opname", "1820", "[]"},
      {"Privé hotel", "1800",
       "[" + explicit_warning("privé") + "," + account_warning("1800", "Privé-opnamen") + "]"},
      {"Vakantie", "1800",
       "[" + account_warning("1800", "Privé-opnamen") + "," + category_warning("vakantie") + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description + " on " + c.debit_account);
    // Only the description and the debit account vary. The credit side stays on 1100, which adds
    // no warning of its own, as the "[]" cases show.
    const storage::Transaction checked = booking(
        "MEM", "2024-06-15", c.description, {{c.debit_account, "10.00", D}, {"1100", "10.00", C}});
    EXPECT_EQ(run(PrivateAccountCheck(), checked).dump(), c.expected);
  }
}

// The description "Opnames" gives no warning itself, so the single one expected comes from the two
// lines on 1800 together. The debits of 10.00, 5.00 and 1.00 add up to the 16.00 credit.
TEST_F(PrivateAccountCheckTest, AnAccountOnSeveralLinesWarnsOnce) {
  const storage::Transaction checked = booking(
      "MEM", "2024-06-15", "Opnames",
      {{"1800", "10.00", D}, {"1800", "5.00", D}, {"4300", "1.00", D}, {"1100", "16.00", C}});
  EXPECT_EQ(run(PrivateAccountCheck(), checked).dump(),
            "[" + account_warning("1800", "Privé-opnamen") + "]");
}

}  // namespace
}  // namespace tallvane::checks::testing
