// The groups API through the real server: reading groups, members and the
// permission catalogue, the six changes with their refusals, the company a
// change works on, the rules that keep an installation administrable, and the
// limits on widening one's own rights.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// The catalogue in its fixed order.
const std::vector<std::string> kGroupsCatalogueKeys = {
    "booking.create",  "booking.update",        "booking.delete",      "booking.reverse",
    "booking.review",  "booking.approve",       "report.view",         "report.export",
    "report.custom",   "ledger.manage",         "journal.manage",      "relations.manage",
    "analysis.manage", "integration.manage",    "integration.confirm", "bank.import",
    "mailbox.read",    "approval.manage_rules", "admin.users",         "admin.groups",
    "admin.companies", "admin.api_keys",        "admin.settings",      "admin.audit",
    "client.view",     "client.upload",         "client.tag_private"};

// Takes a copy, so the catalogue constant keeps its own order. Used to compare with answers and
// rows that come sorted by key.
std::vector<std::string> sorted_keys(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Runs the groups routes against a started server. Requests go out through post, post_in and get;
// what they did is read straight from the database through group_id, keys_of, members and
// snapshot, so a wrong answer of the API cannot hide a wrong write. Tests that expect a refusal
// mostly take a snapshot before and compare it after.
class GroupsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // An installation administrator, who holds keys in acme too but none in beta.
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default"});
    admin_ = add_session("boss");
    start();
  }

  // Sends no company in the query. The change then works on the company named in the body, or on
  // default when the body names none.
  http::ClientResponse post(const std::string& token, const std::string& target, const json& body) {
    return as(token, "POST", "/api/v1/groups/" + target, body.dump());
  }
  // With the company in the query too, as the frame admits a caller by it.
  http::ClientResponse post_in(const std::string& token, const std::string& company,
                               const std::string& target, const json& body) {
    return as(token, "POST", "/api/v1/groups/" + target + "?company_id=" + company, body.dump());
  }
  http::ClientResponse get(const std::string& token, const std::string& target) {
    return as(token, "GET", "/api/v1/groups/" + target);
  }

  // Looks a group up by its name within one company, as built-in names such as Admin exist in more
  // than one. It fails the test and returns an empty string when the query fails or finds no row,
  // so the two levels of `row` are both checked before it is read.
  std::string group_id(const std::string& company, const std::string& name) {
    auto row = db().query_one("SELECT id FROM groups WHERE company_id = ?1 AND name = ?2",
                              {company, name});
    EXPECT_TRUE(row && *row) << company << "/" << name;
    return row && *row ? (**row).str(0) : std::string();
  }

  // The stored keys of a group in sorted order. Expected lists have to be written sorted too, or
  // go through sorted_keys.
  std::vector<std::string> keys_of(const std::string& company, const std::string& group) {
    std::vector<std::string> keys;
    auto rows = db().query(
        "SELECT permission_key FROM group_permissions WHERE company_id = ?1 AND group_id = ?2 "
        "ORDER BY permission_key",
        {company, group});
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) keys.push_back(r.str(0));
    }
    return keys;
  }

  // Counts the rows that put this user in this group: 0 when he is no member, and 1 after an add,
  // also after a repeated one.
  std::int64_t members(const std::string& company, const std::string& group,
                       const std::string& user) {
    return count(
        "SELECT COUNT(*) FROM user_groups WHERE company_id = ?1 AND group_id = ?2 AND user_id = ?3",
        {company, group, user});
  }

  // Every row of the three group tables, in a fixed order: equal snapshots
  // mean nothing changed.
  std::string snapshot() {
    // One line for each row, with a divider after each table. updated_at is part of a group's
    // line, so a refused update that only touched the time would show as well.
    std::string out;
    for (const char* sql :
         {"SELECT company_id || '|' || id || '|' || name || '|' || description || '|' || "
          "is_system || '|' || updated_at FROM groups ORDER BY 1",
          "SELECT company_id || '|' || group_id || '|' || permission_key FROM group_permissions "
          "ORDER BY 1",
          "SELECT company_id || '|' || group_id || '|' || user_id FROM user_groups ORDER BY 1"}) {
      auto rows = db().query(sql);
      EXPECT_TRUE(rows);
      if (!rows) continue;
      for (const auto& r : *rows) out += r.str(0) + "\n";
      out += "--\n";
    }
    return out;
  }

  // Returns the answer's error_key, or the body between angle brackets when there is none. A
  // failed comparison then prints what the server really said, for instance a plain text answer of
  // the query decoding.
  static std::string error_key(const http::ClientResponse& r) {
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("error_key")) return "<" + r.body + ">";
    return body["error_key"].get<std::string>();
  }

  // A custom group of `company` made directly, with `keys` and `members`.
  std::string add_custom_group(const std::string& company, const std::string& name,
                               const std::vector<std::string>& keys,
                               const std::vector<std::string>& member_ids) {
    // The id follows from the name alone, so the same name in two companies gives the same id; the
    // delete test uses this. Nothing here passes through the API, so its rules on names, keys and
    // own rights do not apply.
    const std::string id = "grp_" + name;
    exec("INSERT INTO groups (id, company_id, name, is_system) VALUES (?1, ?2, ?3, 0)",
         {id, company, name});
    for (const auto& k : keys) {
      exec(
          "INSERT INTO group_permissions (company_id, group_id, permission_key) "
          "VALUES (?1, ?2, ?3)",
          {company, id, k});
    }
    for (const auto& u : member_ids) {
      exec("INSERT INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)",
           {company, u, id});
    }
    return id;
  }

  // Session of boss, used for the requests that should not fail for lack of rights.
  std::string admin_;
};

// ---------------------------------------------------------------- reading

