// The duplicate-invoice check on a real database: the same relation and
// invoice reference on another booking within 365 days either side, compared
// exactly; the booking itself, repeats and more than five matches.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "booking_check_fixture.hpp"
#include "checks/duplicate_invoice.hpp"

namespace tallvane::checks::testing {
namespace {

using tallvane::testing::booking;
using tallvane::testing::C;
using tallvane::testing::D;

// A purchase on 4300 whose first line carries the invoice; a second invoice
// line when `second_relation` is given.
storage::Transaction purchase(const std::string& day, const std::string& ref,
                              const std::string& relation = "DEB001",
                              const std::string& second_relation = "") {
  storage::Transaction t =
      booking("MEM", day, "Inkoop",
              {{"4300", "100.00", D, relation},
               {"4300", "20.00", D,
                second_relation.empty() ? std::optional<std::string>() : second_relation},
               {"1600", "120.00", C}});
  t.lines[0].invoice_ref = ref;
  if (!second_relation.empty()) t.lines[1].invoice_ref = ref;
  return t;
}

std::string match_warning(const std::string& ref, const std::string& relation,
                          const std::string& matches) {
  return R"({"check_name":"duplicate_invoice","severity":"warning","message_key":)"
         R"("check.duplicate_invoice.match","params":{"invoice_ref":")" +
         ref + R"(","relation_id":")" + relation + R"(","matches":[)" + matches + "]}}";
}

using DuplicateInvoiceCheckTest = BookingCheckTest;

TEST_F(DuplicateInvoiceCheckTest, TheSameInvoiceWithin365DaysEitherSideMatches) {
  const storage::Transaction checked = purchase("2024-06-15", "F-2024-0312");
  struct Case {
    const char* day;
    const char* ref;
    const char* relation;
    bool matches;
  } cases[] = {
      {"2023-06-16", "F-2024-0312", "DEB001", true},   // 365 days before, across 29 February
      {"2023-06-15", "F-2024-0312", "DEB001", false},  // 366 days: one calendar year
      {"2025-06-15", "F-2024-0312", "DEB001", true},   // 365 days after
      {"2025-06-16", "F-2024-0312", "DEB001", false},
      {"2024-06-15", "F-2024-0312", "DEB001", true},
      {"2024-05-01", "f-2024-0312", "DEB001", false},   // letter case
      {"2024-05-01", "F-2024-0312 ", "DEB001", false},  // a space
      {"2024-05-01", "F-2024-0312", "DEB002", false},   // another relation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.day) + " '" + c.ref + "' " + c.relation);
    const std::int64_t earlier = store(purchase(c.day, c.ref, c.relation));
    const check_json found = run(DuplicateInvoiceCheck(), checked);
    EXPECT_EQ(found.dump(),
              c.matches
                  ? "[" + match_warning("F-2024-0312", "DEB001", std::to_string(earlier)) + "]"
                  : "[]");
    exec("DELETE FROM transactions WHERE company_id = 'default' AND id = ?1", {earlier});
  }
}

TEST_F(DuplicateInvoiceCheckTest, OneWarningPerInvoiceWithoutTheBookingItself) {
  // Alone with its invoice the booking finds nothing, not even itself.
  const storage::Transaction alone = purchase("2024-06-15", "F-9");
  EXPECT_EQ(run(DuplicateInvoiceCheck(), alone, store(alone)), check_json::array());

  // An earlier booking with the invoice on two lines is named once; the same
  // reference of another relation is an invoice of its own.
  const std::int64_t earlier = store(purchase("2024-02-01", "F-7", "DEB001", "DEB001"));
  const std::int64_t other = store(purchase("2024-02-02", "F-7", "DEB002"));
  const storage::Transaction checked = purchase("2024-06-15", "F-7", "DEB001", "DEB002");
  EXPECT_EQ(run(DuplicateInvoiceCheck(), checked, store(checked)).dump(),
            "[" + match_warning("F-7", "DEB001", std::to_string(earlier)) + "," +
                match_warning("F-7", "DEB002", std::to_string(other)) + "]");

  // Without an invoice reference there is nothing to match.
  storage::Transaction no_ref = purchase("2024-02-01", "");
  EXPECT_EQ(run(DuplicateInvoiceCheck(), no_ref), check_json::array());
}

// The payment of an invoice carries its relation and reference on the other
// side of the same account: it settles the invoice and books it no second
// time. The same invoice booked again on the same account and side matches.
TEST_F(DuplicateInvoiceCheckTest, APaymentSettlingTheInvoiceIsNoMatch) {
  auto with_ref = [](storage::Transaction t) {
    for (auto& line : t.lines) {
      if (line.relation_id) line.invoice_ref = "F-H-1001";
    }
    return t;
  };
  const storage::Transaction invoice = with_ref(booking(
      "VERK", "2024-03-01", "Factuur", {{"1300", "121.00", D, "DEB001"}, {"8000", "121.00", C}}));
  const std::int64_t invoiced = store(invoice);
  const storage::Transaction payment = with_ref(booking(
      "BANK", "2024-03-20", "Betaling", {{"1100", "121.00", D}, {"1300", "121.00", C, "DEB001"}}));
  EXPECT_EQ(run(DuplicateInvoiceCheck(), payment, store(payment)), check_json::array());
  // Booked on the revenue side as well: still the other side of 1300 only.
  const storage::Transaction again = with_ref(booking(
      "VERK", "2024-03-21", "Factuur", {{"1300", "121.00", D, "DEB001"}, {"8000", "121.00", C}}));
  EXPECT_EQ(run(DuplicateInvoiceCheck(), again, store(again)).dump(),
            "[" + match_warning("F-H-1001", "DEB001", std::to_string(invoiced)) + "]");
}

TEST_F(DuplicateInvoiceCheckTest, AtMostFiveBookingsAreNamed) {
  std::vector<std::int64_t> earlier;
  for (int i = 1; i <= 7; ++i) earlier.push_back(store(purchase(shifted("2024-06-15", -i), "F-5")));
  const storage::Transaction checked = purchase("2024-06-15", "F-5");
  const std::int64_t own = store(checked);
  const check_json found = run(DuplicateInvoiceCheck(), checked, own);
  ASSERT_EQ(found.size(), 1U);
  const check_json& matches = found[0]["params"]["matches"];
  // Five rows at most come back; the booking itself among them leaves four.
  EXPECT_GE(matches.size(), 4U);
  EXPECT_LE(matches.size(), 5U);
  for (const check_json& id : matches) {
    EXPECT_NE(std::ranges::find(earlier, id.get<std::int64_t>()), earlier.end()) << id;
  }
}

}  // namespace
}  // namespace tallvane::checks::testing
