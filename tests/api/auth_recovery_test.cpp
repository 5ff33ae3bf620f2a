// Reset by code and invitations through the real server: codes and
// invitation tokens are stored as digests, each is used once, and each
// acceptance writes everything in one transaction.
#include <gtest/gtest.h>

#include <chrono>

#include "auth_fixture.hpp"

namespace tallvane::api::testing {
namespace {

using sorted_json = nlohmann::json;
using std::chrono::hours;
using std::chrono::seconds;

// One user with a known old password, whose reset codes each test adds for itself.
class ResetTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the rest would run on a half-built fixture.
    if (HasFatalFailure()) return;
    add_user_with_password("u1", "carol", "oud-wachtwoord", {}, {"default"});
    start_server();
  }
  // The caller's address is a parameter because attempts are limited per address; tests that are
  // not about the limit use a fresh one for each call.
  http::ClientResponse reset(const std::string& code, const std::string& password,
                             const std::string& address) {
    return post_json("/reset-password-token",
                     sorted_json{{"token", code}, {"new_password", password}}.dump(), from(address));
  }
};

TEST_F(ResetTest, ACodeSetsANewPasswordAndEndsEverySession) {
  add_reset_code("a1b2-c3d4", "u1", hours(1));
  // One verified and one pending session, so the count of zero below covers both kinds.
  const std::string live = add_session("u1");
  const std::string waiting = add_session("u1", hours(1), /*verified=*/false);
  // A counter that is neither zero nor at the limit shows whether the reset touches it.
  exec("UPDATE users SET failed_login_attempts = 3 WHERE id = 'u1'");

  auto r = reset("a1b2-c3d4", "nieuw-wachtwoord", "198.51.100.1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"status":"ok","message":"Password has been changed successfully. You can now log in."})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id = 'u1'"), 0);
  EXPECT_EQ(get("/me", session_headers(live)).status, 401);
  // The row stays and is only marked. That is what lets the second attempt below be answered as
  // used instead of unknown.
  EXPECT_EQ(count("SELECT used FROM password_reset_tokens"), 1);
  EXPECT_EQ(audit_details("password_reset_completed"), std::vector<std::string>{"<null>"});
  // The lock-out counter is not the reset's business.
  EXPECT_EQ(count("SELECT failed_login_attempts FROM users WHERE id = 'u1'"), 3);
  // The counter has to be read before this line, since a wrong password raises it. Three stored
  // failures and this one make four, one short of the fifth that locks the account, so the next
  // sign-in can succeed.
  EXPECT_EQ(login("carol", "oud-wachtwoord").status, 401);
  EXPECT_EQ(login("carol", "nieuw-wachtwoord").status, 200);
  (void)waiting;

  // A different address keeps the limiter out of it, so the refusal can only come from the used
  // code.
  auto again = reset("a1b2-c3d4", "nog-een-keer", "198.51.100.2");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(error_key(again), "error.auth.reset_code_used");
  EXPECT_FALSE(database_contains("a1b2-c3d4"));
}

TEST_F(ResetTest, RefusalsTable) {
  // The four codes differ in expiry and use: one hour left, ending exactly now, one second past,
  // and one second past but also used.
  add_reset_code("open", "u1", hours(1));
  add_reset_code("now", "u1", seconds(0));
  add_reset_code("expired", "u1", seconds(-1));
  add_reset_code("used-and-expired", "u1", seconds(-1), /*used=*/true);
  struct Case {
    std::string code;
    std::string password;
    int status;
    std::string key;
  };
  // The used code that has also expired is reported as used, so use is looked at before expiry.
  // Codes are compared exactly: a leading space or capitals make them unknown.
  const Case cases[] = {
      {"nope", "nieuw-wachtwoord", 401, "error.auth.invalid_reset_code"},
      {"expired", "nieuw-wachtwoord", 401, "error.auth.invalid_reset_code"},
      {"used-and-expired", "nieuw-wachtwoord", 401, "error.auth.reset_code_used"},
      {" open", "nieuw-wachtwoord", 401, "error.auth.invalid_reset_code"},
      {"OPEN", "nieuw-wachtwoord", 401, "error.auth.invalid_reset_code"},
      {"open", "12345", 400, "error.auth.password_min_length"},
      // The digest itself is no code.
      {core::sha256_hex("open"), "nieuw-wachtwoord", 401, "error.auth.invalid_reset_code"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Seven cases from one address would run into the limit after the fifth, so each case gets its
    // own.
    auto r = reset(c.code, c.password, "192.0.2." + std::to_string(++n));
    EXPECT_EQ(r.status, c.status) << c.code;
    EXPECT_EQ(error_key(r), c.key) << c.code;
  }
  // The one used row is the one added as used. No refusal consumed a code, not even the short
  // password sent with the valid code.
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_reset_tokens WHERE used = 1"), 1);
  // Six bytes in three characters are enough; an expiry equal to now still counts.
  EXPECT_EQ(reset("now", "\xC3\xA9\xC3\xA9\xC3\xA9", "192.0.2.100").status, 200);
}

TEST_F(ResetTest, EveryAttemptCountsAgainstTheAddress) {
  add_reset_code("open", "u1", hours(1));
  // The password has four bytes and is refused each time, yet each refusal fills the address's
  // allowance.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(reset("open", "kort", "198.51.100.7").status, 400);
  }
  // The sixth request is correct in itself and is still refused, as the limit is checked before
  // the code is used.
  auto limited = reset("open", "nieuw-wachtwoord", "198.51.100.7");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(error_text(limited), "error.auth.rate_limited");
  // The same code works from another address, which shows that none of the six requests before it
  // used it up.
  EXPECT_EQ(reset("open", "nieuw-wachtwoord", "198.51.100.8").status, 200);
}

