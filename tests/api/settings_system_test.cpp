// The small system routes of the settings module through the real server:
// the version (public) and the update check against a fake release manifest
// on 127.0.0.1, the restart with a launcher that fails and one that records,
// the test e-mail through a recording SMTP server with the password saved
// through the settings screens, and the country profiles.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/routes/settings/settings_restart.hpp"
#include "api/routes/settings/update_check.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "http/test_server.hpp"
#include "mail_fixture.hpp"
#include "mailbox/smtp_test_mail.hpp"
#include "storage/secret_settings.hpp"
#include "support/log_capture.hpp"
#include "support/smtp_test_server.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
using routes::settings::parse_version;
using routes::settings::VersionTriple;
using tallvane::testing::SmtpTestServer;

// Drives the settings routes through the running server while local doubles play the outside
// world: a manifest server on loopback, launchers that start nothing, and the SMTP server of the
// base fixture. A version test sets the answer with serve_manifest(), calls version_check() and
// reads agents_, which gets one entry per manifest request. The manifest handler and the tests
// share the answer and that list under mutex_. The restart hooks are set through a free function
// and not held by the fixture, so TearDown has to clear them.
class SettingsSystemTest : public MailApiTest {
 protected:
  // The boss is Admin in company default only, and that is what the administrator routes below
  // accept. The clerk is a bookkeeper in both companies and serves as the signed-in user who is no
  // administrator.
  void SetUp() override {
    MailApiTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("clerk", {{"default", "Boekhouder"}, {"acme", "Boekhouder"}}, {"default", "acme"});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    // The handler captures `this` and uses mutex_, agents_ and manifest_answer_, so the server
    // must be gone before those members are. It returns a copy of the stored answer, which
    // therefore repeats until serve_manifest() replaces it. A request without a user agent adds an
    // empty entry, so the size of agents_ still counts requests.
    manifest_ = std::make_unique<http::testing::TestServer>([this](http::Request& r) {
      std::lock_guard lock(mutex_);
      agents_.emplace_back(r.header("user-agent").value_or(""));
      return manifest_answer_;
    });
    start();
  }
  void TearDown() override {
    // Drops the launcher and exit function of a restart test, so that they do not carry over into
    // the next test.
    routes::settings::set_restart_hooks({});
    // Members are destroyed in reverse order of declaration, which would end mutex_ and agents_
    // before manifest_. Resetting the server here ends it while everything its handler uses still
    // exists.
    manifest_.reset();
    MailApiTest::TearDown();
  }

