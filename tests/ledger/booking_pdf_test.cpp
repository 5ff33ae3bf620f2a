// The amount format and the character-safe cut of the printed booking.
#include <gtest/gtest.h>

#include <string>

#include "ledger/booking_pdf.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::ledger {
namespace {

using tallvane::testing::dec;

TEST(BookingPdf, AmountsAreCutAndDescriptionsCutOnCharacters) {
  EXPECT_EQ(pdf_amount(dec("12.345")), "12.34");
  EXPECT_EQ(pdf_amount(dec("7")), "7.00");
  EXPECT_EQ(pdf_amount(dec("1.5")), "1.50");
  EXPECT_EQ(pdf_amount(dec("-1.239")), "-1.23");
  const std::string dash = std::string(39, 'a') + "\xE2\x80\x94" + "b";
  EXPECT_EQ(cut_utf8(dash, 40), std::string(39, 'a'));
  EXPECT_EQ(cut_utf8("kort", 40), "kort");
}

}  // namespace
}  // namespace tallvane::ledger
