// The relations module through the real server: listing with search, sorting
// and pages; reading with the stored forms of addresses and bank accounts;
// creating, changing and deleting with the refusal texts, `relations.manage`,
// the body's company and the approval step.
#include <gtest/gtest.h>

#include "approvals/seam.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Builds the smallest body the route accepts, with contact, telephone and the like left out.
// `bank_accounts` is written even when empty, because a body without it is refused with 422.
json relation(const std::string& company, const std::string& id, const std::string& name,
              const std::string& city = "Utrecht", json banks = json::array()) {
  // In these nested lists nlohmann turns a list made up of pairs that start with a string into an
  // object. So in a `banks` argument the innermost braces are a member, the next an account object
  // and the outer ones the array.
  return {{"company_id", company},
          {"id", id},
          {"name", name},
          {"tax_registration_country", "NL"},
          {"street_address",
           {{"street", "Markt 1"}, {"city", city}, {"postal_code", "3511AA"}, {"country", "NL"}}},
          {"bank_accounts", std::move(banks)}};
}

// Four sessions for four groups in acme; boss is the one who also has a group in the default
// company. Tests pick the caller by passing a session to `as`.
class RelationsApiTest : public ApiTest {
 protected:
  // Companies, users and sessions are in place before `start()`, so the first request of a test
  // already finds them.
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    add_user("viewer", {{"acme", "Readonly"}}, {"acme"});
    add_user("robot", {{"acme", "Api"}}, {"acme"});
    add_user("klant", {{"acme", "Klant"}}, {"acme"});
    admin_ = add_session("boss");
    viewer_ = add_session("viewer");
    robot_ = add_session("robot");
    klant_ = add_session("klant");
    start();
  }
  // The approval step is set through a free function and outlasts the fixture object. The last
  // test installs a lambda that refers to a local vector, so the step must be cleared here or a
  // later test would call into a dead variable. TearDown also runs after a failed ASSERT.
  void TearDown() override {
    tallvane::approvals::set_entity_approval_step(nullptr);
    ApiTest::TearDown();
  }
  // Returns void because ASSERT needs that. A failed ASSERT leaves this helper but not the calling
  // test, which goes on without the relation.
  void create(const json& r) {
    auto made = as(admin_, "POST", "/api/v1/relations", r.dump());
    ASSERT_EQ(made.status, 200) << made.body;
  }
  // Writes an unposted booking with one line straight into the tables, past the routes. `tx` is
  // the transaction's id, so each call in a test needs another number.
  void line_for(const std::string& relation_id, std::int64_t tx) {
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date, is_posted) VALUES ('default', ?1, 'VERK', 'F', 1, 2022, "
        "'2022-01-05', 0)",
        {tx});
    // This line's `relation_id` is what makes a relation count as used when it is deleted.
    exec(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
        "effective_date, description, amount, debit_credit, relation_id) "
        "VALUES ('default', ?1, 1, '1300', '2022-01-05', 'F', '1.00', 'Debit', ?2)",
        {tx, relation_id});
  }
  std::string admin_, viewer_, robot_, klant_;
};

