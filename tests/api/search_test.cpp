// The quick search through the real server: the query record and its
// refusals, the four kinds of hit with their labels and links, the literal
// matching of "%" and "_", the ten-hit cap per kind, the company scope and
// the `report.view` key.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Seeds two companies straight into the tables, sends searches over HTTP and compares the answers
// with exact expected hits. SetUp stores users, sessions and records before start(), so the server
// comes up on a filled database. The main test runs a table of queries: hits_of() flattens each
// answer into strings to compare, and kind_rank() checks the order of the kinds. The other two
// tests cover empty text with the cap, and the refusals. The expected counts and labels depend on
// the seeded rows, so a row added in seed_acme() can change several of them.
class SearchApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
    // Linked to acme but without a role there, so a refusal of this user is about the missing
    // permission and not about the company.
    add_user("nobody", {}, {"acme"});
    add_user("robot", {{"acme", "Api"}}, {"acme"});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    nobody_ = add_session("nobody");
    robot_key_ = add_api_key("robot", "acme");
    seed_acme();
    start();
  }

  void relation(const std::string& company, const std::string& id, const std::string& name) {
    exec("INSERT INTO relations (company_id, id, name) VALUES (?1, ?2, ?3)", {company, id, name});
  }
  void account(const std::string& company, const std::string& id, const std::string& desc) {
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES (?1, ?2, ?3, 'Balance')",
        {company, id, desc});
  }
  // Period 1 of 2024 is fixed whatever `date` says; the booking of 2024-02-01 in company default
  // gets it too. The values are bound in the order of the placeholders, with the description as ?4
  // before the date as ?5.
  void booking(const std::string& company, std::int64_t id, const std::string& journal,
               const std::string& date, const std::string& desc) {
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) VALUES (?1, ?2, ?3, ?4, 1, 2024, ?5)",
        {company, id, journal, desc, date});
  }
  // The effective date is 2024-01-31 for each line, even under the default booking of 2024-02-01.
  // The expected label "Line: Huur elders (2024-02-01)" therefore shows that a line hit carries
  // the date of its booking. A left-out `doc_ref` is stored as NULL, not as empty text.
  void line(const std::string& company, std::int64_t tx, std::int64_t nr, const std::string& desc,
            std::optional<std::string> doc_ref = std::nullopt) {
    exec(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, description, amount, debit_credit, doc_ref) "
        "VALUES (?1, ?2, ?3, '1000', '2024-01-31', ?4, '10.00', 'Debit', ?5)",
        {company, tx, nr, desc,
         doc_ref ? storage::Value(*doc_ref) : storage::Value(storage::Null{})});
  }

  // The relations come as near misses. If "%" were a wildcard, "50%" would also find K500 "Kantoor
  // 500"; if "_" were one, "a_c" would also find "abc BV" and "A-C groep".
  void seed_acme() {
    relation("acme", "K50", "Korting 50% BV");
    relation("acme", "K500", "Kantoor 500");
    relation("acme", "ABC", "abc BV");
    relation("acme", "AUC", "a_c Holding");
    relation("acme", "ADC", "A-C groep");
    relation("acme", "AB", "a b Services");
    relation("acme", "RD", "R&D Lab");
    // Eleven relations, J101 to J111, are one more than the cap, so a search for "jansen" must
    // drop one.
    for (int i = 1; i <= 11; ++i) {
      relation("acme", "J" + std::to_string(100 + i), "Jansen " + std::to_string(i));
    }
    account("acme", "8000", "Omzet");
    account("acme", "4300", "Huur bedrijfspand");
    booking("acme", 42, "MEM", "2024-01-31", "Huur");
    line("acme", 42, 1, "Huur kantoor");
    line("acme", 42, 2, "Huur kantoor");       // same booking and text: one hit
    line("acme", 42, 3, "Borg", "HUUR-2024");  // found through its document reference
    // Another company's records are never hits.
    relation("default", "HX", "Huur elders 50% a_c a b");
    account("default", "4301", "Huur elders");
    // Booking number 42 exists in both companies. A lookup that joined lines to bookings by number
    // alone would mix their texts.
    booking("default", 42, "MEM", "2024-02-01", "Huur elders");
    line("default", 42, 1, "Huur elders");
  }

  std::string boss_, clerk_, nobody_, robot_key_;
};

