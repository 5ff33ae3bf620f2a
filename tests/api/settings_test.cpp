// The settings screens (GET/POST /api/v1/settings, GET /api/v1/settings/get)
// through the real server: a company's rows over company `default`'s, the
// mail settings a company keeps for itself, installation-wide settings kept
// in company `default`, secrets stored sealed and shown masked, who may save
// what, the write-through of `browser_path` to config.env, and the start-up
// pass that seals secrets left in clear.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/routes/settings/settings_config_env.hpp"
#include "api_fixture.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "storage/secret_settings.hpp"
#include "support/log_capture.hpp"

namespace tallvane::api::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Fixture with three companies (`default`, acme, other) and two users. boss is Admin in `default`
// alone, yet the tests use boss to read and save for acme and other too, because an administrator
// may name any company. clerk is a Boekhouder in `default` and acme and has no access to other,
// which makes other the foreign company in the rights tests.
class SettingsApiTest : public ApiTest {
 protected:
  // The sealing key and the config.env folder are set before start(), so no request can reach the
  // server without them. The base SetUp runs first because dir_ and the company and user helpers
  // come from it.
  void SetUp() override {
    ApiTest::SetUp();
    auto key = core::random_array<32>();
    // A fatal failure here makes GoogleTest skip the test body, so `*key` is not dereferenced
    // without a value. TearDown still runs.
    ASSERT_TRUE(key);
    storage::set_secret_settings_key(std::make_shared<const storage::MasterKey>(*key));
    // A folder of its own below dir_: the browser_path test lists it and expects config.env as its
    // sole entry, so put nothing else here.
    config_dir_ = dir_ / "exe";
    fs::create_directories(config_dir_);
    routes::settings::set_config_env_folder(config_dir_);
    add_company("acme");
    add_company("other");
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("clerk", {{"default", "Boekhouder"}, {"acme", "Boekhouder"}}, {"default", "acme"});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    start();
  }
  // The folder and the key are held outside the fixture object and would otherwise carry over into
  // the next test of the same process. They are undone before the base class tears down.
  void TearDown() override {
    routes::settings::set_config_env_folder(std::nullopt);
    storage::set_secret_settings_key(nullptr);
    ApiTest::TearDown();
  }