TEST_F(RelationsApiTest, CreatesReadsAndWritesTheFullForm) {
  // The second account has no `bank_id`; it must come back as an explicit null, not as a missing
  // member.
  json r = relation("default", "DEB001", "Jansen BV", "Utrecht",
                    {{{"account_nr", "NL91ABNA0417164300"}, {"bank_id", "ABNANL2A"}},
                     {{"account_nr", "NL20INGB0001234567"}}});
  // A contact sent as null and a telephone not sent at all must read back the same way, as null.
  r["contact"] = nullptr;
  r["email"] = "info@jansen.nl";
  r["postal_address"] = {
      {"street", "Postbus 9"}, {"city", "Utrecht"}, {"postal_code", "3500AA"}, {"country", "NL"}};
  // An unknown member does not refuse the body, and the exact comparison further down shows that
  // it is not returned either.
  r["unknown_member"] = {1, 2};
  auto made = as(admin_, "POST", "/api/v1/relations", r.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, R"({"status":"created","id":"DEB001"})");

  auto got = as(admin_, "GET", "/api/v1/relations/get?id=DEB001");
  ASSERT_EQ(got.status, 200) << got.body;
  // Compared as text, so the order of the 14 members and the nulls for unset ones are part of what
  // is checked.
  EXPECT_EQ(got.body,
            R"({"company_id":"default","id":"DEB001","name":"Jansen BV","contact":null,)"
            R"("telephone":null,"fax":null,"email":"info@jansen.nl","website":null,)"
            R"("commerce_nr":null,"tax_registration_country":"NL","tax_ident":null,)"
            R"("street_address":{"street":"Markt 1","city":"Utrecht","postal_code":"3511AA",)"
            R"("country":"NL"},"postal_address":{"street":"Postbus 9","city":"Utrecht",)"
            R"("postal_code":"3500AA","country":"NL"},"bank_accounts":[{"account_nr":)"
            R"("NL91ABNA0417164300","bank_id":"ABNANL2A"},{"account_nr":"NL20INGB0001234567",)"
            R"("bank_id":null}]})");

  // A stored postal street with a NULL city reads as an empty city.
  exec("UPDATE relations SET postal_address_city = NULL WHERE id = 'DEB001'");
  // The other postal columns keep their values, so the address stays an object and just its city
  // turns into "".
  json again = json::parse(as(admin_, "GET", "/api/v1/relations/get?id=DEB001").body);
  EXPECT_EQ(again["postal_address"]["city"], "");

  // A request without an id is handled as one for the id "": it gets a 404 that names the empty
  // id, not a query error.
  auto missing = as(admin_, "GET", "/api/v1/relations/get");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Relation '' not found","error_key":"error.not_found",)"
                          R"("error_params":{"entity":"Relation","id":""}})");
  // DEB001 exists in the default company, but a relation is looked up by company and id together.
  EXPECT_EQ(as(admin_, "GET", "/api/v1/relations/get?id=DEB001&company_id=acme").status, 404);
}

