/*
 * Drives the mailbox routes over HTTP as users with different roles in two companies, and compares
 * the answers with the rows left in the database. The fixture seeds companies, users and a session
 * before it starts the server; acme gets a mailbox only when a test asks for one, and beta stays
 * without as the counterpart. Mail tests deliver to a real Dovecot and poll it through the route,
 * while the OCR test inserts its messages with SQL and points the service setting at a small HTTP
 * server inside the test process. The IMAP options and the sealing key are set through free
 * functions, outside the fixture, so teardown has to put them back.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/routes/mailbox/mailbox_router.hpp"
#include "api_fixture.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "mailbox/mime_samples.hpp"
#include "storage/secret_settings.hpp"
#include "support/dovecot_server.hpp"

namespace tallvane::api::testing {
namespace {

class MailboxRoutes : public ApiTest {
 protected:
  // The seeding comes before start(), so the server comes up with the bookkeeper's permission
  // already gone. Only boss has a session from here; a test that needs the bookkeeper or the
  // client calls add_session itself.
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_company("beta");
    // Admin in both companies, so a 404 on an acme record asked for under beta comes from the
    // record's company and not from a missing role.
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
  // dovecot_ is destroyed with the fixture object, after this method, so the options stop naming
  // its CA file while the server still exists.
  void TearDown() override {
    routes::mailbox::set_mailbox_imap_options({});
    storage::set_secret_settings_key(nullptr);
    ApiTest::TearDown();
  }
  // The IMAP password is only ever read sealed under the master key.
  void seal_password(std::string_view password) {
    // One key per test: a second call replaces the stored password but keeps the key, so the new
    // value is sealed under the key the routes already use.
    if (!key_installed_) {
      auto key = core::random_array<32>();
      // A failed ASSERT leaves only this helper; the caller runs on, with the test already marked
      // as failed.
      ASSERT_TRUE(key);
      storage::set_secret_settings_key(std::make_shared<const storage::MasterKey>(*key));
      key_installed_ = true;
    }
    auto sealed = storage::seal_secret_value("acme", "mailbox_imap_password", password);
    ASSERT_TRUE(sealed) << sealed.error().display();
    put_setting("acme", "mailbox_imap_password", *sealed);
  }
  // The ordered type keeps the keys as the server wrote them, which lets a test compare a dump()
  // with an exact string. A body that is not JSON makes parse throw, which fails the test.
  nlohmann::ordered_json body_of(const http::ClientResponse& r) {
    return nlohmann::ordered_json::parse(r.body);
  }

  // A real Dovecot for acme, the routes trusting its CA.
  const tallvane::testing::DovecotServer& dovecot() {
    // The first call starts the server and writes acme's settings; later calls only return it. A
    // setting changed afterwards, such as a wrong password, is therefore not overwritten by
    // another call.
    if (!dovecot_) {
      dovecot_ = std::make_unique<tallvane::testing::DovecotServer>();
      tallvane::mailbox::ImapOptions options;
      options.timeout = std::chrono::seconds(10);
      options.test_ca_file = dovecot_->ca_file();
      routes::mailbox::set_mailbox_imap_options(options);
      put_setting("acme", "mailbox_imap_host", "localhost");
      put_setting("acme", "mailbox_imap_port", std::to_string(dovecot_->port()));
      put_setting("acme", "mailbox_imap_username", tallvane::testing::DovecotServer::kUser);
      seal_password(tallvane::testing::DovecotServer::kPassword);
    }
    return *dovecot_;
  }

  std::string boss_;
  bool key_installed_ = false;
  // Null until dovecot() is first called, so tests without mail start no IMAP server.
  std::unique_ptr<tallvane::testing::DovecotServer> dovecot_;
};

TEST_F(MailboxRoutes, FiltersAreKeptPerCompanyAndChangingThemNeedsIntegrationManage) {
  // The empty sender_pattern is expected back as null, and sort_order -1 puts this filter at index
  // 0, ahead of the second one, which gives no order.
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
  // Compares the whole item as text, so key order, nulls and the default "any" count too. fmt
  // turns the doubled braces into single ones and fills only the {} with the id.
  EXPECT_EQ(body_of(listed)["items"][0].dump(),
            fmt::format(R"({{"id":{},"name":"Leveranciers","enabled":true,"sender_pattern":null,)"
                        R"("subject_pattern":"factuur, invoice","require_attachment":"any",)"
                        R"("sort_order":-1}})",
                        id));
  EXPECT_EQ(body_of(listed)["items"].size(), 2U);
  EXPECT_EQ(body_of(as(boss_, "GET", "/api/v1/mailbox/filters?company_id=beta"))["items"].size(),
            0U);

  // The value is case-sensitive: "yes" was accepted above, "Yes" is refused.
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
  // The row still carries its first name, so neither the foreign DELETE nor the foreign PUT
  // touched it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_filters WHERE name = 'Leveranciers'"), 1);

  // Reading the inbox is not enough to change its filters; a client may not even read.
  const std::string bookkeeper = add_session("bookkeeper");
  EXPECT_EQ(as(bookkeeper, "GET", "/api/v1/mailbox/filters?company_id=acme").status, 200);
  // A missing permission is answered with 400 and an error key, not with 403, so the key is what
  // tells it apart from a malformed request.
  auto refused = as(bookkeeper, "PUT", target + "?company_id=acme",
                    R"({"company_id":"acme","name":"kaping"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused)["error_key"], "error.permission_denied");
  EXPECT_EQ(as(bookkeeper, "DELETE", target + "?company_id=acme").status, 400);
  auto client = as(add_session("client"), "GET", "/api/v1/mailbox/filters?company_id=acme");
  EXPECT_EQ(client.status, 400);
  EXPECT_EQ(body_of(client)["error_key"], "error.permission_denied");

  // A PUT replaces the whole filter. Only the name is sent, so the subject pattern falls back to
  // NULL and the order from -1 to 0 instead of keeping their values.
  auto updated =
      as(boss_, "PUT", target + "?company_id=acme", R"({"company_id":"acme","name":"Nieuw"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(body_of(updated)["status"], "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_filters WHERE name = 'Nieuw' AND "
                  "subject_pattern IS NULL AND sort_order = 0"),
            1);
  EXPECT_EQ(as(boss_, "DELETE", target + "?company_id=acme").status, 200);
  // The row went with the first DELETE, so repeating it is answered as not found.
  EXPECT_EQ(as(boss_, "DELETE", target + "?company_id=acme").status, 404);
}

TEST_F(MailboxRoutes, PolledMailIsListedDownloadedAndDismissedOnlyInItsCompany) {
  // Has to come before the first dovecot() call, since that call starts the server.
  if (::geteuid() != 0) GTEST_SKIP() << "the Dovecot tests run as root";
  dovecot().deliver("1.factuur", tallvane::testing::factuur_pdf_mail());
  dovecot().deliver("2.tekst", tallvane::testing::text_only_mail());

  auto polled =
      as(boss_, "POST", "/api/v1/mailbox/poll-now?company_id=acme", R"({"company_id":"acme"})");
  ASSERT_EQ(polled.status, 200) << polled.body << dovecot().log();
  // Two mails were delivered, but only the one with the PDF is counted: the text-only mail appears
  // neither as fetched nor as skipped.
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
  // No status was asked for, so the route applied "pending" itself. The beta request below passes
  // status=all, so its empty list cannot be the work of that default.
  EXPECT_EQ(body_of(listed)["status_filter"], "pending");
  EXPECT_EQ(
      body_of(as(boss_, "GET", "/api/v1/mailbox/messages?company_id=beta&status=all"))["items"]
          .size(),
      0U);

  const std::int64_t message = items[0]["id"];
  // count() returns the number the query selects, so it serves here to fetch an id. The mail left
  // one attachment, which makes the row unambiguous.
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
  // The foreign dismissal goes first, while the message is still pending; the 200 that follows
  // shows that it could still be dismissed in its own company.
  auto foreign = as(boss_, "POST", dismiss + "?company_id=beta", "{}");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(body_of(foreign)["error_params"]["entity"], "MailboxMessage");
  auto dismissed = as(boss_, "POST", dismiss + "?company_id=acme", "{}");
  ASSERT_EQ(dismissed.status, 200) << dismissed.body;
  EXPECT_EQ(dismissed.body, fmt::format(R"({{"status":"dismissed","id":{}}})", message));
  // A dismissed message is no longer pending, so the default listing drops it.
  EXPECT_EQ(body_of(as(boss_, "GET", "/api/v1/mailbox/messages?company_id=acme"))["items"].size(),
            0U);
}

TEST_F(MailboxRoutes, TestConnectionReportsTheServersRefusalAsACodedError) {
  if (::geteuid() != 0) GTEST_SKIP() << "the Dovecot tests run as root";
  // Called for its side effect: without it acme would have no mailbox settings to test.
  dovecot();
  auto ok = as(boss_, "POST", "/api/v1/mailbox/test-connection?company_id=acme",
               R"({"company_id":"acme"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"status":"ok"})");

  // Sealed under the same key, so the wrong password can be opened and it is the IMAP server that
  // turns it down. The reason in the answer has to start with the login failure.
  seal_password("verkeerd");
  auto refused = as(boss_, "POST", "/api/v1/mailbox/test-connection?company_id=acme",
                    R"({"company_id":"acme"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body_of(refused)["error_key"], "error.mailbox.connection_failed");
  const std::string reason = body_of(refused)["error_params"]["reason"];
  EXPECT_TRUE(reason.starts_with("IMAP login failed")) << reason;

  // The right password kept in clear is never sent: only a sealed one is.
  put_setting("acme", "mailbox_imap_password", tallvane::testing::DovecotServer::kPassword);
  auto clear = as(boss_, "POST", "/api/v1/mailbox/test-connection?company_id=acme",
                  R"({"company_id":"acme"})");
  EXPECT_EQ(clear.status, 400) << clear.body;

  auto unconfigured = as(boss_, "POST", "/api/v1/mailbox/test-connection?company_id=beta",
                         R"({"company_id":"beta"})");
  EXPECT_EQ(body_of(unconfigured)["error_key"], "error.mailbox.not_configured");
}

// The OCR service on 127.0.0.1: answers each batch with `answer`, and
// remembers the file names it was sent.
class MailboxFakeOcr {
 public:
  // The port is bound before the thread starts, so port_ is known when url() is called. The loop
  // then gives the listener 5000 waits of 1 ms to come up before the constructor returns. The
  // thread is started in the body, when the members declared after it already exist.
  explicit MailboxFakeOcr(std::string answer) : answer_(std::move(answer)) {
    server_.Post("/v1/ocr/batch", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on a thread of the HTTP server while the test reads the names through
      // files(), so both take the lock.
      std::lock_guard lock(mu_);
      for (const auto& [name, file] : req.files) files_.push_back(file.filename);
      res.set_content(answer_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // stop() makes listen_after_bind return, which lets join() finish. Destroying the thread
  // unjoined would terminate the test program.
  ~MailboxFakeOcr() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so the caller can compare it while the server goes on.
  std::vector<std::string> files() {
    std::lock_guard lock(mu_);
    return files_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
  std::vector<std::string> files_;
};

TEST_F(MailboxRoutes, ProcessingSendsTheAttachmentsToOcrAndReturnsTheDraft) {
  // Two messages with one attachment each: 41 is processed successfully, 42 is kept for the
  // refused service address.
  exec(
      "INSERT INTO mailbox_messages (id, company_id, imap_uid, sender, subject, received_at, "
      "attachment_count) VALUES (41, 'acme', 7, 'a@b.nl', 'bon', '2025-04-01T08:00:00+00:00', 1), "
      "(42, 'acme', 8, 'a@b.nl', 'fout', '2025-04-01T09:00:00+00:00', 1)");
  exec(
      "INSERT INTO mailbox_attachments (message_id, filename, content_type, bytes) VALUES "
      "(41, 'bon.jpg', 'image/jpeg', X'FFD8FF'), (42, 'fout.jpg', 'image/jpeg', X'FFD8FF')");
  // The first item has no "parsed", so the draft has to come from the second. The extra "x" must
  // not reach the client: the expected answer below leaves it out.
  MailboxFakeOcr ocr(
      R"({"items":[{"file":"bon.jpg"},{"parsed":{"total":"12.50"}}],"succeeded":1,"failed":0,"x":1})");
  put_setting("default", "pavro_service_url", ocr.url());
  // The service is the installation's: a company's own row is not followed.
  put_setting("acme", "pavro_service_url", "https://ocr.elsewhere.example");

  EXPECT_EQ(as(boss_, "POST", "/api/v1/mailbox/messages/41/process?company_id=beta", "{}").status,
            404);
  // No file had arrived after the 404, so the company is compared before anything is sent.
  EXPECT_TRUE(ocr.files().empty());
  auto processed = as(boss_, "POST", "/api/v1/mailbox/messages/41/process?company_id=acme", "{}");
  ASSERT_EQ(processed.status, 200) << processed.body;
  EXPECT_EQ(processed.body,
            R"({"status":"processed","id":41,"items":[{"file":"bon.jpg"},{"parsed":)"
            R"({"total":"12.50"}}],"succeeded":1,"failed":0,"draft":{"total":"12.50"}})");
  EXPECT_EQ(ocr.files(), std::vector<std::string>{"bon.jpg"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages WHERE id = 41 AND status = 'processed'"),
            1);

  // A service outside this machine over plain http is not sent the receipt.
  put_setting("default", "pavro_service_url", "http://ocr.example.org:8081");
  auto refused = as(boss_, "POST", "/api/v1/mailbox/messages/42/process?company_id=acme", "{}");
  EXPECT_EQ(refused.status, 500);
  // The failure is also kept on the message: its status becomes "error" and the reason is stored
  // with it, beside the 500 the client gets.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_messages WHERE id = 42 AND status = 'error' AND "
                  "error_message LIKE 'pavro_service_url must be https%'"),
            1);
  // Still the one file of message 41, so the second request sent nothing to the earlier service
  // either.
  EXPECT_EQ(ocr.files().size(), 1U);
}

// Runs without the fixture, as the function needs no server. The four characters &, |, = and %
// become %26, %7C, %3D and %25, while the space stays. Encoding % itself keeps a literal "%26" in
// a value distinct from an encoded &.
TEST(MailboxErrorParam, SeparatorsArePercentEncoded) {
  EXPECT_EQ(routes::mailbox::encode_mailbox_error_param("a&b|c=d%e f"), "a%26b%7Cc%3Dd%25e f");
}

}  // namespace
}  // namespace tallvane::api::testing
