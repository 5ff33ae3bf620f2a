// Fixture for the sign-in tests: the API frame's server fixture (fresh seeded
// database, real server on an ephemeral loopback port, a manual clock) with
// helpers for users that have real passwords, TOTP secrets, invitations and
// reset codes, and for reading JSON answers.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/identity.hpp"
#include "api_fixture.hpp"
#include "core/password.hpp"
#include "core/totp.hpp"
#include "core/uuid.hpp"
#include "http/client.hpp"

namespace tallvane::api::testing {

class AuthTest : public ApiTest {
 protected:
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

  static http::Headers from(const std::string& address) {
    http::Headers h;
    h.set("x-forwarded-for", address);
    return h;
  }

  // A user with a real password; `groups` as (company, built-in group name).
  void add_user_with_password(const std::string& id, const std::string& username,
                              const std::string& password,
                              std::vector<std::pair<std::string, std::string>> groups = {},
                              std::vector<std::string> companies = {}) {
    add_user(id, std::move(groups), std::move(companies));
    auto hash = core::hash_password(password);
    ASSERT_TRUE(hash) << hash.error();
    exec("UPDATE users SET username = ?2, password_hash = ?3 WHERE id = ?1",
         {id, username, *hash});
  }

  // Gives the user a TOTP secret, switched on or not; returns the secret.
  std::string give_totp(const std::string& user_id, bool enabled = true) {
    const std::string secret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
    exec("UPDATE users SET totp_secret = ?2, totp_enabled = ?3 WHERE id = ?1",
         {user_id, secret, std::int64_t{enabled ? 1 : 0}});
    return secret;
  }

  // The code of the current step of the test clock.
  std::string code_now(const std::string& secret) {
    auto code = core::current_totp_code(secret, clock_);
    EXPECT_TRUE(code) << code.error();
    return code.value_or("");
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

  // The audit rows of one action, newest last.
  std::vector<std::string> audit_details(const std::string& action) {
    std::vector<std::string> out;
    auto rows = db().query("SELECT COALESCE(details, '<null>') FROM audit_log WHERE action = ?1 "
                           "ORDER BY id",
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
};

}  // namespace tallvane::api::testing