TEST_F(RelationsApiTest, RefusesBadCreations) {
  // Gives the duplicate row in the table something to collide with, and is the one relation that
  // may be left at the end.
  create(relation("default", "DEB001", "Jansen BV"));
  json no_banks = relation("default", "X", "Y");
  no_banks.erase("bank_accounts");
  json null_name = relation("default", "X", "Y");
  null_name["name"] = nullptr;
  json short_array = json::array({"default", "X"});
  // `contains` is looked for anywhere in the answer, the status must match exactly. In the first
  // row id and name are both blank and the name is reported, so it is checked first; its no-break
  // space counts as blank. A body of the wrong shape gives 422, one that is not JSON gives 400.
  struct Case {
    std::string body;
    int status;
    std::string contains;
  } cases[] = {
      {relation("default", " ", "\u00a0").dump(), 400, "Relation name cannot be empty"},
      {relation("default", "\t", "Naam").dump(), 400, "Relation ID cannot be empty"},
      {relation("default", "DEB001", "Nog eens").dump(), 409,
       R"({"error":"Relation 'DEB001' already exists","error_key":"error.already_exists")"},
      {relation("default", "DUP", "Dubbel", "X",
                {{{"account_nr", "NL01"}}, {{"account_nr", "NL01"}}})
           .dump(),
       409, R"("error":"Record already exists")"},
      {relation("ghost", "G1", "Spook").dump(), 400, "error.permission_denied"},
      {no_banks.dump(), 422, "missing field `bank_accounts`"},
      {null_name.dump(), 422, "name"},
      {short_array.dump(), 422, "struct Relation with 14 elements"},
      {"{", 400, "Failed to parse the request body as JSON: "},
  };
  for (const Case& c : cases) {
    auto r = as(admin_, "POST", "/api/v1/relations", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
  }
  // The row with NL01 twice fails at its bank accounts, after the checks on id and name. Neither
  // its relation nor its first account may stay behind, which the two counts show.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_bank_accounts"), 0);
  // The same id in another company is another relation.
  create(relation("acme", "DEB001", "Jansen Acme"));
}

TEST_F(RelationsApiTest, ListsWithSearchSortAndPages) {
  create(relation("default", "R3", "Aa abc Handel", "Zwolle"));
  create(relation("default", "R1", "Bakker AB", "Amsterdam"));
  create(relation("default", "R2", "Klaas", "Delft"));
  // A relation of another company, which must stay out of the totals below until the query names
  // acme.
  create(relation("acme", "R9", "Elders"));

  // Without parameters the listing takes the default company, the first page and 50 relations to a
  // page.
  auto all = as(admin_, "GET", "/api/v1/relations");
  ASSERT_EQ(all.status, 200);
  json j = json::parse(all.body);
  EXPECT_EQ(j["total"], 3);
  EXPECT_EQ(j["page"], 1);
  EXPECT_EQ(j["per_page"], 50);

  // `ids` is the page in its order, `total` the number of matches before the page is cut. Search
  // ignores case and covers the id too; `_` matches any one character, so `a_c` finds "abc". Sort
  // words are matched exactly: `Name` and `DESC` are not known and fall back to ascending by id.
  // With two to a page, page 2 skips R1 and R2 and holds R3.
  struct Case {
    const char* query;
    std::vector<std::string> ids;
    int total;
  } cases[] = {
      {"", {"R1", "R2", "R3"}, 3},
      {"search=ab", {"R1", "R3"}, 2},
      {"search=a_c", {"R3"}, 1},
      {"search=", {"R1", "R2", "R3"}, 3},
      {"search=R2", {"R2"}, 1},
      {"sort_by=city", {"R1", "R2", "R3"}, 3},
      {"sort_by=name", {"R3", "R1", "R2"}, 3},
      {"sort_by=Name", {"R1", "R2", "R3"}, 3},
      {"sort_by=city&sort_dir=desc", {"R3", "R2", "R1"}, 3},
      {"sort_dir=DESC", {"R1", "R2", "R3"}, 3},
      {"per_page=0", {}, 3},
      {"page=2&per_page=2", {"R3"}, 3},
      {"page=7", {}, 3},
      {"company_id=acme&foo=1", {"R9"}, 1},
  };
  for (const Case& c : cases) {
    auto r = as(admin_, "GET", std::string("/api/v1/relations?") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    json page = json::parse(r.body);
    std::vector<std::string> ids;
    for (const auto& item : page["items"]) ids.push_back(item["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
    EXPECT_EQ(page["total"], c.total) << c.query;
  }
  // A known parameter given twice is refused, while the unknown `foo` above is ignored.
  auto dup = as(admin_, "GET", "/api/v1/relations?search=a&search=b");
  EXPECT_EQ(dup.status, 400);
  EXPECT_NE(dup.body.find("duplicate field `search`"), std::string::npos) << dup.body;
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds; it is refused instead of
  // wrapping round to 0.
  EXPECT_EQ(as(admin_, "GET", "/api/v1/relations?page=4294967296").status, 400);
}

TEST_F(RelationsApiTest, UpdatesReplaceBankAccountsAndRefuseUnknownIds) {
  create(relation("default", "DEB001", "Jansen BV", "Utrecht", {{{"account_nr", "NL01"}}}));
  // The body of an update is the whole new state: the accounts it lists take the place of the
  // stored ones, so NL01 must be gone and not merged with NL02 and NL03.
  json changed = relation("default", "DEB001", "Jansen & Zn", "Delft",
                          {{{"account_nr", "NL02"}}, {{"account_nr", "NL03"}}});
  auto r = as(admin_, "PUT", "/api/v1/relations/update", changed.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"updated"})");
  json got = json::parse(as(admin_, "GET", "/api/v1/relations/get?id=DEB001").body);
  EXPECT_EQ(got["name"], "Jansen & Zn");
  EXPECT_EQ(got["bank_accounts"].size(), 2U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_bank_accounts WHERE account_nr = 'NL01'"), 0);

  // A repeated account number undoes the whole update.
  json dup =
      relation("default", "DEB001", "Anders", "X", {{{"account_nr", "A"}}, {{"account_nr", "A"}}});
  // The clash comes at the second account, when the name and the old accounts may already have
  // been changed. The name "Jansen & Zn" and the two accounts are still there, so the steps share
  // one transaction.
  EXPECT_EQ(as(admin_, "PUT", "/api/v1/relations/update", dup.dump()).status, 409);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE name = 'Jansen & Zn'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_bank_accounts"), 2);

  // An update does not create: an id that is not stored gives 404.
  auto unknown =
      as(admin_, "PUT", "/api/v1/relations/update", relation("default", "NOPE", "X").dump());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("Relation 'NOPE' not found"), std::string::npos);
  // The name rule for creations holds for updates as well.
  auto blank =
      as(admin_, "PUT", "/api/v1/relations/update", relation("default", "DEB001", " ").dump());
  EXPECT_EQ(blank.status, 400);
  EXPECT_NE(blank.body.find("Relation name cannot be empty"), std::string::npos);
}

TEST_F(RelationsApiTest, DeletesUnusedRelationsWithTheirBankAccounts) {
  create(relation("default", "DEB001", "Jansen BV", "Utrecht", {{{"account_nr", "NL01"}}}));
  create(relation("default", "DEB002", "Pietersen", "Utrecht", {{{"account_nr", "NL02"}}}));
  // Two lines, so that the refusal has to count them; both belong to unposted bookings, which
  // block a deletion too.
  line_for("DEB002", 1);
  line_for("DEB002", 2);

  auto used = as(admin_, "DELETE", "/api/v1/relations/delete?id=DEB002");
  EXPECT_EQ(used.status, 400);
  EXPECT_EQ(used.body,
            R"({"error":"Cannot delete relation 'DEB002': 2 transaction lines reference it",)"
            R"("error_key":"error.validation","error_params":{}})");
  // A missing id ends as not found, and so does an id that exists in another company. The deletion
  // after these proves that DEB001 was left alone.
  EXPECT_EQ(as(admin_, "DELETE", "/api/v1/relations/delete").status, 404);
  EXPECT_EQ(as(admin_, "DELETE", "/api/v1/relations/delete?id=DEB001&company_id=acme").status, 404);

  auto gone = as(admin_, "DELETE", "/api/v1/relations/delete?id=DEB001");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, R"({"status":"deleted"})");
  // What remains is DEB002 with its one account; the account of DEB001 went along with its
  // relation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_bank_accounts"), 1);
}

TEST_F(RelationsApiTest, ChangesNeedTheKeyAndPassTheApprovalStep) {
  // Read-only users are refused by the frame; the client portal has no key.
  EXPECT_EQ(
      as(viewer_, "POST", "/api/v1/relations?company_id=acme", relation("acme", "A1", "X").dump())
          .status,
      403);
  // The missing key shows as a 400 with `error.permission_denied`, where the read-only user got a
  // 403.
  auto portal =
      as(klant_, "POST", "/api/v1/relations?company_id=acme", relation("acme", "A1", "X").dump());
  EXPECT_EQ(portal.status, 400);
  EXPECT_NE(portal.body.find("error.permission_denied"), std::string::npos) << portal.body;
  // The Api group holds relations.manage, but only in its own company.
  EXPECT_EQ(
      as(robot_, "POST", "/api/v1/relations?company_id=acme", relation("acme", "A1", "X").dump())
          .status,
      200);
  // Without `company_id` the request is for the default company, where robot has no group. That is
  // a 403, unlike the 400 for a missing key.
  EXPECT_EQ(as(robot_, "POST", "/api/v1/relations", relation("default", "A1", "X").dump()).status,
            403);

  // Collects what the route hands to the step. The size after the push makes the pending id, so
  // the first held change is `pc_1`.
  std::vector<tallvane::approvals::EntityChangeRequest> seen;
  tallvane::approvals::set_entity_approval_step(
      [&seen](storage::Pool&, const tallvane::approvals::EntityChangeRequest& r) {
        seen.push_back(r);
        return tallvane::approvals::EntityApprovalOutcome::held("pc_" + std::to_string(seen.size()));
      });
  // A held change answers 200 as a finished one does; just the body tells them apart, and A1 must
  // still be in the table.
  auto held = as(robot_, "DELETE", "/api/v1/relations/delete?id=A1&company_id=acme");
  ASSERT_EQ(held.status, 200);
  EXPECT_EQ(held.body, R"({"status":"pending_approval","pending_change_id":"pc_1"})");
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].entity_type, "relation");
  EXPECT_EQ(seen[0].operation, "delete");
  EXPECT_EQ(seen[0].entity_id, "A1");
  EXPECT_EQ(seen[0].payload, R"({"id":"A1"})");
  EXPECT_EQ(seen[0].requester, "robot");
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE id = 'A1'"), 1);
  // A creation that could never be made is refused, not held.
  EXPECT_EQ(as(robot_, "POST", "/api/v1/relations?company_id=acme",
               relation("acme", "A1", "Dubbel").dump())
                .status,
            409);
  // Still one request: the refusal came before the step was asked.
  EXPECT_EQ(seen.size(), 1U);
}

}  // namespace
}  // namespace tallvane::api::testing
