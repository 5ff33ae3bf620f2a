// The bank CSV profiles through the real server: the built-in list, saving,
// replacing and deleting a user's profile, and who may change them.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;

// Requests run against a started server, and the checks look at both its JSON answers and the
// `bank_profiles` table. Setup creates users who differ in role and company, so a test can tell a
// refusal for the role from a refusal for the company.
class BankProfilesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    // The role is tied to a company: `boss` and `acme_admin` are both Admin, but in `default` and
    // `acme` respectively. `RefusesNonAdministratorsAndBuiltInIds` depends on that difference.
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("bookkeeper", {{"default", "Boekhouder"}}, {"default"});
    add_user("acme_admin", {{"acme", "Admin"}}, {"acme"});
    add_user("viewer", {{"acme", "Readonly"}}, {"acme"});
    admin_ = add_session("boss");
    start();
  }

  // A status other than 200 is recorded as a failure but doesn't stop the test. The caller then
  // gets a null value, whose `items` has size 0, so a size assertion has to come before entries
  // are used by index.
  json ok_json(const std::string& method, const std::string& target,
               std::optional<std::string> body = std::nullopt) {
    auto r = as(admin_, method, target, std::move(body));
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }

  // `extra` is raw JSON text placed just before the closing brace, so it must start with a comma,
  // as in `,"credit_debit_column":2`. `id` and `name` are inserted unescaped and can't contain
  // quotes or backslashes. Optional columns are left out unless `extra` supplies them.
  static std::string profile_body(const std::string& id, const std::string& name,
                                  const std::string& extra = "") {
    return R"({"id":")" + id + R"(","name":")" + name +
           R"(","delimiter":";","has_header":true,"date_column":0,"date_format":"%d-%m-%Y",)"
           R"("amount_column":3,"description_column":4,"amount_is_signed":true)" +
           extra + "}";
  }

  // Session of `boss`, set in `SetUp` and passed to `as` for requests made as administrator.
  std::string admin_;
};

TEST_F(BankProfilesTest, ListsTheBuiltInProfilesByNameThenTheUsersOwn) {
  json list = ok_json("GET", "/api/v1/bank/profiles");
  // The order is by byte value, so capitals come before lower case: "bunq" is last, where a
  // case-insensitive sort would put it after "ASN Bank". Other checks use these positions, such as
  // 3 for ING and 5 for Rabobank.
  const std::vector<std::string> builtin = {
      "ABN AMRO", "ASN Bank",  "CAMT.053 (XML)", "ING Bank",     "KNAB",
      "Rabobank", "RegioBank", "SNS Bank",       "Triodos Bank", "bunq"};
  // Must stop the test on a mismatch, because the loop and the lookups below index by position.
  ASSERT_EQ(list["items"].size(), builtin.size());
  for (std::size_t i = 0; i < builtin.size(); ++i) {
    EXPECT_EQ(list["items"][i]["name"], builtin[i]);
    EXPECT_EQ(list["items"][i]["is_builtin"], true);
  }
  // One object in full: keys in order, absent columns as null, no created_at.
  json ing = list["items"][3];
  // `ordered_json` keeps the keys as they were sent, so this compares the order in the answer too.
  // The default `nlohmann::json` would sort them by name and hide a change.
  std::vector<std::string> keys;
  for (auto it = ing.begin(); it != ing.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "id", "name", "description", "delimiter", "has_header", "date_column",
                "date_format", "amount_column", "description_column", "counterparty_name_column",
                "counterparty_iban_column", "reference_column", "amount_is_signed",
                "credit_debit_column", "is_builtin", "own_account_column", "description_titles"}));
  EXPECT_EQ(ing["id"], "ing");
  EXPECT_EQ(ing["delimiter"], ";");
  EXPECT_EQ(ing["has_header"], true);
  EXPECT_EQ(ing["amount_is_signed"], false);
  EXPECT_EQ(ing["credit_debit_column"], 5);
  EXPECT_TRUE(ing["reference_column"].is_null());
  EXPECT_EQ(ing["description_titles"], json::array());
  // Rabobank's export titles its description columns.
  json rabo = list["items"][5];
  EXPECT_EQ(rabo["id"], "rabo");
  EXPECT_EQ(rabo["has_header"], true);
  EXPECT_EQ(rabo["description_column"], 18);
  EXPECT_EQ(rabo["description_titles"], json::array({"Omschrijving-1", "Omschrijving-2",
                                                     "Omschrijving-3", "Betalingskenmerk"}));

  // A user's profile follows the built-in ones whatever its name.
  ok_json("POST", "/api/v1/bank/profiles", profile_body("mine", "AAA eigen"));
  list = ok_json("GET", "/api/v1/bank/profiles");
  // Ten built-in profiles plus the saved one, which is therefore at index 10. By name alone "AAA
  // eigen" would have come first.
  ASSERT_EQ(list["items"].size(), 11U);
  EXPECT_EQ(list["items"][10]["id"], "mine");
  EXPECT_EQ(list["items"][10]["is_builtin"], false);

  // Any signed-in caller may read the list, also one of another company.
  EXPECT_EQ(as(add_session("viewer"), "GET", "/api/v1/bank/profiles?company_id=acme").status, 200);
  // Sent without a session, hence 401 and not a permission error.
  EXPECT_EQ(send("GET", "/api/v1/bank/profiles").status, 401);
}

