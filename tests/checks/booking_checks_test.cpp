// The booking checks framework: which checks run in which order after the
// company's own five switches, and one booking that every check finds
// something in, its warnings in check order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "booking_check_fixture.hpp"
#include "journal/booking_checks.hpp"

namespace tallvane::checks::testing {
namespace {

using tallvane::testing::booking;
using tallvane::testing::C;
using tallvane::testing::D;

// Follows the checks from settings rows to a config, from a config to a list of checks, and from
// that list to ordered warnings, testing each step apart. The first test needs no database, as it
// builds lists from config literals; the others use the ledger fixture. Joining the names with
// single spaces lets one string comparison cover both selection and order, and an empty list gives
// an empty string.
std::string names_of(const CheckList& checks) {
  std::string out;
  for (const auto& check : checks) {
    if (!out.empty()) out += ' ';
    out += check->name();
  }
  return out;
}

TEST(BuildEnabledChecks, TheSwitchedOnChecksInTheirFixedOrder) {
  // Switches a case leaves out keep their defaults, so the empty config expects all four checks.
  // With only `enabled` off the list is empty although the four single switches are still on.
  struct Case {
    journal::ChecksConfig config;
    std::string expected;
  } cases[] = {
      {{}, "duplicate_invoice private_account vat_rate_consistency outlier_amount"},
      {{.enabled = false}, ""},
      {{.duplicate_invoice = false, .vat_rate_consistency = false},
       "private_account outlier_amount"},
      {{.private_account = false, .outlier_amount = false},
       "duplicate_invoice vat_rate_consistency"},
  };
  for (const Case& c : cases) EXPECT_EQ(names_of(build_enabled_checks(c.config)), c.expected);
}

class ChecksConfigTest : public BookingCheckTest {};

// The switches are the company's own rows: company `default`'s row is only
// `default`'s own switch.
TEST_F(ChecksConfigTest, ReadsTheCompanysOwnSwitchesLeniently) {
  add_company("bakkerij", "Bakkerij De Korst");
  exec(
      "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', "
      "'checks_enabled', ' OFF ')");
  EXPECT_FALSE(journal::read_checks_config(*pool(), "default").enabled);
  EXPECT_TRUE(journal::read_checks_config(*pool(), "bakkerij").enabled);
  // Case and surrounding blanks, the no-break space included, do not matter. An unrecognised value
  // leaves the check on: "nee", "2" and the empty string all read as on.
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{" OFF ", false}, {"0", false},  {"No", false}, {"\u00a0false\t", false},
               {" Yes ", true},  {"nee", true}, {"2", true},   {"enabled", true},
               {"", true},       {"oN", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Replaces the row of the previous case, so each value is read alone.
    exec(
        "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('bakkerij', "
        "'checks_outlier_amount_enabled', ?1)",
        {std::string(c.value)});
    const journal::ChecksConfig config = journal::read_checks_config(*pool(), "bakkerij");
    EXPECT_EQ(config.outlier_amount, c.on);
    // The value under test may move its own switch only.
    EXPECT_TRUE(config.enabled && config.duplicate_invoice && config.private_account &&
                config.vat_rate_consistency);
  }
}

TEST_F(ChecksConfigTest, EveryCheckWarnsInCheckOrder) {
  exec(
      "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) VALUES "
      "('default', 'H21', 'Hoog', '21', '1520')");
  // Clears the earlier bookings so that the five sales below are the whole history.
  exec("DELETE FROM transactions WHERE company_id = 'default'");
  // Five sales of 100.00 at 21% to DEB001, one with invoice F-1.
  for (int i = 1; i <= 5; ++i) {
    // The dates run back in steps of ten days, from 2024-06-05 to 2024-04-26.
    storage::Transaction past = booking("VERK", shifted("2024-06-15", -10 * i), "Verkoop",
                                        {{"1300", "121.00", D, std::string("DEB001")},
                                         {"8000", "100.00", C, std::string("DEB001")},
                                         {"1520", "21.00", C, std::string("DEB001")}});
    if (i == 1) past.lines[0].invoice_ref = "F-1";
    store(past);
  }
  // The lines in reverse of the check order; still the checks' order comes.
  storage::Transaction checked = booking("VERK", "2024-06-15", "Privé hotel",
                                         {{"8000", "1000.00", C, std::string("DEB001")},
                                          {"1520", "90.00", C},
                                          {"1300", "1090.00", D, std::string("DEB001")}});
  // Index 2 is the 1300 line here, while in the past sales it is index 0; both carry DEB001 and
  // now F-1.
  checked.lines[2].invoice_ref = "F-1";
  journal::CheckContext input{store(checked), pool().get(), "default", checked};
  std::string order;
  for (const journal::CheckWarning& w : run_booking_checks(build_enabled_checks({}), input)) {
    order += w.message_key + "\n";
  }
  // The tax of 90.00 on 1000.00 is 9%, where 21% would give 210.00, and 1000.00 is ten times the
  // past 100.00. Comparing the whole string also fails on a missing, extra or repeated warning.
  EXPECT_EQ(order,
            "check.duplicate_invoice.match\ncheck.private_account.explicit\n"
            "check.vat_rate_consistency.diff\ncheck.outlier_amount.too_high\n");
}

}  // namespace
}  // namespace tallvane::checks::testing