  // `query` is appended as it stands, so it must bring its own "?" and be URL-ready. dump()
  // escapes control characters, which lets the browser_path test send line breaks and a NUL in a
  // value.
  http::ClientResponse save(const std::string& token, const json& body,
                            const std::string& query = "") {
    return as(token, "POST", "/api/v1/settings" + query, body.dump());
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. With
  // exceptions turned off in parse(), a body that is not JSON becomes a discarded value instead of
  // throwing here.
  json get_json(const std::string& token, const std::string& target) {
    auto r = as(token, "GET", target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // The listed items of a company as key -> item.
  std::map<std::string, json> listed(const std::string& company) {
    // A key listed twice would collapse into one entry, so the size of this map counts distinct
    // keys. Looking up a key that was not listed gives a null item, whose "value" equals no text,
    // so the caller's comparison fails instead of crashing.
    std::map<std::string, json> out;
    json list = get_json(boss_, "/api/v1/settings?company_id=" + company);
    for (const json& item : list["items"]) out[item["key"].get<std::string>()] = item;
    return out;
  }
  // Reads the setting through both routes, /settings/get and /settings with a `key`, and expects
  // the same answer, so each value checked with this helper covers both. The key goes into the URL
  // unescaped: use plain names.
  std::string shown(const std::string& company, const std::string& key) {
    json one = get_json(boss_, "/api/v1/settings/get?company_id=" + company + "&key=" + key);
    json via_list = get_json(boss_, "/api/v1/settings?company_id=" + company + "&key=" + key);
    EXPECT_EQ(one, via_list) << key;
    return one["value"].get<std::string>();
  }
  // Reads the table directly, past the masking and the fallbacks of the routes. nullopt means no
  // row (or a failed query), while an empty text means a row that holds ''; the tests rely on that
  // difference.
  std::optional<std::string> stored(const std::string& company, const std::string& key) {
    auto row = db().query_one("SELECT value FROM settings WHERE company_id = ?1 AND key = ?2",
                              {company, key});
    if (!row || !*row) return std::nullopt;
    return (*row)->text(0);
  }
  // Binary mode keeps \r\n as it is on disk, which the expected texts spell out. A missing file
  // gives an empty text.
  std::string config_text() {
    std::ifstream in(config_dir_ / "config.env", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path config_dir_;
  std::string boss_;
  std::string clerk_;
};

TEST_F(SettingsApiTest, ListLaysTheCompanysRowsOverTheDefaults) {
  json all = get_json(boss_, "/api/v1/settings");
  const std::int64_t rows = count("SELECT COUNT(*) FROM settings WHERE company_id = 'default'");
  // Without a company_id the list is that of company `default`, one item per row. The counts agree
  // as long as `default` has no integrations_master_key row, since the list leaves that key out.
  ASSERT_EQ(static_cast<std::int64_t>(all["items"].size()), rows);
  std::vector<std::string> keys;
  for (const json& item : all["items"]) {
    ASSERT_EQ(item.size(), 3U) << item.dump();
    keys.push_back(item["key"]);
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Compared as text because the order of members matters here: "key" has to come first.
  // ordered_json keeps the order in which the members arrived.
  EXPECT_EQ(all["items"][0].dump().substr(0, 7), R"({"key":)");

  // Two kinds of row: memo_journal covers a key that `default` also has, acme_only is a key of
  // acme's own. The list therefore grows by one, not two. Value and description fall back
  // separately: acme's memo_journal has value MEM2 but a NULL description, so the description
  // still comes from `default`.
  exec(
      "INSERT INTO settings (company_id, key, value, description) VALUES "
      "('acme', 'memo_journal', 'MEM2', NULL), ('acme', 'acme_only', 'x', 'eigen')");
  auto acme = listed("acme");
  EXPECT_EQ(acme.size(), static_cast<std::size_t>(rows) + 1);
  EXPECT_EQ(acme["memo_journal"]["value"], "MEM2");
  EXPECT_EQ(acme["memo_journal"]["description"], "Journal for memorial entries");
  EXPECT_EQ(acme["acme_only"]["value"], "x");
  EXPECT_EQ(acme["acme_only"]["description"], "eigen");
  EXPECT_EQ(acme["opening_journal"]["value"], "BEGIN");
  EXPECT_EQ(listed("other")["memo_journal"]["value"], "MEMO");

  EXPECT_EQ(shown("acme", "memo_journal"), "MEM2");
  EXPECT_EQ(shown("other", "smtp_port"), "587");
  // An unknown key is answered with status 200 and an empty value, not with an error; so is a
  // request that names no key. A key given twice is refused instead of one of the two being
  // picked.
  EXPECT_EQ(shown("acme", "no_such_key"), "");
  auto bare = as(boss_, "GET", "/api/v1/settings/get");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, R"({"key":"","value":""})");
  EXPECT_EQ(as(boss_, "GET", "/api/v1/settings/get?key=a&key=b").status, 400);
}

TEST_F(SettingsApiTest, SecretsAreStoredSealedAndOnlyShownAsTheMask) {
  auto saved = save(boss_, {{"key", "smtp_password"}, {"value", "Geheim-42"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The answer names the key but does not echo the value, so the password does not travel back.
  EXPECT_EQ(saved.body, R"({"status":"saved","key":"smtp_password"})");
  const std::string sealed = stored("default", "smtp_password").value_or("");
  EXPECT_TRUE(sealed.starts_with("sealed:v1:")) << sealed;
  EXPECT_EQ(sealed.find("Geheim-42"), std::string::npos);
  auto opened = storage::open_secret_setting(*pool_, "default", "smtp_password");
  // Two checks: the outer one for failure of the call, the inner one for the absence of a value.
  // Both must hold before `**opened`.
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(**opened, "Geheim-42");

  EXPECT_EQ(shown("default", "smtp_password"), "__KEEP__");
  // acme has no row of its own; the mask comes from the row in `default`, as smtp_password is kept
  // for the whole installation.
  EXPECT_EQ(shown("acme", "smtp_password"), "__KEEP__");
  EXPECT_EQ(listed("acme")["smtp_password"]["value"], "__KEEP__");
  // An empty secret is shown as empty, not as the mask, so a screen can tell a password that is
  // set from one that is not.
  EXPECT_EQ(listed("default")["mailbox_imap_password"]["value"], "");

  // The mask written back changes nothing; the empty text clears.
  ASSERT_EQ(save(boss_, {{"key", "smtp_password"}, {"value", "__KEEP__"}}).status, 200);
  // Comparing with the exact earlier text shows that the row was left alone and that "__KEEP__"
  // was not sealed as a new password. A screen can thus post back what it was given.
  EXPECT_EQ(stored("default", "smtp_password"), sealed);
  ASSERT_EQ(save(boss_, {{"key", "smtp_password"}, {"value", ""}}).status, 200);
  // Clearing keeps the row and stores a plain empty text, without the sealed prefix.
  EXPECT_EQ(stored("default", "smtp_password"), "");
  EXPECT_EQ(shown("default", "smtp_password"), "");

  // A company's own mailbox password is sealed for that company.
  ASSERT_EQ(
      save(boss_, {{"company_id", "acme"}, {"key", "mailbox_imap_password"}, {"value", "imap!"}})
          .status,
      200);
  auto imap = storage::open_secret_setting(*pool_, "acme", "mailbox_imap_password");
  ASSERT_TRUE(imap && *imap);
  EXPECT_EQ(**imap, "imap!");
  EXPECT_EQ(shown("acme", "mailbox_imap_password"), "__KEEP__");
  EXPECT_EQ(shown("other", "mailbox_imap_password"), "");

  // The master key lives in its key file: never listed, never saved.
  exec(
      "INSERT INTO settings (company_id, key, value) VALUES ('default', "
      "'integrations_master_key', 'c2VjcmV0')");
  EXPECT_EQ(listed("acme").count("integrations_master_key"), 0U);
  // Reads the same as an unknown key, so the answer does not reveal that the row exists. The row
  // had to be inserted with SQL because the save route refuses this key even to an administrator.
  EXPECT_EQ(shown("default", "integrations_master_key"), "");
  auto refused = save(boss_, {{"key", "integrations_master_key"}, {"value", "x"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["error_key"], "error.settings.key_not_stored");
  EXPECT_EQ(stored("default", "integrations_master_key"), "c2VjcmV0");
}

// For these keys a company without a row of its own gets a neutral value, not the one from
// `default`. With "true" stored in `default`, other still reads mailbox_enabled as "false"; with
// an address stored there, other reads accountant_email as empty. Otherwise other would appear to
// mail to an address that belongs to `default`.
TEST_F(SettingsApiTest, ACompanysMailSettingsNeverShowCompanyDefaultsRow) {
  for (const char* key : {"accountant_email", "company_name", "weekly_summary_recipient"}) {
    put_setting("default", key, "kantoor@default.test");
  }
  put_setting("default", "mailbox_enabled", "true");
  put_setting("default", "email_on_period_close", "true");
  put_setting("default", "weekly_summary_enabled", "true");
  put_setting("default", "mailbox_imap_host", "imap.default.test");
  put_setting("acme", "accountant_email", "acme@acme.test");

  struct Case {
    const char* company;
    const char* key;
    const char* value;
  };
  for (const Case& c :
       {Case{"acme", "accountant_email", "acme@acme.test"}, Case{"other", "accountant_email", ""},
        Case{"other", "company_name", ""}, Case{"other", "weekly_summary_recipient", ""},
        Case{"other", "mailbox_enabled", "false"}, Case{"other", "email_on_period_close", "false"},
        Case{"other", "weekly_summary_enabled", "false"}, Case{"other", "mailbox_imap_host", ""},
        Case{"other", "mailbox_imap_port", "993"},
        Case{"default", "accountant_email", "kantoor@default.test"}}) {
    EXPECT_EQ(shown(c.company, c.key), c.value) << c.company << " " << c.key;
    EXPECT_EQ(listed(c.company)[c.key]["value"], c.value) << c.company << " " << c.key;
  }
}

TEST_F(SettingsApiTest, InstallationWideSettingsLiveInCompanyDefault) {
  // Written with SQL because the save route would put it in `default`. The stray row is ignored
  // when reading: acme still sees 587, not 465.
  exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'smtp_port', '465')");
  EXPECT_EQ(shown("acme", "smtp_port"), "587");
  EXPECT_EQ(listed("acme")["smtp_port"]["value"], "587");

  // Names acme in the body, yet the row lands in `default` and no acme row appears. A save for one
  // company therefore changes what other sees as well.
  auto saved = save(boss_, {{"company_id", "acme"}, {"key", "smtp_host"}, {"value", "mail.test"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(stored("default", "smtp_host"), "mail.test");
  EXPECT_EQ(stored("acme", "smtp_host"), std::nullopt);
  EXPECT_EQ(shown("other", "smtp_host"), "mail.test");
}

TEST_F(SettingsApiTest, WhoMaySaveWhat) {
  struct Case {
    const char* company;
    const char* key;
    int clerk_status;
  };
  // The clerk's rights differ by key and by company: ui_density may be saved in acme (200) but not
  // in `default` (403). The cases share one database, so what boss saves in an earlier case stays
  // in force for the later ones.
  for (const Case& c :
       {Case{"acme", "ui_density", 200}, Case{"acme", "document_storage", 200},
        Case{"acme", "accountant_email", 400}, Case{"acme", "ui_complexity", 403},
        Case{"acme", "company_size", 403}, Case{"acme", "auto_lock_minutes", 403},
        Case{"acme", "backup_keep_count", 403}, Case{"acme", "single_user_mode", 403},
        Case{"acme", "company_mode", 403}, Case{"acme", "mailbox_imap_host", 403},
        Case{"acme", "update_check_enabled", 403}, Case{"acme", "notification_email", 403},
        Case{"acme", "session_duration_hours", 403}, Case{"acme", "public_base_url", 403},
        Case{"default", "ui_density", 403}, Case{"default", "memo_journal", 403}}) {
    // An address setting must hold an allowed address.
    const std::string value =
        std::string(c.key) == "public_base_url" ? "https://boeken.example.nl" : "5";
    const json body = {{"company_id", c.company}, {"key", c.key}, {"value", value}};
    // clerk and boss send the identical request, clerk first. As boss gets 200 for it, a refusal
    // of clerk comes from the rights and not from the key or the value.
    auto clerk = save(clerk_, body, "?company_id=" + std::string(c.company));
    EXPECT_EQ(clerk.status, c.clerk_status) << c.company << " " << c.key << " " << clerk.body;
    // The two refusals have different shapes: a 403 carries its code in "error", a 400 carries it
    // in "error_key".
    if (c.clerk_status == 403) {
      EXPECT_EQ(json::parse(clerk.body)["error"], "error.access_denied.admin_only") << c.key;
    }
    if (c.clerk_status == 400) {
      // Where the company's figures are mailed: admin.settings in the company.
      EXPECT_EQ(json::parse(clerk.body)["error_key"], "error.permission_denied") << c.key;
    }
    auto boss = save(boss_, body, "?company_id=" + std::string(c.company));
    EXPECT_EQ(boss.status, 200) << c.company << " " << c.key << " " << boss.body;
  }
  EXPECT_EQ(stored("acme", "ui_complexity"), "5");
  // Sent with company acme but stored in `default`, unlike ui_complexity, which stays with acme.
  EXPECT_EQ(stored("default", "session_duration_hours"), "5");

  // A company the clerk may not use.
  auto foreign = save(clerk_, {{"company_id", "other"}, {"key", "ui_density"}, {"value", "x"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(json::parse(foreign.body)["error"], "error.access_denied.company");
  // No session at all: the authentication layer's bare refusal.
  EXPECT_EQ(send("POST", "/api/v1/settings", {}, R"({"key":"ui_density","value":"x"})").status,
            401);
  // A company that does not exist (an administrator may name any).
  auto missing = save(boss_, {{"company_id", "nope"}, {"key", "ui_density"}, {"value", "x"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(json::parse(missing.body)["error_key"], "error.invalid_company_id");
  // Key and value are required.
  EXPECT_EQ(save(boss_, {{"key", "ui_density"}}).status, 422);
}

TEST_F(SettingsApiTest, CompanyComesFromTheBodyThenTheQueryAndDescriptionIsReplaced) {
  // A company_id of blanks counts as not given, so the query's acme applies. Had it meant
  // `default`, clerk would have been refused with 403.
  ASSERT_EQ(save(clerk_,
                 {{"company_id", "  "},
                  {"key", "ui_density"},
                  {"value", "compact"},
                  {"description", "dicht"}},
                 "?company_id=acme")
                .status,
            200);
  EXPECT_EQ(stored("acme", "ui_density"), "compact");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'acme' AND key = 'ui_density' "
                  "AND description = 'dicht'"),
            1);
  // The company id is trimmed (" acme " is acme), but the value is stored with its spaces. Leaving
  // out the description sets it to NULL, so the earlier 'dicht' is gone: a save replaces the whole
  // row's content and does not merge.
  ASSERT_EQ(save(clerk_, {{"company_id", " acme "}, {"key", "ui_density"}, {"value", " x "}},
                 "?company_id=acme")
                .status,
            200);
  EXPECT_EQ(stored("acme", "ui_density"), " x ");
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'acme' AND key = 'ui_density' "
                  "AND description IS NULL"),
            1);
  // Neither names a company: company `default`, an administrator's save.
  ASSERT_EQ(save(boss_, {{"key", "ui_density"}, {"value", "compact"}}).status, 200);
  EXPECT_EQ(stored("default", "ui_density"), "compact");
}

TEST_F(SettingsApiTest, OutboundAddressesMustBeHttpsOrLoopback) {
  struct Case {
    const char* key;
    const char* value;
    int status;
  };
  for (const Case& c : {Case{"update_check_url", "http://releases.example.nl/r.json", 400},
                        Case{"update_check_url", "ftp://127.0.0.1/r.json", 400},
                        Case{"update_check_url", "https://releases.example.nl/r.json", 200},
                        Case{"update_check_url", "http://127.0.0.1:9/r.json", 200},
                        Case{"kvk_api_url", "http://api.example.nl/zoeken", 400},
                        Case{"pavro_service_url", "http://10.0.0.5:8081", 400},
                        Case{"pavro_service_url", "http://localhost:8081", 200}}) {
    auto r = save(boss_, {{"key", c.key}, {"value", c.value}});
    EXPECT_EQ(r.status, c.status) << c.key << " " << c.value << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(json::parse(r.body)["error_key"], "error.settings.url_not_allowed");
      // Also holds when there is no row at all, since nullopt differs from any text.
      EXPECT_NE(stored("default", c.key), c.value);
    } else {
      EXPECT_EQ(stored("default", c.key), c.value);
    }
  }
}

TEST_F(SettingsApiTest, BrowserPathIsWrittenThroughToAnExistingConfigEnv) {
  const fs::path file = config_dir_ / "config.env";
  auto save_browser = [&](const std::string& value) {
    return save(boss_, {{"key", "browser_path"}, {"value", value}});
  };
  ASSERT_EQ(save_browser("/usr/bin/firefox").status, 200);
  EXPECT_FALSE(fs::exists(file)) << "never created";

  struct Case {
    const char* before;
    const char* after;
  };
  // The file is rewritten with \r\n between the lines, whatever it had before. A replaced line
  // leaves no line end at the end of the file, an appended one does. Leading spaces before the key
  // are accepted and dropped, each of two browser_path lines is replaced, and browser_path_x is a
  // different key, so there the setting is appended.
  for (const Case& c :
       {Case{"PORT=8080\nbrowser_path=old\n", "PORT=8080\r\nbrowser_path=/b"},
        Case{"PORT=8080\n", "PORT=8080\r\nbrowser_path=/b\r\n"},
        Case{"PORT=8080\r\n  browser_path=old\r\n# x\n", "PORT=8080\r\nbrowser_path=/b\r\n# x"},
        Case{"browser_path=a\nbrowser_path=b", "browser_path=/b\r\nbrowser_path=/b"},
        Case{"browser_path_x=1\n\n", "browser_path_x=1\r\nbrowser_path=/b\r\n"}}) {
    { std::ofstream(file, std::ios::binary) << c.before; }
    ASSERT_EQ(save_browser("/b").status, 200);
    EXPECT_EQ(config_text(), c.after) << c.before;
  }
  EXPECT_EQ(stored("default", "browser_path"), "/b");

  // Line breaks or NUL would add lines to the file: refused, nothing written.
  for (std::string bad :
       {std::string("/b\nPORT=1"), std::string("/b\rX"), std::string("/b\0x", 4)}) {
    auto r = save_browser(bad);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body)["error_key"], "error.settings.invalid_browser_path");
  }
  EXPECT_EQ(config_text(), "browser_path_x=1\r\nbrowser_path=/b\r\n");
  EXPECT_EQ(stored("default", "browser_path"), "/b");

  // Other keys never touch the file; the file keeps its permissions.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(save(boss_, {{"key", "ui_density"}, {"value", "compact"}}).status, 200);
  EXPECT_EQ(config_text(), "browser_path_x=1\r\nbrowser_path=/b\r\n");
  ASSERT_EQ(save_browser("/c").status, 200);
  // perms::all masks off the bits beyond read, write and execute. The save of "/c" rewrote the
  // file, so this checks that the rewrite kept owner-only access.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(config_dir_))
    left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"config.env"}) << "no temporary file left";

  // A file that cannot be written: the save stands, a warning is logged.
  tallvane::testing::LogCapture log("info");
  fs::permissions(file, fs::perms::owner_read);
  auto readonly = save_browser("/d");
  EXPECT_EQ(readonly.status, 200);
  EXPECT_EQ(stored("default", "browser_path"), "/d");
  EXPECT_TRUE(log.contains("Could not sync browser_path to config.env: ")) << log.text();
  // The table now holds "/d" and the file still "/c": the file follows the table but cannot undo a
  // save. The final \r\n went when "/c" replaced the existing line.
  EXPECT_EQ(config_text(), "browser_path_x=1\r\nbrowser_path=/c");
}

TEST_F(SettingsApiTest, StartUpSealsSecretsLeftInClear) {
  // Sealed for the same company and key as the row it goes into, so the pass finds one secret that
  // needs no work.
  const std::string already = storage::seal_secret_value("default", "kvk_api_key", "k1").value();
  exec(
      "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES "
      "('default', 'smtp_password', 'clear-smtp'), ('default', 'kvk_api_key', ?1), "
      "('default', 'backup_encryption_password', 'clear-backup'), "
      "('acme', 'mailbox_imap_password', 'clear-imap'), ('other', 'mailbox_imap_password', ''), "
      "('acme', 'smtp_username', 'not-a-secret')",
      {already});
  auto sealed = storage::seal_clear_secret_settings(*pool_);
  ASSERT_TRUE(sealed) << sealed.error().display();
  // The three are smtp_password, backup_encryption_password and acme's mailbox_imap_password. Not
  // counted are the key already sealed, the empty password of other, and smtp_username, which is
  // not a secret.
  EXPECT_EQ(*sealed, 3U);
  struct Case {
    const char* company;
    const char* key;
    const char* clear;
  };
  for (const Case& c :
       {Case{"default", "smtp_password", "clear-smtp"}, Case{"default", "kvk_api_key", "k1"},
        Case{"default", "backup_encryption_password", "clear-backup"},
        Case{"acme", "mailbox_imap_password", "clear-imap"}}) {
    EXPECT_TRUE(stored(c.company, c.key).value_or("").starts_with("sealed:v1:")) << c.key;
    auto opened = storage::open_secret_setting(*pool_, c.company, c.key);
    ASSERT_TRUE(opened && *opened) << c.key;
    EXPECT_EQ(**opened, c.clear);
  }
  // The exact same text as before: a sealed value is not sealed a second time, which would make it
  // open to sealed text instead of "k1".
  EXPECT_EQ(stored("default", "kvk_api_key"), already);
  EXPECT_EQ(stored("other", "mailbox_imap_password"), "");
  EXPECT_EQ(stored("acme", "smtp_username"), "not-a-secret");
  // A second run finds nothing left to seal, so the pass can be repeated at each start without
  // changing the rows.
  auto again = storage::seal_clear_secret_settings(*pool_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0U);
}

}  // namespace
}  // namespace tallvane::api::testing