  std::string manifest_url() const {
    return "http://127.0.0.1:" + std::to_string(manifest_->port()) + "/downloads/release.json";
  }
  void serve_manifest(http::Response answer) {
    std::lock_guard lock(mutex_);
    manifest_answer_ = std::move(answer);
  }
  std::size_t manifest_requests() {
    std::lock_guard lock(mutex_);
    return agents_.size();
  }
  // Asks as the clerk, since the check needs a session but no administrator. The status must be
  // 200 even when the check itself fails. Parsing runs with exceptions off, so a body that is not
  // JSON gives a discarded value instead of a throw.
  json version_check() {
    auto r = as(clerk_, "GET", "/api/v1/settings/version-check");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  std::string boss_;
  std::string clerk_;
  std::unique_ptr<http::testing::TestServer> manifest_;
  std::mutex mutex_;
  // Until a test sets an answer, the manifest is an empty object: readable JSON that names no
  // release.
  http::Response manifest_answer_ = http::Response::json_text(200, "{}");
  std::vector<std::string> agents_;
};

TEST_F(SettingsSystemTest, VersionIsPublicAndTheCheckIsNot) {
  auto version = send("GET", "/api/v1/settings/version");
  EXPECT_EQ(version.status, 200);
  // The version is a literal here and in the expected answers below, and the update cases are
  // chosen around it. A new program version means going through all of them.
  EXPECT_EQ(version.body, R"({"current":"0.95.25"})");
  EXPECT_EQ(send("GET", "/api/v1/settings/version-check").status, 401);
  EXPECT_EQ(manifest_requests(), 0U);
}

TEST(SettingsVersion, ParsesVersionTexts) {
  struct Case {
    const char* text;
    VersionTriple expected;
  };
  // The results fit a split at each character that is not a digit, after blanks (the no-break
  // space too) and small leading "v"s are dropped. "V1.2" keeps its capital, which leaves an empty
  // first part: 0, 1, 2. Empty and missing parts count as 0, parts after the third are ignored,
  // and a part above 4294967295 becomes 0 instead of wrapping.
  for (const Case& c :
       {Case{"0.95.25", {0, 95, 25}}, Case{"v1.2", {1, 2, 0}}, Case{"vv1.2", {1, 2, 0}},
        Case{"1.2.3-beta.4", {1, 2, 3}}, Case{"1.2.3.4", {1, 2, 3}}, Case{"V1.2", {0, 1, 2}},
        Case{"1..2", {1, 0, 2}}, Case{"", {0, 0, 0}}, Case{" \u00a0v2.0.1 ", {2, 0, 1}},
        Case{"99999999999.1", {0, 1, 0}}, Case{"4294967295.4294967296", {4294967295U, 0, 0}}}) {
    EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
  }
}

TEST_F(SettingsSystemTest, VersionCheckReadsTheManifest) {
  put_setting("default", "update_check_url", manifest_url());
  serve_manifest(http::Response::json_text(200, R"({"latest":"0.95.25"})"));
  // The text is compared as a whole, which fixes the order of the keys as well. Fields the
  // manifest lacks are sent as null, not left out.
  EXPECT_EQ(version_check().dump(),
            R"({"current":"0.95.25","latest":"0.95.25","released_at":null,"download_url":null,)"
            R"("notes":null,"update_available":false,"enabled":true,"source":")" +
                manifest_url() + R"("})");
  ASSERT_EQ(manifest_requests(), 1U);
  EXPECT_EQ(agents_[0], "Tallvane/0.95.25");

  // The next check must show this new manifest at once, so an answer kept from the first check
  // would fail here. The key `extra` is unknown and ignored.
  serve_manifest(http::Response::json_text(
      200, R"({"latest":"0.96.0","download_url":"https://x/t.zip","notes":"Nieuw",)"
           R"("released_at":"2026-12-01","extra":1})"));
  json full = version_check();
  EXPECT_EQ(full["download_url"], "https://x/t.zip");
  EXPECT_EQ(full["notes"], "Nieuw");
  EXPECT_EQ(full["released_at"], "2026-12-01");
  EXPECT_EQ(full["update_available"], true);

  struct Case {
    const char* manifest;
    const char* latest;
    bool update;
  };
  for (const Case& c : {Case{R"({"latest":"v0.96.0"})", "v0.96.0", true},
                        Case{R"({"latest":"0.95.26"})", "0.95.26", true},
                        Case{R"({"latest":"1.0.0-rc1"})", "1.0.0-rc1", true},
                        Case{R"({"latest":"0.100"})", "0.100", true},
                        Case{R"({"latest":"0.95.25.9"})", "0.95.25.9", false},
                        Case{R"({"latest":"0.95.3"})", "0.95.3", false},
                        Case{R"({"latest":"V1.0.0"})", "V1.0.0", false},
                        Case{R"({"latest":1.2,"notes":5})", "", false}, Case{R"({})", "", false},
                        Case{R"([{"latest":"9.9.9"}])", "", false}}) {
    serve_manifest(http::Response::json_text(200, c.manifest));
    json j = version_check();
    EXPECT_EQ(j["latest"], c.latest) << c.manifest;
    EXPECT_EQ(j["update_available"], c.update) << c.manifest;
    // JSON that can be read but names no usable release is no failure: the answer has an empty
    // `latest` and no `check_failed` key.
    EXPECT_FALSE(j.contains("check_failed")) << c.manifest;
    EXPECT_TRUE(j["notes"].is_null()) << c.manifest;
  }
}

