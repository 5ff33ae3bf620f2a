// API keys and the rights behind them, through the real server: who may be
// given a key, a key that ends with its owner's access, keys refused on every
// change to who holds which rights, the digest by which a key that verified
// once is recognised without its Argon2 check (and the limit on wrong keys),
// and an invitation that expires while it is being accepted.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth_fixture.hpp"
#include "support/booking_body.hpp"

namespace tallvane::api::testing {
namespace {

using rights_json = nlohmann::json;

// Checks through a running server what an API key may do, with three users to compare: an
// installation administrator, a bookkeeper of acme, and a user linked to acme without any group.
// Each test arranges its own groups, keys or invitations and starts the server itself. The results
// are read from three places: the reply's status and error, the rows in the database, and a
// counter of password checks that shows whether a key was verified or recognised. Time limits are
// crossed by moving the fixture's clock and not by waiting.
class KeyRightsTest : public AuthTest {
 protected:
  // Unlike a fixture that starts the server here, this one leaves that to the tests, which first
  // add what they need. The company has to exist before the users that are linked to it.
  void SetUp() override {
    AuthTest::SetUp();
    add_company("acme");
    // The installation administrator, linked to default.
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("amy", {}, {"acme"});
    boss_ = add_session("boss");
  }

  // A group of `company` holding exactly `keys`, with `user` in it.
  void give_custom_group(const std::string& company, const std::string& group,
                         const std::vector<std::string>& keys, const std::string& user) {
    // The first parameter fills both id and name, so a group made here is found under the same
    // text either way.
    exec(
        "INSERT INTO groups (id, company_id, name, description, is_system) "
        "VALUES (?1, ?2, ?1, '', 0)",
        {group, company});
    for (const std::string& key : keys) {
      exec(
          "INSERT INTO group_permissions (company_id, group_id, permission_key) "
          "VALUES (?1, ?2, ?3)",
          {company, group, key});
    }
    exec("INSERT INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)",
         {company, user, group});
  }

  // Finds a group's id by its name, since every company has its own Admin group. The outer test
  // catches a failed query and the inner one a missing row; both are recorded as a failure and
  // give an empty id.
  std::string group_of(const std::string& company, const std::string& name) {
    auto row = db().query_one("SELECT id FROM groups WHERE company_id = ?1 AND name = ?2",
                              {company, name});
    EXPECT_TRUE(row && *row) << company << "/" << name;
    return row && *row ? (**row).str(0) : std::string();
  }

  // Everything that says who holds which rights, as one text.
  std::string rights_snapshot() {
    std::string out;
    // Every query yields one text column and is sorted on it, so equal contents give equal text
    // whatever order the rows are stored in. The "--" after each table keeps a row that leaves one
    // table from being mistaken for a row of the next.
    for (const char* sql :
         {"SELECT company_id || '/' || user_id || '/' || group_id FROM user_groups ORDER BY 1",
          "SELECT user_id || '/' || company_id FROM user_companies ORDER BY 1",
          "SELECT company_id || '/' || group_id || '/' || permission_key FROM group_permissions "
          "ORDER BY 1",
          "SELECT company_id || '/' || id || '/' || name FROM groups ORDER BY 1",
          "SELECT id || '/' || active FROM users ORDER BY 1",
          "SELECT id || '/' || active FROM api_keys ORDER BY 1",
          "SELECT email FROM user_invites ORDER BY 1"}) {
      auto rows = db().query(sql);
      EXPECT_TRUE(rows) << sql;
      if (!rows) continue;
      for (const auto& r : *rows) out += r.str(0) + "\n";
      out += "--\n";
    }
    return out;
  }

  int key_status(const std::string& method, const std::string& target, const std::string& key,
                 std::optional<std::string> body = std::nullopt) {
    return send(method, target, key_headers(key), std::move(body)).status;
  }

  // The helper of the same name is called by its full path because this member hides it. An id of
  // R1 gives an acme relation with the name "Relatie R1".
  std::string relation_body(const std::string& id) {
    return tallvane::testing::relation_body("acme", id, "Relatie " + id).dump();
  }

  // The counter rises with every password verification, including those the server makes while it
  // handles a request, so the difference is what the calls in run cost. Anything else that
  // verifies a password in the meantime would be counted too.
  std::uint64_t checks_during(const std::function<void()>& run) {
    const std::uint64_t before = core::password_verification_count();
    run();
    return core::password_verification_count() - before;
  }

