// User administration under /api/v1/auth through the real server: the
// administrator's set-up of accounts, their companies and memberships; the
// refusals for unknown users, companies and groups; the password rule; the
// sessions a new password ends; and who may administer users at all.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "auth_fixture.hpp"
#include "support/log_capture.hpp"

namespace tallvane::api::testing {
namespace {

using ojson = nlohmann::ordered_json;

// Sends HTTP requests to the running server, mostly with the session of one administrator, and
// then reads the tables directly, so an answer and its stored effect are checked separately. The
// fixture sets up the companies, the administrator `boss` and his session; its helpers turn group
// and user names into ids and read memberships, company links and password hashes back in sorted
// order. Refusal tests compare this state before and after a request to show that nothing was
// written. A parameterised fixture derived from it runs each way of removing the last
// administrator against each kind of second administrator.
class UserAdminTest : public AuthTest {
 protected:
  // The base SetUp runs first because the later calls build on it. `boss` gets exactly one company
  // link and one membership, both in `default`, and the row counts in the tests rest on that
  // baseline: one user, one link, one membership. A further account added here would break them.
  void SetUp() override {
    AuthTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}}, {"default"});
    start_server();
    boss_ = add_session("boss");
  }

  // Looks a group up by company and name together, because the same name exists in more than one
  // company: `default` and `acme` each have a Boekhouder with an id of its own. The outer test of
  // `row` is for a failed query, the inner one for no match. Either fails the test but still
  // returns an empty string, so the test runs on.
  std::string group_id(const std::string& company, const std::string& name) {
    auto row = db().query_one("SELECT id FROM groups WHERE company_id = ?1 AND name = ?2",
                              {company, name});
    EXPECT_TRUE(row && *row) << company << "/" << name;
    return row && *row ? (*row)->str(0) : "";
  }

  // Takes the path below /api/v1/auth and sends the request with the session in `boss_`. Without a
  // body argument the request goes out with none, which the GET and DELETE cases use.
  http::ClientResponse admin(const std::string& method, const std::string& path,
                             std::optional<std::string> body = std::nullopt) {
    return as(boss_, method, "/api/v1/auth" + path, std::move(body));
  }

  // Returns an empty string when no such user exists and reports no failure itself, so a caller
  // that needs the id has to check it.
  std::string user_id_of(const std::string& username) {
    auto row = db().query_one("SELECT id FROM users WHERE username = ?1", {username});
    return row && *row ? (*row)->str(0) : "";
  }

  // (company, group name) of each membership of the user, sorted.
  std::vector<std::pair<std::string, std::string>> memberships(const std::string& user_id) {
    std::vector<std::pair<std::string, std::string>> out;
    // The left join keeps a membership whose group does not exist in that same company and shows
    // its id in angle brackets. A row for `acme` with group id `gone` reads as ("acme", "<gone>"),
    // so a stray row fails the comparison instead of dropping out of it.
    auto rows = db().query(
        "SELECT ug.company_id, COALESCE(g.name, '<' || ug.group_id || '>') FROM user_groups ug "
        "LEFT JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id "
        "WHERE ug.user_id = ?1 ORDER BY 1, 2",
        {user_id});
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) out.emplace_back(r.str(0), r.str(1));
    }
    return out;
  }

  // Sorted by company id, so expected lists are alphabetical whatever order the request used.
  // Nothing is made distinct here, so a link stored twice would show up twice.
  std::vector<std::string> companies_of(const std::string& user_id) {
    std::vector<std::string> out;
    auto rows = db().query(
        "SELECT company_id FROM user_companies WHERE user_id = ?1 ORDER BY company_id", {user_id});
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.str(0));
    }
    return out;
  }

  // Lets a test see whether a request replaced the password by comparing the value before and
  // after, without depending on the hash format.
  std::string password_hash(const std::string& user_id) {
    auto row = db().query_one("SELECT password_hash FROM users WHERE id = ?1", {user_id});
    return row && *row ? (*row)->str(0) : "";
  }

  // Session token of `boss`, made once the server is started. Tests also use it to see whether a
  // change to an account ends or spares this session.
  std::string boss_;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Texts = std::vector<std::string>;