// One company with its client group, whose id the invitations carry in their group lists.
class InviteTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    if (HasFatalFailure()) return;
    add_company("acme");
    // The group exists as soon as the company has been added. It is looked up because invitations
    // name groups by id, not by name.
    auto row = db().query_one(
        "SELECT id FROM groups WHERE company_id = 'acme' AND name = 'Klant' AND is_system = 1");
    // The outer test is for a query that succeeded, the inner one for a row that was found; both
    // are needed before the value is read.
    ASSERT_TRUE(row && *row);
    klant_ = (*row)->str(0);
    start_server();
  }
  http::ClientResponse info(const std::string& token) { return get("/invite-info?token=" + token); }
  http::ClientResponse accept(const std::string& token, const std::string& password) {
    return post_json("/accept-invite", sorted_json{{"token", token}, {"password", password}}.dump());
  }
  // Id of the system group Klant of acme, filled in SetUp.
  std::string klant_;
};

TEST_F(InviteTest, AcceptingCreatesTheClientsAccount) {
  // The list names the same group twice. The single membership counted below shows that a
  // duplicate neither fails the acceptance nor adds a second row.
  add_invite("inv-1", "acme", "klant@example.nl", sorted_json::array({klant_, klant_}).dump(),
             hours(24 * 7));
  // Showing an invitation does not use it up: the acceptance after it still succeeds.
  auto shown = info("inv-1");
  ASSERT_EQ(shown.status, 200) << shown.body;
  // The body is compared as text, so the order of the keys and the format of the expiry are fixed
  // too.
  EXPECT_EQ(shown.body, R"({"email":"klant@example.nl","display_name":"Klant BV",)"
                        R"("company_name":"acme","expires_at":")" +
                            (clock_.now() + hours(24 * 7)).to_rfc3339() + R"("})");

  auto r = accept("inv-1", "welkom123");
  ASSERT_EQ(r.status, 200) << r.body;
  const sorted_json answer = body_of(r);
  const std::string user_id = answer["user_id"];
  EXPECT_EQ(r.body, R"({"status":"activated","user_id":")" + user_id +
                        R"(","username":"klant@example.nl","company_id":"acme"})");
  // All expected columns stand in the condition, so a count of 1 means that every one of them has
  // its value. User name and e-mail are both the invited address.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = ?1 AND username = 'klant@example.nl' "
                  "AND email = 'klant@example.nl' AND display_name = 'Klant BV' AND active = 1 "
                  "AND locale = 'nl-NL' AND totp_enabled = 0 AND role = 'Boekhouder'",
                  {user_id}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_companies WHERE user_id = ?1 AND company_id = 'acme'",
                  {user_id}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE user_id = ?1", {user_id}), 1);
  // The test clock stands still, so the time of use can be compared exactly.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM user_invites WHERE used_at = ?1", {clock_.now().to_rfc3339()}),
      1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'client_invite_accepted' AND "
                  "company_id = 'acme' AND entity_id = ?1 AND details = 'klant@example.nl'",
                  {user_id}),
            1);

  // Used once: both operations refuse it now.
  EXPECT_EQ(error_key(accept("inv-1", "welkom123")), "error.invite.already_used");
  EXPECT_EQ(error_key(info("inv-1")), "error.invite.already_used");
  // The client signs in with the address as user name.
  EXPECT_EQ(login("klant@example.nl", "welkom123").status, 200);
  EXPECT_FALSE(database_contains("inv-1"));
}