// A hit as "type|id|label".
std::vector<std::string> hits_of(const json& body) {
  std::vector<std::string> out;
  for (const auto& hit : body["results"]) {
    // get<std::string>() throws on a JSON number, so the id has to arrive as text, also for a
    // booking ("42"). A line hit carries the number of its booking, not its own line number.
    out.push_back(hit["type"].get<std::string>() + "|" + hit["id"].get<std::string>() + "|" +
                  hit["label"].get<std::string>());
  }
  return out;
}

// The order in which the answer must list the kinds. An unknown type shares rank 3 with the lines,
// so it is the comparison of the hit strings that would reveal it.
int kind_rank(const std::string& type) {
  if (type == "relation") return 0;
  if (type == "account") return 1;
  if (type == "transaction") return 2;
  return 3;
}

TEST_F(SearchApiTest, SearchesByTheTable) {
  struct Case {
    std::string name;
    http::Headers headers;
    std::string query;
    std::vector<std::string> hits;  // sorted; empty with `kinds` for the capped case
    std::string relation_url;       // the link every relation hit carries, when any
    std::string booking_url;        // the link every booking hit carries, when any
  };
  const http::Headers boss = session_headers(boss_);
  // Queries are written as they go over the wire, so "50%25" searches for "50%", and the expected
  // link has the text encoded again. Hits must be listed in byte order: "relation|K500" comes
  // before "relation|K50|" because "0" sorts before "|", and "transaction_line" before
  // "transaction|" because "_" does too.
  const std::vector<Case> cases = {
      {"percent stands for itself",
       boss,
       "q=50%25&company_id=acme",
       {"relation|K50|Korting 50% BV"},
       "/relaties.html?search=50%25",
       ""},
      {"underscore stands for itself",
       boss,
       "q=a_c&company_id=acme",
       {"relation|AUC|a_c Holding"},
       "/relaties.html?search=a_c",
       ""},
      {"booking 42 and its lines",
       boss,
       "q=huur&company_id=acme",
       {"account|4300|Huur bedrijfspand", "transaction_line|42|Line: Borg (2024-01-31)",
        "transaction_line|42|Line: Huur kantoor (2024-01-31)",
        "transaction|42|MEM - Huur (2024-01-31)"},
       "",
       "/boekingen.html?search=huur"},
      {"blank written as plus",
       boss,
       "q=a+b&company_id=acme",
       {"relation|AB|a b Services"},
       "/relaties.html?search=a%20b",
       ""},
      {"blank written as %20",
       boss,
       "q=a%20b&company_id=acme",
       {"relation|AB|a b Services"},
       "/relaties.html?search=a%20b",
       ""},
      {"ampersand cannot break the link",
       boss,
       "q=R%26D&company_id=acme",
       {"relation|RD|R&D Lab"},
       "/relaties.html?search=R%26D",
       ""},
      {"ASCII case ignored, relation by its id",
       boss,
       "q=k50&company_id=acme",
       {"relation|K500|Kantoor 500", "relation|K50|Korting 50% BV"},
       "/relaties.html?search=k50",
       ""},
      {"account by its number", boss, "q=800&company_id=acme", {"account|8000|Omzet"}, "", ""},
      {"nothing matches", boss, "q=zzz&company_id=acme", {}, "", ""},
      {"another company's records only there",
       boss,
       "q=elders",
       {"account|4301|Huur elders", "relation|HX|Huur elders 50% a_c a b",
        "transaction_line|42|Line: Huur elders (2024-02-01)",
        "transaction|42|MEM - Huur elders (2024-02-01)"},
       "/relaties.html?search=elders",
       "/boekingen.html?search=elders"},
      {"an API key searches its own company",
       key_headers(robot_key_),
       "q=a_c&company_id=acme",
       {"relation|AUC|a_c Holding"},
       "/relaties.html?search=a_c",
       ""},
  };
  for (const Case& c : cases) {
    auto r = send("GET", "/api/v1/search?" + c.query, c.headers);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    const json body = json::parse(r.body);
    std::vector<std::string> hits = hits_of(body);
    // Kinds come in their fixed order.
    for (std::size_t i = 1; i < body["results"].size(); ++i) {
      EXPECT_LE(kind_rank(body["results"][i - 1]["type"]), kind_rank(body["results"][i]["type"]))
          << c.name;
    }
    // Sorting makes the comparison independent of the order within a kind, which this test leaves
    // open. It works on the copy in `hits`; the order check above needs `body` as it was sent.
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, c.hits) << c.name;
    EXPECT_EQ(body["total"], hits.size()) << c.name;
    for (const auto& hit : body["results"]) {
      ASSERT_EQ(hit.size(), 4U);
      // ordered_json keeps the keys as they were sent, so this sees the real first key. The
      // default nlohmann::json would sort them and give "id".
      EXPECT_EQ(hit.begin().key(), "type");
      const std::string type = hit["type"];
      if (type == "relation") {
        EXPECT_EQ(hit["url"], c.relation_url) << c.name;
      }
      if (type == "transaction" || type == "transaction_line") {
        EXPECT_EQ(hit["url"], c.booking_url) << c.name;
      }
      if (type == "account") {
        // rfind with position 0 tests for a prefix. For accounts only the page and parameter name
        // are checked, not the search text behind them.
        EXPECT_EQ(hit["url"].get<std::string>().rfind("/grootboek.html?search=", 0), 0U);
      }
    }
  }
}

