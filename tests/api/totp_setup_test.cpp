// Setting up and switching off TOTP through the real server: the answer's QR
// picture decodes (zbarimg) to exactly its otpauth URI, the new secret waits
// as pending until a code confirms it, replacing a secret in force needs the
// password and a current code, secrets are sealed at rest (no raw copy in any
// row or in the database file), and clear secrets of older versions are
// sealed by the start-up step and still give working codes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "auth_fixture.hpp"
#include "core/encoding.hpp"
#include "identity/totp_secrets.hpp"
#include "platform/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::api::testing {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

class TotpSetupTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    if (HasFatalFailure()) return;
    auto key = core::random_array<32>();
    ASSERT_TRUE(key);
    storage::set_secret_settings_key(std::make_shared<const storage::MasterKey>(*key));
    installed_secret_key_ = true;  // removed again by the fixture's TearDown
    add_user_with_password("u1", "carol", "juist-wachtwoord", {{"default", "Boekhouder"}},
                           {"default"});
  }

  http::ClientResponse setup(const std::string& token, std::optional<std::string> body = {}) {
    return as(token, "POST", "/api/v1/auth/totp/setup", std::move(body));
  }
  http::ClientResponse verify(const std::string& token, const std::string& code) {
    return as(token, "POST", "/api/v1/auth/totp/verify", nlohmann::json{{"code", code}}.dump());
  }
  http::ClientResponse disable(const std::string& token, const std::string& password) {
    return as(token, "POST", "/api/v1/auth/totp/disable",
              nlohmann::json{{"password", password}}.dump());
  }
  http::ClientResponse totp_login(const std::string& session, const std::string& code) {
    return post_json("/totp/login", nlohmann::json{{"session_id", session}, {"code", code}}.dump());
  }
  // A full sign-in with the password and a code of `secret`.
  http::ClientResponse sign_in_with(const std::string& secret) {
    auto first = login("carol", "juist-wachtwoord");
    EXPECT_EQ(body_of(first)["status"], "requires_2fa") << first.body;
    return totp_login(session_header_token(first), code_now(secret));
  }

  std::optional<std::string> column(const std::string& name) {
    auto row = db().query_one("SELECT " + name + " FROM users WHERE id = 'u1'");
    return row && *row ? (*row)->text(0) : std::nullopt;
  }
  std::int64_t enabled() { return count("SELECT totp_enabled FROM users WHERE id = 'u1'"); }

  // Whether the bytes of the database file or its write-ahead log hold `text`.
  bool database_file_contains(const std::string& text) {
    for (const char* name : {"tallvane.db", "tallvane.db-wal"}) {
      const std::string bytes = tallvane::testing::read_file(dir_ / name);
      if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // No row and no byte of the file holds the secret in clear.
  void expect_no_raw_copy(const std::string& secret) {
    EXPECT_FALSE(database_contains(secret));
    EXPECT_FALSE(database_file_contains(secret));
    for (const char* name : {"totp_secret", "totp_pending_secret"}) {
      auto stored = column(name);
      if (stored) {
        EXPECT_TRUE(stored->starts_with("sealed:v1:")) << name;
      }
    }
  }
};

std::uint32_t png_u32(const std::string& png, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 3]));
}