TEST_F(GroupsTest, ListPutsBuiltInGroupsFirstThenNamesInByteOrder) {
  // "Zeta" and "alpha" tell byte order from alphabetical order: capital Z comes before small a, so
  // Zeta is listed first although alphabetically it is last.
  for (const char* name : {"alpha", "Zeta"}) {
    auto r = post(admin_, "create", {{"name", name}, {"permissions", {"report.view"}}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A membership whose user is gone still counts here (but not in get).
  exec("INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('default', 'ghost', ?1)",
       {group_id("default", "Zeta")});

  auto r = get(admin_, "list");
  ASSERT_EQ(r.status, 200) << r.body;
  // The ordered JSON type keeps the fields as the server wrote them, which makes the check of
  // their order below possible.
  const json items = json::parse(r.body)["items"];
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item["name"]);
  // The five built-in groups come first, sorted among themselves. Positions 5 and 6 used below are
  // therefore Zeta and alpha.
  EXPECT_EQ(names, (std::vector<std::string>{"Admin", "Api", "Boekhouder", "Klant", "Readonly",
                                             "Zeta", "alpha"}));
  const json& admin = items[0];
  std::vector<std::string> fields;
  for (auto it = admin.begin(); it != admin.end(); ++it) fields.push_back(it.key());
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "name", "description", "is_system",
                                              "created_at", "member_count", "permission_count"}));
  EXPECT_EQ(admin["id"], group_id("default", "Admin"));
  EXPECT_EQ(admin["is_system"], true);
  // Only boss is in Admin of default; his membership in acme belongs to another group.
  EXPECT_EQ(admin["member_count"], 1);
  EXPECT_EQ(admin["permission_count"], 27);
  EXPECT_EQ(items[5]["is_system"], false);
  // Zeta's single member is the ghost, and its single permission the one sent when it was created.
  EXPECT_EQ(items[5]["member_count"], 1);
  EXPECT_EQ(items[5]["permission_count"], 1);
  EXPECT_EQ(items[6]["member_count"], 0);
  // alpha was created without a description, which is answered as an empty string and not as null.
  EXPECT_EQ(items[6]["description"], "");

  // The query's company; one without groups lists none.
  exec("DELETE FROM groups WHERE company_id = 'beta'");
  auto empty = get(admin_, "list?company_id=beta");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // The whole body is compared: a company without groups gives an empty array, not null or a
  // missing field.
  EXPECT_EQ(empty.body, R"({"items":[]})");
  auto acme = get(admin_, "list?company_id=acme");
  ASSERT_EQ(acme.status, 200) << acme.body;
  // Just the built-in groups of acme; alpha and Zeta were made in default.
  EXPECT_EQ(json::parse(acme.body)["items"].size(), 5U);
}

TEST_F(GroupsTest, ListIsRefusedForACompanyTheCallerMayNotUse) {
  add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
  const std::string clerk = add_session("clerk");
  // A Boekhouder may list the groups of his own company, although reading a single one is refused
  // to him for want of admin.groups. For the list, access to the company is enough.
  EXPECT_EQ(get(clerk, "list?company_id=acme").status, 200);
  EXPECT_EQ(get(clerk, "list?company_id=beta").status, 403);
}

TEST_F(GroupsTest, GetAnswersKeysAndMembersOrderedByDisplayName) {
  // The names are chosen to pull apart the possible orders: by id amy comes before zed, by display
  // name "Aafke Zed" comes before "Zoë Amy".
  add_user("zed", {{"default", "Boekhouder"}}, {"default"}, true, "Aafke Zed");
  add_user("amy", {{"default", "Boekhouder"}}, {"default"}, true, "Zoë Amy");
  const std::string boekhouder = group_id("default", "Boekhouder");
  // A membership without a user behind it. It is expected to be absent from the members below,
  // where a member's name has to come from the user.
  exec("INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('default', 'ghost', ?1)",
       {boekhouder});

  auto r = get(admin_, "get?id=" + boekhouder);
  ASSERT_EQ(r.status, 200) << r.body;
  const json body = json::parse(r.body);
  std::vector<std::string> fields;
  for (auto it = body.begin(); it != body.end(); ++it) fields.push_back(it.key());
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "name", "description", "is_system",
                                              "created_at", "permissions", "members"}));
  EXPECT_EQ(body["name"], "Boekhouder");
  EXPECT_EQ(body["is_system"], true);
  std::vector<std::string> keys = body["permissions"];
  // Both sides are sorted, so this checks which keys are answered and leaves their order open.
  EXPECT_EQ(sorted_keys(keys), keys_of("default", boekhouder));
  EXPECT_EQ(keys.size(), 21U);
  EXPECT_EQ(body["members"].dump(), R"([{"id":"zed","username":"zed","display_name":"Aafke Zed"},)"
                                    R"({"id":"amy","username":"amy","display_name":"Zoë Amy"}])");

  // An empty `key` marks a case that should succeed, for which no error is looked up. The last
  // case asks for acme's group with acme in the query and gets it, so the 404 of the first one
  // comes from the company alone.
  struct Case {
    std::string target;
    int status;
    std::string key;
  } cases[] = {
      // Another company's group is not this company's.
      {"get?id=" + group_id("acme", "Admin"), 404, "error.not_found"},
      {"get?id=grp_nothing", 404, "error.not_found"},
      {"get?id=" + group_id("acme", "Admin") + "&company_id=acme", 200, ""},
  };
  for (const Case& c : cases) {
    auto got = get(admin_, c.target);
    EXPECT_EQ(got.status, c.status) << c.target << ": " << got.body;
    if (!c.key.empty()) {
      EXPECT_EQ(error_key(got), c.key) << c.target;
    }
  }
  // Without `id` the query decoding refuses it.
  auto missing = get(admin_, "get");
  // A missing query parameter is a 400 with plain text, unlike a missing field in a JSON body,
  // which the create and update tests see answered with 422.
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(missing.body.starts_with("Failed to deserialize query string: ")) << missing.body;

  // A member without admin.groups in the company is refused.
  const std::string clerk = add_session("zed");
  auto refused = get(clerk, "get?id=" + boekhouder);
  // A missing key answers 400 with error.permission_denied. 403 is kept for a company the caller
  // may not use at all, as in the list test above.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_key(refused), "error.permission_denied");
}

