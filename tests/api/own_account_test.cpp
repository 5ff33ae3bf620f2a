// The caller's own password and locale through the real server: who the
// caller is (the admitted session, never an API key), the password rule, the
// wrong current password counted like one at sign-in (limiter and lock),
// other sessions ended by a change, and the locale rules.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "auth_fixture.hpp"

namespace tallvane::api::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class OwnAccountTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    if (HasFatalFailure()) return;
    add_user_with_password("u1", "bob", "oud-wachtwoord", {{"default", "Boekhouder"}}, {"default"});
    start_server();
  }

  http::ClientResponse change_password(const std::string& token, const std::string& current,
                                       const std::string& next) {
    return as(token, "PUT", "/api/v1/auth/change-own-password",
              nlohmann::json{{"current_password", current}, {"new_password", next}}.dump());
  }
  http::ClientResponse change_locale(const std::string& token, const std::string& locale) {
    return as(token, "PUT", "/api/v1/auth/change-own-locale",
              nlohmann::json{{"locale", locale}}.dump());
  }
  std::string stored_hash() {
    auto row = db().query_one("SELECT password_hash FROM users WHERE id = 'u1'");
    return row && *row ? (*row)->str(0) : "";
  }
  bool password_is(const std::string& password) {
    auto ok = core::verify_password(password, stored_hash());
    return ok && *ok;
  }
  std::int64_t attempts() {
    return count("SELECT failed_login_attempts FROM users WHERE id = 'u1'");
  }
};

TEST_F(OwnAccountTest, AChangeEndsTheOtherSessionsAndKeepsTheCurrentOne) {
  const std::string current = add_session("u1", hours(2));
  const std::string other = add_session("u1", hours(2));
  add_user_with_password("u2", "carol", "geheim123", {{"default", "Boekhouder"}}, {"default"});
  const std::string someone_else = add_session("u2", hours(2));

  auto r = change_password(current, "oud-wachtwoord", "nieuw-wachtwoord");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"password_changed"})");
  EXPECT_TRUE(password_is("nieuw-wachtwoord"));
  EXPECT_FALSE(password_is("oud-wachtwoord"));
  EXPECT_EQ(audit_details("change_own_password"), std::vector<std::string>{"<null>"});

  EXPECT_EQ(get("/me", session_headers(current)).status, 200);
  EXPECT_EQ(get("/me", session_headers(other)).status, 401);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id = 'u1'"), 1);
  EXPECT_EQ(get("/me", session_headers(someone_else)).status, 200);

  EXPECT_EQ(error_key(login("bob", "oud-wachtwoord")), "error.auth.invalid_credentials");
  EXPECT_EQ(login("bob", "nieuw-wachtwoord").status, 200);
}