TEST_F(SettingsSystemTest, VersionCheckFailuresAreAnswers) {
  put_setting("default", "update_check_url", manifest_url());
  serve_manifest(http::Response::text(404, "weg"));
  // A failed check has a shorter form: the reason and the source, but no `latest`, notes or
  // download fields.
  EXPECT_EQ(version_check().dump(),
            R"({"current":"0.95.25","enabled":true,"update_available":false,"check_failed":true,)"
            R"("reason":"HTTP 404 Not Found","source":")" +
                manifest_url() + R"("})");
  struct Case {
    http::Response answer;
    const char* reason_prefix;
  };
  // The element is not const because its answer is moved out. A 204 counts as success by its
  // status and fails only when the empty body is parsed, hence "parse: " and not "HTTP 204".
  for (Case& c : std::vector<Case>{{http::Response::empty(204), "parse: "},
                                   {http::Response::text(200, "<html>oeps</html>"), "parse: "},
                                   {http::Response::text(503, "later"), "HTTP 503 "}}) {
    serve_manifest(std::move(c.answer));
    json j = version_check();
    EXPECT_EQ(j["check_failed"], true) << j.dump();
    EXPECT_TRUE(j["reason"].get<std::string>().starts_with(c.reason_prefix)) << j.dump();
  }

  // Addresses that are not https, nor http to this machine, are never asked.
  const std::size_t asked = manifest_requests();
  // The source repeats the stored address as it was typed, so an administrator can see which
  // setting was turned down.
  for (const char* url : {"", "http://releases.example.nl/r.json", "file:///etc/passwd"}) {
    put_setting("default", "update_check_url", url);
    json j = version_check();
    EXPECT_EQ(j["check_failed"], true) << url;
    EXPECT_TRUE(j["reason"].get<std::string>().starts_with("fetch: ")) << j.dump();
    EXPECT_EQ(j["source"], url);
  }
  // This address passes the rule for loopback, so here it is the connection itself that fails. The
  // reason has the same "fetch: " prefix as a refused address.
  put_setting("default", "update_check_url", "http://127.0.0.1:1/r.json");
  EXPECT_TRUE(version_check()["reason"].get<std::string>().starts_with("fetch: "));
  EXPECT_EQ(manifest_requests(), asked);
}

TEST_F(SettingsSystemTest, AManifestServerThatDoesNotAnswerRunsIntoTheTimeOut) {
  // Declared before the server so that it outlives it: the handler holds a reference and waits on
  // it.
  http::testing::Event release;
  http::testing::TestServer silent([&release](http::Request&) {
    release.wait();
    return http::Response::json_text(200, R"({"latest":"9.0.0"})");
  });
  put_setting("default", "update_check_url",
              "http://127.0.0.1:" + std::to_string(silent.port()) + "/r.json");
  // Called directly and not through the route, because this way the test can pass its own limit of
  // 300 ms.
  json j = routes::settings::check_for_update(*pool_, std::chrono::milliseconds(300));
  // Lets the waiting handler return. Without it the handler would still be blocked when `silent`
  // is destroyed at the end of the test.
  release.set();
  EXPECT_EQ(j["check_failed"], true) << j.dump();
  EXPECT_TRUE(j["reason"].get<std::string>().starts_with("fetch: ")) << j.dump();
}

TEST_F(SettingsSystemTest, VersionCheckCanBeSwitchedOff) {
  put_setting("default", "update_check_url", manifest_url());
  put_setting("acme", "update_check_enabled", "false");
  EXPECT_EQ(version_check()["enabled"], true) << "only company default counts";
  put_setting("default", "update_check_enabled", "false");
  const std::size_t asked = manifest_requests();
  // Switched off, the answer shrinks to three fields, without a source or a latest version, and
  // the manifest is not fetched.
  EXPECT_EQ(version_check().dump(),
            R"({"current":"0.95.25","enabled":false,"update_available":false})");
  EXPECT_EQ(manifest_requests(), asked);
  // Just the exact text "false" switches the check off. Another case, a leading blank, "0" or an
  // empty value leaves it on.
  for (const char* on : {"False", "", " false", "0"}) {
    put_setting("default", "update_check_enabled", on);
    EXPECT_EQ(version_check()["enabled"], true) << on;
  }
  // Four values, four requests: each of these checks really went out to the manifest server.
  EXPECT_EQ(manifest_requests(), asked + 4);
}

// Launchers for the restart: one that fails, one that records.
class FailingLauncher final : public platform::RestartLauncher {
 public:
  // Counts the call before failing, so a test can tell a launcher that failed from one that was
  // not reached. The error text is what the log is searched for later.
  std::expected<platform::RestartHelper, platform::Error> launch(
      const platform::RestartRequest&) override {
    ++calls;
    return std::unexpected(platform::Error{2, "cannot start /bin/sh: No such file"});
  }
  std::atomic<int> calls{0};
};

class RecordingLauncher final : public platform::RestartLauncher {
 public:
  // Keeps a copy of the request and reports success without starting anything. The text "recorded
  // helper" comes back in the log line about the spawned helper.
  std::expected<platform::RestartHelper, platform::Error> launch(
      const platform::RestartRequest& request) override {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    return platform::RestartHelper{4242, "recorded helper"};
  }
  // Launches come in through the server's route while the test reads `requests`, so both sides can
  // take this lock.
  std::mutex mutex;
  std::vector<platform::RestartRequest> requests;
};