TEST_F(BankProfilesTest, SavesReplacesAndDeletesAUsersProfile) {
  json saved = ok_json("POST", "/api/v1/bank/profiles", profile_body("mine", "Eigen"));
  // Compared as text, so key order and the absence of further fields count as well.
  EXPECT_EQ(saved.dump(), R"({"status":"saved","id":"mine"})");
  // Optional fields missing from the body are stored as SQL NULL, not as empty text or 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles WHERE id = 'mine' AND is_builtin = 0 AND "
                  "description IS NULL AND credit_debit_column IS NULL"),
            1);

  // Saving under the same id replaces the row; a sent is_builtin is ignored.
  ok_json("POST", "/api/v1/bank/profiles",
          profile_body("mine", "Eigen 2",
                       R"(,"description":"tweede","credit_debit_column":2,"is_builtin":true)"));
  json list = ok_json("GET", "/api/v1/bank/profiles");
  // Still 11 after the second save under `mine`: a row added instead of replaced would make it 12.
  ASSERT_EQ(list["items"].size(), 11U);
  json mine = list["items"][10];
  EXPECT_EQ(mine["name"], "Eigen 2");
  EXPECT_EQ(mine["description"], "tweede");
  EXPECT_EQ(mine["credit_debit_column"], 2);
  EXPECT_EQ(mine["is_builtin"], false);
  // Titles that were not sent are listed as an empty array, not as null.
  EXPECT_EQ(mine["description_titles"], json::array());
  // Description titles are saved and listed as sent.
  ok_json("POST", "/api/v1/bank/profiles",
          profile_body("mine", "Eigen 3", R"(,"description_titles":["Omschrijving","Extra"])"));
  EXPECT_EQ(ok_json("GET", "/api/v1/bank/profiles")["items"][10]["description_titles"],
            json::array({"Omschrijving", "Extra"}));
  // The titles are kept in one column as compact JSON text. The comparison is exact, so a space
  // after the comma would already fail it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles WHERE id = 'mine' AND "
                  "description_titles = '[\"Omschrijving\",\"Extra\"]'"),
            1);

  // A body that is not the record is refused before anything is stored.
  auto missing = as(admin_, "POST", "/api/v1/bank/profiles",
                    R"({"id":"x","delimiter":",","has_header":true,"date_column":0,)"
                    R"("date_format":"%Y","amount_column":1,"description_column":2,)"
                    R"("amount_is_signed":true})");
  // The body lacks `name`, and the count below shows that no partial row is left behind.
  EXPECT_EQ(missing.status, 422) << missing.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles WHERE id = 'x'"), 0);

  EXPECT_EQ(ok_json("DELETE", "/api/v1/bank/profiles/delete?id=mine").dump(),
            R"({"status":"deleted"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles WHERE id = 'mine'"), 0);
  // An id that names nothing is answered the same way.
  EXPECT_EQ(ok_json("DELETE", "/api/v1/bank/profiles/delete?id=nothing").dump(),
            R"({"status":"deleted"})");
}

// Who may change profiles, and that built-in ones stay as seeded.
TEST_F(BankProfilesTest, RefusesNonAdministratorsAndBuiltInIds) {
  const std::string bookkeeper = add_session("bookkeeper");
  const std::string acme_admin = add_session("acme_admin");
  // Kept as text so that the whole listed ING object, key order included, can be compared after
  // the refused requests.
  const std::string ing_before =
      json::parse(as(admin_, "GET", "/api/v1/bank/profiles").body)["items"][3].dump();

  // One refused request with its expected status and error key. `body` is empty for the DELETE
  // cases, and `what` labels a failure.
  struct Case {
    std::string what;
    std::string token;
    std::string method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string error_key;
  };
  // Three refusals are told apart: the wrong role gives 400 with `error.permission_denied`, the
  // Admin of `acme` gets 403 even when naming that company, and `boss`, who may change profiles,
  // is still stopped by a built-in id.
  const std::vector<Case> cases = {
      {"bookkeeper saves", bookkeeper, "POST", "/api/v1/bank/profiles",
       profile_body("mine", "Eigen"), 400, "error.permission_denied"},
      {"bookkeeper deletes", bookkeeper, "DELETE", "/api/v1/bank/profiles/delete?id=mine",
       std::nullopt, 400, "error.permission_denied"},
      {"admin of another company saves", acme_admin, "POST",
       "/api/v1/bank/profiles?company_id=acme", profile_body("mine", "Eigen"), 403,
       "error.access_denied"},
      {"admin of another company deletes", acme_admin, "DELETE",
       "/api/v1/bank/profiles/delete?id=mine&company_id=acme", std::nullopt, 403,
       "error.access_denied"},
      {"administrator saves over a built-in id", admin_, "POST", "/api/v1/bank/profiles",
       profile_body("ing", "Mijn ING"), 400, "error.bank.builtin_readonly"},
      {"administrator deletes a built-in profile", admin_, "DELETE",
       "/api/v1/bank/profiles/delete?id=ing", std::nullopt, 400, "error.bank.builtin_readonly"},
  };
  // Saved before the loop so that the refused deletes aim at an existing row; otherwise the final
  // count of 1 could not show that it survived.
  ok_json("POST", "/api/v1/bank/profiles", profile_body("mine", "Eigen"));
  for (const auto& c : cases) {
    auto r = as(c.token, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // The body is parsed only when the status is as expected, so an unexpected answer that isn't
    // JSON gives a plain failure instead of a parse exception.
    if (r.status == c.status) {
      EXPECT_EQ(json::parse(r.body)["error_key"], c.error_key) << c.what;
    }
  }
  // Nothing changed: the user's profile is as saved, the built-in row as seeded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles WHERE id = 'mine' AND name = 'Eigen'"), 1);
  json list = json::parse(as(admin_, "GET", "/api/v1/bank/profiles").body);
  // Index 3 is still ING because the user's profile is listed after the built-in ones.
  EXPECT_EQ(list["items"][3].dump(), ing_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_profiles WHERE is_builtin = 1"), 10);
}

}  // namespace
}  // namespace tallvane::api::testing
