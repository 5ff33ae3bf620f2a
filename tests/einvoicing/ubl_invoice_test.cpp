#include <gtest/gtest.h>

#include <string>

#include "einvoicing/ubl_invoice.hpp"

namespace tallvane::einvoicing {
namespace {

TEST(UblFileStem, KeepsLettersDigitsHyphensAndReplacesEachOtherCharacter) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"INV-2024-000042", "INV-2024-000042"},
      {"2024/07 A", "2024_07_A"},
      {"a.b_c", "a_b_c"},
      {"caf\xC3\xA9", "caf_"},        // one underscore for a two-byte letter
      {"\xE2\x82\xAC" "1", "_1"},      // and for a three-byte sign
      {"../etc", "___etc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_stem(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tallvane::einvoicing
