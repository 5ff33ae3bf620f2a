// The TOTP second factor through the real server: completing a pending
// sign-in with codes computed from a known secret, one use per code, wrong
// guesses limited per user, and confirming a newly set-up secret.
#include <gtest/gtest.h>

#include <chrono>

#include "auth_fixture.hpp"
#include "identity/sessions.hpp"

namespace tallvane::api::testing {
namespace {

using sorted_json = nlohmann::json;
using std::chrono::minutes;
using std::chrono::seconds;

class SecondFactorTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    if (HasFatalFailure()) return;
    add_user_with_password("u1", "bob", "juist-wachtwoord", {{"default", "Boekhouder"}},
                           {"default"});
    secret_ = give_totp("u1");
    start_server();
  }

  // The first step: a pending session.
  std::string pending() {
    auto r = login("bob", "juist-wachtwoord");
    EXPECT_EQ(body_of(r)["status"], "requires_2fa") << r.body;
    return session_header_token(r);
  }
  http::ClientResponse totp_login(const std::string& session, const std::string& code) {
    return post_json("/totp/login", sorted_json{{"session_id", session}, {"code", code}}.dump());
  }
  std::int64_t verified(const std::string& token) {
    return count("SELECT verified FROM sessions WHERE id = ?1",
                 {identity::session_token_digest(token)});
  }

  std::string secret_;
};

TEST_F(SecondFactorTest, ACorrectCodeCompletesTheSignIn) {
  const std::string session = pending();
  auto wrong = totp_login(session, wrong_code(secret_));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(error_key(wrong), "error.auth.invalid_totp");
  EXPECT_EQ(verified(session), 0);
  EXPECT_EQ(audit_details("totp_login_failed"), std::vector<std::string>{"invalid code"});

  auto ok = totp_login(session, code_now(secret_));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"status":"ok","session_id":")" + session +
                         R"(","user":{"id":"u1","username":"bob","display_name":"User u1",)"
                         R"("groups":["Boekhouder"],"companies":["default"]}})");
  EXPECT_EQ(verified(session), 1);
  EXPECT_EQ(audit_details("login_2fa_verified"), std::vector<std::string>{"bob"});
  EXPECT_EQ(get("/me", session_headers(session)).status, 200);

  auto twice = totp_login(session, code_now(secret_));
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(error_key(twice), "error.auth.session_already_verified");
}

TEST_F(SecondFactorTest, ACodeIsAcceptedOnce) {
  const std::string code = code_now(secret_);
  ASSERT_EQ(totp_login(pending(), code).status, 200);
  // The same code, still inside its window, does not open a second session.
  const std::string second = pending();
  auto replay = totp_login(second, code);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(error_key(replay), "error.auth.invalid_totp");
  EXPECT_EQ(verified(second), 0);
  // Nor does the code of the step before, which is also still in the window.
  clock_.advance(seconds(30));
  EXPECT_EQ(totp_login(second, code).status, 401);
  // The next step's code does.
  EXPECT_EQ(totp_login(second, code_now(secret_)).status, 200);
}

TEST_F(SecondFactorTest, WrongGuessesAreLimitedPerUser) {
  const std::string first = pending();
  const std::string second = pending();
  // Five wrong guesses spread over two pending sessions fill the user's allowance.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(totp_login(i % 2 == 0 ? first : second, wrong_code(secret_)).status, 401);
  }
  auto limited = totp_login(first, code_now(secret_));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(error_text(limited), "error.auth.rate_limited");
  // A fresh pending session, made with the right password, changes nothing.
  const std::string third = pending();
  EXPECT_EQ(totp_login(third, code_now(secret_)).status, 429);
  EXPECT_EQ(verified(third), 0);
  // Once the guesses are 15 minutes old the right code passes.
  clock_.advance(minutes(15) + seconds(1));
  const std::string fourth = pending();
  EXPECT_EQ(totp_login(fourth, code_now(secret_)).status, 200);
}

TEST_F(SecondFactorTest, Refusals) {
  auto unknown = totp_login("no-such-session", code_now(secret_));
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(error_key(unknown), "error.auth.invalid_session");

  const std::string session = pending();
  clock_.advance(std::chrono::hours(24) + seconds(1));
  auto expired = totp_login(session, code_now(secret_));
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(error_key(expired), "error.auth.session_expired");

  const std::string other = pending();
  exec("UPDATE users SET totp_secret = NULL WHERE id = 'u1'");
  auto no_secret = totp_login(other, "123456");
  EXPECT_EQ(no_secret.status, 500);
  EXPECT_EQ(error_key(no_secret), "error.internal");
  exec("UPDATE users SET totp_secret = 'jbswy3dpehpk3pxp' WHERE id = 'u1'");
  EXPECT_EQ(totp_login(other, "123456").status, 500);
}

TEST_F(SecondFactorTest, ConfirmingANewSecret) {
  add_user_with_password("u2", "carol", "geheim123", {}, {"default"});
  const std::string session = add_session("u2");
  auto verify = [&](const std::string& code, http::Headers h) {
    return post_json("/totp/verify", sorted_json{{"code", code}}.dump(), std::move(h));
  };

  auto none = verify("123456", session_headers(session));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(error_key(none), "error.auth.totp_not_configured");

  const std::string secret = give_totp("u2", /*enabled=*/false);
  auto wrong = verify(wrong_code(secret), session_headers(session));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(error_key(wrong), "error.auth.invalid_totp");
  EXPECT_EQ(count("SELECT totp_enabled FROM users WHERE id = 'u2'"), 0);

  // A key sent as a bearer token names no session.
  const std::string key = add_api_key("u2", "default");
  auto by_key = verify(code_now(secret), key_headers(key));
  EXPECT_EQ(by_key.status, 401);
  EXPECT_EQ(error_key(by_key), "error.auth.invalid_session");

  auto ok = verify(code_now(secret), session_headers(session));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body,
            R"({"status":"ok","message":"Two-factor authentication has been activated."})");
  EXPECT_EQ(count("SELECT totp_enabled FROM users WHERE id = 'u2'"), 1);
  EXPECT_EQ(audit_details("totp_enabled"), std::vector<std::string>{"<null>"});
  // From now on the password alone gives a pending session.
  EXPECT_EQ(body_of(login("carol", "geheim123"))["status"], "requires_2fa");
}

}  // namespace
}  // namespace tallvane::api::testing
