// Reading the company register's search answer into the data of a new relation.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "ledger/company_register.hpp"

namespace tallvane::ledger {
namespace {

using json = nlohmann::ordered_json;

// Feeds parsed register answers to parse_kvk_search_result together with the number "1" and
// compares the compact JSON that comes back. The number is present even when the answer holds no
// usable result or is not an object. A top-level resultaten wins over the one in _embedded, even
// if its first entry yields nothing, and a null handelsnaam gives way to naam.
TEST(KvkParse, ReadsTheFirstUsableResult) {
  struct Case {
    const char* answer;
    const char* expected;
  } cases[] = {
      {R"({"resultaten":[]})", R"({"kvk_nummer":"1"})"},
      {R"([1,2])", R"({"kvk_nummer":"1"})"},
      {R"("tekst")", R"({"kvk_nummer":"1"})"},
      {R"({"_embedded":{"resultaten":[{"naam":"Binnen"}]}})",
       R"({"kvk_nummer":"1","naam":"Binnen"})"},
      {R"({"resultaten":[{"handelsnaam":null,"naam":"Naam"}]})",
       R"({"kvk_nummer":"1","naam":"Naam"})"},
      {R"({"resultaten":[{"adressen":[{"type":"x","straatnaam":"Dorpsstraat","huisnummer":"12a"}]}]})",
       R"({"kvk_nummer":"1","straat":"Dorpsstraat 12a"})"},
      {R"({"resultaten":[{"adressen":[{"straatnaam":"Dorpsstraat","huisnummer":12.5}]}]})",
       R"({"kvk_nummer":"1","straat":"Dorpsstraat"})"},
      {R"({"resultaten":[{"adressen":[{"straatnaam":"Dorpsstraat","huisnummer":""}]}]})",
       R"({"kvk_nummer":"1","straat":"Dorpsstraat"})"},
      {R"({"resultaten":[{"adressen":[{"postcode":"1234AB","plaats":"P","land":"L"}]}]})",
       R"({"kvk_nummer":"1","postcode":"1234AB","plaats":"P","land":"L"})"},
      {R"({"resultaten":[{"adressen":[]}], "_embedded":{"resultaten":[{"naam":"Nee"}]}})",
       R"({"kvk_nummer":"1"})"},
  };
  for (const Case& c : cases) {
    // Comparing the dumped text also fixes the order of the members. A house number of "12a" is
    // joined to the street, while 12.5 is left out and the street stands alone.
    EXPECT_EQ(parse_kvk_search_result(json::parse(c.answer), "1").dump(), c.expected) << c.answer;
  }
}

}  // namespace
}  // namespace tallvane::ledger
