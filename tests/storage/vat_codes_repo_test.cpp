// VAT codes: order, scale of the rate, NULL accounts, and delete with rate periods.
#include <gtest/gtest.h>

#include "storage/vat_codes_repo.hpp"
#include "support/ledger_fixture.hpp"

namespace tallvane::storage {
namespace {

using testing::dec;
using testing::kCompany;

class VatCodesRepoTest : public testing::LedgerDbTest {};

TEST_F(VatCodesRepoTest, ListReadWriteDelete) {
  EXPECT_TRUE(list_vat_codes(db(), kCompany)->empty());
  // The ids go in as 9, 21, 0 and must come back as 0, 21, 9: the list is ordered as text, where
  // "21" sorts before "9".
  for (const char* id : {"9", "21", "0"}) {
    ASSERT_TRUE(
        insert_vat_code(db(), {"default", id, std::string("BTW ") + id,
                               dec(id == std::string("21") ? "21.00" : id), "1520", std::nullopt}));
  }
  auto list = list_vat_codes(db(), kCompany);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "0");
  EXPECT_EQ((*list)[1].id, "21");
  EXPECT_EQ((*list)[2].id, "9");
  EXPECT_EQ((*list)[1].rate.to_string(), "21.00");
  EXPECT_EQ(text("SELECT rate FROM vat_codes WHERE id = '21'"), "21.00");
  EXPECT_EQ(text("SELECT to_claim_account_id FROM vat_codes WHERE id = '9'"), "<null>");

  add_company("other", "Other");
  // The outer result succeeds and the optional inside it is empty: a code that only another
  // company has is not found, which is no error.
  EXPECT_EQ(*get_vat_code(db(), "other", "21"), std::nullopt);

  auto dup = insert_vat_code(db(), {"default", "21", "x", dec("21"), {}, {}});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("UNIQUE constraint failed"), std::string::npos);

  // Read before the update, so that the check after it can show created_at unchanged.
  const std::string created = text("SELECT created_at FROM vat_codes WHERE id = '21'");
  VatCode changed{"default", "21", "Hoog tarief", dec("21.0"), std::nullopt, "1600"};
  ASSERT_TRUE(update_vat_code(db(), changed));
  EXPECT_EQ(*get_vat_code(db(), kCompany, "21"), changed);
  // Checked apart from the equality above to pin the scale: 21.0 must not come back as 21 or
  // 21.00.
  EXPECT_EQ((*get_vat_code(db(), kCompany, "21"))->rate.to_string(), "21.0");
  EXPECT_EQ(text("SELECT created_at FROM vat_codes WHERE id = '21'"), created);

  // Two periods belong to code 21, so the delete has to succeed with them present and take them
  // along.
  exec(
      "INSERT INTO vat_rate_periods (company_id, vat_code_id, rate, valid_from) VALUES "
      "('default', '21', '19', '2001-01-01'), ('default', '21', '21', '2012-10-01')");
  ASSERT_TRUE(delete_vat_code(db(), kCompany, "21"));
  EXPECT_EQ(*get_vat_code(db(), kCompany, "21"), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vat_rate_periods WHERE vat_code_id = '21'"), 0);
  // Deleting an id that does not exist counts as success.
  EXPECT_TRUE(delete_vat_code(db(), kCompany, "unknown"));
}

TEST_F(VatCodesRepoTest, StoredRateThatDoesNotReadFailsTheList) {
  // Raw SQL goes round insert_vat_code to store a rate that is no number. One such row turns the
  // whole list into an error; it is not skipped.
  exec(
      "INSERT INTO vat_codes (company_id, id, description, rate) VALUES ('default', 'X', 'x', "
      "'hoog')");
  auto list = list_vat_codes(db(), kCompany);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().display(),
            "Storage error: Invalid rate: Invalid decimal: unknown character");
}

}  // namespace
}  // namespace tallvane::storage