  std::string boss_;
};

TEST_F(KeyRightsTest, AKeyIsIssuedToItsCallerOrByAnAdministratorToSomeoneWithNoMoreRights) {
  // Holds admin.api_keys in default and nothing else: no administrator.
  add_user("keeper", {}, {"default"});
  give_custom_group("default", "grp_sleutels", {"admin.api_keys"}, "keeper");
  // An installation administrator whose Admin group no longer holds
  // admin.users, which a group of its own gives the boss.
  add_user("deputy", {{"default", "Admin"}}, {"default"});
  // The Admin group loses the key for all its members, the boss included, which is why he gets it
  // back through a group of his own. From here on the boss and the deputy differ in admin.users
  // alone.
  exec(
      "DELETE FROM group_permissions WHERE company_id = 'default' AND permission_key = "
      "'admin.users' AND group_id = (SELECT id FROM groups WHERE company_id = 'default' AND "
      "name = 'Admin')");
  give_custom_group("default", "grp_gebruikers", {"admin.users"}, "boss");
  const std::string keeper = add_session("keeper");
  const std::string deputy = add_session("deputy");
  start_server();

  struct Case {
    std::string name;
    std::string caller;
    rights_json body;
    int status;
    std::string error;  // the refusal's text; empty for a key issued
  };
  // Two refusals are told apart. A caller who is no administrator may not name another owner at
  // all (api_key_owner). An administrator may, but not an owner with rights he lacks himself
  // (api_key_owner_rights). Amy has no group, so nothing she holds goes beyond the deputy. The
  // boss is not linked to acme either, yet he gets the key for the clerk that the deputy is
  // refused.
  const std::vector<Case> cases = {
      {"a key in the administrator's name",
       keeper,
       {{"name", "x"}, {"company_id", "default"}, {"user_id", "boss"}},
       403,
       "error.access_denied.api_key_owner"},
      {"a key in a colleague's name",
       keeper,
       {{"name", "x"}, {"company_id", "acme"}, {"user_id", "clerk"}},
       403,
       "error.access_denied.api_key_owner"},
      {"an administrator's key for someone holding admin.users he lacks",
       deputy,
       {{"name", "x"}, {"company_id", "default"}, {"user_id", "boss"}},
       403,
       "error.access_denied.api_key_owner_rights"},
      {"an administrator's key for a bookkeeper of a company he holds no key in",
       deputy,
       {{"name", "x"}, {"company_id", "acme"}, {"user_id", "clerk"}},
       403,
       "error.access_denied.api_key_owner_rights"},
      {"an administrator's key for a user with no keys there",
       deputy,
       {{"name", "x"}, {"company_id", "acme"}, {"user_id", "amy"}},
       200,
       ""},
      {"the full administrator's key for a bookkeeper",
       boss_,
       {{"name", "x"}, {"company_id", "acme"}, {"user_id", "clerk"}},
       200,
       ""},
      {"one's own key", keeper, {{"name", "x"}, {"company_id", "default"}}, 200, ""},
      {"one's own key, named",
       keeper,
       {{"name", "x"}, {"company_id", "default"}, {"user_id", "keeper"}},
       200,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted again for every case, because the cases that succeed leave their key behind.
    const std::int64_t keys_before = count("SELECT COUNT(*) FROM api_keys");
    auto r = as(c.caller, "POST", "/api/v1/auth/api-keys", c.body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error.empty()) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys"), keys_before + 1);
    } else {
      // Both refusals share this error key; the error text is what tells them apart.
      EXPECT_EQ(error_key(r), "error.access_denied");
      EXPECT_EQ(error_text(r), c.error);
      EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys"), keys_before);
    }
  }
  // The keeper's own key acts with his own rights: no user administration.
  auto own = as(keeper, "POST", "/api/v1/auth/api-keys",
                rights_json{{"name", "eigen"}, {"company_id", "default"}}.dump());
  ASSERT_EQ(own.status, 200) << own.body;
  // The plain key is taken from the reply that created it. It belongs to the company where the
  // keeper holds admin.api_keys, but that right does not open the list of users.
  auto users = send("GET", "/api/v1/auth/users", key_headers(body_of(own)["api_key"]));
  EXPECT_EQ(users.status, 403) << users.body;
}

TEST_F(KeyRightsTest, AnUnlinkedOwnersKeyIsRefusedOnReadAndWrite) {
  const std::string key = add_api_key("clerk", "acme");
  start_server();
  // Reading and writing both work first, so the refusals further down can be put down to the
  // unlinking.
  EXPECT_EQ(key_status("GET", "/api/v1/relations?company_id=acme", key), 200);
  EXPECT_EQ(key_status("POST", "/api/v1/relations?company_id=acme", key, relation_body("R1")), 200);

  // The list sent replaces the user's companies as a whole, so an empty one takes away acme, the
  // one he had.
  auto unlinked = as(boss_, "PUT", "/api/v1/auth/users/companies",
                     rights_json{{"user_id", "clerk"}, {"companies", rights_json::array()}}.dump());
  ASSERT_EQ(unlinked.status, 200) << unlinked.body;
  // His groups of the company went with the link.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE user_id = 'clerk'"), 0);

  // The answer is 403 and not 401: the key itself is still recognised, but its owner no longer has
  // access to the company. The count that follows shows that the refused write stored nothing.
  EXPECT_EQ(key_status("GET", "/api/v1/relations?company_id=acme", key), 403);
  EXPECT_EQ(key_status("POST", "/api/v1/relations?company_id=acme", key, relation_body("R2")), 403);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE id = 'R2'"), 0);

  // Linked again he has the company but none of his former groups back: the
  // key reads the company and writes nothing.
  auto relinked = as(boss_, "PUT", "/api/v1/auth/users/companies",
                     rights_json{{"user_id", "clerk"}, {"companies", {"acme"}}}.dump());
  ASSERT_EQ(relinked.status, 200) << relinked.body;
  EXPECT_EQ(key_status("GET", "/api/v1/relations?company_id=acme", key), 200);
  // The exact refusal is left open here; what matters is that it is not a 200 and that R3 is not
  // stored.
  EXPECT_NE(key_status("POST", "/api/v1/relations?company_id=acme", key, relation_body("R3")), 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE id = 'R3'"), 0);
}

TEST_F(KeyRightsTest, UnlinkingNeverLeavesTheInstallationWithoutAnAdministrator) {
  start_server();
  // Unlinking default would end the boss's Admin membership there.
  auto r = as(boss_, "PUT", "/api/v1/auth/users/companies",
              rights_json{{"user_id", "boss"}, {"companies", {"acme"}}}.dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(error_text(r), "error.auth.last_admin_demote");
  // The refusal comes before anything is changed: the link to default and the Admin membership are
  // both still there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_companies WHERE user_id = 'boss' AND "
                  "company_id = 'default'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE user_id = 'boss'"), 1);
}

TEST_F(KeyRightsTest, KeysAreRefusedOnEveryChangeToWhoHoldsWhichRights) {
  // A company administrator of acme (admin.groups and admin.users there).
  add_user("manager", {{"acme", "Admin"}}, {"acme"});
  start_server();
  // Both keys belong to users who hold the administrator's rights in their company. A refusal
  // below is therefore about the use of a key and not about a right its owner lacks.
  const std::string boss_key = add_api_key("boss", "default");
  const std::string manager_key = add_api_key("manager", "acme");
  const std::string acme_admin = group_of("acme", "Admin");
  const std::string default_admin = group_of("default", "Admin");
  const std::string acme_team = "grp_team";
  give_custom_group("acme", acme_team, {"report.view"}, "amy");
  // Taken after all groups, users and keys are in place, so whatever differs later was caused by
  // the requests.
  const std::string before = rights_snapshot();

  struct Case {
    std::string method;
    std::string target;
    rights_json body;
    // Points at one of the two key strings declared above, which outlive the list of cases.
    const std::string* key;
  };
  // Covers group membership, permissions, the groups themselves, users with their groups and
  // companies, password resets, new keys and invitations. Routes of both companies are tried, each
  // with the key of that company's administrator or of the installation's.
  const std::vector<Case> cases = {
      {"POST",
       "/api/v1/groups/add-user?company_id=acme",
       {{"group_id", acme_admin}, {"user_id", "amy"}},
       &manager_key},
      {"POST",
       "/api/v1/groups/add-user",
       {{"group_id", default_admin}, {"user_id", "amy"}},
       &boss_key},
      {"POST",
       "/api/v1/groups/remove-user?company_id=acme",
       {{"group_id", acme_team}, {"user_id", "amy"}},
       &manager_key},
      {"POST",
       "/api/v1/groups/set-permissions?company_id=acme",
       {{"group_id", acme_team}, {"permissions", {"admin.users", "admin.groups"}}},
       &manager_key},
      {"POST",
       "/api/v1/groups/create?company_id=acme",
       {{"name", "Sleutels"}, {"permissions", {"admin.groups"}}},
       &manager_key},
      {"POST",
       "/api/v1/groups/update?company_id=acme",
       {{"id", acme_team}, {"name", "Ander"}},
       &manager_key},
      {"POST", "/api/v1/groups/delete?company_id=acme", {{"id", acme_team}}, &manager_key},
      {"PUT",
       "/api/v1/auth/users/groups",
       {{"user_id", "amy"}, {"company_id", "default"}, {"groups", {default_admin}}},
       &boss_key},
      {"PUT",
       "/api/v1/auth/users/companies",
       {{"user_id", "amy"}, {"companies", {"default"}}},
       &boss_key},
      {"POST",
       "/api/v1/auth/users",
       {{"username", "mallory"},
        {"password", "geheim-wachtwoord"},
        {"display_name", "M"},
        {"groups", {default_admin}}},
       &boss_key},
      {"PUT", "/api/v1/auth/users/reset-password", {{"user_id", "boss"}}, &boss_key},
      {"POST", "/api/v1/auth/api-keys", {{"name", "meer"}, {"company_id", "default"}}, &boss_key},
      {"POST",
       "/api/v1/auth/invite-client",
       {{"company_id", "default"},
        {"email", "mallory@example.com"},
        {"display_name", "M"},
        {"group_ids", {default_admin}}},
       &boss_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = send(c.method, c.target, key_headers(*c.key), c.body.dump());
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(error_key(r), "error.access_denied");
    // Every route must give this same text. Any other would mean the request was refused for
    // another reason, such as its body or a missing right.
    EXPECT_EQ(error_text(r), "error.access_denied.api_key");
  }
  // One comparison after the loop covers all cases together: had any of them added, removed or
  // renamed something in the tables of the snapshot, the text would differ.
  EXPECT_EQ(rights_snapshot(), before);
  // The same key still reads what its user may read, and the manager's own
  // session still makes the change.
  EXPECT_EQ(key_status("GET", "/api/v1/groups/list?company_id=acme", manager_key), 200);
  // This repeats the first case of the list, now with the manager's session, and succeeds. The key
  // was the reason for the refusal there, not the request or his rights.
  auto by_session = as(add_session("manager"), "POST", "/api/v1/groups/add-user?company_id=acme",
                       rights_json{{"group_id", acme_admin}, {"user_id", "amy"}}.dump());
  EXPECT_EQ(by_session.status, 200) << by_session.body;
}

TEST_F(KeyRightsTest, AKeyThatVerifiedIsRecognisedWithoutItsArgonCheckUntilRevoked) {
  start_server();
  // The key is made through the API because the test needs both its plain text, to send, and its
  // id, to revoke it at the end.
  auto made =
      as(boss_, "POST", "/api/v1/auth/api-keys",
         rights_json{{"name", "robot"}, {"company_id", "acme"}, {"user_id", "clerk"}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string key = body_of(made)["api_key"];
  const std::string id = body_of(made)["id"];
  const std::string target = "/api/v1/relations?company_id=acme";

  // The first use costs one check and the five after it none, so it is the successful check that
  // makes the key known.
  EXPECT_EQ(checks_during([&] { EXPECT_EQ(key_status("GET", target, key), 200); }), 1U);
  EXPECT_EQ(checks_during([&] {
              for (int i = 0; i < 5; ++i) EXPECT_EQ(key_status("GET", target, key), 200);
            }),
            0U);

  // A change of the owner's access drops the digest: one check, then none.
  auto regrouped = as(
      boss_, "PUT", "/api/v1/auth/users/groups",
      rights_json{
          {"user_id", "clerk"}, {"company_id", "acme"}, {"groups", {group_of("acme", "Readonly")}}}
          .dump());
  ASSERT_EQ(regrouped.status, 200) << regrouped.body;
  // Two requests cost one check: the GET verifies the key again and the POST is then recognised.
  // The 403 comes from the new Readonly group, so the rights follow the change even for a
  // recognised key.
  EXPECT_EQ(checks_during([&] {
              EXPECT_EQ(key_status("GET", target, key), 200);
              EXPECT_EQ(key_status("POST", target, key, relation_body("R1")), 403);
            }),
            1U);

  // Deactivating the owner stops the key at once, cached or not.
  exec("UPDATE users SET active = 0 WHERE id = 'clerk'");
  EXPECT_EQ(key_status("GET", target, key), 401);
  exec("UPDATE users SET active = 1 WHERE id = 'clerk'");
  EXPECT_EQ(key_status("GET", target, key), 200);

  auto revoked = as(boss_, "DELETE", "/api/v1/auth/api-keys/revoke?id=" + id);
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  // A revoked key is turned down without a check, although its digest was known a moment ago. A
  // fall back to the full check would show up here as 1.
  EXPECT_EQ(checks_during([&] { EXPECT_EQ(key_status("GET", target, key), 401); }), 0U);
}

TEST_F(KeyRightsTest, WrongKeysCostOneArgonCheckPerPrefixAndWindow) {
  const std::string key = add_api_key("clerk", "acme");
  start_server();
  const std::string target = "/api/v1/relations?company_id=acme";
  // Same prefix, wrong rest.
  auto wrong = [&key](char c) { return key.substr(0, 8) + std::string(key.size() - 8, c); };

  // The first wrong key is checked and gets 401. After that the prefix is blocked, so the later
  // ones get 429 at no cost, and so does the right key, which has not been verified yet.
  EXPECT_EQ(checks_during([&] { EXPECT_EQ(key_status("GET", target, wrong('0')), 401); }), 1U);
  EXPECT_EQ(checks_during([&] {
              for (char c : {'1', '2', '3'}) EXPECT_EQ(key_status("GET", target, wrong(c)), 429);
              // Until the window ends the right key is not checked either.
              EXPECT_EQ(key_status("GET", target, key), 429);
            }),
            0U);
  // A key under another prefix is checked as usual.
  const std::string other = add_api_key("clerk", "acme");
  EXPECT_EQ(key_status("GET", target, other), 200);

  // Moves the fixture's clock past the end of the window, which frees the prefix. The right key
  // then takes its one check and is known from there on.
  clock_.advance(std::chrono::seconds(61));
  EXPECT_EQ(checks_during([&] { EXPECT_EQ(key_status("GET", target, key), 200); }), 1U);
  // Once verified, a wrong key under its prefix no longer blocks it.
  EXPECT_EQ(key_status("GET", target, wrong('4')), 401);
  // The wrong key just before has used up the new window, yet the right one still passes without a
  // check: recognition by digest comes before the limit on the prefix.
  EXPECT_EQ(checks_during([&] { EXPECT_EQ(key_status("GET", target, key), 200); }), 0U);
}

TEST_F(KeyRightsTest, AnInvitationThatExpiresWhileItIsAcceptedIsRefused) {
  start_server();
  const std::string token = "uitnodiging-die-verloopt";
  // Valid for 30 seconds on the fixture's clock, which stands still until the test moves it.
  add_invite(token, "acme", "klant@example.com", "[]", std::chrono::seconds(30));

  // The acceptance reads the open invitation, hashes the password and then
  // waits for the write lock this test holds; meanwhile the invitation expires.
  auto tx = storage::Tx::begin(db(), storage::Tx::Mode::Immediate);
  ASSERT_TRUE(tx) << tx.error().display();
  // The request needs a thread of its own because it will not return while the lock is held. With
  // std::launch::async it starts right away; a deferred call would not run before get(), long
  // after the lock was gone.
  auto accepted = std::async(std::launch::async, [&] {
    return post_json("/accept-invite",
                     rights_json{{"token", token}, {"password", "welkom-bij-acme"}}.dump());
  });
  const auto& line = db().write_queue();
  ASSERT_TRUE(line);
  // Uses real time, since the fixture's clock does not move by itself. The wait ends as soon as a
  // writer stands in line, and after four seconds at the latest, so a request that never gets
  // there cannot hang the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (line->waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Without this check the test could pass for the wrong reason: an acceptance that had not yet
  // read the invitation would find it expired on its first look.
  EXPECT_GT(line->waiting(), 0U) << "the acceptance never waited to claim";
  // 31 seconds is past the 30 of the invitation. The order matters: the clock moves after the
  // acceptance has begun to wait and before the commit lets it go on, so the expiry has to be
  // noticed when it claims.
  clock_.advance(std::chrono::seconds(31));
  ASSERT_TRUE(tx->commit());

  const http::ClientResponse r = accepted.get();
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(error_text(r), "error.invite.expired");
  // Nothing is half done: no user was made, and the invitation is still marked as unused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'klant@example.com'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_invites WHERE used_at IS NULL"), 1);
}

}  // namespace
}  // namespace tallvane::api::testing