TEST_F(SettingsSystemTest, RestartExitsOnlyAfterTheHelperRuns) {
  // Shared ownership, captured by value below: the exit function runs after a delay and must not
  // depend on the locals of this test still being there.
  auto exits = std::make_shared<std::atomic<int>>(0);
  auto exited = std::make_shared<http::testing::Event>();
  auto failing = std::make_shared<FailingLauncher>();
  routes::settings::RestartHooks hooks;
  hooks.launcher = failing;
  hooks.executable = [] { return std::filesystem::path("/opt/tallvane/tallvane"); };
  // Stands in for ending the process, which would take the test run with it. The count goes up
  // before the event is set, so whoever returns from wait() already sees it.
  hooks.exit_process = [exits, exited] {
    ++*exits;
    exited->set();
  };
  // Short, so the test does not have to wait long for the exit.
  hooks.exit_delay = std::chrono::milliseconds(20);
  routes::settings::set_restart_hooks(hooks);

  tallvane::testing::LogCapture log("info");
  auto failed = as(boss_, "POST", "/api/v1/settings/restart");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(json::parse(failed.body)["error_key"], "error.internal");
  EXPECT_EQ(failing->calls, 1);
  EXPECT_TRUE(log.contains("restart helper spawn failed: cannot start /bin/sh")) << log.text();
  // No executable path: nothing is started either.
  auto no_path = hooks;
  // An empty optional stands for a program that cannot tell its own path. The launcher's count
  // stays at 1, so the request ends before a launch is tried.
  no_path.executable = [] { return std::optional<std::filesystem::path>(); };
  routes::settings::set_restart_hooks(no_path);
  EXPECT_EQ(as(boss_, "POST", "/api/v1/settings/restart").status, 500);
  EXPECT_EQ(failing->calls, 1);
  EXPECT_EQ(send("GET", "/api/v1/settings/version").status, 200) << "still serving";
  // Neither failure may lead to an exit: the server would go down with no helper left to bring it
  // back.
  EXPECT_EQ(*exits, 0);

  // Refusals never reach the launcher.
  auto recording = std::make_shared<RecordingLauncher>();
  hooks.launcher = recording;
  routes::settings::set_restart_hooks(hooks);
  auto clerk = as(clerk_, "POST", "/api/v1/settings/restart");
  EXPECT_EQ(clerk.status, 403);
  EXPECT_EQ(json::parse(clerk.body)["error"], "error.access_denied.admin_only");
  EXPECT_EQ(send("POST", "/api/v1/settings/restart").status, 401);
  EXPECT_TRUE(recording->requests.empty());

  auto ok = as(boss_, "POST", "/api/v1/settings/restart");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body,
            R"({"status":"restarting","message":"Server-proces sluit af; zelf-respawn-helper is )"
            R"(gestart. UI ververst zichzelf zodra de server weer reageert."})");
  // The exit follows the answer by `exit_delay`, so the count can be checked only after this
  // event.
  ASSERT_TRUE(exited->wait());
  EXPECT_EQ(*exits, 1);
  {
    // The inner block gives the lock back before the next POST. If that request did reach the
    // launcher, it would wait for this mutex while the test waited for its answer.
    std::lock_guard lock(recording->mutex);
    ASSERT_EQ(recording->requests.size(), 1U);
    EXPECT_EQ(recording->requests[0].executable, "/opt/tallvane/tallvane");
    EXPECT_TRUE(recording->requests[0].arguments.empty());
    EXPECT_EQ(recording->requests[0].delay, std::chrono::milliseconds(2500));
  }
  // One restart at a time: a second request joins the first.
  EXPECT_EQ(as(boss_, "POST", "/api/v1/settings/restart").status, 200);
  EXPECT_EQ(recording->requests.size(), 1U);
  EXPECT_EQ(*exits, 1);
  const std::string text = log.text();
  const auto asked = text.find("restart_app: admin requested process restart");
  const auto spawned = text.find("restart helper spawned (recorded helper)");
  const auto exiting = text.find("restart_app: exiting now");
  // Only this position needs a check of its own. npos is the largest value, so a missing `asked`
  // or `spawned` fails the comparisons below, but a missing `exiting` would let them pass.
  ASSERT_NE(exiting, std::string::npos) << text;
  EXPECT_LT(asked, spawned);
  EXPECT_LT(spawned, exiting);
}