TEST_F(InviteTest, RefusalsTable) {
  add_invite("open", "acme", "open@example.nl", "[]", seconds(0));
  add_invite("expired", "acme", "expired@example.nl", "[]", seconds(-1));
  add_invite("used", "acme", "used@example.nl", "[]", seconds(-1), std::string());
  add_invite("taken", "acme", "taken@example.nl", "[]", hours(1));
  // The user name equals the invited address, and that clash is what the last case runs into.
  add_user("taken@example.nl", {});
  struct Case {
    std::string token;
    std::string password;
    std::string key;  // of the acceptance
  };
  // The password's length is checked before the token: an unknown token with seven characters is
  // answered as too short.
  const Case cases[] = {
      {"", "welkom123", "error.invite.unknown_token"},
      {"nope", "welkom123", "error.invite.unknown_token"},
      {core::sha256_hex("open"), "welkom123", "error.invite.unknown_token"},
      {"expired", "welkom123", "error.invite.expired"},
      {"used", "welkom123", "error.invite.already_used"},  // used wins over expired
      {"nope", "1234567", "error.invite.password_too_short"},
      {"taken", "welkom123", "error.invite.user_exists"},
  };
  for (const Case& c : cases) {
    auto r = accept(c.token, c.password);
    EXPECT_EQ(r.status, 400) << c.token;
    EXPECT_EQ(error_key(r), c.key) << c.token;
    EXPECT_TRUE(body_of(r)["error_params"].empty()) << c.token;
    // The information request has no password and does not look for an existing user, so the cases
    // about those two refusals have no counterpart there.
    if (c.password.size() >= 8 && c.token != "taken") {
      EXPECT_EQ(error_key(info(c.token)), c.key) << c.token;
    }
  }
  // The clash with an existing user leaves the invitation open. The row is found by the digest,
  // since that is what the token column holds.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_invites WHERE token = ?1 AND used_at IS NULL",
                  {core::sha256_hex("taken")}),
            1);
  // An expiry equal to now is still open; four two-byte characters are eight bytes.
  EXPECT_EQ(info("open").status, 200);
  EXPECT_EQ(accept("open", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9").status, 200);
}

// A list that is empty, holds numbers, is not JSON or is an object still gives an account with its
// company, only without groups.
TEST_F(InviteTest, UnreadableGroupListsGiveNoGroups) {
  const char* lists[] = {"[]", "[1,2]", "not json", "{\"a\":1}"};
  int n = 0;
  for (const char* list : lists) {
    // Token and address change in each round, because the address becomes the user name and a
    // second acceptance for it would be refused as existing.
    const std::string token = "t" + std::to_string(++n);
    add_invite(token, "acme", token + "@example.nl", list, hours(1));
    auto r = accept(token, "welkom123");
    ASSERT_EQ(r.status, 200) << list << ": " << r.body;
    const std::string user_id = body_of(r)["user_id"];
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE user_id = ?1", {user_id}), 0) << list;
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_companies WHERE user_id = ?1", {user_id}), 1);
  }
}

// SQLite's ABORT undoes only the statement that failed, so a user row written earlier disappears
// only if the handler rolls back its whole transaction.
TEST_F(InviteTest, AFailedWriteLeavesNothingBehind) {
  // A group id that names no group breaks no rule of the insert; a trigger
  // that refuses the membership stands in for any failure halfway.
  exec(
      "CREATE TRIGGER test_refuse_membership BEFORE INSERT ON user_groups "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  add_invite("inv-9", "acme", "half@example.nl", sorted_json::array({klant_}).dump(), hours(1));
  auto r = accept("inv-9", "welkom123");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'half@example.nl'"), 0);
  // The invitation is still unused, so the client can try again with the same token.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_invites WHERE used_at IS NULL"), 1);
  exec("DROP TRIGGER test_refuse_membership");
  // With the trigger gone the same token and address succeed, which they could not if a user row
  // had been left behind.
  EXPECT_EQ(accept("inv-9", "welkom123").status, 200);
}

}  // namespace
}  // namespace tallvane::api::testing