// A `q` that is present but empty is a valid search, unlike a missing one, which is refused with
// 400.
TEST_F(SearchApiTest, EmptyTextFindsEverythingUpToTenOfEachKind) {
  auto r = as(boss_, "GET", "/api/v1/search?q=&company_id=acme");
  ASSERT_EQ(r.status, 200) << r.body;
  const json body = json::parse(r.body);
  std::map<std::string, int> per_kind;
  for (const auto& hit : body["results"]) ++per_kind[hit["type"]];
  // 18 relations capped at ten; two accounts; one booking; its two line texts.
  EXPECT_EQ(per_kind,
            (std::map<std::string, int>{
                {"relation", 10}, {"account", 2}, {"transaction", 1}, {"transaction_line", 2}}));
  // 10 + 2 + 1 + 2: the total counts the hits returned after the cap, not the 23 that match.
  EXPECT_EQ(body["total"], 15);
  EXPECT_EQ(body["results"][0]["url"], "/relaties.html?search=");

  auto jansen = json::parse(as(boss_, "GET", "/api/v1/search?q=jansen&company_id=acme").body);
  EXPECT_EQ(jansen["total"], 10);
}

TEST_F(SearchApiTest, RefusesWithoutTextKeyOrCompany) {
  auto missing = as(boss_, "GET", "/api/v1/search?company_id=acme");
  EXPECT_EQ(missing.status, 400);
  // A query string that cannot be read is answered in plain text, so the whole body is compared
  // instead of an `error_key`.
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `q`");
  auto twice = as(boss_, "GET", "/api/v1/search?q=a&q=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `q`");

  // The missing permission gives a 400 with a coded error, whereas a company the caller may not
  // use gives 403 below.
  auto no_key = as(nobody_, "GET", "/api/v1/search?q=huur&company_id=acme");
  EXPECT_EQ(no_key.status, 400);
  EXPECT_NE(no_key.body.find("\"error_key\":\"error.permission_denied\""), std::string::npos)
      << no_key.body;
  // The bookkeeper's role is enough to search; no administrator is needed.
  auto clerk = as(clerk_, "GET", "/api/v1/search?q=huur&company_id=acme");
  EXPECT_EQ(clerk.status, 200) << clerk.body;

  // A company the caller may not use, by session and by a key bound elsewhere.
  EXPECT_EQ(as(clerk_, "GET", "/api/v1/search?q=huur&company_id=default").status, 403);
  EXPECT_EQ(send("GET", "/api/v1/search?q=huur&company_id=default", key_headers(robot_key_)).status,
            403);
  EXPECT_EQ(send("GET", "/api/v1/search?q=huur").status, 401);
}

}  // namespace
}  // namespace tallvane::api::testing