TEST_F(SettingsSystemTest, TestEmailGoesOutWithThePasswordSavedThroughTheSettings) {
  // Later counts are relative to this one, so messages the server already holds do not matter.
  const int before = smtp_->message_count("plain");
  // Not configured yet.
  auto unconfigured = as(boss_, "POST", "/api/v1/settings/send-test-email", R"({"to":"a@b.nl"})");
  EXPECT_EQ(unconfigured.status, 400);
  EXPECT_EQ(json::parse(unconfigured.body)["error_params"]["reason"],
            "Email not configured (smtp_host is empty)");

  struct Setting {
    const char* key;
    std::string value;
  };
  // Saved through the route and not with put_setting(), so the password takes the same path as one
  // typed in the settings screen. The settings are posted for acme, yet the mail request below
  // names no company and must still use them.
  for (const Setting& s :
       {Setting{"smtp_host", "127.0.0.1"},
        Setting{"smtp_port", std::to_string(smtp_->port("plain"))}, Setting{"smtp_tls", "none"},
        Setting{"smtp_username", SmtpTestServer::kUser},
        Setting{"smtp_password", SmtpTestServer::kPassword},
        Setting{"smtp_from", "Tallvane <boeken@tallvane.test>"}}) {
    auto r = as(boss_, "POST", "/api/v1/settings",
                json{{"company_id", "acme"}, {"key", s.key}, {"value", s.value}}.dump());
    ASSERT_EQ(r.status, 200) << s.key << " " << r.body;
  }
  // Looks for the password inside the value of each stored setting; zero rows means that it was
  // not saved as readable text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE value LIKE ?1",
                  {"%" + std::string(SmtpTestServer::kPassword) + "%"}),
            0);

  // Empty, null and missing addresses get the same answer, and the count below shows that none of
  // them led to a mail.
  for (const char* body : {R"({"to":""})", R"({"to":null})", R"({})"}) {
    auto r = as(boss_, "POST", "/api/v1/settings/send-test-email", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json::parse(r.body)["error"], "Email address is required") << r.body;
  }
  auto clerk = as(clerk_, "POST", "/api/v1/settings/send-test-email", R"({"to":"a@b.nl"})");
  EXPECT_EQ(clerk.status, 403);
  EXPECT_EQ(json::parse(clerk.body)["error"], "error.access_denied.admin_only");
  EXPECT_EQ(smtp_->message_count("plain"), before);

  auto sent = as(boss_, "POST", "/api/v1/settings/send-test-email",
                 R"({"to":"klant@voorbeeld.test","extra":1})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, R"({"status":"ok","message":"Test email sent successfully"})");
  // Must hold before going on, since the message with number before + 1 is read next.
  ASSERT_EQ(smtp_->message_count("plain"), before + 1);
  const std::string message = smtp_->message("plain", before + 1);
  EXPECT_EQ(mailbox::smtp_test_header(message, "Subject"), "Tallvane - Test Email");
  EXPECT_NE(message.find("Dit is een test email van uw Tallvane applicatie.\r\n\r\nAls u dit "
                         "bericht ontvangt, is de SMTP configuratie correct."),
            std::string::npos)
      << message;
  // In SMTP the envelope decides where a mail goes and the headers do not, so the recipient is
  // looked for there.
  EXPECT_NE(smtp_->envelope("plain", before + 1).find("klant@voorbeeld.test"), std::string::npos);
  EXPECT_NE(smtp_->envelope("plain", before + 1).find(SmtpTestServer::kUser), std::string::npos);

  // A refused address: the mail library's text as the reason, separators blanked.
  auto blank = as(boss_, "POST", "/api/v1/settings/send-test-email", R"({"to":"  "})");
  // Two blanks are not an empty address, so this gets past the "is required" check and fails when
  // the address is read, with another error key.
  EXPECT_EQ(blank.status, 400);
  json failed = json::parse(blank.body);
  EXPECT_EQ(failed["error_key"], "error.email_send_failed");
  EXPECT_TRUE(failed["error_params"]["reason"].get<std::string>().starts_with("Invalid to address"))
      << blank.body;
  auto piped = as(boss_, "POST", "/api/v1/settings/send-test-email", R"({"to":"a|b&c"})");
  json piped_error = json::parse(piped.body);
  // A "|" or "&" left in the reason could be taken for a separator and split it into more
  // parameters. Exactly one parameter shows that this did not happen.
  EXPECT_EQ(piped_error["error_params"].size(), 1U) << piped.body;
  const std::string reason = piped_error["error_params"]["reason"];
  EXPECT_EQ(reason.find_first_of("|&"), std::string::npos) << reason;
}

