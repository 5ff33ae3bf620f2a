// API keys through the real server: issuing (shown once, stored as prefix and
// Argon2id hash only), using, listing and revoking them, the owner and caller
// checks, and how the authentication layer finds a presented key.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "auth_fixture.hpp"
#include "identity/accounts.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::api::testing {
namespace {

using key_json = nlohmann::json;

// The keys of a JSON object in the order the server wrote them.
std::vector<std::string> api_key_object_keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

class ApiKeysTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    add_company("acme");
    add_company("beta");
    add_user("boss", {{"default", "Admin"}});
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
    // Administrator of acme only: holds admin.api_keys there, not in default.
    add_user("acme_admin", {{"acme", "Admin"}}, {"acme"});
    boss_ = add_session("boss");
    start_server();
  }

  http::ClientResponse create_key(const key_json& body, const std::string& token) {
    return as(token, "POST", "/api/v1/auth/api-keys", body.dump());
  }
  // The created key's answer; fails the test when it is not a 200.
  key_json created_key(const key_json& body) {
    auto r = create_key(body, boss_);
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }
  key_json listed(const std::string& query = "") {
    auto r = as(boss_, "GET", "/api/v1/auth/api-keys" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r)["items"];
  }

  // Whether the raw text occurs anywhere in the database's files (the main
  // file and its write-ahead log).
  bool database_files_contain(const std::string& needle) {
    for (const char* name : {"tallvane.db", "tallvane.db-wal"}) {
      const std::string bytes = tallvane::testing::read_file(dir_ / name);
      if (bytes.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  int journals_status(const std::string& key, const std::string& company) {
    return send("GET", "/api/v1/journals?company_id=" + company, key_headers(key)).status;
  }

  std::string boss_;
};

TEST_F(ApiKeysTest, CreatedKeyIsShownOnceAndStoredAsPrefixAndHashOnly) {
  auto r = create_key({{"name", "webshop"}, {"company_id", "acme"}, {"user_id", "clerk"}}, boss_);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto answer = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(api_key_object_keys(answer),
            (std::vector<std::string>{"status", "id", "api_key", "name", "company_id", "warning"}));
  EXPECT_EQ(answer["status"], "created");
  EXPECT_EQ(answer["name"], "webshop");
  EXPECT_EQ(answer["company_id"], "acme");
  EXPECT_EQ(answer["warning"], "Store this API key safely! It will not be shown again.");

  const std::string key = answer["api_key"];
  const std::string id = answer["id"];
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  ASSERT_EQ(key.size(), 73U);
  EXPECT_TRUE(std::regex_match(key.substr(0, 36), uuid4)) << key;
  EXPECT_EQ(key[36], '-');
  EXPECT_TRUE(std::regex_match(key.substr(37), uuid4)) << key;
  EXPECT_TRUE(std::regex_match(id, uuid4)) << id;

  auto row = db().query_one(
      "SELECT key_prefix, key_hash, user_id, company_id, name, active FROM api_keys WHERE id = ?1",
      {id});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->str(0), key.substr(0, 8));
  const std::string hash = (*row)->str(1);
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
  EXPECT_TRUE(core::password_matches(key, hash));
  EXPECT_FALSE(core::password_matches(key.substr(0, 72), hash));
  EXPECT_EQ((*row)->str(2), "clerk");
  EXPECT_EQ((*row)->str(3), "acme");
  EXPECT_EQ((*row)->str(4), "webshop");
  EXPECT_EQ((*row)->int64(5), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'create' AND entity_type = "
                  "'api_key' AND entity_id = ?1 AND company_id = 'acme' AND details = 'webshop'",
                  {id}),
            1);

  // The raw key is nowhere at rest: not in any row, not in the files' bytes.
  EXPECT_FALSE(database_contains(key));
  EXPECT_FALSE(database_contains(key.substr(8)));
  EXPECT_FALSE(database_files_contain(key));
  EXPECT_FALSE(database_files_contain(key.substr(8)));

  // The same name again is another key altogether; an empty name is kept.
  const key_json again = created_key({{"name", "webshop"}, {"company_id", "acme"}});
  EXPECT_NE(again["id"], answer["id"]);
  EXPECT_NE(again["api_key"], answer["api_key"]);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT key_hash) FROM api_keys"), 2);
  // Without user_id the key belongs to the caller.
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys WHERE id = ?1 AND user_id = 'boss'",
                  {again["id"].get<std::string>()}),
            1);
  const key_json unnamed = created_key({{"name", ""}, {"company_id", "default"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys WHERE id = ?1 AND name = ''",
                  {unnamed["id"].get<std::string>()}),
            1);
}