TEST_F(OwnAccountTest, PasswordRules) {
  const std::string token = add_session("u1", hours(2));
  struct Case {
    std::string current;
    std::string next;
    int status;
    std::string key;  // empty: success
  };
  // Each success makes `next` the current password of the following rows.
  const std::vector<Case> cases = {
      {"fout", "12345", 400, "error.auth.password_min_length"},  // length is judged first
      {"oud-wachtwoord", "", 400, "error.auth.password_min_length"},
      {"oud-wachtwoord", "123456", 200, ""},
      {"123456", "\xC3\xA9\xC3\xA9\xC3\xA9", 200, ""},  // three 2-byte letters are 6 bytes
      {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9", 200, ""},  // may stay the same
      {"123456", "zeven77", 401, "error.auth.wrong_password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    const std::string before = stored_hash();
    auto r = change_password(token, c.current, c.next);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.key.empty()) {
      EXPECT_TRUE(password_is(c.next));
    } else {
      EXPECT_EQ(error_key(r), c.key);
      EXPECT_EQ(stored_hash(), before);
    }
  }
  // Only the wrong current password wrote a failure row.
  EXPECT_EQ(audit_details("change_own_password_failed"),
            std::vector<std::string>{"wrong current password"});
}

TEST_F(OwnAccountTest, AWrongCurrentPasswordCountsTowardsTheLock) {
  const std::string token = add_session("u1", hours(2));
  for (int i = 1; i <= 4; ++i) {
    auto r = change_password(token, "fout", "nieuw-wachtwoord");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_key(r), "error.auth.wrong_password");
    EXPECT_EQ(attempts(), i);
  }
  // A wrong password at sign-in is the fifth in the row: the account locks.
  EXPECT_EQ(error_key(login("bob", "fout")), "error.auth.invalid_credentials");
  EXPECT_EQ(attempts(), 5);
  EXPECT_EQ(audit_details("change_own_password_failed").size(), 4u);

  // The limiter and the lock now refuse the right password on both roads.
  auto right = change_password(token, "oud-wachtwoord", "nieuw-wachtwoord");
  EXPECT_EQ(right.status, 429);
  EXPECT_EQ(error_text(right), "error.auth.rate_limited");
  EXPECT_TRUE(password_is("oud-wachtwoord"));
  EXPECT_EQ(login("bob", "oud-wachtwoord", "198.51.100.9").status, 429);

  // Once both have run out the right password passes and clears the count.
  clock_.advance(minutes(15) + seconds(1));
  auto later = change_password(token, "oud-wachtwoord", "nieuw-wachtwoord");
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(attempts(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 'u1' AND locked_until IS NULL"), 1);
}

TEST_F(OwnAccountTest, ALockedAccountIsAnsweredAsAtSignIn) {
  const std::string token = add_session("u1", hours(2));
  // Locked by wrong passwords at sign-in from addresses the limiter has forgotten.
  exec("UPDATE users SET failed_login_attempts = 5, locked_until = ?1 WHERE id = 'u1'",
       {(clock_.now() + minutes(10)).to_rfc3339()});
  auto r = change_password(token, "oud-wachtwoord", "nieuw-wachtwoord");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(error_key(r), "error.auth.rate_limited");
  EXPECT_EQ(error_key(login("bob", "oud-wachtwoord")), "error.auth.rate_limited");
  EXPECT_TRUE(password_is("oud-wachtwoord"));
  EXPECT_EQ(audit_details("password_recheck_blocked"), std::vector<std::string>{"account locked"});

  // One more wrong password after the lock ran out locks again at once.
  exec("UPDATE users SET locked_until = ?1 WHERE id = 'u1'",
       {(clock_.now() - minutes(1)).to_rfc3339()});
  EXPECT_EQ(error_key(change_password(token, "fout", "nieuw-wachtwoord")),
            "error.auth.wrong_password");
  EXPECT_EQ(attempts(), 6);
  EXPECT_EQ(error_key(change_password(token, "oud-wachtwoord", "nieuw-wachtwoord")),
            "error.auth.rate_limited");
}

TEST_F(OwnAccountTest, TheCallerIsTheAdmittedSessionNeverAnApiKey) {
  const std::string token = add_session("u1", hours(2));
  const std::string key = add_api_key("u1", "default");
  const std::string password_body =
      R"({"current_password":"oud-wachtwoord","new_password":"nieuw-wachtwoord"})";
  for (const std::string path : {"/change-own-password", "/change-own-locale"}) {
    SCOPED_TRACE(path);
    const std::string body = path == "/change-own-locale" ? R"({"locale":"en-US"})" : password_body;
    auto by_key = send("PUT", "/api/v1/auth" + path, key_headers(key), body);
    EXPECT_EQ(by_key.status, 401);
    EXPECT_EQ(error_key(by_key), "error.auth.invalid_session");
    // A key wins over a session sent beside it.
    http::Headers both = key_headers(key);
    both.set("x-session-id", token);
    auto with_session = send("PUT", "/api/v1/auth" + path, both, body);
    EXPECT_EQ(with_session.status, 401);
    EXPECT_EQ(error_key(with_session), "error.auth.invalid_session");
    // Without a session, or with an expired one, the frame refuses first.
    EXPECT_EQ(send("PUT", "/api/v1/auth" + path, {}, body).status, 401);
  }
  const std::string expired = add_session("u1", seconds(-1));
  EXPECT_EQ(change_password(expired, "oud-wachtwoord", "nieuw-wachtwoord").status, 401);
  EXPECT_TRUE(password_is("oud-wachtwoord"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE locale = 'nl-NL'"),
            count("SELECT COUNT(*) FROM users"));
  EXPECT_TRUE(audit_details("change_own_password_failed").empty());
}

TEST_F(OwnAccountTest, LocaleRules) {
  const std::string token = add_session("u1", hours(2));
  const std::string max(32, 'a');
  struct Case {
    std::string sent;
    std::string stored;  // empty: refused with error.auth.invalid_locale
  };
  const std::vector<Case> cases = {
      {"  en-US  ", "en-US"},
      {"\xC2\xA0"
       "de-DE\xE3\x80\x80",
       "de-DE"},                 // no-break and ideographic spaces
      {"xx-YY", "xx-YY"},        // no list of known locales
      {"\t" + max + "\n", max},  // 32 bytes after trimming
      {max + "b", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    auto r = change_locale(token, c.sent);
    if (c.stored.empty()) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(error_key(r), "error.auth.invalid_locale");
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r), (nlohmann::json{{"status", "ok"}, {"locale", c.stored}}));
    EXPECT_EQ(r.body.find(R"({"status":"ok")"), 0u);
    EXPECT_EQ(body_of(get("/check", session_headers(token)))["locale"], c.stored);
  }
  EXPECT_EQ(audit_details("change_own_locale"),
            (std::vector<std::string>{"en-US", "de-DE", "xx-YY", max}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = 'u1' AND locale = ?1", {max}), 1);
  // A body that is not the record is refused before anything else.
  auto wrong_type = as(token, "PUT", "/api/v1/auth/change-own-locale", R"({"locale":5})");
  EXPECT_EQ(wrong_type.status, 422);
}

}  // namespace
}  // namespace tallvane::api::testing
