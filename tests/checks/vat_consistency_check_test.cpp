// The VAT-rate consistency check on a real database: the booking's VAT share
// of its revenue against the relation's share over the 180 days before it,
// both as whole percentages, at least 3 bookings and 5 points apart.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "booking_check_fixture.hpp"
#include "checks/vat_consistency.hpp"

namespace tallvane::checks::testing {
namespace {

using tallvane::testing::booking;
using tallvane::testing::C;
using tallvane::testing::D;

constexpr const char* kVatDay = "2024-06-15";

// A past sale to DEB001: revenue on 8000, VAT on 1520 (to pay), the relation
// on every line unless `relation_on_all` is false (then on the debtor only).
struct PastSale {
  std::int64_t days_before = 30;
  std::string revenue = "100.00";
  std::string vat = "21.00";
  bool relation_on_all = true;
};

class VatConsistencyCheckTest : public BookingCheckTest {
 protected:
  void SetUp() override {
    BookingCheckTest::SetUp();
    if (HasFatalFailure()) return;
    // The company's first sale names DEB001 too: it would count as history.
    exec("DELETE FROM transactions WHERE company_id = 'default' AND id = ?1", {first_booking_id});
    exec(
        "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, "
        "to_claim_account_id) VALUES ('default', 'H21', 'Hoog', '21', '1520', NULL)");
  }

  void store_sale(const PastSale& s) {
    const std::string total =
        (tallvane::testing::dec(s.revenue) + tallvane::testing::dec(s.vat)).to_string();
    const std::optional<std::string> on_all =
        s.relation_on_all ? std::optional<std::string>("DEB001") : std::nullopt;
    store(booking("VERK", shifted(kVatDay, -s.days_before), "Verkoop eerder",
                  {{"1300", total, D, std::string("DEB001")},
                   {"8000", s.revenue, C, on_all},
                   {"1520", s.vat, C, on_all}}));
  }

  // A sale to `relation` on the checked day; the relation on the debtor only.
  static storage::Transaction sale(const std::string& revenue, const std::string& vat,
                                   const std::string& relation = "DEB001") {
    return booking("VERK", kVatDay, "Verkoop",
                   {{"1300", "0.01", D, relation}, {"8000", revenue, C}, {"1520", vat, C}});
  }
};

std::vector<PastSale> three_sales(std::string vat = "21.00") {
  return {{10, "100.00", vat}, {20, "100.00", vat}, {30, "100.00", vat}};
}

TEST_F(VatConsistencyCheckTest, AShareFivePointsFromTheRelationsHistoryWarns) {
  struct Case {
    std::string name;
    std::vector<PastSale> history;
    std::string revenue;
    std::string vat;
    std::string expected;  // "" for none, else "current history bookings"
  } cases[] = {
      {"9 against 21", three_sales(), "100.00", "9.00", "9 21 3"},
      {"4 points", three_sales(), "100.00", "17.00", ""},
      {"5 points", three_sales(), "100.00", "16.00", "16 21 3"},
      {"two bookings", {{10}, {20}}, "100.00", "9.00", ""},
      {"same day", {{10}, {20}, {0}}, "100.00", "9.00", ""},
      {"180 days", {{10}, {20}, {180}}, "100.00", "9.00", "9 21 3"},
      {"181 days", {{10}, {20}, {181}}, "100.00", "9.00", ""},
      {"no relation on revenue",
       {{10, "100.00", "21.00", false}, {20, "100.00", "21.00", false}, {30, "100", "21", false}},
       "100.00",
       "9.00",
       ""},
      {"current 20.5 to even", three_sales("25.00"), "200.00", "41.00", "20 25 3"},
      {"history 20.5 away from zero", three_sales("20.50"), "100.00", "16.00", "16 21 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(
        "DELETE FROM transactions WHERE company_id = 'default' AND description = "
        "'Verkoop eerder'");
    for (const PastSale& s : c.history) store_sale(s);
    const check_json found = run(VatConsistencyCheck(), sale(c.revenue, c.vat));
    if (c.expected.empty()) {
      EXPECT_EQ(found, check_json::array());
      continue;
    }
    ASSERT_EQ(found.size(), 1U) << found.dump();
    const check_json& p = found[0]["params"];
    EXPECT_EQ(found[0]["message_key"], "check.vat_rate_consistency.diff");
    EXPECT_EQ(p["relation_id"], "DEB001");
    EXPECT_EQ(std::to_string(p["current_pct"].get<std::int64_t>()) + " " +
                  std::to_string(p["history_pct"].get<std::int64_t>()) + " " +
                  std::to_string(p["history_txs"].get<std::int64_t>()),
              c.expected);
  }
}

TEST_F(VatConsistencyCheckTest, AnEarlierBookingCountsByItsDateAsItIsNow) {
  for (const PastSale& s : three_sales()) store_sale(s);
  const std::string third = "SELECT MAX(id) FROM transactions WHERE description = 'Verkoop eerder'";
  const std::int64_t moved = count(third);
  // Moved out of the window, through the booking alone, it leaves two bookings.
  exec("UPDATE transactions SET date = ?1 WHERE company_id = 'default' AND id = ?2",
       {shifted(kVatDay, -181), moved});
  EXPECT_EQ(run(VatConsistencyCheck(), sale("100.00", "9.00")), check_json::array());
  exec("UPDATE transactions SET date = ?1 WHERE company_id = 'default' AND id = ?2",
       {shifted(kVatDay, -180), moved});
  const check_json found = run(VatConsistencyCheck(), sale("100.00", "9.00"));
  ASSERT_EQ(found.size(), 1U) << found.dump();
  EXPECT_EQ(found[0]["params"]["history_txs"], 3);
}

TEST_F(VatConsistencyCheckTest, NoRevenueOrAnEmptyFirstRelationGivesNoWarning) {
  for (const PastSale& s : three_sales()) store_sale(s);
  // A purchase: VAT to claim on the Debit side, no Credit revenue.
  const storage::Transaction purchase = booking(
      "MEM", kVatDay, "Inkoop",
      {{"4300", "100.00", D, std::string("DEB001")}, {"1520", "9.00", D}, {"1600", "109.00", C}});
  EXPECT_EQ(run(VatConsistencyCheck(), purchase), check_json::array());
  // The first relation found is empty: a later one is not consulted.
  storage::Transaction empty_first = sale("100.00", "9.00", "");
  empty_first.lines[1].relation_id = "DEB001";
  EXPECT_EQ(run(VatConsistencyCheck(), empty_first), check_json::array());
  // The same booking with the relation first does warn.
  EXPECT_EQ(run(VatConsistencyCheck(), sale("100.00", "9.00")).size(), 1U);
}

}  // namespace
}  // namespace tallvane::checks::testing
