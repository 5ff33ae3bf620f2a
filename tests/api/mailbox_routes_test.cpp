#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/routes/mailbox/mailbox_router.hpp"
#include "api_fixture.hpp"
#include "mailbox/mime_samples.hpp"
#include "support/dovecot_server.hpp"

namespace tallvane::api::testing {
namespace {

class MailboxRoutes : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_company("beta");
    add_user("boss", {{"acme", "Admin"}, {"beta", "Admin"}}, {"acme", "beta"});
    add_user("bookkeeper", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("client", {{"acme", "Klant"}}, {"acme"});
    // A bookkeeper who may read the inbox but not manage integrations.
    exec(
        "DELETE FROM group_permissions WHERE company_id = 'acme' AND permission_key = "
        "'integration.manage' AND group_id IN (SELECT id FROM groups WHERE company_id = 'acme' "
        "AND name = 'Boekhouder')");
    boss_ = add_session("boss");
    start();
  }
  void TearDown() override {
    routes::mailbox::set_mailbox_imap_options({});
    ApiTest::TearDown();
  }
  nlohmann::ordered_json body_of(const http::ClientResponse& r) {
    return nlohmann::ordered_json::parse(r.body);
  }

  // A real Dovecot for acme, the routes trusting its CA.
  const tallvane::testing::DovecotServer& dovecot() {
    if (!dovecot_) {
      dovecot_ = std::make_unique<tallvane::testing::DovecotServer>();
      tallvane::mailbox::ImapOptions options;
      options.timeout = std::chrono::seconds(10);
      options.test_ca_file = dovecot_->ca_file();
      routes::mailbox::set_mailbox_imap_options(options);
      put_setting("acme", "mailbox_imap_host", "localhost");
      put_setting("acme", "mailbox_imap_port", std::to_string(dovecot_->port()));
      put_setting("acme", "mailbox_imap_username", tallvane::testing::DovecotServer::kUser);
      put_setting("acme", "mailbox_imap_password", tallvane::testing::DovecotServer::kPassword);
    }
    return *dovecot_;
  }

  std::string boss_;
  std::unique_ptr<tallvane::testing::DovecotServer> dovecot_;
};

TEST_F(MailboxRoutes, FiltersAreKeptPerCompanyAndChangingThemNeedsIntegrationManage) {
  auto created = as(boss_, "POST", "/api/v1/mailbox/filters?company_id=acme",
                    R"({"company_id":"acme","name":"Leveranciers","sender_pattern":"",)"
                    R"("subject_pattern":"factuur, invoice","sort_order":-1})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::int64_t id = body_of(created)["id"];
  ASSERT_EQ(as(boss_, "POST", "/api/v1/mailbox/filters?company_id=acme",
               R"({"company_id":"acme","name":"Tweede","require_attachment":"yes"})")
                .status,
            200);

  auto listed = as(boss_, "GET", "/api/v1/mailbox/filters?company_id=acme");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(body_of(listed)["items"][0].dump(),
            fmt::format(R"({{"id":{},"name":"Leveranciers","enabled":true,"sender_pattern":null,)"
                        R"("subject_pattern":"factuur, invoice","require_attachment":"any",)"
                        R"("sort_order":-1}})",
                        id));
  EXPECT_EQ(body_of(listed)["items"].size(), 2U);
  EXPECT_EQ(body_of(as(boss_, "GET", "/api/v1/mailbox/filters?company_id=beta"))["items"].size(),
            0U);

  auto bad = as(boss_, "POST", "/api/v1/mailbox/filters?company_id=acme",
                R"({"company_id":"acme","name":"x","require_attachment":"Yes"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(body_of(bad)["error_key"], "error.invalid_attachment_req");

  // Another company's filter, or one that does not exist: 404, nothing changes.
  const std::string target = "/api/v1/mailbox/filters/" + std::to_string(id);
  for (const std::string& path : {target + "?company_id=beta",
                                  std::string("/api/v1/mailbox/filters/999999?company_id=acme")}) {
    EXPECT_EQ(as(boss_, "DELETE", path).status, 404) << path;
  }
  auto other =
      as(boss_, "PUT", target + "?company_id=beta", R"({"company_id":"beta","name":"kaping"})");
  EXPECT_EQ(other.status, 404) << other.body;
  EXPECT_EQ(body_of(other)["error_key"], "error.not_found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_filters WHERE name = 'Leveranciers'"), 1);

  // Reading the inbox is not enough to change its filters; a client may not even read.
  const std::string bookkeeper = add_session("bookkeeper");
  EXPECT_EQ(as(bookkeeper, "GET", "/api/v1/mailbox/filters?company_id=acme").status, 200);
  auto refused = as(bookkeeper, "PUT", target + "?company_id=acme",
                    R"({"company_id":"acme","name":"kaping"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused)["error_key"], "error.permission_denied");
  EXPECT_EQ(as(bookkeeper, "DELETE", target + "?company_id=acme").status, 400);
  auto client = as(add_session("client"), "GET", "/api/v1/mailbox/filters?company_id=acme");
  EXPECT_EQ(client.status, 400);
  EXPECT_EQ(body_of(client)["error_key"], "error.permission_denied");

  auto updated =
      as(boss_, "PUT", target + "?company_id=acme", R"({"company_id":"acme","name":"Nieuw"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(body_of(updated)["status"], "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_filters WHERE name = 'Nieuw' AND "
                  "subject_pattern IS NULL AND sort_order = 0"),
            1);
  EXPECT_EQ(as(boss_, "DELETE", target + "?company_id=acme").status, 200);
  EXPECT_EQ(as(boss_, "DELETE", target + "?company_id=acme").status, 404);
}

TEST_F(MailboxRoutes, PolledMailIsListedDownloadedAndDismissedOnlyInItsCompany) {
  if (::geteuid() != 0) GTEST_SKIP() << "the Dovecot tests run as root";
  dovecot().deliver("1.factuur", tallvane::testing::factuur_pdf_mail());
  dovecot().deliver("2.tekst", tallvane::testing::text_only_mail());

  auto polled =
      as(boss_, "POST", "/api/v1/mailbox/poll-now?company_id=acme", R"({"company_id":"acme"})");
  ASSERT_EQ(polled.status, 200) << polled.body << dovecot().log();
  EXPECT_EQ(polled.body, R"({"status":"ok","fetched":1,"saved":1,"skipped":0})");
  // beta has no mailbox of its own; acme's settings are not its defaults.
  auto beta =
      as(boss_, "POST", "/api/v1/mailbox/poll-now?company_id=beta", R"({"company_id":"beta"})");
  EXPECT_EQ(beta.body, R"({"status":"skipped","reason":"mailbox_not_configured"})");

  auto listed = as(boss_, "GET", "/api/v1/mailbox/messages?company_id=acme");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const nlohmann::ordered_json items = body_of(listed)["items"];
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0]["sender"], "facturen@bouwcentrum-noord.nl");
  EXPECT_EQ(items[0]["received_at"], "2025-04-01T08:00:00+00:00");
  EXPECT_EQ(items[0]["status"], "pending");
  EXPECT_EQ(body_of(listed)["status_filter"], "pending");
  EXPECT_EQ(
      body_of(as(boss_, "GET", "/api/v1/mailbox/messages?company_id=beta&status=all"))["items"]
          .size(),
      0U);