TEST_F(ApiKeysTest, KeyActsInItsCompanyOnlyUntilRevoked) {
  const key_json made =
      created_key({{"name", "robot"}, {"company_id", "acme"}, {"user_id", "clerk"}});
  const std::string key = made["api_key"];
  EXPECT_EQ(journals_status(key, "acme"), 200);
  // Its user may not use beta, and the key is bound to acme anyway; nor may
  // a key bound to acme act in default.
  EXPECT_EQ(journals_status(key, "beta"), 403);
  EXPECT_EQ(journals_status(key, "default"), 403);
  // A key acts with its user's keys: the clerk holds no admin.api_keys.
  auto by_key = send("GET", "/api/v1/auth/api-keys?company_id=acme", key_headers(key));
  EXPECT_EQ(by_key.status, 403);
  EXPECT_EQ(error_key(by_key), "error.access_denied");
  EXPECT_EQ(error_text(by_key), "error.access_denied.admin_only");

  auto revoked =
      as(boss_, "DELETE", "/api/v1/auth/api-keys/revoke?id=" + made["id"].get<std::string>());
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(body_of(revoked), key_json({{"status", "revoked"}}));
  EXPECT_EQ(journals_status(key, "acme"), 401);
  // Revoking it again answers the same and changes nothing.
  revoked = as(boss_, "DELETE", "/api/v1/auth/api-keys/revoke?id=" + made["id"].get<std::string>());
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys WHERE active = 0"), 1);
}

TEST_F(ApiKeysTest, ListIsNewestFirstWithoutHashOrPrefix) {
  const key_json first =
      created_key({{"name", "een"}, {"company_id", "acme"}, {"user_id", "clerk"}});
  const key_json second = created_key({{"name", "twee"}, {"company_id", "default"}});
  const key_json third = created_key({{"name", "drie"}, {"company_id", "acme"}});
  exec("UPDATE api_keys SET created_at = '2025-01-01 10:00:00' WHERE id = ?1",
       {first["id"].get<std::string>()});
  exec("UPDATE api_keys SET created_at = '2025-01-02 10:00:00' WHERE id IN (?1, ?2)",
       {second["id"].get<std::string>(), third["id"].get<std::string>()});
  ASSERT_EQ(as(boss_, "DELETE", "/api/v1/auth/api-keys/revoke?id=" + first["id"].get<std::string>())
                .status,
            200);

  auto r = as(boss_, "GET", "/api/v1/auth/api-keys");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto all = nlohmann::ordered_json::parse(r.body)["items"];
  ASSERT_EQ(all.size(), 3U);
  // Same second: the later creation first.
  EXPECT_EQ(all[0]["id"], third["id"]);
  EXPECT_EQ(all[1]["id"], second["id"]);
  EXPECT_EQ(all[2]["id"], first["id"]);
  for (const auto& item : all) {
    EXPECT_EQ(
        api_key_object_keys(item),
        (std::vector<std::string>{"id", "name", "company_id", "active", "created_at", "username"}));
  }
  EXPECT_EQ(all[2]["name"], "een");
  EXPECT_EQ(all[2]["username"], "clerk");
  EXPECT_EQ(all[2]["active"], false);
  EXPECT_EQ(all[2]["created_at"], "2025-01-01 10:00:00");
  EXPECT_EQ(all[0]["active"], true);
  EXPECT_EQ(all[0]["username"], "boss");
  EXPECT_EQ(r.body.find("key_hash"), std::string::npos);
  EXPECT_EQ(r.body.find("key_prefix"), std::string::npos);
  EXPECT_EQ(r.body.find("$argon2"), std::string::npos);

  const key_json acme = listed("?company_id=acme");
  ASSERT_EQ(acme.size(), 2U);
  EXPECT_EQ(acme[0]["id"], third["id"]);
  EXPECT_EQ(acme[1]["id"], first["id"]);
  EXPECT_EQ(listed("?company_id=default").size(), 1U);
  EXPECT_EQ(listed("?company_id="), key_json::array());

  // A deleted user's keys go with him.
  exec("DELETE FROM users WHERE id = 'clerk'");
  EXPECT_EQ(listed("?company_id=acme").size(), 1U);
}

