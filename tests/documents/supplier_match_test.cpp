// Supplier texts: the normalised pattern form, the compact comparison form
// and the Jaro-Winkler similarity.
#include <gtest/gtest.h>

#include "documents/supplier_match.hpp"

namespace tallvane::documents {
namespace {

TEST(SupplierTextTest, NormalisedAndCompactForms) {
  EXPECT_EQ(normalize_supplier_text("  Bakkerij-Noord  B.V. 12 "), "bakkerij noord b v 12");
  EXPECT_EQ(normalize_supplier_text("CAFÉ Zuid"), "cafÉ zuid");
  EXPECT_EQ(normalize_supplier_text("!!!"), "");
  EXPECT_EQ(compact_match_text("Bakkerij-Noord B.V."), "bakkerijnoordbv");
  EXPECT_DOUBLE_EQ(jaro_winkler_similarity("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro_winkler_similarity("abc", ""), 0.0);
  EXPECT_NEAR(jaro_winkler_similarity("martha", "marhta"), 0.9611, 1e-4);
  EXPECT_NEAR(jaro_winkler_similarity("dixon", "dicksonx"), 0.8133, 1e-4);
}

}  // namespace
}  // namespace tallvane::documents