TEST_F(TotpSetupTest, TheQrDecodesToTheUriAndItsSecretIsConfirmedAndSignsIn) {
  start_server();
  const std::string token = add_session("u1", hours(2));
  auto r = setup(token);  // no body at all
  ASSERT_EQ(r.status, 200) << r.body;
  const nlohmann::json answer = body_of(r);
  const std::string secret = answer["secret"];
  const std::string uri = answer["qr_uri"];
  const std::string image = answer["qr_image"];
  EXPECT_EQ(r.body.find(R"({"status":"ok","secret":")"), 0u);
  EXPECT_EQ(answer["message"],
            "Scan the QR code with your authenticator app and enter the code to activate 2FA.");
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(uri, "otpauth://totp/Tallvane:carol?secret=" + secret + "&issuer=Tallvane");

  // The picture: a square 8-bit grey PNG of 8-pixel modules and a 4-module border.
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(image.starts_with(prefix));
  auto png_bytes = core::base64_decode(image.substr(prefix.size()));
  ASSERT_TRUE(png_bytes);
  const std::string png = core::to_string(*png_bytes);
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  const std::uint32_t side = png_u32(png, 16);
  EXPECT_EQ(png_u32(png, 20), side);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 0);  // grey-scale
  EXPECT_EQ(side % 8, 0u);
  const std::uint32_t modules = (side - 64) / 8;
  EXPECT_EQ((modules - 17) % 4, 0u);  // 4 * version + 17 modules

  // What an authenticator app reads from it is exactly the URI.
  const std::filesystem::path file = dir_ / "qr.png";
  {
    std::ofstream out(file, std::ios::binary);
    out << png;
  }
  auto scan = platform::run_process({.program = "zbarimg", .args = {"--raw", "-q", file.string()}});
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->succeeded()) << scan->err;
  EXPECT_EQ(scan->out, uri + "\n");

  // Pending until confirmed: the password alone still signs in.
  EXPECT_EQ(enabled(), 0);
  EXPECT_EQ(column("totp_secret"), std::nullopt);
  EXPECT_NE(column("totp_pending_secret"), std::nullopt);
  EXPECT_EQ(audit_details("totp_setup_started"), std::vector<std::string>{"<null>"});
  expect_no_raw_copy(secret);
  EXPECT_EQ(body_of(login("carol", "juist-wachtwoord"))["status"], "ok");

  auto confirmed = verify(token, code_now(secret));
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(enabled(), 1);
  EXPECT_EQ(column("totp_pending_secret"), std::nullopt);
  expect_no_raw_copy(secret);
  // Nothing is left to confirm.
  EXPECT_EQ(error_key(verify(token, code_now(secret))), "error.auth.totp_not_configured");

  // The confirming code is used up; the next step's code completes a sign-in.
  clock_.advance(seconds(30));
  auto signed_in = sign_in_with(secret);
  EXPECT_EQ(signed_in.status, 200) << signed_in.body;
}