TEST_F(SettingsSystemTest, CountryProfiles) {
  auto profile = [&](const std::string& query) {
    auto r = as(boss_, "GET", "/api/v1/settings/country-profile" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  };
  json nl = profile("");
  // This test has set no country yet, and the answer is the Dutch profile. Comparing the whole
  // text also fixes the order of the keys and of the countries on offer.
  EXPECT_EQ(nl.dump(),
            R"({"company_id":"default","active_country_code":"NL","profile":{"country_code":"NL",)"
            R"("country_name":"Nederland","currency":"EUR","locale_default":"nl-NL",)"
            R"("tax_module":"nl_ob","tax_module_status":"production","audit_export":"xaf_3_2",)"
            R"("audit_export_status":"production","legal_forms":["eenmanszaak","vof","maatschap",)"
            R"("cv","bv","nv","stichting","vereniging","cooperatie"],)"
            R"("account_code_preset":"nl_decimaalstelsel"},"available":[)"
            R"({"code":"NL","name":"Nederland","status":"production"},)"
            "{\"code\":\"BE\",\"name\":\"Belgi\u00eb\",\"status\":\"planned\"},"
            R"({"code":"DE","name":"Deutschland","status":"planned"},)"
            R"({"code":"FR","name":"France","status":"planned"},)"
            R"({"code":"GB","name":"United Kingdom","status":"planned"},)"
            R"({"code":"US","name":"United States","status":"planned"}]})");

  // The country is stored for company default only. Asked for acme, which has no row of its own
  // yet, the route falls back to it.
  put_setting("default", "country_code", "DE");
  json de = profile("?company_id=acme");
  EXPECT_EQ(de["company_id"], "acme");
  EXPECT_EQ(de["active_country_code"], "DE");
  EXPECT_EQ(de["profile"]["audit_export"], "gobd");
  EXPECT_EQ(de["profile"]["legal_forms"].size(), 8U);
  EXPECT_EQ(de["available"], nl["available"]);

  struct Case {
    const char* stored;
    const char* active;
    const char* code;
    const char* name;
    std::size_t forms;
    const char* preset;
  };
  // `active` is the stored text in capitals with its blanks kept, while the profile is found by
  // the trimmed code: " be " gives " BE " and profile BE. "UK" stays active but leads to profile
  // GB. An unknown code gets the generic profile, with the code as its name and no legal forms. An
  // empty value stored for acme counts as its own choice and does not fall back to the DE of
  // default.
  for (const Case& c :
       {Case{"US", "US", "US", "United States", 6, "us_gaap"},
        Case{"nl", "NL", "NL", "Nederland", 9, "nl_decimaalstelsel"},
        Case{" be ", " BE ", "BE", "Belgi\u00eb", 5, "be_mar"},
        Case{"UK", "UK", "GB", "United Kingdom", 5, "uk_generic"},
        Case{"fr", "FR", "FR", "France", 7, "fr_pcg"},
        Case{"NLD", "NLD", "NLD", "NLD", 0, "generic"}, Case{"xx", "XX", "XX", "XX", 0, "generic"},
        Case{"", "", "", "", 0, "generic"}}) {
    put_setting("acme", "country_code", c.stored);
    json j = profile("?company_id=acme");
    EXPECT_EQ(j["active_country_code"], c.active) << c.stored;
    EXPECT_EQ(j["profile"]["country_code"], c.code) << c.stored;
    EXPECT_EQ(j["profile"]["country_name"], c.name) << c.stored;
    EXPECT_EQ(j["profile"]["legal_forms"].size(), c.forms) << c.stored;
    EXPECT_EQ(j["profile"]["account_code_preset"], c.preset) << c.stored;
    // The generic profile has the same ten fields as a known country, so a reader of the answer
    // need not test for missing ones.
    EXPECT_EQ(j["profile"].size(), 10U);
  }
  // Relies on the last case of the table, which left acme with an empty country code and so with
  // the generic profile.
  json generic = profile("?company_id=acme");
  EXPECT_EQ(generic["profile"]["currency"], "EUR");
  EXPECT_EQ(generic["profile"]["locale_default"], "en-GB");
  EXPECT_EQ(generic["profile"]["tax_module_status"], "none");
  EXPECT_EQ(profile("")["active_country_code"], "DE") << "company default's own row";
}

}  // namespace
}  // namespace tallvane::api::testing