TEST_F(ApiKeysTest, RevokingAnUnknownIdIsNotFound) {
  created_key({{"name", "blijft"}, {"company_id", "default"}});
  for (const std::string target :
       {"/api-keys/revoke?id=no-such-key", "/api-keys/revoke", "/api-keys/revoke?id="}) {
    auto r = as(boss_, "DELETE", "/api/v1/auth" + target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(error_key(r), "error.not_found") << target;
    EXPECT_NE(error_text(r).find("ApiKey"), std::string::npos) << r.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys WHERE active = 1"), 1);
}

TEST_F(ApiKeysTest, OwnerAndCompanyRules) {
  add_user("gone", {{"acme", "Boekhouder"}}, {"acme"}, /*active=*/false);
  struct Case {
    key_json body;
    int status;
    std::string key;
  };
  const std::vector<Case> cases = {
      {{{"name", "k"}, {"company_id", "acme"}, {"user_id", "nobody"}}, 404, "error.not_found"},
      {{{"name", "k"}, {"company_id", "acme"}, {"user_id", "gone"}},
       400,
       "error.api_key.owner_inactive"},
      {{{"name", "k"}, {"company_id", "beta"}, {"user_id", "clerk"}},
       400,
       "error.api_key.owner_no_company_access"},
      {{{"name", "k"}, {"company_id", "default"}, {"user_id", "clerk"}},
       400,
       "error.api_key.owner_no_company_access"},
      {{{"name", "k"}, {"company_id", "no-such-company"}}, 400, "error.invalid_company_id"},
      {{{"name", "k"}, {"company_id", "no-such-company"}, {"user_id", "clerk"}},
       400,
       "error.invalid_company_id"},
  };
  for (const Case& c : cases) {
    auto r = create_key(c.body, boss_);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    EXPECT_EQ(error_key(r), c.key) << c.body.dump();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'api_key'"), 0);
  // The administrator may bind a key to any company; a user null is the caller.
  auto ok = create_key({{"name", "k"}, {"company_id", "beta"}, {"user_id", nullptr}}, boss_);
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(ApiKeysTest, CallerNeedsApiKeyAdministrationInDefault) {
  const key_json made = created_key({{"name", "k"}, {"company_id", "acme"}, {"user_id", "clerk"}});
  const std::string revoke = "/api/v1/auth/api-keys/revoke?id=" + made["id"].get<std::string>();
  const std::string create_body = key_json{{"name", "x"}, {"company_id", "acme"}}.dump();
  struct Route {
    std::string method;
    std::string target;
    std::optional<std::string> body;
  };
  const std::vector<Route> routes = {
      {"POST", "/api/v1/auth/api-keys?company_id=acme", create_body},
      {"GET", "/api/v1/auth/api-keys?company_id=acme", std::nullopt},
      {"DELETE", revoke + "&company_id=acme", std::nullopt},
  };
  const std::string clerk = add_session("clerk");
  const std::string acme_admin = add_session("acme_admin");
  for (const Route& route : routes) {
    for (const std::string& token : {clerk, acme_admin}) {
      auto r = as(token, route.method, route.target, route.body);
      EXPECT_EQ(r.status, 403) << route.method << " " << route.target;
      EXPECT_EQ(error_key(r), "error.access_denied") << route.method;
      EXPECT_EQ(error_text(r), "error.access_denied.admin_only") << route.method;
    }
    // No credential at all: the frame refuses before the handler.
    EXPECT_EQ(send(route.method, route.target, {}, route.body).status, 401);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys WHERE active = 1"), 1);

  // A body that is not the record is refused before the caller check.
  auto missing = as(clerk, "POST", "/api/v1/auth/api-keys", R"({"company_id":"acme"})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("name"), std::string::npos) << missing.body;

  // An administrator's key bound to default acts with his keys there.
  const key_json boss_key = created_key({{"name", "beheer"}, {"company_id", "default"}});
  auto by_key =
      send("GET", "/api/v1/auth/api-keys", key_headers(boss_key["api_key"].get<std::string>()));
  EXPECT_EQ(by_key.status, 200) << by_key.body;
}

TEST_F(ApiKeysTest, StoredPrefixCostsOneCheckAndLegacyKeysGetTheirs) {
  add_user("robot", {{"acme", "Api"}}, {"acme"});
  // Keys stored before prefixes existed, ahead of the new key in the table.
  const std::string legacy = add_api_key("robot", "acme", /*legacy=*/true);
  add_api_key("robot", "acme", /*legacy=*/true);
  const key_json made =
      created_key({{"name", "nieuw"}, {"company_id", "acme"}, {"user_id", "robot"}});
  const std::string key = made["api_key"];

  auto checks_for = [&](const std::string& presented, int expected_status) {
    const std::uint64_t before = identity::password_verification_count();
    EXPECT_EQ(journals_status(presented, "acme"), expected_status);
    return identity::password_verification_count() - before;
  };
  // A key whose prefix is stored: one Argon2 check, whatever else is stored.
  EXPECT_EQ(checks_for(key, 200), 1U);
  // A wrong key under a stored prefix is checked against it, then against
  // the keys without prefix.
  std::string wrong = key;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  EXPECT_EQ(checks_for(wrong, 401), 3U);

  // The legacy key works and gets its prefix at this first use...
  EXPECT_GE(checks_for(legacy, 200), 1U);
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys WHERE key_prefix = ?1", {legacy.substr(0, 8)}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys WHERE key_prefix IS NULL"), 1);
  // ...and from then on is recognised without a check, like any key that
  // has verified once.
  EXPECT_EQ(checks_for(legacy, 200), 0U);

  // Once no key lacks a prefix, a key under an unknown prefix costs no check.
  exec("DELETE FROM api_keys WHERE key_prefix IS NULL");
  EXPECT_EQ(checks_for("ffffffff" + key.substr(8), 401), 0U);
  // A revoked key or one of a deactivated user is no candidate.
  exec("UPDATE users SET active = 0 WHERE id = 'robot'");
  EXPECT_EQ(checks_for(key, 401), 0U);
}

}  // namespace
}  // namespace tallvane::api::testing