TEST_F(TotpSetupTest, APendingSecretIsNotUsedBeforeItIsConfirmed) {
  const std::string old_secret = give_totp("u1");
  start_server();
  const std::string token = add_session("u1", hours(2));
  auto r = setup(
      token,
      nlohmann::json{{"password", "juist-wachtwoord"}, {"code", code_now(old_secret)}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string new_secret = body_of(r)["secret"];
  EXPECT_EQ(enabled(), 1);

  // Sign-in goes on with the secret in force, and refuses the new one's codes.
  clock_.advance(seconds(30));
  auto pending = login("carol", "juist-wachtwoord");
  ASSERT_EQ(body_of(pending)["status"], "requires_2fa");
  const std::string session = session_header_token(pending);
  EXPECT_EQ(error_key(totp_login(session, code_now(new_secret))), "error.auth.invalid_totp");
  EXPECT_EQ(totp_login(session, code_now(old_secret)).status, 200);

  // Confirmed, the new secret replaces the old one.
  clock_.advance(seconds(30));
  ASSERT_EQ(verify(token, code_now(new_secret)).status, 200);
  expect_no_raw_copy(new_secret);
  expect_no_raw_copy(old_secret);
  clock_.advance(seconds(30));
  auto with_old = login("carol", "juist-wachtwoord");
  EXPECT_EQ(error_key(totp_login(session_header_token(with_old), code_now(old_secret))),
            "error.auth.invalid_totp");
  clock_.advance(seconds(30));
  EXPECT_EQ(sign_in_with(new_secret).status, 200);
}

TEST_F(TotpSetupTest, TheNewSecretIsConfirmedWithinTheStepOfTheOldSecretsCode) {
  const std::string old_secret = give_totp("u1");
  start_server();
  const std::string token = add_session("u1", hours(2));
  auto r = setup(
      token,
      nlohmann::json{{"password", "juist-wachtwoord"}, {"code", code_now(old_secret)}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string new_secret = body_of(r)["secret"];
  // Scanned and typed at once: the same time step, another secret.
  auto confirmed = verify(token, code_now(new_secret));
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  // The confirming code itself is used up for the sign-in.
  auto pending = login("carol", "juist-wachtwoord");
  EXPECT_EQ(error_key(totp_login(session_header_token(pending), code_now(new_secret))),
            "error.auth.invalid_totp");
}

TEST_F(TotpSetupTest, ReplacingASecretInForceNeedsThePasswordAndACurrentCode) {
  const std::string secret = give_totp("u1");
  start_server();
  const std::string token = add_session("u1", hours(2));
  const std::optional<std::string> in_force = column("totp_secret");
  struct Case {
    std::optional<std::string> body;
    std::string key;
    std::int64_t failures;  // wrong passwords in a row afterwards
  };
  // A wrong password is counted like one at sign-in; the right one clears it.
  const std::vector<Case> cases = {
      {std::nullopt, "error.auth.wrong_password", 0},
      {"{}", "error.auth.wrong_password", 0},
      {"not json", "error.auth.wrong_password", 0},
      {R"({"code":")" + code_now(secret) + R"("})", "error.auth.wrong_password", 0},
      {R"({"password":"fout","code":")" + code_now(secret) + R"("})", "error.auth.wrong_password",
       1},
      {R"({"password":"juist-wachtwoord"})", "error.auth.invalid_totp", 0},
      {R"({"password":"juist-wachtwoord","code":")" + wrong_code(secret) + R"("})",
       "error.auth.invalid_totp", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.value_or("<no body>"));
    auto r = setup(token, c.body);
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(error_key(r), c.key);
    EXPECT_EQ(column("totp_secret"), in_force);
    EXPECT_EQ(column("totp_pending_secret"), std::nullopt);
    EXPECT_EQ(count("SELECT failed_login_attempts FROM users WHERE id = 'u1'"), c.failures);
  }

  auto ok = setup(
      token, nlohmann::json{{"password", "juist-wachtwoord"}, {"code", code_now(secret)}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(column("totp_pending_secret"), std::nullopt);
  EXPECT_EQ(column("totp_secret"), in_force);
  // That code is used up: it cannot serve a second time.
  auto again = setup(
      token, nlohmann::json{{"password", "juist-wachtwoord"}, {"code", code_now(secret)}}.dump());
  EXPECT_EQ(error_key(again), "error.auth.invalid_totp");

  // Without TOTP switched on, set-up needs neither.
  add_user_with_password("u2", "dave", "anders-wachtwoord", {}, {"default"});
  EXPECT_EQ(setup(add_session("u2"), R"({"password":"fout"})").status, 200);
}

TEST_F(TotpSetupTest, DisableNeedsThePasswordAndClearsEverything) {
  give_totp("u1");
  start_server();
  const std::string token = add_session("u1", hours(2));
  ASSERT_EQ(setup(token, nlohmann::json{{"password", "juist-wachtwoord"},
                                        {"code", code_now("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP")}}
                             .dump())
                .status,
            200);

  auto wrong = disable(token, "fout");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(error_key(wrong), "error.auth.wrong_password");
  EXPECT_EQ(count("SELECT failed_login_attempts FROM users WHERE id = 'u1'"), 1);
  EXPECT_EQ(enabled(), 1);
  EXPECT_NE(column("totp_secret"), std::nullopt);
  EXPECT_NE(column("totp_pending_secret"), std::nullopt);

  const std::string expected =
      R"({"status":"ok","message":"Two-factor authentication has been disabled."})";
  auto ok = disable(token, "juist-wachtwoord");
  EXPECT_EQ(ok.body, expected);
  EXPECT_EQ(enabled(), 0);
  EXPECT_EQ(column("totp_secret"), std::nullopt);
  EXPECT_EQ(column("totp_pending_secret"), std::nullopt);
  EXPECT_EQ(body_of(login("carol", "juist-wachtwoord"))["status"], "ok");
  // Already off: the same answer.
  EXPECT_EQ(disable(token, "juist-wachtwoord").body, expected);
  EXPECT_EQ(audit_details("totp_disabled").size(), 2u);

  // The body is required.
  EXPECT_EQ(as(token, "POST", "/api/v1/auth/totp/disable", "{}").status, 422);
}

TEST_F(TotpSetupTest, RefusalsOfTheCallerAndOfTheAccountName) {
  start_server();
  const std::string key = add_api_key("u1", "default");
  for (const std::string path : {"/totp/setup", "/totp/disable"}) {
    auto r =
        send("POST", "/api/v1/auth" + path, key_headers(key), R"({"password":"juist-wachtwoord"})");
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(error_key(r), "error.auth.invalid_session") << path;
  }
  EXPECT_EQ(column("totp_pending_secret"), std::nullopt);

  // A name that cannot be a label: nothing is stored.
  exec("UPDATE users SET username = 'carol:x' WHERE id = 'u1'");
  auto colon = setup(add_session("u1"));
  EXPECT_EQ(colon.status, 500);
  EXPECT_EQ(error_key(colon), "error.internal");
  EXPECT_EQ(column("totp_pending_secret"), std::nullopt);

  // Blanks and other letters are percent-encoded in the label.
  exec("UPDATE users SET username = 'carol \xC3\xA9' WHERE id = 'u1'");
  auto spaced = setup(add_session("u1"));
  ASSERT_EQ(spaced.status, 200) << spaced.body;
  EXPECT_TRUE(std::string(body_of(spaced)["qr_uri"])
                  .starts_with("otpauth://totp/Tallvane:carol%20%C3%A9?secret="));
}

TEST_F(TotpSetupTest, AStoredValueThatDoesNotOpenIsAnErrorNeverASecret) {
  add_user_with_password("u2", "dave", "anders-wachtwoord", {}, {"default"});
  give_totp("u2");
  start_server();
  // u2's sealed secret copied to u1's row is bound to u2 and does not open.
  exec(
      "UPDATE users SET totp_secret = (SELECT totp_secret FROM users WHERE id = 'u2'), "
      "totp_enabled = 1 WHERE id = 'u1'");
  auto pending = login("carol", "juist-wachtwoord");
  auto r = totp_login(session_header_token(pending), code_now("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_key(r), "error.internal");

  // The same for a pending value moved from the column in force.
  const std::string token = add_session("u1");
  exec("UPDATE users SET totp_pending_secret = totp_secret WHERE id = 'u2'");
  exec(
      "UPDATE users SET totp_pending_secret = (SELECT totp_pending_secret FROM users "
      "WHERE id = 'u2'), totp_enabled = 0 WHERE id = 'u1'");
  EXPECT_EQ(verify(token, code_now("JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP")).status, 500);
  EXPECT_EQ(enabled(), 0);
}

TEST_F(TotpSetupTest, ClearSecretsOfOlderVersionsAreSealedAtStartAndStillWork) {
  const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  const std::string pending_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  add_user_with_password("u2", "dave", "anders-wachtwoord", {}, {"default"});
  exec("UPDATE users SET totp_secret = ?1, totp_enabled = 1 WHERE id = 'u1'", {secret});
  exec("UPDATE users SET totp_pending_secret = ?1 WHERE id = 'u2'", {pending_secret});

  auto sealed = identity::seal_clear_totp_secrets(*pool_);
  ASSERT_TRUE(sealed) << sealed.error().display();
  EXPECT_EQ(*sealed, 2u);
  auto again = identity::seal_clear_totp_secrets(*pool_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);  // sealed values are left alone
  EXPECT_FALSE(database_contains(secret));
  EXPECT_FALSE(database_contains(pending_secret));

  start_server();
  EXPECT_EQ(sign_in_with(secret).status, 200);
  auto confirmed = verify(add_session("u2"), code_now(pending_secret));
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(count("SELECT totp_enabled FROM users WHERE id = 'u2'"), 1);
}

}  // namespace
}  // namespace tallvane::api::testing
