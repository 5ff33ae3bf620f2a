// Fixture for the sign-in tests: the API frame's server fixture (fresh seeded
// database, real server on an ephemeral loopback port, a manual clock) with
// helpers for users that have real passwords, TOTP secrets, invitations and
// reset codes, and for reading JSON answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/identity.hpp"
#include "api_fixture.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/password.hpp"
#include "core/totp.hpp"
#include "core/uuid.hpp"
#include "http_client/client.hpp"
#include "identity/totp_secrets.hpp"
#include "storage/master_key.hpp"
#include "storage/secret_settings.hpp"

namespace tallvane::api::testing {

class AuthTest : public ApiTest {
 protected:
  // The server with the real auth router (and every other real module).
  void start_server() { start(); }

  static nlohmann::json body_of(const http::ClientResponse& r) {
    return nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  }

  http::ClientResponse post_json(const std::string& path, const std::string& json,
                                 http::Headers headers = {}) {
    return send("POST", "/api/v1/auth" + path, std::move(headers), json);
  }
  http::ClientResponse get(const std::string& path, http::Headers headers = {}) {
    return send("GET", "/api/v1/auth" + path, std::move(headers));
  }
  // A body sent with any content type (or none, when `content_type` is empty).
  http::ClientResponse post_raw(const std::string& path, const std::string& bytes,
                                const std::string& content_type) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/auth" + path;
    if (content_type.empty()) {
      request.body = http::RawBody{bytes, ""};
    } else {
      request.body = http::RawBody{bytes, content_type};
    }
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response) << path;
    return response.value_or(http::ClientResponse{});
  }

  // A caller behind the local proxy: the frame takes its address from the
  // forwarding header because the socket peer is loopback.
  static http::Headers from(const std::string& address) {
    http::Headers h;
    h.set("x-forwarded-for", address);
    return h;
  }

  http::ClientResponse login(const std::string& username, const std::string& password,
                             const std::string& address = "203.0.113.7") {
    return post_json("/login",
                     nlohmann::json{{"username", username}, {"password", password}}.dump(),
                     from(address));
  }

  // A user with a real password; `groups` as (company, built-in group name).
  void add_user_with_password(const std::string& id, const std::string& username,
                              const std::string& password,
                              std::vector<std::pair<std::string, std::string>> groups = {},
                              std::vector<std::string> companies = {}) {
    add_user(id, std::move(groups), std::move(companies));
    exec("UPDATE users SET username = ?2, password_hash = ?3 WHERE id = ?1",
         {id, username, light_password_hash(password)});
  }

  // Gives the user a TOTP secret stored as set-up and confirmation store it,
  // sealed under the installation's master key (one is installed for the
  // test when none is): switched on, or set up and waiting for its first
  // code. Returns the Base32 secret.
  std::string give_totp(const std::string& user_id, bool enabled = true) {
    const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
    if (!storage::seal_bound_secret("probe", "probe")) {
      auto key = core::random_array<32>();
      EXPECT_TRUE(key);
      if (!key) return secret;
      storage::set_secret_settings_key(std::make_shared<const storage::MasterKey>(*key));
      installed_secret_key_ = true;
    }
    auto sealed = enabled ? identity::seal_totp_secret(user_id, secret)
                          : identity::seal_pending_totp_secret(user_id, secret);
    EXPECT_TRUE(sealed) << sealed.error().display();
    if (!sealed) return secret;
    exec(enabled ? "UPDATE users SET totp_secret = ?2, totp_enabled = ?3 WHERE id = ?1"
                 : "UPDATE users SET totp_pending_secret = ?2, totp_enabled = ?3 WHERE id = ?1",
         {user_id, *sealed, std::int64_t{enabled ? 1 : 0}});
    return secret;
  }
  void TearDown() override {
    if (installed_secret_key_) storage::set_secret_settings_key(nullptr);
    ApiTest::TearDown();
  }
  bool installed_secret_key_ = false;

  // The code of the current step of the test clock.
  std::string code_now(const std::string& secret) {
    auto code = core::current_totp_code(secret, clock_);
    EXPECT_TRUE(code) << code.error();
    return code.value_or("");
  }
  // A six-digit code that is valid in none of the three steps around now.
  std::string wrong_code(const std::string& secret) {
    auto key = core::decode_totp_secret(secret);
    EXPECT_TRUE(key);
    const std::int64_t now = clock_.now().unix_seconds();
    for (int candidate = 0; candidate < 1000; ++candidate) {
      char text[7];
      std::snprintf(text, sizeof text, "%06d", 100000 + candidate * 7);
      bool valid = false;
      for (std::int64_t t = now - 30; t <= now + 30; t += 30) {
        valid = valid || core::totp_code(*key, t) == text;
      }
      if (!valid) return text;
    }
    return "";
  }

  void set_setting(const std::string& key, const std::string& value) {
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', ?1, ?2)",
         {key, value});
  }

  // An invitation stored the way the invitation handler stores it: under the
  // digest of its token.
  void add_invite(const std::string& token, const std::string& company, const std::string& email,
                  const std::string& group_ids_json, std::chrono::seconds lifetime,
                  std::optional<std::string> used_at = std::nullopt) {
    storage::Value used = used_at ? storage::Value(*used_at) : storage::Value(storage::Null{});
    exec(
        "INSERT INTO user_invites (token, company_id, email, display_name, group_ids_json, "
        "invited_by, expires_at, used_at) VALUES (?1, ?2, ?3, 'Klant BV', ?4, 'boss', ?5, ?6)",
        {core::sha256_hex(token), company, email, group_ids_json,
         (clock_.now() + lifetime).to_rfc3339(), used});
  }

  // A reset code stored as the forgotten-password request stores it.
  void add_reset_code(const std::string& code, const std::string& user_id,
                      std::chrono::seconds lifetime, bool used = false) {
    exec(
        "INSERT INTO password_reset_tokens (token, user_id, expires_at, used) "
        "VALUES (?1, ?2, ?3, ?4)",
        {core::sha256_hex(code), user_id, (clock_.now() + lifetime).to_rfc3339(),
         std::int64_t{used ? 1 : 0}});
  }

  std::string error_key(const http::ClientResponse& r) {
    auto j = body_of(r);
    if (!j.is_object() || !j.contains("error_key")) return "<no error_key: " + r.body + ">";
    return j["error_key"].get<std::string>();
  }
  std::string error_text(const http::ClientResponse& r) {
    auto j = body_of(r);
    if (!j.is_object() || !j.contains("error")) return "<no error: " + r.body + ">";
    return j["error"].get<std::string>();
  }

  // The audit rows of one action, oldest first.
  std::vector<std::string> audit_details(const std::string& action) {
    std::vector<std::string> out;
    auto rows = db().query(
        "SELECT COALESCE(details, '<null>') FROM audit_log WHERE action = ?1 ORDER BY id",
        {action});
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.str(0));
    }
    return out;
  }

  std::string session_header_token(const http::ClientResponse& login) {
    auto j = body_of(login);
    if (!j.is_object() || !j.contains("session_id")) return "";
    return j["session_id"].get<std::string>();
  }

  // Whether `needle` occurs in any text or blob value of any table.
  bool database_contains(const std::string& needle) {
    auto tables = db().query("SELECT name FROM sqlite_master WHERE type = 'table'");
    EXPECT_TRUE(tables);
    if (!tables) return true;
    for (const auto& t : *tables) {
      auto rows = db().query("SELECT * FROM \"" + t.str(0) + "\"");
      if (!rows) continue;  // virtual tables of extensions we do not load
      for (const auto& row : *rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
          if (row.text(i).value_or("").find(needle) != std::string::npos) return true;
        }
      }
    }
    return false;
  }
};

}  // namespace tallvane::api::testing