// Follows one account from creation to deletion. The steps depend on each other: each expected
// list is the result of the step before it.
TEST_F(UserAdminTest, AdministratorSetsUpAUserWithCompaniesGroupsAndRemovesIt) {
  const std::string bookkeeper = group_id("default", "Boekhouder");
  const std::string acme_readonly = group_id("acme", "Readonly");
  auto created = admin("POST", "/users",
                       ojson{{"username", "carla"},
                             {"password", "geheim-123"},
                             {"display_name", "Carla de Vries"},
                             {"companies", {"default", "acme"}},
                             {"groups", {bookkeeper, acme_readonly}}}
                           .dump());
  ASSERT_EQ(created.status, 200) << created.body;
  auto created_body = ojson::parse(created.body);
  // The id is read from the table and not taken from the answer, so the comparison below proves
  // that the answer names the row really stored.
  const std::string id = user_id_of("carla");
  // Stops the test on an empty or malformed id, since the later requests all name this user by it.
  ASSERT_EQ(id.size(), 36u);
  // ojson keeps the order of its keys and compares it too, so this also fixes the order of the
  // fields in the answer. The extra parentheses keep the commas inside the braces from splitting
  // the macro's arguments.
  EXPECT_EQ(created_body, (ojson{{"status", "created"}, {"id", id}}));
  // Each group lands in the listed company that owns it, nowhere else.
  EXPECT_EQ(memberships(id), (Pairs{{"acme", "Readonly"}, {"default", "Boekhouder"}}));
  EXPECT_EQ(companies_of(id), (Texts{"acme", "default"}));
  EXPECT_EQ(audit_details("create"), Texts{"carla"});
  EXPECT_FALSE(database_contains("geheim-123"));
  // The stored hash is the password's: the new user signs in with it.
  EXPECT_EQ(login("carla", "geheim-123").status, 200);

  auto updated =
      admin("PUT", "/users/update",
            ojson{{"id", id}, {"display_name", "Carla V."}, {"email", "carla@acme.nl"}}.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(ojson::parse(updated.body), (ojson{{"status", "updated"}}));
  // An absent field leaves its column alone.
  auto again = admin("PUT", "/users/update", ojson{{"id", id}, {"email", nullptr}}.dump());
  ASSERT_EQ(again.status, 200) << again.body;
  // The second update sent a null email and no display name, and neither update sent `active`. All
  // three columns must still hold their earlier values, so a null counts as absent and does not
  // clear the address.
  auto row = db().query_one("SELECT display_name, email, active FROM users WHERE id = ?1", {id});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->str(0), "Carla V.");
  EXPECT_EQ((*row)->str(1), "carla@acme.nl");
  EXPECT_EQ((*row)->int64(2), 1);

  // The list replaces the user's groups within `acme`: Readonly is sent again because leaving it
  // out would remove it.
  auto grouped = admin("PUT", "/users/groups",
                       ojson{{"user_id", id},
                             {"company_id", "acme"},
                             {"groups", {group_id("acme", "Boekhouder"), acme_readonly}}}
                           .dump());
  ASSERT_EQ(grouped.status, 200) << grouped.body;
  EXPECT_EQ(ojson::parse(grouped.body), (ojson{{"status", "updated"}, {"groups", 2}}));
  // Only the body's company changes; default keeps its membership.
  EXPECT_EQ(memberships(id),
            (Pairs{{"acme", "Boekhouder"}, {"acme", "Readonly"}, {"default", "Boekhouder"}}));

  // The company list is a replacement too: the account was linked to `acme` and `default`, and
  // sending `acme` alone drops the link to `default`.
  auto linked =
      admin("PUT", "/users/companies", ojson{{"user_id", id}, {"companies", {"acme"}}}.dump());
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(ojson::parse(linked.body), (ojson{{"status", "updated"}, {"companies", 1}}));
  EXPECT_EQ(companies_of(id), Texts{"acme"});

  // Gives the account a session and an API key first, so the zero counts after the delete show
  // that those rows were removed and not merely never there.
  add_session(id);
  add_api_key(id, "acme");
  auto deleted = admin("DELETE", "/users/delete?id=" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(ojson::parse(deleted.body), (ojson{{"status", "deleted"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = ?1", {id}), 0);
  // No membership is left behind to count or to come back with a reused id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE user_id = ?1", {id}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_companies WHERE user_id = ?1", {id}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id = ?1", {id}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys WHERE user_id = ?1", {id}), 0);
}

TEST_F(UserAdminTest, ListShowsEveryAccountWithItsCompaniesAndGroupsInOrder) {
  // The groups are given out of order, and one lies in `default` although the account is linked to
  // `acme` only. The list must show it all the same, since memberships and company links are
  // stored apart.
  add_user("u-zed", {{"acme", "Readonly"}, {"default", "Boekhouder"}, {"acme", "Api"}}, {"acme"},
           /*active=*/false, "Zed");
  add_user("u-amy", {}, {}, true, "Amy");
  exec("UPDATE users SET email = 'amy@example.nl', totp_enabled = 1 WHERE id = 'u-amy'");
  // A membership of a group that does not exist is not shown.
  exec("INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('acme', 'u-amy', 'gone')");

  // The query names `acme`, yet the answer must also hold `boss`, who is only in `default`, and
  // `u-amy`, who has no company. The parameter does not narrow the list.
  auto r = admin("GET", "/users?company_id=acme");
  ASSERT_EQ(r.status, 200) << r.body;
  // The creation time is set when the row is made, so the expected value has to be read back from
  // the table.
  auto created_at = [&](const std::string& id) {
    auto row = db().query_one("SELECT created_at FROM users WHERE id = ?1", {id});
    return row && *row ? (*row)->str(0) : "";
  };
  auto group = [&](const std::string& company, const std::string& name) {
    return ojson{{"id", group_id(company, name)}, {"name", name}, {"company_id", company}};
  };
  // The accounts were added as boss, u-zed, u-amy but are expected as boss, u-amy, u-zed, so
  // insertion order does not decide; nor does the display name, which would put Amy first. Groups
  // are ordered by name across companies: Api of `acme`, Boekhouder of `default`, Readonly of
  // `acme`.
  const ojson expected = {
      {"items",
       {
           {{"id", "boss"},
            {"username", "boss"},
            {"display_name", "User boss"},
            {"active", true},
            {"created_at", created_at("boss")},
            {"email", nullptr},
            {"totp_enabled", false},
            {"companies", {"default"}},
            {"groups", {group("default", "Admin")}}},
           {{"id", "u-amy"},
            {"username", "u-amy"},
            {"display_name", "Amy"},
            {"active", true},
            {"created_at", created_at("u-amy")},
            {"email", "amy@example.nl"},
            {"totp_enabled", true},
            {"companies", ojson::array()},
            {"groups", ojson::array()}},
           {{"id", "u-zed"},
            {"username", "u-zed"},
            {"display_name", "Zed"},
            {"active", false},
            {"created_at", created_at("u-zed")},
            {"email", nullptr},
            {"totp_enabled", false},
            {"companies", {"acme"}},
            {"groups",
             {group("acme", "Api"), group("default", "Boekhouder"), group("acme", "Readonly")}}},
       }}};
  EXPECT_EQ(ojson::parse(r.body), expected);
  // Searches the raw text, so the name of the hash column may not occur anywhere in the answer, at
  // any depth.
  EXPECT_EQ(r.body.find("password_hash"), std::string::npos);
}

TEST_F(UserAdminTest, CreateRules) {
  const std::string bookkeeper = group_id("default", "Boekhouder");
  // Without companies the account gets `default` and its groups there.
  auto plain = admin("POST", "/users",
                     ojson{{"username", "dirk"},
                           {"password", "wachtwoord"},
                           {"display_name", "Dirk"},
                           {"groups", {bookkeeper, bookkeeper}}}
                         .dump());
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(companies_of(user_id_of("dirk")), Texts{"default"});
  // The same group id was sent twice and must give a single membership row.
  EXPECT_EQ(memberships(user_id_of("dirk")), (Pairs{{"default", "Boekhouder"}}));

  // Role column filled as legacy rows expect.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'dirk' AND role = 'Boekhouder'"), 1);

  // Only the fields in which a case differs from the valid body built in the loop; `key` is the
  // error key expected in the answer.
  struct Case {
    std::string name;
    ojson body;
    int status;
    std::string key;
  };
  const std::string acme_admin = group_id("acme", "Admin");
  // An absent company list means `default`, but an explicit empty one stays empty, so a group of
  // `default` is then unknown. A group that exists in a company not listed gets the same error as
  // one that does not exist at all. Only the taken username answers 409.
  const std::vector<Case> cases = {
      {"no groups", {{"companies", {"acme"}}}, 400, "error.user.groups_required"},
      {"empty groups", {{"groups", ojson::array()}}, 400, "error.user.groups_required"},
      {"unknown company",
       {{"companies", {"default", "nope"}}, {"groups", {bookkeeper}}},
       400,
       "error.invalid_company_id"},
      {"unknown group", {{"groups", {bookkeeper, "grp_none"}}}, 400, "error.user.unknown_group"},
      {"group of an unlisted company",
       {{"companies", {"default"}}, {"groups", {acme_admin}}},
       400,
       "error.user.unknown_group"},
      {"no company for the groups",
       {{"companies", ojson::array()}, {"groups", {bookkeeper}}},
       400,
       "error.user.unknown_group"},
      {"username taken",
       {{"username", "dirk"}, {"groups", {bookkeeper}}},
       409,
       "error.already_exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ojson body = {{"username", "nieuw"}, {"password", "wachtwoord"}, {"display_name", "Nieuw"}};
    // The case's fields are laid over the valid body. "username taken" thus replaces `nieuw` with
    // `dirk`, while "no groups" stays without groups because the base body has none.
    for (const auto& [key, value] : c.body.items()) body[key] = value;
    auto r = admin("POST", "/users", body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_key(r), c.key);
    // Nothing of the refused account is written.
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2);
    // The two rows in each table belong to `boss` and `dirk`: one link to `default` each and,
    // below, one membership each, since the repeated group of `dirk` was stored once.
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_companies"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups"), 2);
    EXPECT_EQ(audit_details("create"), Texts{"dirk"});
  }
}

// Runs each password through both ways of giving one, setting it for an existing user and creating
// a new user, so the two cannot drift apart in their rule.
TEST_F(UserAdminTest, PasswordsShorterThanSixBytesAreRefused) {
  add_user("u1", {{"default", "Boekhouder"}}, {"default"});
  const std::string bookkeeper = group_id("default", "Boekhouder");
  struct Case {
    std::string password;
    bool accepted;
  };
  // Bytes count, not characters: "ééé" is six bytes.
  const std::vector<Case> cases = {
      {"", false}, {"12345", false}, {"éé", false}, {"123456", true}, {"ééé", true}};
  // Counts the accounts created so far and also names the next one. The three refused passwords
  // all try `n0`, which stays free because nothing is stored; "123456" then creates `n0` and "ééé"
  // creates `n1`.
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // Read again in each round, because an accepted password changes the hash the next round has
    // to compare with.
    const std::string before = password_hash("u1");
    auto set = admin("PUT", "/users/password",
                     ojson{{"user_id", "u1"}, {"new_password", c.password}}.dump());
    auto create = admin("POST", "/users",
                        ojson{{"username", "n" + std::to_string(made)},
                              {"password", c.password},
                              {"display_name", "N"},
                              {"groups", {bookkeeper}}}
                            .dump());
    if (c.accepted) {
      EXPECT_EQ(set.status, 200) << set.body;
      EXPECT_EQ(create.status, 200) << create.body;
      EXPECT_NE(password_hash("u1"), before);
      ++made;
    } else {
      for (const auto* r : {&set, &create}) {
        EXPECT_EQ(r->status, 400) << r->body;
        EXPECT_EQ(error_key(*r), "error.auth.password_min_length");
      }
      EXPECT_EQ(password_hash("u1"), before);
    }
    // The fixed two are `boss` and `u1`. After the last case `made` is 2 and the table holds four
    // users.
    EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 2 + made);
  }
}

TEST_F(UserAdminTest, SettingAPasswordEndsEveryOtherSessionOfTheUser) {
  add_user_with_password("u1", "els", "oud-wachtwoord", {{"default", "Boekhouder"}}, {"default"});
  const std::string first = add_session("u1");
  // One session comes from the fixture's helper and this one from a real login, so both kinds must
  // end with the password change.
  const std::string second = session_header_token(login("els", "oud-wachtwoord"));
  ASSERT_FALSE(second.empty());
  // Proves that the session works beforehand; without this, the 401 below could have another cause
  // than the new password.
  ASSERT_EQ(get("/me", session_headers(first)).status, 200);

  auto r = admin("PUT", "/users/password",
                 ojson{{"user_id", "u1"}, {"new_password", "nieuw-wachtwoord"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ojson::parse(r.body), (ojson{{"status", "password_changed"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id = 'u1'"), 0);
  EXPECT_EQ(get("/me", session_headers(first)).status, 401);
  EXPECT_EQ(get("/me", session_headers(second)).status, 401);
  // The administrator's session must survive: only sessions of the user whose password changed are
  // ended.
  EXPECT_EQ(get("/me", session_headers(boss_)).status, 200);
  EXPECT_EQ(login("els", "oud-wachtwoord").status, 401);
  EXPECT_EQ(login("els", "nieuw-wachtwoord").status, 200);
  EXPECT_FALSE(database_contains("nieuw-wachtwoord"));
}

TEST_F(UserAdminTest, ResetGivesATemporaryPasswordOnlyInTheAnswer) {
  add_user_with_password("u1", "els", "oud-wachtwoord", {{"default", "Boekhouder"}}, {"default"});
  const std::string session = add_session("u1");
  // Starts before the first reset and at the lowest level, so even a trace line that held the
  // password would be caught.
  tallvane::testing::LogCapture log("trace");

  // Resets the password, checks the whole shape of the answer and returns the temporary password.
  // It uses EXPECT throughout, because the ASSERT macros return without a value and cannot be used
  // in a lambda that returns a string.
  auto reset = [&] {
    auto r = admin("PUT", "/users/reset-password", ojson{{"user_id", "u1"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // With exceptions switched off, a body that is not JSON gives a discarded value here instead
    // of a parse exception.
    auto body = ojson::parse(r.body, nullptr, false);
    EXPECT_EQ(body.size(), 3u);
    EXPECT_EQ(body["status"], "password_reset");
    EXPECT_EQ(body["message"],
              "Give this temporary password to the user. They should change it immediately.");
    std::vector<std::string> keys;
    // Collects the keys in the order of the answer, so a reordered, renamed or extra field fails
    // the comparison.
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (Texts{"status", "temporary_password", "message"}));
    return body.value("temporary_password", std::string());
  };
  const std::string temporary = reset();
  // Stops here on a missing password: the searches of the database and the log below mean
  // something only with a real value to look for.
  ASSERT_EQ(temporary.size(), 12u);
  EXPECT_EQ(temporary.find_first_not_of("0123456789abcdef"), std::string::npos) << temporary;

  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id = 'u1'"), 0);
  EXPECT_EQ(get("/me", session_headers(session)).status, 401);
  EXPECT_EQ(login("els", "oud-wachtwoord").status, 401);
  EXPECT_EQ(login("els", temporary).status, 200);

  // The audit entry tells which administrator did the reset; the lines below check that the
  // password itself is in neither the database nor the log.
  EXPECT_EQ(audit_details("admin_reset_password"), Texts{"by admin boss"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'admin_reset_password' "
                  "AND company_id = 'system' AND entity_type = 'user' AND entity_id = 'u1'"),
            1);
  EXPECT_FALSE(database_contains(temporary));
  EXPECT_FALSE(log.contains(temporary));

  // A second reset must give a different password and make the first one useless, so two resets in
  // a row leave only the latest valid.
  const std::string next = reset();
  EXPECT_NE(next, temporary);
  EXPECT_EQ(login("els", temporary, "203.0.113.8").status, 401);
  EXPECT_EQ(login("els", next, "203.0.113.8").status, 200);
  EXPECT_FALSE(log.contains(next));
}

TEST_F(UserAdminTest, AnIdThatNamesNoUserIsNotFound) {
  // A real group id, so that the unknown user is the only thing wrong in the request and the 404
  // cannot stem from the group.
  const std::string bookkeeper = group_id("default", "Boekhouder");
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"PUT", "/users/update", ojson{{"id", "ghost"}, {"active", false}}.dump()},
      {"DELETE", "/users/delete?id=ghost", std::nullopt},
      {"PUT", "/users/groups", ojson{{"user_id", "ghost"}, {"groups", {bookkeeper}}}.dump()},
      {"PUT", "/users/companies", ojson{{"user_id", "ghost"}, {"companies", {"default"}}}.dump()},
      {"PUT", "/users/password",
       ojson{{"user_id", "ghost"}, {"new_password", "wachtwoord"}}.dump()},
      {"PUT", "/users/reset-password", ojson{{"user_id", "ghost"}}.dump()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = admin(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(error_key(r), "error.not_found");
    EXPECT_EQ(body_of(r)["error_params"]["entity"], "User") << r.body;
  }
  // A refusal must leave neither memberships under the unknown id nor an audit entry that claims
  // the change took place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE user_id = 'ghost'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_id = 'ghost'"), 0);
  // Without an id there is nobody to delete either.
  EXPECT_EQ(admin("DELETE", "/users/delete").status, 404);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(UserAdminTest, GroupAndCompanyChangesCheckEveryIdAndWriteAllOrNothing) {
  // The user starts with a group and a link in each of both companies, so a partly applied change
  // would show on either side.
  add_user("u1", {{"default", "Boekhouder"}, {"acme", "Readonly"}}, {"default", "acme"});
  const Pairs groups_before = memberships("u1");
  const Texts companies_before = companies_of("u1");
  struct Case {
    std::string name;
    std::string path;
    ojson body;
    std::string key;
  };
  // Where a list has several entries, a valid one comes first: `default`'s Api before `acme`'s,
  // and `acme` before `nope`. The refusal must hold the valid entry back too. In the first case
  // company and group are both unknown, and the company is what gets reported.
  const std::vector<Case> cases = {
      {"unknown company for groups",
       "/users/groups",
       {{"user_id", "u1"}, {"company_id", "nope"}, {"groups", {"grp_x"}}},
       "error.invalid_company_id"},
      {"group of another company",
       "/users/groups",
       {{"user_id", "u1"}, {"groups", {group_id("default", "Api"), group_id("acme", "Api")}}},
       "error.user.unknown_group"},
      {"unknown group",
       "/users/groups",
       {{"user_id", "u1"}, {"company_id", "acme"}, {"groups", {"grp_none"}}},
       "error.user.unknown_group"},
      {"unknown company in the list",
       "/users/companies",
       {{"user_id", "u1"}, {"companies", {"acme", "nope"}}},
       "error.invalid_company_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = admin("PUT", c.path, c.body.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(error_key(r), c.key);
    EXPECT_EQ(memberships("u1"), groups_before);
    EXPECT_EQ(companies_of("u1"), companies_before);
  }

  // Repeated ids store one row and count as sent; no company means `default`.
  const std::string api = group_id("default", "Api");
  auto repeated =
      admin("PUT", "/users/groups", ojson{{"user_id", "u1"}, {"groups", {api, api}}}.dump());
  ASSERT_EQ(repeated.status, 200) << repeated.body;
  EXPECT_EQ(ojson::parse(repeated.body), (ojson{{"status", "updated"}, {"groups", 2}}));
  // Boekhouder in `default` has been replaced by Api, stored once although the answer counted 2.
  // Readonly in `acme` is untouched because the request did not concern that company.
  EXPECT_EQ(memberships("u1"), (Pairs{{"acme", "Readonly"}, {"default", "Api"}}));

  // An empty list clears one company; for a company that does not exist it
  // changes nothing.
  for (const std::string company : {"acme", "nope"}) {
    auto cleared =
        admin("PUT", "/users/groups",
              ojson{{"user_id", "u1"}, {"company_id", company}, {"groups", ojson::array()}}.dump());
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    EXPECT_EQ(ojson::parse(cleared.body), (ojson{{"status", "updated"}, {"groups", 0}}));
  }
  EXPECT_EQ(memberships("u1"), (Pairs{{"default", "Api"}}));

  // Unlike the groups of the last administrator, the company links of this user may be emptied
  // altogether.
  auto none = admin("PUT", "/users/companies",
                    ojson{{"user_id", "u1"}, {"companies", ojson::array()}}.dump());
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(ojson::parse(none.body), (ojson{{"status", "updated"}, {"companies", 0}}));
  EXPECT_TRUE(companies_of("u1").empty());
  auto twice = admin("PUT", "/users/companies",
                     ojson{{"user_id", "u1"}, {"companies", {"acme", "acme", "default"}}}.dump());
  ASSERT_EQ(twice.status, 200) << twice.body;
  // The answer counts the three entries sent, while the check below finds two links, since `acme`
  // was named twice.
  EXPECT_EQ(ojson::parse(twice.body), (ojson{{"status", "updated"}, {"companies", 3}}));
  EXPECT_EQ(companies_of("u1"), (Texts{"acme", "default"}));
}

TEST_F(UserAdminTest, OnlyAnAdministratorOfDefaultManagesUsers) {
  add_user("clerk", {{"default", "Boekhouder"}}, {"default"});
  // Holds admin.users, but in acme only.
  add_user("acme-admin", {{"acme", "Admin"}}, {"acme"});
  // The target of the forbidden requests. It is a separate account, so a change that slipped
  // through would show in its row, links or memberships.
  add_user("u1", {{"default", "Readonly"}}, {"default"});
  const std::string readonly = group_id("default", "Readonly");
  struct Route {
    std::string method;
    std::string path;
    std::optional<std::string> body;
  };
  // One entry for each route, with a complete body where the route takes one. The bodies have to
  // be valid, since an incomplete one is refused before the caller's rights are looked at. Most
  // would visibly change `u1` if they were let through.
  const std::vector<Route> routes = {
      {"GET", "/users", std::nullopt},
      {"POST", "/users",
       ojson{{"username", "x"},
             {"password", "wachtwoord"},
             {"display_name", "X"},
             {"groups", {readonly}}}
           .dump()},
      {"PUT", "/users/update", ojson{{"id", "u1"}, {"active", false}}.dump()},
      {"DELETE", "/users/delete?id=u1", std::nullopt},
      {"PUT", "/users/groups", ojson{{"user_id", "u1"}, {"groups", ojson::array()}}.dump()},
      {"PUT", "/users/companies", ojson{{"user_id", "u1"}, {"companies", ojson::array()}}.dump()},
      {"PUT", "/users/password", ojson{{"user_id", "u1"}, {"new_password", "wachtwoord"}}.dump()},
      {"PUT", "/users/reset-password", ojson{{"user_id", "u1"}}.dump()},
  };
  struct Caller {
    std::string name;
    http::Headers headers;
    int status;
    // The handler's refusal; none where the frame may refuse first with a
    // bare answer (no credential, a key bound to another company).
    std::optional<std::string> error;
  };
  // The last caller is `boss` himself with a key bound to `acme`. It must get 403 although his
  // session is allowed everywhere: the company the key is bound to counts, not only who owns it.
  const std::vector<Caller> callers = {
      {"no credential", {}, 401, std::nullopt},
      {"session of a bookkeeper", session_headers(add_session("clerk")), 403,
       "error.access_denied.admin_only"},
      {"administrator of another company", session_headers(add_session("acme-admin")), 403,
       "error.access_denied.admin_only"},
      {"API key of a bookkeeper", key_headers(add_api_key("clerk", "default")), 403,
       "error.access_denied.admin_only"},
      {"administrator's API key bound elsewhere", key_headers(add_api_key("boss", "acme")), 403,
       std::nullopt},
  };
  const std::string hash_before = password_hash("u1");
  // Every caller tries every route, five times eight requests, so a single route without the check
  // fails under its own trace.
  for (const Caller& caller : callers) {
    for (const Route& route : routes) {
      SCOPED_TRACE(caller.name + ": " + route.method + " " + route.path);
      auto r = send(route.method, "/api/v1/auth" + route.path, caller.headers, route.body);
      EXPECT_EQ(r.status, caller.status) << r.body;
      if (caller.error) {
        // The key is the same for all these refusals; the specific reason is in the error text.
        EXPECT_EQ(error_key(r), "error.access_denied");
        EXPECT_EQ(error_text(r), *caller.error);
      }
    }
  }
  // Nothing was changed by any of them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 4);
  // Reads the column itself and not a number of rows, so 1 means that `u1` is still active.
  EXPECT_EQ(count("SELECT active FROM users WHERE id = 'u1'"), 1);
  EXPECT_EQ(memberships("u1"), (Pairs{{"default", "Readonly"}}));
  EXPECT_EQ(companies_of("u1"), Texts{"default"});
  EXPECT_EQ(password_hash("u1"), hash_before);
  EXPECT_TRUE(audit_details("admin_reset_password").empty());

  // The body is read before the caller is judged: a malformed one is refused
  // as such, even for someone who may not administer users.
  auto malformed = send("POST", "/api/v1/auth/users", session_headers(add_session("clerk")),
                        R"({"username":"x"})");
  // The body lacks a password and a display name. Missing groups alone answer 400 in CreateRules,
  // so the 422 belongs to fields the request cannot do without.
  EXPECT_EQ(malformed.status, 422) << malformed.body;

  // An administrator's API key bound to `default` acts with his keys there.
  auto by_key = send("GET", "/api/v1/auth/users", key_headers(add_api_key("boss", "default")));
  EXPECT_EQ(by_key.status, 200) << by_key.body;
}

TEST_F(UserAdminTest, ACreateThatFailsHalfwayLeavesNoAccount) {
  // Needed as a second company whose memberships can be refused while those of `default` still
  // pass, so the failure can come after other rows have been written.
  add_company("beta");
  // The memberships are the last rows written; refusing one must undo the
  // account and its company links as well.
  exec(
      "CREATE TRIGGER test_refuse_membership BEFORE INSERT ON user_groups "
      "WHEN NEW.company_id = 'beta' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  const ojson body = {{"username", "frank"},
                      {"password", "wachtwoord"},
                      {"display_name", "Frank"},
                      {"companies", {"default", "beta"}},
                      {"groups", {group_id("default", "Readonly"), group_id("beta", "Readonly")}}};
  auto r = admin("POST", "/users", body.dump());
  // In SQLite, ABORT undoes only the failing statement and leaves earlier ones in the transaction
  // standing. The counts below therefore hold only if the whole transaction is rolled back; they
  // are the single rows of `boss`.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_companies"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups"), 1);
  EXPECT_TRUE(audit_details("create").empty());

  // The identical body must now succeed. Had the failed attempt left the account behind, the
  // username would be taken and the answer 409.
  exec("DROP TRIGGER test_refuse_membership");
  auto again = admin("POST", "/users", body.dump());
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(memberships(user_id_of("frank")),
            (Pairs{{"beta", "Readonly"}, {"default", "Readonly"}}));
}

TEST_F(UserAdminTest, ARefusedDeactivationChangesNoOtherField) {
  // `boss` is the only administrator, so the deactivation is refused. The name and email in the
  // same request are allowed by themselves, which shows whether they were written before the
  // refusal.
  auto r = admin(
      "PUT", "/users/update",
      ojson{
          {"id", "boss"}, {"display_name", "Baas"}, {"email", "baas@example.nl"}, {"active", false}}
          .dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(error_key(r), "error.auth.last_admin");
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 'boss' AND display_name = 'User boss' "
                  "AND email IS NULL AND active = 1"),
            1);
  // Reactivating or renaming is never refused.
  auto rename = admin("PUT", "/users/update",
                      ojson{{"id", "boss"}, {"display_name", "Baas"}, {"active", true}}.dump());
  EXPECT_EQ(rename.status, 200) << rename.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE display_name = 'Baas'"), 1);
}

// --- The last administrator ----------------------------------------------

enum class AdminChange { Deactivate, Delete, Demote, DemoteToNothing };
// Describes the second account. The values serve as indexes into the names in lock_out_case_name,
// so a new or moved entry must be put at the same place there.
enum class OtherAdmin { None, ActiveInDefault, InactiveInDefault, AdminOfAnotherCompanyOnly };

using UserLockOutCase = std::tuple<AdminChange, OtherAdmin>;

// Joins the two names of a case into its test name: Demote (2) with InactiveInDefault (2) gives
// "DemoteWithInactiveAdmin". Test names have to be unique within the suite and hold no spaces.
std::string lock_out_case_name(const ::testing::TestParamInfo<UserLockOutCase>& info) {
  const char* changes[] = {"Deactivate", "Delete", "Demote", "DemoteToNothing"};
  const char* others[] = {"Alone", "WithSecondAdmin", "WithInactiveAdmin",
                          "WithAdminOfAnotherCompany"};
  return std::string(changes[static_cast<int>(std::get<0>(info.param))]) +
         others[static_cast<int>(std::get<1>(info.param))];
}

// Takes the whole set-up from UserAdminTest and adds only GetParam(). Each combination thus starts
// from a fresh SetUp with `boss` as the sole administrator.
class LastAdministratorTest : public UserAdminTest,
                              public ::testing::WithParamInterface<UserLockOutCase> {};

// The administrator changes his own account; only a second active member of
// the Admin group of `default` lets the change through.
TEST_P(LastAdministratorTest, IsNeverTakenAway) {
  const auto [change, other] = GetParam();
  switch (other) {
    case OtherAdmin::None:
      break;
    case OtherAdmin::ActiveInDefault:
      add_user("second", {{"default", "Admin"}}, {"default"});
      break;
    case OtherAdmin::InactiveInDefault:
      add_user("second", {{"default", "Admin"}}, {"default"}, /*active=*/false);
      break;
    case OtherAdmin::AdminOfAnotherCompanyOnly:
      add_user("second", {{"acme", "Admin"}}, {"acme"});
      break;
  }
  http::ClientResponse r;
  std::string refusal;
  // Each kind of change has its own error key, so a refusal by the wrong check is noticed. The two
  // demotions differ in form: one swaps Admin for another group and leaves the company to its
  // default, the other names `default` and sends an empty list.
  switch (change) {
    case AdminChange::Deactivate:
      r = admin("PUT", "/users/update", ojson{{"id", "boss"}, {"active", false}}.dump());
      refusal = "error.auth.last_admin";
      break;
    case AdminChange::Delete:
      r = admin("DELETE", "/users/delete?id=boss");
      refusal = "error.auth.last_admin_delete";
      break;
    case AdminChange::Demote:
      r = admin("PUT", "/users/groups",
                ojson{{"user_id", "boss"}, {"groups", {group_id("default", "Boekhouder")}}}.dump());
      refusal = "error.auth.last_admin_demote";
      break;
    case AdminChange::DemoteToNothing:
      r = admin(
          "PUT", "/users/groups",
          ojson{{"user_id", "boss"}, {"company_id", "default"}, {"groups", ojson::array()}}.dump());
      refusal = "error.auth.last_admin_demote";
      break;
  }
  // An inactive Admin, or an Admin of `acme`, does not count as a replacement; both end like
  // having no second account at all.
  const bool allowed = other == OtherAdmin::ActiveInDefault;
  if (allowed) {
    EXPECT_EQ(r.status, 200) << r.body;
  } else {
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(error_key(r), refusal);
  }
  const bool demoted = change == AdminChange::Demote || change == AdminChange::DemoteToNothing;
  // A refused change leaves everything as it was. Of the allowed ones, a demotion keeps the
  // account active but takes the membership, a deactivation does the reverse, and a delete takes
  // both. For an allowed delete both flags are false, so no active row, no membership and a 401
  // are expected.
  const bool still_active = !allowed || demoted;
  const bool still_admin = !allowed || change == AdminChange::Deactivate;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 'boss' AND active = 1"),
            still_active ? 1 : 0);
  EXPECT_EQ(memberships("boss") == (Pairs{{"default", "Admin"}}), still_admin);
  // The session follows the account, not the rights: after an allowed demotion it still works,
  // after a deactivation or delete it answers 401.
  EXPECT_EQ(get("/me", session_headers(boss_)).status, still_active ? 200 : 401);
}

// Four changes times four kinds of second account give sixteen tests; only the four with an active
// second administrator of `default` expect success.
INSTANTIATE_TEST_SUITE_P(UserAdmin, LastAdministratorTest,
                         ::testing::Combine(::testing::Values(AdminChange::Deactivate, AdminChange::Delete,
                                                              AdminChange::Demote,
                                                              AdminChange::DemoteToNothing),
                                            ::testing::Values(OtherAdmin::None, OtherAdmin::ActiveInDefault,
                                                              OtherAdmin::InactiveInDefault,
                                                              OtherAdmin::AdminOfAnotherCompanyOnly)),
                         lock_out_case_name);

// The id of another company's Admin group once let the last administrator be
// demoted in `default`: it is no group of `default`, so it is refused and the
// membership stays.
TEST_F(UserAdminTest, AnotherCompanysAdminGroupDoesNotLetTheLastAdministratorGo) {
  auto r = admin("PUT", "/users/groups",
                 ojson{{"user_id", "boss"}, {"groups", {group_id("acme", "Admin")}}}.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  // Asks only for some error key, not a particular one, since the point here is that the
  // membership stays.
  EXPECT_NE(error_key(r).find("error."), std::string::npos);
  EXPECT_EQ(memberships("boss"), (Pairs{{"default", "Admin"}}));

  // Becoming Admin of acme too does not make acme's group count for default.
  auto in_acme = admin(
      "PUT", "/users/groups",
      ojson{{"user_id", "boss"}, {"company_id", "acme"}, {"groups", {group_id("acme", "Admin")}}}
          .dump());
  ASSERT_EQ(in_acme.status, 200) << in_acme.body;
  // `boss` is now Admin in two companies, yet emptying his groups in `default` must still fail, as
  // only that company's Admin group is counted.
  auto demote =
      admin("PUT", "/users/groups", ojson{{"user_id", "boss"}, {"groups", ojson::array()}}.dump());
  EXPECT_EQ(demote.status, 400) << demote.body;
  EXPECT_EQ(error_key(demote), "error.auth.last_admin_demote");
  EXPECT_EQ(memberships("boss"), (Pairs{{"acme", "Admin"}, {"default", "Admin"}}));
}

// Two administrators each removing the other at the same moment: the checks
// run inside the changes' own transactions, so one of them must lose.
TEST_F(UserAdminTest, ConcurrentRemovalsOfTheLastTwoAdministratorsLeaveOne) {
  add_user("second", {{"default", "Admin"}}, {"default"});
  const std::string second = add_session("second");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Undoes the deactivation of the round before straight in the table, so each round starts with
    // two active administrators.
    exec("UPDATE users SET active = 1");
    http::ClientResponse a;
    http::ClientResponse b;
    // Each thread writes only its own response, and both are joined before either is read, so the
    // responses need no lock.
    std::thread first([&] {
      a = as(boss_, "PUT", "/api/v1/auth/users/update",
             ojson{{"id", "second"}, {"active", false}}.dump());
    });
    std::thread other([&] {
      b = as(second, "PUT", "/api/v1/auth/users/update",
             ojson{{"id", "boss"}, {"active", false}}.dump());
    });
    first.join();
    other.join();
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE active = 1"), 1);
    // Adds the two comparisons as 0 or 1, so exactly one request may succeed. The loser's status
    // is left open, since it depends on how the two requests interleave.
    EXPECT_EQ((a.status == 200) + (b.status == 200), 1) << a.body << " / " << b.body;
  }
}

}  // namespace
}  // namespace tallvane::api::testing
