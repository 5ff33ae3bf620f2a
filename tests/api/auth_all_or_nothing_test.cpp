// Sign-in flows that write more than one row write all of it or nothing:
// a failure halfway (a test trigger that refuses the next write) answers as a
// failure and leaves no trace, and a session is made only once everything it
// depends on was read.
#include <gtest/gtest.h>

#include <chrono>

#include "auth_fixture.hpp"
#include "identity/sessions.hpp"

namespace tallvane::api::testing {
namespace {

using sorted_json = nlohmann::json;
using std::chrono::hours;
using std::chrono::seconds;

class AllOrNothingTest : public AuthTest {
 protected:
  std::string password_hash(const std::string& user_id) {
    auto row = db().query_one("SELECT password_hash FROM users WHERE id = ?1", {user_id});
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->str(0) : "";
  }
};

TEST_F(AllOrNothingTest, ResetByCodeThatFailsHalfwayChangesNothing) {
  add_user_with_password("u1", "carol", "oud-wachtwoord", {}, {"default"});
  start_server();
  add_reset_code("a1b2-c3d4", "u1", hours(1));
  add_session("u1");
  const std::string before = password_hash("u1");
  // The code is used up first; the password change is refused after it.
  exec(
      "CREATE TRIGGER test_refuse_password BEFORE UPDATE OF password_hash ON users "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto r =
      post_json("/reset-password-token",
                sorted_json{{"token", "a1b2-c3d4"}, {"new_password", "nieuw-wachtwoord"}}.dump());
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(count("SELECT used FROM password_reset_tokens"), 0);
  EXPECT_EQ(password_hash("u1"), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id = 'u1'"), 1);
  EXPECT_TRUE(audit_details("password_reset_completed").empty());

  exec("DROP TRIGGER test_refuse_password");
  auto again =
      post_json("/reset-password-token",
                sorted_json{{"token", "a1b2-c3d4"}, {"new_password", "nieuw-wachtwoord"}}.dump());
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST_F(AllOrNothingTest, FirstRunSetupThatFailsHalfwayLeavesNoUser) {
  start_server();
  exec(
      "CREATE TRIGGER test_refuse_link BEFORE INSERT ON user_companies "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto r = post_json("/setup", R"({"username":"beheer","password":"geheim"})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  EXPECT_TRUE(audit_details("setup_admin").empty());
  EXPECT_EQ(body_of(get("/needs-setup")), sorted_json({{"needs_setup", true}}));

  exec("DROP TRIGGER test_refuse_link");
  EXPECT_EQ(post_json("/setup", R"({"username":"beheer","password":"geheim"})").status, 200);
}

// A setup whose user cannot be made an administrator (the membership insert
// writes nothing, or there is no Admin group) fails whole.
TEST_F(AllOrNothingTest, FirstRunSetupThatCannotMakeAnAdministratorLeavesNoUser) {
  start_server();
  exec(
      "CREATE TRIGGER test_skip_membership BEFORE INSERT ON user_groups "
      "BEGIN SELECT RAISE(IGNORE); END");
  auto r = post_json("/setup", R"({"username":"beheer","password":"geheim"})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_companies"), 0);
  EXPECT_TRUE(audit_details("setup_admin").empty());
  EXPECT_EQ(body_of(get("/needs-setup")), sorted_json({{"needs_setup", true}}));
  exec("DROP TRIGGER test_skip_membership");

  exec("UPDATE groups SET name = 'Beheer' WHERE company_id = 'default' AND name = 'Admin'");
  EXPECT_EQ(post_json("/setup", R"({"username":"beheer","password":"geheim"})").status, 500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
  exec("UPDATE groups SET name = 'Admin' WHERE company_id = 'default' AND name = 'Beheer'");

  EXPECT_EQ(post_json("/setup", R"({"username":"beheer","password":"geheim"})").status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups ug JOIN groups g ON g.id = ug.group_id "
                  "WHERE g.name = 'Admin' AND g.company_id = 'default'"),
            1);
}

TEST_F(AllOrNothingTest, TotpLoginThatFailsHalfwayLeavesTheSessionPending) {
  add_user_with_password("u1", "bob", "juist-wachtwoord", {}, {"default"});
  const std::string secret = give_totp("u1");
  start_server();
  auto first = login("bob", "juist-wachtwoord");
  ASSERT_EQ(body_of(first)["status"], "requires_2fa") << first.body;
  const std::string session = session_header_token(first);
  // The audit row is the second write; refusing it undoes the whole
  // transaction, so the verification before it must not stay.
  exec(
      "CREATE TRIGGER test_refuse_audit BEFORE INSERT ON audit_log "
      "WHEN NEW.action = 'login_2fa_verified' "
      "BEGIN SELECT RAISE(ROLLBACK, 'refused by test'); END");
  auto totp = [&] {
    return post_json("/totp/login",
                     sorted_json{{"session_id", session}, {"code", code_now(secret)}}.dump());
  };
  auto r = totp();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(body_of(r).contains("session_id")) << r.body;
  EXPECT_EQ(count("SELECT verified FROM sessions WHERE id = ?1",
                  {identity::session_token_digest(session)}),
            0);
  EXPECT_EQ(get("/me", session_headers(session)).status, 401);

  exec("DROP TRIGGER test_refuse_audit");
  clock_.advance(seconds(30));  // the code tried once is spent
  auto ok = totp();
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(get("/me", session_headers(session)).status, 200);
}

TEST_F(AllOrNothingTest, NoSessionWhenAReadItDependsOnFails) {
  add_user_with_password("u1", "dana", "juist-wachtwoord", {{"default", "Boekhouder"}},
                         {"default"});
  start_server();
  // The group names are read after the password is checked, before the
  // session would be made.
  exec("ALTER TABLE groups RENAME TO groups_away");
  auto r = login("dana", "juist-wachtwoord");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);

  exec("ALTER TABLE groups_away RENAME TO groups");
  auto ok = login("dana", "juist-wachtwoord");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body_of(ok)["user"]["groups"], sorted_json::array({"Boekhouder"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
}

}  // namespace
}  // namespace tallvane::api::testing
