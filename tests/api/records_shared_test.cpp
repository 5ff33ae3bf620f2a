// The bulk items and company bodies: reading, refusals and the written form.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api/records/bulk_items.hpp"
#include "core/json_body.hpp"
#include "record_reading.hpp"

namespace tallvane::api::records {
namespace {

using Case = RecordCase;

// An empty second string in a row marks a body that reads; any other is the refusal text.
// `kMisfit` opens a refusal over a member or length that does not fit.
TEST(BulkItems, RefusalsTable) {
  // Integers are judged by how they are written, not by their value: `"42"` and `42.0` are both
  // refused where 42 reads.
  check_record_table(
      {{R"({"transaction_id":42,"line_nr":1,"dimension_id":"d","value_id":"v"})", ""},
       {R"({"transaction_id":"42","line_nr":1,"dimension_id":"d","value_id":"v"})",
        kMisfit + "transaction_id: invalid type: string \"42\", expected i64"},
       {R"({"transaction_id":42.0,"line_nr":1,"dimension_id":"d","value_id":"v"})",
        kMisfit + "transaction_id: invalid type: floating point `42.0`, expected i64"},
       {R"([42,1,"d"])", kMisfit + "invalid length 3, expected struct TagBatchItem with 4"}},
      read_TagBatchItem);
  // The month is held to the range of a u8, not to the calendar: 13 reads, 256 and -1 do not. In
  // array form the fourth element may be left out, while a fifth is a `kMalformed` refusal.
  check_record_table({{R"({"account_id":"4000","month":13,"amount":"100"})", ""},
                      {R"(["4000",1,"100"])", ""},
                      {R"({"account_id":"4000","month":256,"amount":"100"})",
                       kMisfit + "month: invalid value: integer `256`, expected u8"},
                      {R"({"account_id":"4000","month":-1,"amount":"100"})",
                       kMisfit + "month: invalid value: integer `-1`, expected u8"},
                      {R"({"account_id":"4000","month":1,"amount":100})",
                       kMisfit + "amount: invalid type: integer `100`, expected a string"},
                      {R"(["4000",1,"100","n","extra"])", kMalformed + "trailing characters"}},
                     read_BulkItem);
  // An unknown member is skipped together with whatever it nests.
  check_record_table({{R"({"id":1})", kMisfit + "missing field `sort_order`"},
                      {R"({"id":1,"sort_order":2,"id2":[{}]})", ""}},
                     read_ReorderItem);
  // The object form may leave optional members out; the array form needs its five places, so four
  // are refused.
  check_record_table(
      {{R"({"section_id":1,"account_id":"4000"})", ""},
       {R"([1,null,"4000",null])",
        kMisfit + "invalid length 4, expected struct BulkMappingItem with 5 elements"}},
      read_BulkMappingItem);
  check_record_table({{R"({"account_nr":"NL01"})", ""},
                      {R"({"bank_id":"INGB"})", kMisfit + "missing field `account_nr`"}},
                     read_BankAccount);
  // `{}` reads but `[]` does not: the array needs its one element, even if that is null.
  check_record_table(
      {{"{}", ""},
       {"[null]", ""},
       {"[]", kMisfit + "invalid length 0, expected struct CompanyBody with 1 element"},
       {R"({"company_id":5})",
        kMisfit + "company_id: invalid type: integer `5`, expected a string"}},
      read_CompanyBody);
  // The table shows that a body reads; these checks show that an absent optional member becomes
  // nullopt, not empty text or 0.
  auto account = read_json_body(R"({"account_nr":"NL01"})", read_BankAccount);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->bank_id, std::nullopt);
  auto mapping = read_json_body(R"({"section_id":1,"account_id":"4000"})", read_BulkMappingItem);
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->sort_order, std::nullopt);
}

}  // namespace
}  // namespace tallvane::api::records