TEST_F(GroupsTest, CatalogueListsTheTwentySevenKeysInOrder) {
  add_user("client", {{"acme", "Klant"}}, {"acme"});
  const std::string client = add_session("client");
  // A client of acme, and an administrator who holds nothing in beta, both get the full list:
  // reading the catalogue takes no key of its own.
  struct Case {
    std::string token;
    std::string target;
  } cases[] = {{client, "permissions?company_id=acme"},
               {admin_, "permissions"},
               {admin_, "permissions?company_id=beta"}};
  for (const Case& c : cases) {
    auto r = get(c.token, c.target);
    ASSERT_EQ(r.status, 200) << r.body;
    const json items = json::parse(r.body)["items"];
    std::vector<std::string> keys;
    for (const auto& item : items) keys.push_back(item["key"]);
    EXPECT_EQ(keys, kGroupsCatalogueKeys);
    EXPECT_EQ(
        items[0].dump(),
        R"({"key":"booking.create","namespace":"booking","description":"Nieuwe boekingen maken"})");
    EXPECT_EQ(items[26].dump(), R"({"key":"client.tag_private","namespace":"client",)"
                                R"("description":"Boekingen als privé markeren"})");
    // The namespace is not always the part before the dot: ledger.manage is filed under "data" and
    // bank.import under "integration".
    EXPECT_EQ(items[9]["namespace"], "data");
    EXPECT_EQ(items[15]["namespace"], "integration");
  }
}

TEST_F(GroupsTest, MyPermissionsAnswersTheCallersKeysSorted) {
  auto r = get(admin_, "my-permissions");
  ASSERT_EQ(r.status, 200) << r.body;
  const json body = json::parse(r.body);
  // The caller's keys come sorted by name, while the catalogue route keeps its fixed order. The
  // expected list is therefore the sorted catalogue.
  EXPECT_EQ(body["permissions"].get<std::vector<std::string>>(), sorted_keys(kGroupsCatalogueKeys));
  EXPECT_EQ(body["permissions"][0], "admin.api_keys");
  EXPECT_EQ(body["permissions"][26], "report.view");
  EXPECT_EQ(body["user_id"], "boss");
  EXPECT_EQ(body.begin().key(), "permissions");

  // An administrator without a group in beta holds nothing there.
  auto beta = get(admin_, "my-permissions?company_id=beta");
  ASSERT_EQ(beta.status, 200) << beta.body;
  EXPECT_EQ(beta.body, R"({"permissions":[],"user_id":"boss"})");

  add_user("viewer", {{"acme", "Readonly"}}, {"acme"});
  const std::string viewer = add_session("viewer");
  auto read_only = get(viewer, "my-permissions?company_id=acme");
  ASSERT_EQ(read_only.status, 200) << read_only.body;
  EXPECT_EQ(read_only.body,
            R"({"permissions":["report.export","report.view"],"user_id":"viewer"})");
  EXPECT_EQ(get(viewer, "my-permissions?company_id=beta").status, 403);

  // An API key acts with its user's keys in its company, and says so here.
  const std::string key = add_api_key("viewer", "acme");
  auto by_key = send("GET", "/api/v1/groups/my-permissions?company_id=acme", key_headers(key));
  ASSERT_EQ(by_key.status, 200) << by_key.body;
  // The same body to the letter, user_id included: the key answers as the user it belongs to.
  EXPECT_EQ(by_key.body, read_only.body);
}

class GroupsSingleUserTest : public GroupsTest {
 protected:
  // Calls ApiTest::SetUp and not GroupsTest::SetUp, because the latter starts the server itself
  // and single_user_ has to be set before start().
  void SetUp() override {
    ApiTest::SetUp();
    single_user_ = true;
    add_user("boss", {{"default", "Admin"}}, {"default"});
    admin_ = add_session("boss");
    start();
  }
};

TEST_F(GroupsSingleUserTest, MyPermissionsAnswersTheWholeCatalogueForAnyCompany) {
  for (const std::string& target :
       {std::string("my-permissions"), std::string("my-permissions?company_id=acme")}) {
    auto r = get(admin_, target);
    ASSERT_EQ(r.status, 200) << r.body;
    const json body = json::parse(r.body);
    // In this mode the keys come in catalogue order, not sorted, and no user_id is answered. boss
    // has no group in acme here, so the full list for acme does not come from a membership.
    EXPECT_EQ(body["permissions"].get<std::vector<std::string>>(), kGroupsCatalogueKeys);
    EXPECT_EQ(body["single_user"], true);
    EXPECT_FALSE(body.contains("user_id"));
  }
}

// ---------------------------------------------------------------- changes