  const std::int64_t message = items[0]["id"];
  const std::int64_t attachment =
      count("SELECT id FROM mailbox_attachments WHERE message_id = ?1", {message});
  const std::string download = "/api/v1/mailbox/attachments/" + std::to_string(attachment);
  auto file = as(boss_, "GET", download + "?company_id=acme");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.body, tallvane::testing::kFactuurPdf);
  EXPECT_EQ(file.headers.get("content-disposition").value_or(""),
            "attachment; filename=\"factuur-2025-0412.pdf\"");
  EXPECT_EQ(as(boss_, "GET", download + "?company_id=beta").status, 404);

  const std::string dismiss = "/api/v1/mailbox/messages/" + std::to_string(message) + "/dismiss";
  auto foreign = as(boss_, "POST", dismiss + "?company_id=beta", "{}");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(body_of(foreign)["error_params"]["entity"], "MailboxMessage");
  auto dismissed = as(boss_, "POST", dismiss + "?company_id=acme", "{}");
  ASSERT_EQ(dismissed.status, 200) << dismissed.body;
  EXPECT_EQ(dismissed.body, fmt::format(R"({{"status":"dismissed","id":{}}})", message));
  EXPECT_EQ(body_of(as(boss_, "GET", "/api/v1/mailbox/messages?company_id=acme"))["items"].size(),
            0U);
}

TEST_F(MailboxRoutes, TestConnectionReportsTheServersRefusalAsACodedError) {
  if (::geteuid() != 0) GTEST_SKIP() << "the Dovecot tests run as root";
  dovecot();
  auto ok = as(boss_, "POST", "/api/v1/mailbox/test-connection?company_id=acme",
               R"({"company_id":"acme"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"status":"ok"})");

  put_setting("acme", "mailbox_imap_password", "verkeerd");
  auto refused = as(boss_, "POST", "/api/v1/mailbox/test-connection?company_id=acme",
                    R"({"company_id":"acme"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused)["error_key"], "error.mailbox.connection_failed");
  const std::string reason = body_of(refused)["error_params"]["reason"];
  EXPECT_TRUE(reason.starts_with("IMAP login failed")) << reason;

  auto unconfigured = as(boss_, "POST", "/api/v1/mailbox/test-connection?company_id=beta",
                         R"({"company_id":"beta"})");
  EXPECT_EQ(body_of(unconfigured)["error_key"], "error.mailbox.not_configured");
}

TEST(MailboxErrorParam, SeparatorsArePercentEncoded) {
  EXPECT_EQ(routes::mailbox::encode_mailbox_error_param("a&b|c=d%e f"), "a%26b%7Cc%3Dd%25e f");
}

}  // namespace
}  // namespace tallvane::api::testing