TEST_F(GroupsTest, CreateTrimsTheNameAndStoresKnownKeysOnly) {
  // Three things are tried in one request: the name loses its surrounding blanks, the description
  // keeps them, and keys that are not exactly in the catalogue are dropped without an error.
  // "report.fly" does not exist and "Bank.Import" differs in case, so only report.view is stored.
  auto r = post(admin_, "create",
                {{"name", "  Team Noord \t"},
                 {"description", " Noord "},
                 {"permissions", {"report.view", "report.fly", "Bank.Import"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json body = json::parse(r.body);
  const std::string id = body["id"];
  EXPECT_EQ(r.body, R"({"id":")" + id + R"(","status":"created"})");
  // "grp_" and 32 lowercase hexadecimal digits make 36 characters.
  EXPECT_EQ(id.size(), 36U);
  EXPECT_TRUE(id.starts_with("grp_")) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
  EXPECT_EQ(group_id("default", "Team Noord"), id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE id = ?1 AND description = ' Noord ' "
                  "AND is_system = 0",
                  {id}),
            1);
  EXPECT_EQ(keys_of("default", id), (std::vector<std::string>{"report.view"}));

  // No permissions, a null description, the array form.
  auto bare = post(admin_, "create", {{"name", "Leeg"}, {"description", nullptr}, {"extra", 1}});
  ASSERT_EQ(bare.status, 200) << bare.body;
  const std::string bare_id = json::parse(bare.body)["id"];
  EXPECT_TRUE(keys_of("default", bare_id).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE id = ?1 AND description = ''", {bare_id}), 1);
  // A record may also come as an array, its fields by position: company, name, description,
  // permissions.
  auto array = post(admin_, "create", json::parse(R"(["acme", "Rij", "d", ["report.view"]])"));
  ASSERT_EQ(array.status, 200) << array.body;
  EXPECT_EQ(keys_of("acme", group_id("acme", "Rij")), (std::vector<std::string>{"report.view"}));
}

TEST_F(GroupsTest, CreateRefusalsWriteNothing) {
  // Made before the snapshot, so that the name is taken and the comparison at the end covers the
  // refused requests only.
  ASSERT_EQ(post(admin_, "create", {{"name", "Bestaat"}}).status, 200);
  const std::string before = snapshot();
  // The first name is nothing but blanks and is empty once trimmed. The last case reaches the
  // database: keys sent twice are not merged, and the create must be undone as a whole, which the
  // snapshot at the end confirms.
  struct Case {
    json body;
    int status;
    std::string key;
  } cases[] = {
      {{{"name", " \t "}}, 400, "error.group.name_required"},
      {{{"name", "Bestaat"}}, 409, "error.already_exists"},
      // A key twice breaks the table's key; the group goes with it.
      {{{"name", "Dubbel"}, {"permissions", {"report.view", "report.view"}}},
       409,
       "error.already_exists"},
  };
  for (const Case& c : cases) {
    auto r = post(admin_, "create", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << ": " << r.body;
    EXPECT_EQ(error_key(r), c.key) << c.body.dump();
  }
  // Records that do not decode never reach the handler.
  EXPECT_EQ(post(admin_, "create", {{"description", "geen naam"}}).status, 422);
  // A single key as a string is not taken for a list of one.
  EXPECT_EQ(post(admin_, "create", {{"name", "X"}, {"permissions", "report.view"}}).status, 422);
  EXPECT_EQ(snapshot(), before);
}

// Reserved names are compared without regard to case or surrounding blanks, and in a company other
// than default too. The update cases below show the one exception: a built-in group may be sent
// its own name, spelled exactly as it is.
TEST_F(GroupsTest, BuiltInNamesAreReservedForTheBuiltInGroups) {
  const std::string before = snapshot();
  for (const char* name : {"Admin", " admin ", "ADMIN", "Boekhouder", "readonly", "Api", "KLANT"}) {
    auto r = post(admin_, "create", {{"name", name}, {"company_id", "acme"}});
    EXPECT_EQ(r.status, 400) << name << ": " << r.body;
    EXPECT_EQ(error_key(r), "error.group.reserved_name") << name;
  }
  EXPECT_EQ(snapshot(), before);

  ASSERT_EQ(post(admin_, "create", {{"name", "Team"}}).status, 200);
  const std::string team = group_id("default", "Team");
  const std::string boekhouder = group_id("default", "Boekhouder");
  // "Boekhouder " with a trailing blank is refused for the group itself, so the exception looks at
  // the text as sent. "Apis" passes because a whole name has to match, not its beginning.
  struct Case {
    std::string id;
    std::string name;
    int status;
  } cases[] = {
      {team, "Klant", 400},
      {team, " Api", 400},
      {boekhouder, "Readonly", 400},
      // A built-in group's own name, but not in another spelling.
      {boekhouder, "boekhouder", 400},
      {boekhouder, "Boekhouder ", 400},
      {boekhouder, "Boekhouder", 200},
      {team, "Apis", 200},
  };
  // The requests run one after the other on the same two groups. Each of them also sends a
  // description, which a refusal may not store.
  for (const Case& c : cases) {
    auto r = post(admin_, "update", {{"id", c.id}, {"name", c.name}, {"description", "nieuw"}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(error_key(r), "error.group.reserved_name") << c.name;
    }
  }
  // Looking the groups up by name shows what the cases left: the built-in one kept its name and
  // the team became Apis.
  EXPECT_EQ(group_id("default", "Boekhouder"), boekhouder);
  EXPECT_EQ(group_id("default", "Apis"), team);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM groups WHERE id = ?1 AND description = 'nieuw'", {boekhouder}),
      1);
}

TEST_F(GroupsTest, UpdateChangesOnlyWhatItIsSent) {
  ASSERT_EQ(post(admin_, "create", {{"name", "Team"}, {"description", "oud"}}).status, 200);
  const std::string team = group_id("default", "Team");
  // Puts the time of change far in the past, so the update's new time is later for certain without
  // the test having to wait.
  exec("UPDATE groups SET updated_at = '2000-01-01 00:00:00' WHERE id = ?1", {team});

  auto only_description = post(admin_, "update", {{"id", team}, {"description", "nieuw"}});
  ASSERT_EQ(only_description.status, 200) << only_description.body;
  EXPECT_EQ(only_description.body, R"({"status":"updated"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE id = ?1 AND name = 'Team' "
                  "AND description = 'nieuw' AND updated_at > '2000-01-01 00:00:00'",
                  {team}),
            1);
  // A null name means the same as no name: the group keeps the one it has, and it is not refused
  // as an empty name.
  ASSERT_EQ(post(admin_, "update", {{"id", team}, {"name", nullptr}}).status, 200);
  EXPECT_EQ(group_id("default", "Team"), team);

  ASSERT_EQ(post(admin_, "create", {{"name", "Ander"}}).status, 200);
  const std::string before = snapshot();
  // The name is taken, the id is unknown, or the id is looked for in the wrong company. The last
  // two give the same answer, so a caller does not learn that the id exists elsewhere.
  struct Case {
    json body;
    int status;
    std::string key;
  } cases[] = {
      {{{"id", team}, {"name", "Ander"}}, 409, "error.already_exists"},
      {{{"id", "grp_nothing"}, {"name", "Wie"}}, 404, "error.not_found"},
      // The group exists, but in another company than the one named.
      {{{"id", team}, {"name", "Wie"}, {"company_id", "acme"}}, 404, "error.not_found"},
  };
  for (const Case& c : cases) {
    auto r = post(admin_, "update", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << ": " << r.body;
    EXPECT_EQ(error_key(r), c.key) << c.body.dump();
  }
  // Without an id the record does not decode, so this is a 422 and not the 404 of an unknown
  // group.
  EXPECT_EQ(post(admin_, "update", {{"name", "zonder id"}}).status, 422);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(GroupsTest, DeleteRemovesACustomGroupWithItsKeysAndMembers) {
  add_user("amy", {{"default", "Boekhouder"}}, {"default"});
  // Filled with a key and a member, so the delete has rows to clear in the three group tables.
  const std::string team = add_custom_group("default", "Team", {"report.view"}, {"amy"});
  // The same id in another company is another group and stays.
  const std::string other = add_custom_group("acme", "Team", {"report.view"}, {"amy"});
  // Makes sure that the two groups really share an id; otherwise the checks that acme's rows stay
  // would prove nothing.
  ASSERT_EQ(team, other);

  auto r = post(admin_, "delete", {{"id", team}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"deleted"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE company_id = 'default' AND id = ?1", {team}),
            0);
  EXPECT_TRUE(keys_of("default", team).empty());
  EXPECT_EQ(members("default", team, "amy"), 0);
  // The key and the member of acme's group are still there, so the delete matches on company and
  // id together.
  EXPECT_EQ(keys_of("acme", other), (std::vector<std::string>{"report.view"}));
  EXPECT_EQ(members("acme", other, "amy"), 1);

  const std::string before = snapshot();
  // A built-in group is refused whatever its content; the error differs from that of an unknown
  // group.
  auto builtin = post(admin_, "delete", {{"id", group_id("default", "Klant")}});
  EXPECT_EQ(builtin.status, 400);
  EXPECT_EQ(error_key(builtin), "error.group.system_protected");
  // The id was deleted a moment ago, so a repeated delete is a 404 and not a silent success.
  auto unknown = post(admin_, "delete", {{"id", team}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_key(unknown), "error.not_found");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(GroupsTest, SetPermissionsReplacesTheKeysAndCountsWhatWasSent) {
  const std::string team = add_custom_group("default", "Team", {"report.view", "bank.import"}, {});
  // The new list replaces the old one, so report.view and bank.import disappear. "ledger.fly" is
  // not in the catalogue and is not stored, yet it is counted: 2 were sent, 1 is kept.
  auto r = post(admin_, "set-permissions",
                {{"group_id", team}, {"permissions", {"ledger.manage", "ledger.fly"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"updated","count":2})");
  EXPECT_EQ(keys_of("default", team), (std::vector<std::string>{"ledger.manage"}));

  // A built-in group is treated like any other.
  const std::string klant = group_id("default", "Klant");
  // json::array() is needed for an empty list, as bare braces would not make an array. An empty
  // list is a valid request that takes away the group's keys.
  ASSERT_EQ(
      post(admin_, "set-permissions", {{"group_id", klant}, {"permissions", json::array()}}).body,
      R"({"status":"updated","count":0})");
  EXPECT_TRUE(keys_of("default", klant).empty());

  const std::string before = snapshot();
  // After the refused double key the team must still hold ledger.manage: the old keys may not be
  // gone when the new ones fail to go in. The snapshot at the end checks this.
  struct Case {
    json body;
    int status;
    std::string key;
  } cases[] = {
      {{{"group_id", team}, {"permissions", {"report.view", "report.view"}}},
       409,
       "error.already_exists"},
      // No group there: nothing is written for it.
      {{{"group_id", "grp_nothing"}, {"permissions", {"report.view"}}}, 404, "error.not_found"},
      {{{"group_id", team}, {"permissions", {"report.view"}}, {"company_id", "acme"}},
       404,
       "error.not_found"},
  };
  for (const Case& c : cases) {
    auto got = post(admin_, "set-permissions", c.body);
    EXPECT_EQ(got.status, c.status) << c.body.dump() << ": " << got.body;
    EXPECT_EQ(error_key(got), c.key) << c.body.dump();
  }
  // Leaving the list out is not the same as sending an empty one: it is refused, and the keys
  // stay.
  EXPECT_EQ(post(admin_, "set-permissions", {{"group_id", team}}).status, 422);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(GroupsTest, AddAndRemoveMembers) {
  // Starts without a group, so each membership counted below comes from the requests.
  add_user("amy", {}, {"default"});
  const std::string team = add_custom_group("default", "Team", {"report.view"}, {});

  const json body = {{"group_id", team}, {"user_id", "amy"}};
  // Adding twice answers the same and leaves one row, so a client may repeat the request. Removing
  // behaves likewise at the end of the test.
  for (int round = 0; round < 2; ++round) {
    auto r = post(admin_, "add-user", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"added"})");
    EXPECT_EQ(members("default", team, "amy"), 1);
  }

  std::string before = snapshot();
  struct Case {
    std::string route;
    json body;
    int status;
    std::string key;
  } refusals[] = {
      {"add-user", {{"group_id", team}, {"user_id", "nobody"}}, 404, "error.not_found"},
      {"add-user", {{"group_id", "grp_nothing"}, {"user_id", "amy"}}, 404, "error.not_found"},
      {"add-user",
       {{"group_id", team}, {"user_id", "amy"}, {"company_id", "acme"}},
       404,
       "error.not_found"},
      {"remove-user", {{"group_id", "grp_nothing"}, {"user_id", "amy"}}, 404, "error.not_found"},
  };
  for (const Case& c : refusals) {
    auto r = post(admin_, c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body.dump() << ": " << r.body;
    EXPECT_EQ(error_key(r), c.key) << c.route << " " << c.body.dump();
  }
  EXPECT_EQ(post(admin_, "add-user", {{"group_id", team}}).status, 422);
  EXPECT_EQ(snapshot(), before);

  // The second round removes someone who is already out, and is answered as a success.
  for (int round = 0; round < 2; ++round) {
    auto r = post(admin_, "remove-user", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"removed"})");
    EXPECT_EQ(members("default", team, "amy"), 0);
  }
}

TEST_F(GroupsTest, ChangesNeedTheirKeysInTheCompany) {
  // In acme: admin.groups without admin.users.
  add_user("lead", {}, {"acme"});
  // Inserted directly, as no built-in group gives admin.groups alone in this test's setup.
  add_custom_group("acme", "Groepsbeheer", {"admin.groups"}, {"lead"});
  add_user("amy", {}, {"acme"});
  const std::string lead = add_session("lead");
  const std::string team = add_custom_group("acme", "Team", {}, {});
  add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
  const std::string clerk = add_session("clerk");
  const std::string before_acme = snapshot();

  // The requests carry acme in the query as well, since neither lead nor clerk belongs to default.
  EXPECT_EQ(post_in(lead, "acme", "create", {{"name", "Nieuw"}, {"company_id", "acme"}}).status,
            200);
  EXPECT_EQ(post_in(lead, "acme", "set-permissions",
                    {{"group_id", team}, {"company_id", "acme"}, {"permissions", {"report.view"}}})
                .status,
            200);
  const std::string before = snapshot();
  // Shows that the two changes were really written, and that a snapshot notices a change at all,
  // on which the comparison at the end depends.
  EXPECT_NE(before, before_acme);
  // Membership is guarded by admin.users, which lead does not hold. The group and the user both
  // exist, so the key is the only thing missing.
  for (const char* route : {"add-user", "remove-user"}) {
    auto r = post_in(lead, "acme", route,
                     {{"group_id", team}, {"user_id", "amy"}, {"company_id", "acme"}});
    EXPECT_EQ(r.status, 400) << route << ": " << r.body;
    EXPECT_EQ(error_key(r), "error.permission_denied") << route;
  }
  // Without admin.groups nothing at all.
  auto r = post_in(clerk, "acme", "create", {{"name", "Eigen"}, {"company_id", "acme"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_key(r), "error.permission_denied");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(GroupsTest, TheBodyOrTheQueryNamesTheCompany) {
  // Named twice, differently: refused naming both.
  auto mixed = as(admin_, "POST", "/api/v1/groups/create?company_id=beta",
                  json({{"name", "Nul"}, {"company_id", "acme"}}).dump());
  EXPECT_EQ(mixed.status, 400) << mixed.body;
  EXPECT_EQ(error_key(mixed), "error.request.company_mismatch");
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE name = 'Nul'"), 0);
  // The body alone, the query alone, or neither: a null company_id counts as not named and falls
  // back to default.
  struct Case {
    std::string query;
    json body;
    std::string company;
  } cases[] = {
      {"", {{"name", "Een"}, {"company_id", "acme"}}, "acme"},
      {"?company_id=acme", {{"name", "Twee"}}, "acme"},
      {"", {{"name", "Drie"}, {"company_id", nullptr}}, "default"},
  };
  for (const Case& c : cases) {
    auto r = as(admin_, "POST", "/api/v1/groups/create" + c.query, c.body.dump());
    ASSERT_EQ(r.status, 200) << c.body.dump() << ": " << r.body;
    const std::string name = c.body["name"];
    // The first count looks in all companies and the second in the expected one. Together they
    // show that the group was made once and nowhere else.
    EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE name = ?1", {name}), 1) << name;
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM groups WHERE name = ?1 AND company_id = ?2", {name, c.company}),
        1)
        << name;
  }
}

TEST_F(GroupsTest, ACompanyTheCallerMayNotUseIsRefused) {
  // Everything in acme, nothing in beta.
  add_user("manager", {{"acme", "Admin"}}, {"acme"});
  // Given beta as well, so that the membership cases are not refused because of an unsuitable
  // user.
  add_user("amy", {}, {"acme", "beta"});
  const std::string manager = add_session("manager");
  const std::string key = add_api_key("manager", "acme");
  const std::string beta_team = add_custom_group("beta", "Team", {}, {});
  const std::string before = snapshot();

  // One valid request for each of the six changes. The group exists in beta and the fields are
  // complete, so the company is what stops them.
  struct Case {
    std::string route;
    json body;
  } cases[] = {
      {"create", {{"name", "Binnen"}, {"company_id", "beta"}}},
      {"update", {{"id", beta_team}, {"name", "Ander"}, {"company_id", "beta"}}},
      {"delete", {{"id", beta_team}, {"company_id", "beta"}}},
      {"set-permissions",
       {{"group_id", beta_team}, {"permissions", {"admin.users"}}, {"company_id", "beta"}}},
      {"add-user", {{"group_id", beta_team}, {"user_id", "amy"}, {"company_id", "beta"}}},
      {"remove-user", {{"group_id", beta_team}, {"user_id", "amy"}, {"company_id", "beta"}}},
  };
  for (const Case& c : cases) {
    // The body's company is the one checked.
    auto r = as(manager, "POST", "/api/v1/groups/" + c.route, c.body.dump());
    EXPECT_EQ(r.status, 403) << c.route << ": " << r.body;
    EXPECT_EQ(error_key(r), "error.access_denied") << c.route;
    // The `error` text is more exact than error_key: it says that it was the company that was
    // denied.
    EXPECT_EQ(json::parse(r.body)["error"], "error.access_denied.company") << c.route;
    // A key made for manager in acme opens no more than his session does.
    auto by_key = send("POST", "/api/v1/groups/" + c.route, key_headers(key), c.body.dump());
    EXPECT_EQ(by_key.status, 403) << c.route << ": " << by_key.body;
  }
  auto read = get(manager, "get?id=" + beta_team + "&company_id=beta");
  EXPECT_EQ(read.status, 403);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(GroupsTest, OnlyAnInstallationAdministratorWidensTheirOwnRights) {
  // A company administrator of acme: every key there, but not an installation one.
  add_user("manager", {{"acme", "Admin"}}, {"acme"});
  add_user("amy", {}, {"acme"});
  const std::string manager = add_session("manager");
  const std::string acme_admin = group_id("acme", "Admin");
  const std::string boekhouder = group_id("acme", "Boekhouder");
  const std::string before = snapshot();

  // Boekhouder would give him nothing he does not have as Admin of acme. It is refused all the
  // same: the rule looks at whose membership changes, not at what it adds.
  auto self_add =
      post_in(manager, "acme", "add-user",
              {{"group_id", boekhouder}, {"user_id", "manager"}, {"company_id", "acme"}});
  EXPECT_EQ(self_add.status, 400) << self_add.body;
  EXPECT_EQ(error_key(self_add), "error.permission_denied");
  // The new list is shorter than the one his group has, so this too is refused because he is a
  // member and not because his rights would grow.
  auto own_keys =
      post_in(manager, "acme", "set-permissions",
              {{"group_id", acme_admin}, {"company_id", "acme"}, {"permissions", {"report.view"}}});
  EXPECT_EQ(own_keys.status, 400) << own_keys.body;
  EXPECT_EQ(error_key(own_keys), "error.permission_denied");
  EXPECT_EQ(snapshot(), before);

  // Others' memberships and groups he is not in are his to change.
  EXPECT_EQ(post_in(manager, "acme", "add-user",
                    {{"group_id", boekhouder}, {"user_id", "amy"}, {"company_id", "acme"}})
                .status,
            200);
  EXPECT_EQ(
      post_in(manager, "acme", "set-permissions",
              {{"group_id", boekhouder}, {"company_id", "acme"}, {"permissions", {"report.view"}}})
          .status,
      200);
  // The keys are those sent by manager, who is no member of this group; with admin.users and
  // admin.groups in acme he may do this for others.
  EXPECT_EQ(keys_of("acme", boekhouder), (std::vector<std::string>{"report.view"}));

  // The installation administrator may do both for himself.
  EXPECT_EQ(post(admin_, "add-user",
                 {{"group_id", boekhouder}, {"user_id", "boss"}, {"company_id", "acme"}})
                .status,
            200);
  EXPECT_EQ(members("acme", boekhouder, "boss"), 1);
  EXPECT_EQ(post(admin_, "set-permissions",
                 {{"group_id", boekhouder},
                  {"company_id", "acme"},
                  {"permissions", {"report.view", "report.export"}}})
                .status,
            200);
  EXPECT_EQ(keys_of("acme", boekhouder),
            (std::vector<std::string>{"report.export", "report.view"}));
}

// ---------------------------------------------------------------- lock-out

class GroupsLockOutTest;

// One way to lose the last administrator of default, run by two tests: once as it is and once with
// a second administrator. The functions take the fixture by reference, for which the forward
// declaration above is enough. An administrator counts here when he is active, is in the group
// called Admin of default, and has admin.users through some group there.
struct LockOutCase {
  // Becomes the last part of the test's name, where GoogleTest allows only letters, digits and
  // underscores.
  std::string name;
  // Before the request, whatever the variant.
  std::function<void(GroupsLockOutTest&)> prepare;
  // Another administrator (or what should count as one).
  std::function<void(GroupsLockOutTest&)> second_admin;
  // Looks its group ids up when it is called, after `prepare`, because some of the groups do not
  // exist before that.
  std::function<http::ClientResponse(GroupsLockOutTest&)> request;
  int status_with_second;  // 200, or 400 when the second one does not count
};

// GoogleTest finds this by its name and prints the case by its title; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const LockOutCase& c, std::ostream* os) { *os << c.name; }

// Makes protected members of the fixture public, because the functions of the cases stand outside
// the class and could not call them otherwise.
class GroupsLockOutTest : public GroupsTest, public ::testing::WithParamInterface<LockOutCase> {
 public:
  using GroupsTest::add_custom_group;
  using GroupsTest::add_user;
  using GroupsTest::exec;
  using GroupsTest::group_id;
  using GroupsTest::post;
  std::string token() const { return admin_; }
};

void second_admin_in_admin_group(GroupsLockOutTest& t) {
  t.add_user("boss2", {{"default", "Admin"}}, {"default"});
}

// A second administrator whose admin.users does not come from the Admin group.
void second_admin_with_own_user_rights(GroupsLockOutTest& t) {
  // In the Admin group, so he counts as an administrator, and with admin.users from a second
  // group. He keeps that key when the request takes it away from Admin or deletes the group that
  // gave it to boss.
  t.add_user("boss2", {{"default", "Admin"}}, {"default"});
  t.add_custom_group("default", "Tweede", {"admin.users"}, {"boss2"});
}

void user_rights_only_through_a_custom_group(GroupsLockOutTest& t) {
  // Moves admin.users from the Admin group to a custom one. boss is still in Admin, but his right
  // to manage users now hangs on Gebruikersbeheer alone, so deleting that group would leave no
  // administrator.
  t.exec(
      "DELETE FROM group_permissions WHERE company_id = 'default' AND permission_key = "
      "'admin.users' AND group_id = (SELECT id FROM groups WHERE company_id = 'default' AND "
      "name = 'Admin')");
  t.add_custom_group("default", "Gebruikersbeheer", {"admin.users"}, {"boss"});
}

const LockOutCase kLockOutCases[] = {
    {"RemoveTheLastAdministrator", nullptr, second_admin_in_admin_group,
     [](GroupsLockOutTest& t) {
       // boss takes himself out. Losing rights is not held back by the rule against widening one's
       // own; only the rule on the last administrator applies.
       return t.post(t.token(), "remove-user",
                     {{"group_id", t.group_id("default", "Admin")}, {"user_id", "boss"}});
     },
     200},
    {"RemoveTheLastActiveAdministrator", nullptr,
     [](GroupsLockOutTest& t) {
       // An inactive administrator does not count: with him in the Admin group the removal is
       // still refused.
       t.add_user("boss2", {{"default", "Admin"}}, {"default"}, /*active=*/false);
     },
     [](GroupsLockOutTest& t) {
       return t.post(t.token(), "remove-user",
                     {{"group_id", t.group_id("default", "Admin")}, {"user_id", "boss"}});
     },
     400},
    {"StripUserRightsFromTheAdminGroup", nullptr, second_admin_with_own_user_rights,
     [](GroupsLockOutTest& t) {
       // Leaves Admin its members but without admin.users. Alone, boss could no longer manage
       // users; boss2 still can through his own group, so then it passes.
       return t.post(t.token(), "set-permissions",
                     {{"group_id", t.group_id("default", "Admin")},
                      {"permissions", {"admin.groups", "admin.settings"}}});
     },
     200},
    // No group of `default` is called Admin after it, so no second one helps.
    {"RenameTheAdminGroup", nullptr, second_admin_in_admin_group,
     [](GroupsLockOutTest& t) {
       // The group keeps its members and keys, and only the name changes. The rule goes by that
       // name, so the request is refused with one administrator as well as with two.
       return t.post(t.token(), "update",
                     {{"id", t.group_id("default", "Admin")}, {"name", "Beheer"}});
     },
     400},
    {"DeleteTheGroupThatGaveUserRights", user_rights_only_through_a_custom_group,
     second_admin_with_own_user_rights,
     [](GroupsLockOutTest& t) {
       // Needs the prepared state: without it the group would not exist and the answer would be a
       // 404.
       return t.post(t.token(), "delete", {{"id", t.group_id("default", "Gebruikersbeheer")}});
     },
     200},
};

TEST_P(GroupsLockOutTest, RefusedForTheLastAdministratorAndNothingChanges) {
  const LockOutCase& c = GetParam();
  // A case without preparation holds nullptr, which makes an empty function; calling that would
  // throw.
  if (c.prepare) c.prepare(*this);
  const std::string before = snapshot();
  auto r = c.request(*this);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(error_key(r), "error.group.last_admin");
  // A refusal has to undo what the request may already have written, so the snapshot must be the
  // same to the last row.
  EXPECT_EQ(snapshot(), before);
}

TEST_P(GroupsLockOutTest, PassesWhenAnotherAdministratorRemains) {
  const LockOutCase& c = GetParam();
  if (c.prepare) c.prepare(*this);
  // Called before the snapshot, so the second administrator's own rows do not count as a change
  // made by the request.
  c.second_admin(*this);
  const std::string before = snapshot();
  auto r = c.request(*this);
  EXPECT_EQ(r.status, c.status_with_second) << r.body;
  // A success must also have changed something, or a request that was answered with 200 and did
  // nothing would pass.
  if (c.status_with_second == 200) {
    EXPECT_NE(snapshot(), before);
  } else {
    EXPECT_EQ(error_key(r), "error.group.last_admin");
    EXPECT_EQ(snapshot(), before);
  }
}

// Runs each case through both tests, named after the case instead of by number.
INSTANTIATE_TEST_SUITE_P(Groups, GroupsLockOutTest, ::testing::ValuesIn(kLockOutCases),
                         [](const ::testing::TestParamInfo<LockOutCase>& info) {
                           return info.param.name;
                         });

TEST_F(GroupsTest, TwoRemovalsAtOnceLeaveOneAdministrator) {
  // Someone who manages users and groups in default without being an administrator.
  add_user("ops", {}, {"default"});
  // ops has both keys the removals need but is not in Admin. He is therefore not counted as an
  // administrator, and he loses nothing himself when either removal goes through.
  add_custom_group("default", "Beheer", {"admin.groups", "admin.users"}, {"ops"});
  const std::string ops = add_session("ops");
  add_user("boss2", {{"default", "Admin"}}, {"default"});
  const std::string admin_group = group_id("default", "Admin");
  http::ClientResponse first;
  http::ClientResponse second;
  // Each thread writes only its own answer, and both are read after the joins, so no lock is
  // needed.
  std::thread a([&] {
    first = post(ops, "remove-user", {{"group_id", admin_group}, {"user_id", "boss"}});
  });
  std::thread b([&] {
    second = post(ops, "remove-user", {{"group_id", admin_group}, {"user_id", "boss2"}});
  });
  a.join();
  b.join();
  // Taken alone each removal is allowed, as the other administrator remains. The check and the
  // removal therefore have to be one step: if both requests checked first, both would see two
  // administrators and none would be left.
  const int passed = (first.status == 200 ? 1 : 0) + (second.status == 200 ? 1 : 0);
  EXPECT_EQ(passed, 1) << first.body << " / " << second.body;
  // Which of the two wins is left open; the test only asks that the loser gets the lock-out error
  // and no other.
  const auto& refused = first.status == 200 ? second : first;
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(error_key(refused), "error.group.last_admin");
  // Counts the rows as well, so that the answers and what is stored agree on one remaining member.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE company_id = 'default' AND group_id = ?1",
                  {admin_group}),
            1);
}

TEST_F(GroupsTest, OtherCompaniesAdminGroupsAreNoLockOut) {
  add_user("manager", {{"acme", "Admin"}}, {"acme"});
  const std::string acme_admin = group_id("acme", "Admin");
  EXPECT_EQ(post(admin_, "remove-user",
                 {{"group_id", acme_admin}, {"user_id", "manager"}, {"company_id", "acme"}})
                .status,
            200);
  // Renaming an Admin group is the very change that is refused in default. In acme it passes,
  // because the lock-out rule looks only at default.
  EXPECT_EQ(post(admin_, "update", {{"id", acme_admin}, {"name", "Beheer"}, {"company_id", "acme"}})
                .status,
            200);
  EXPECT_EQ(group_id("acme", "Beheer"), acme_admin);
  // The Admin group of default may keep its name while its description changes.
  EXPECT_EQ(post(admin_, "update",
                 {{"id", group_id("default", "Admin")}, {"name", "Admin"}, {"description", "x"}})
                .status,
            200);
}

}  // namespace
}  // namespace tallvane::api::testing
