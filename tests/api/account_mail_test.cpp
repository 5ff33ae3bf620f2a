// The account mails through the real server and a recording SMTP server on
// 127.0.0.1: the reset code of a forgotten password and the client
// invitation, each taken from the caught mail and redeemed through the
// routes that read it; the neutral answer, the limits per caller and per
// address, the address matched in Unicode lower case; the invitation's
// groups, company name, base URL and caller checks; and neither secret left
// in the database in the clear.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "auth_fixture.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "mailbox/smtp_test_mail.hpp"
#include "storage/master_key.hpp"
#include "storage/secret_settings.hpp"
#include "storage/seed_permissions.hpp"
#include "support/log_capture.hpp"
#include "support/smtp_test_server.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::api::testing {
namespace {

using mail_json = nlohmann::json;
using tallvane::testing::SmtpTestServer;

// Drives the routes end to end: a request makes the server send a mail, the test takes the secret
// out of the recorded message and hands it to the route that redeems it. AccountMailTest points
// the mail settings at the recording server and notes how many mails it already holds, because
// that server outlives a single test. Its TearDown then searches the database for the secrets
// seen. The two derived fixtures add their users and companies first and start the API server
// last. Expiry times and the rate window are measured on the fixture's clock_.
constexpr const char* kNeutralAnswer =
    R"({"status":"ok","message":"If the email address is known to us, you will receive a password reset link."})";

// The sign-in fixture with the installation's SMTP settings pointing at one
// recording server per suite, the password sealed under a fresh master key.
class AccountMailTest : public AuthTest {
 protected:
  // The static member belongs to this base class, so both derived suites use the same variable.
  // GoogleTest calls this once for each suite, which gives each one a new server with no recorded
  // mails.
  static void SetUpTestSuite() { smtp_ = std::make_unique<SmtpTestServer>(); }
  static void TearDownTestSuite() { smtp_.reset(); }

  void SetUp() override {
    AuthTest::SetUp();
    if (HasFatalFailure()) return;
    auto key = core::random_array<32>();
    ASSERT_TRUE(key);
    // Sets the key for the whole process, and it has to happen before the SMTP password is sealed
    // below. TearDown takes it away again so that it does not reach the next test.
    storage::set_secret_settings_key(std::make_shared<const storage::MasterKey>(*key));
    put_setting("default", "smtp_host", "127.0.0.1");
    put_setting("default", "smtp_port", std::to_string(smtp_->port("plain")));
    put_setting("default", "smtp_tls", "none");
    put_setting("default", "smtp_username", SmtpTestServer::kUser);
    put_setting("default", "smtp_from", "Tallvane <boeken@tallvane.test>");
    // The password is a secret setting, so it goes through the sealing function and not through
    // put_setting like the plain values above.
    ASSERT_TRUE(storage::seal_secret_setting(*pool_, "default", "smtp_password",
                                             SmtpTestServer::kPassword));
    // The base line for new_mails(): earlier tests of the suite may have left mails on the server.
    mails_before_ = mails_sent();
  }
  void TearDown() override {
    // Runs before the base TearDown because it still needs the database and its files. The
    // condition skips it when SetUp stopped before the connection and the server existed.
    if (conn_ && server_) expect_secrets_kept_as_digests();
    storage::set_secret_settings_key(nullptr);
    AuthTest::TearDown();
  }

  // After every test: each stored code and token is a SHA-256 digest, and no
  // secret that left the server (in a mail of this test, or in an answer the
  // test noted) is in the rows or the bytes of the database files.
  void expect_secrets_kept_as_digests() {
    // 64 lower-case hex digits are the 32 bytes of a SHA-256 digest. regex_match must cover the
    // whole value, so a digest with anything around it fails too.
    const std::regex digest("[0-9a-f]{64}");
    for (const char* table : {"password_reset_tokens", "user_invites"}) {
      // A table name cannot be bound as a parameter, so it is joined into the text; both names
      // come from the fixed list above.
      auto rows = db().query(std::string("SELECT token FROM ") + table);
      ASSERT_TRUE(rows) << table;
      for (const auto& row : *rows) {
        EXPECT_TRUE(std::regex_match(row.str(0), digest)) << table << ": " << row.str(0);
      }
    }
    std::vector<std::string> secrets = answered_secrets_;
    // Mail numbers start at 1. With 3 mails before the test and 5 now, this reads numbers 4 and 5.
    for (int n = mails_before_ + 1; n <= mails_sent(); ++n) {
      const std::string body = body_text_of(smtp_->message("plain", n));
      const std::string code = line_after(body, kResetCodeIntro);
      const std::string link = line_after(body, kInviteLinkIntro);
      // A mail holds either a code or a link, and line_after gives "" for the one that is absent.
      // An empty string must not be added, because a search for it would match anything.
      if (!code.empty()) secrets.push_back(code);
      if (const auto at = link.find("token="); at != std::string::npos) {
        // 6 is the length of "token="; the token runs to the end of the line.
        secrets.push_back(link.substr(at + 6));
      }
    }
    for (const std::string& secret : secrets) {
      EXPECT_FALSE(stored_in_clear(secret)) << secret;
    }
  }

  // These two sentences must follow the wording of the mails word for word: they are how the
  // helpers find the code and the link.
  static constexpr const char* kResetCodeIntro = "Use the following code to reset your password:";
  static constexpr const char* kInviteLinkIntro =
      "Klik onderstaande link om een wachtwoord te kiezen en in te loggen:";

  static int mails_sent() { return smtp_->message_count("plain"); }
  int new_mails() const { return mails_sent() - mails_before_; }
  // The last mail on the suite's server, which may come from an earlier test. Check new_mails()
  // first where a mail might not have been sent.
  static std::string last_mail() { return smtp_->message("plain", mails_sent()); }
  static std::string last_envelope() { return smtp_->envelope("plain", mails_sent()); }
  // A subject outside ASCII arrives as a base64 encoded word and is decoded here; a plain ASCII
  // one, such as that of the reset mail, is returned as it is.
  static std::string subject_of(const std::string& message) {
    const std::string raw = mailbox::smtp_test_header(message, "Subject");
    return raw.starts_with("=?utf-8?b?") ? mailbox::decode_smtp_test_words(raw) : raw;
  }
  // The text part with LF line ends.
  static std::string body_text_of(const std::string& message) {
    std::string body = mailbox::smtp_test_text_body(message);
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
      // Drops a carriage return only in front of a line feed. A lone one stays in the text and so
      // makes an exact comparison fail.
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
      out.push_back(body[i]);
    }
    return out;
  }
  // The line that follows `intro` and an empty line in the mail's text.
  static std::string line_after(const std::string& body, const std::string& intro) {
    const auto at = body.find(intro + "\n\n");
    if (at == std::string::npos) return "";
    // Skips the sentence and the two line feeds after it, to the first character of the wanted
    // line.
    const auto start = at + intro.size() + 2;
    // Without a further line feed, find returns npos; the length is then larger than what is left,
    // and substr takes the rest of the text.
    return body.substr(start, body.find('\n', start) - start);
  }

  // Neither the rows nor the bytes of the database files hold `secret`.
  bool stored_in_clear(const std::string& secret) {
    if (database_contains(secret)) return true;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      // The prefix also takes in the files that SQLite keeps beside the database, such as its
      // write-ahead log. Reading raw bytes finds more than a query does: a row that was deleted or
      // replaced can still be present in a file.
      if (entry.path().filename().string().starts_with("tallvane.db") &&
          tallvane::testing::read_file(entry.path()).find(secret) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // `peer` is the caller's address as the server sees it. Requests are limited per caller, so a
  // test that sends many of them gives each its own address.
  http::ClientResponse forgot(const std::string& email, const std::string& peer) {
    return post_json("/forgot-password", mail_json{{"email", email}}.dump(), from(peer));
  }

  static inline std::unique_ptr<SmtpTestServer> smtp_;
  int mails_before_ = 0;
  std::vector<std::string> answered_secrets_;  // secrets seen in answers, not in mails
};

// ---------------------------------------------------------------------------
// Forgotten password

class ForgotPasswordTest : public AccountMailTest {
 protected:
  void SetUp() override {
    AccountMailTest::SetUp();
    if (HasFatalFailure()) return;
    add_user_with_password("u1", "carol", "oud-wachtwoord", {}, {"default"});
    // The address is set after the user is made; the reset looks users up by this column, not by
    // the user name.
    exec("UPDATE users SET email = 'carol@bakkerij.test' WHERE id = 'u1'");
    start_server();
  }
  // Reads the most recent mail only, so take a code before asking for the next one.
  std::string mailed_code() { return line_after(body_text_of(last_mail()), kResetCodeIntro); }
};

TEST_F(ForgotPasswordTest, TheMailedCodeSetsANewPasswordAndIsKeptOnlyAsItsDigest) {
  std::string code;
  {
    // Captures at the most detailed level, so a code written to the log at trace would be found as
    // well. The braces end the capture once the request has been handled.
    tallvane::testing::LogCapture logs("trace");
    // Blanks, a tab and capitals around the stored address: it must still be found, and the audit
    // entry below carries the normalised form.
    auto r = forgot("  Carol@Bakkerij.TEST \t", "198.51.100.1");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, kNeutralAnswer);
    // Counted directly after the answer, so the mail has to be out before the route answers. The
    // check also makes sure that the mail read next belongs to this request.
    ASSERT_EQ(new_mails(), 1);
    code = mailed_code();
    ASSERT_FALSE(code.empty());
    EXPECT_FALSE(logs.contains(code)) << "the code is never logged";
  }
  const std::string message = last_mail();
  EXPECT_NE(last_envelope().find("carol@bakkerij.test"), std::string::npos) << last_envelope();
  EXPECT_EQ(subject_of(message), "Tallvane - Password Reset");
  EXPECT_EQ(body_text_of(message),
            "Dear carol,\n\nA password reset was requested for your account.\n\n"
            "Use the following code to reset your password:\n\n" +
                code +
                "\n\nThis code is valid for 1 hour.\n\n"
                "If you did not request this, you can ignore this message.\n\n"
                "Kind regards,\nTallvane");
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // 73 is two UUIDs of 36 characters with a hyphen between them, hence the separator at index 36
  // and the second UUID from 37.
  EXPECT_EQ(code.size(), 73u);
  EXPECT_TRUE(std::regex_match(code.substr(0, 36), uuid4)) << code;
  EXPECT_EQ(code[36], '-');
  EXPECT_TRUE(std::regex_match(code.substr(37), uuid4)) << code;

  // One row: the digest, the user, an hour from now, unused.
  auto row = db().query_one("SELECT token, user_id, expires_at, used FROM password_reset_tokens");
  // The first part says that the query worked, the second that it found a row; both must hold
  // before the row is read.
  ASSERT_TRUE(row && *row);
  // The digest is taken over the whole code as mailed, including the hyphen in the middle.
  EXPECT_EQ((*row)->str(0), core::sha256_hex(code));
  EXPECT_EQ((*row)->str(1), "u1");
  // An exact text comparison, which requires the server to read the same clock_ and the clock to
  // stand still between the request and this line.
  EXPECT_EQ((*row)->str(2), (clock_.now() + std::chrono::hours(1)).to_rfc3339());
  EXPECT_EQ((*row)->int64(3), 0);
  EXPECT_EQ(audit_details("password_reset_requested"),
            std::vector<std::string>{"carol@bakkerij.test"});
  EXPECT_FALSE(stored_in_clear(code));

  // Sent from a different address than the request: a code is not tied to the caller who asked for
  // it.
  auto reset = post_json("/reset-password-token",
                         mail_json{{"token", code}, {"new_password", "nieuw-wachtwoord"}}.dump(),
                         from("198.51.100.2"));
  ASSERT_EQ(reset.status, 200) << reset.body;
  // The old password must stop working; a reset that merely added the new one would fail here.
  EXPECT_EQ(login("carol", "oud-wachtwoord").status, 401);
  EXPECT_EQ(login("carol", "nieuw-wachtwoord").status, 200);
}

TEST_F(ForgotPasswordTest, ANewRequestRetiresTheEarlierCode) {
  ASSERT_EQ(forgot("carol@bakkerij.test", "198.51.100.1").status, 200);
  // Must be read before the second request, after which the last mail is a different one.
  const std::string first = mailed_code();
  ASSERT_EQ(forgot("carol@bakkerij.test", "198.51.100.1").status, 200);
  const std::string second = mailed_code();
  ASSERT_EQ(new_mails(), 2);
  EXPECT_NE(first, second);
  // The earlier row is marked as used and not deleted. That is why the answer below can be
  // reset_code_used and not that of an unknown code.
  EXPECT_EQ(
      count("SELECT used FROM password_reset_tokens WHERE token = ?1", {core::sha256_hex(first)}),
      1);
  auto old = post_json("/reset-password-token",
                       mail_json{{"token", first}, {"new_password", "nieuw-wachtwoord"}}.dump(),
                       from("198.51.100.2"));
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(error_key(old), "error.auth.reset_code_used");
  auto current =
      post_json("/reset-password-token",
                mail_json{{"token", second}, {"new_password", "nieuw-wachtwoord"}}.dump(),
                from("198.51.100.2"));
  // The attempt with the retired code neither changed the password nor spent the newer code.
  EXPECT_EQ(current.status, 200) << current.body;
}

TEST_F(ForgotPasswordTest, AddressesAreMatchedInUnicodeLowerCaseOnBothSides) {
  add_user_with_password("u2", "elodie", "wachtwoord-2", {}, {"default"});
  add_user_with_password("u3", "ELODIE-HOOFD", "wachtwoord-3", {}, {"default"});
  // The same name without the accent, belonging to another user: matching that stripped accents
  // would confuse this one with u2.
  add_user_with_password("u4", "elodie-kaal", "wachtwoord-4", {}, {"default"});
  exec("UPDATE users SET email = '\xC3\xA9lodie@example.nl' WHERE id = 'u2'");  // élodie
  exec("UPDATE users SET email = '\xC3\x89MILE@EXAMPLE.NL' WHERE id = 'u3'");   // ÉMILE
  exec("UPDATE users SET email = 'elodie@example.nl' WHERE id = 'u4'");
  struct Case {
    std::string typed;
    std::string user;  // empty: nobody
  };
  const Case cases[] = {
      {"\xC3\x89LODIE@Example.NL", "u2"},  // ÉLODIE@Example.NL
      {" \xC3\xA9lodie@example.nl ", "u2"},
      {"\xC3\xA9mile@example.nl", "u3"},  // émile: the stored capitals fold too
      {"ELODIE@EXAMPLE.NL", "u4"},        // without the accent: another person
      {"\xC3\xA9lodie@example.n", ""},
  };
  int peer = 1;
  for (const Case& c : cases) {
    // Leaves at most the row of the current case, so the query below cannot pick up the user of an
    // earlier one.
    exec("DELETE FROM password_reset_tokens");
    // A new caller for each case, so the limit per caller plays no part in the outcome.
    auto r = forgot(c.typed, "198.51.100." + std::to_string(peer++));
    EXPECT_EQ(r.body, kNeutralAnswer) << c.typed;
    auto row = db().query_one("SELECT user_id FROM password_reset_tokens");
    ASSERT_TRUE(row) << c.typed;
    // No row reads as "", which is the expected value for nobody. The last case is one letter
    // short and shows that the start of an address is not enough.
    EXPECT_EQ(*row ? (*row)->str(0) : "", c.user) << c.typed;
  }
}

TEST_F(ForgotPasswordTest, EveryOtherOutcomeLooksTheSameAndLeavesNothing) {
  add_user_with_password("u2", "weg", "wachtwoord-2", {}, {"default"});
  exec("UPDATE users SET email = 'weg@bakkerij.test', active = 0 WHERE id = 'u2'");
  // This user gets no mail address; the case that types "zonder" shows that the user name is not
  // taken for one.
  add_user_with_password("u3", "zonder", "wachtwoord-3", {}, {"default"});
  struct Case {
    std::string typed;
    bool logged;  // the debug line of an unknown address
  };
  // Blank input, also when it is a Unicode blank, ends before the lookup and leaves no debug line.
  // The inactive user does get the line of an unknown address.
  const Case cases[] = {
      {"", false},
      {" \t\u3000", false},
      {"niemand@bakkerij.test", true},
      {"weg@bakkerij.test", true},  // inactive
      {"zonder", true},             // a user without an address is never matched
  };
  int peer = 1;
  for (const Case& c : cases) {
    // A capture of its own for each case, so the debug line of one case does not count for the
    // next.
    tallvane::testing::LogCapture logs("debug");
    auto r = forgot(c.typed, "198.51.100." + std::to_string(peer++));
    EXPECT_EQ(r.status, 200) << c.typed;
    EXPECT_EQ(r.body, kNeutralAnswer) << c.typed;
    EXPECT_EQ(logs.contains("Password reset requested for unknown email: "), c.logged) << c.typed;
  }
  // No row, no audit entry and no mail: the difference between these cases shows in the log and
  // not in the answer.
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_reset_tokens"), 0);
  EXPECT_TRUE(audit_details("password_reset_requested").empty());
  EXPECT_EQ(new_mails(), 0);
}

TEST_F(ForgotPasswordTest, MailThatCannotGoOutStillStoresTheCodeAndAnswersNeutrally) {
  // An empty host makes sending fail before any connection is made, while the request itself goes
  // through as usual.
  put_setting("default", "smtp_host", "");
  tallvane::testing::LogCapture logs("debug");
  auto r = forgot("carol@bakkerij.test", "198.51.100.1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kNeutralAnswer);
  EXPECT_EQ(new_mails(), 0);
  // The code and the audit entry do not depend on the mail, so both are present although nothing
  // went out.
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_reset_tokens WHERE user_id = 'u1'"), 1);
  EXPECT_EQ(audit_details("password_reset_requested"),
            std::vector<std::string>{"carol@bakkerij.test"});
  EXPECT_TRUE(
      logs.contains("Failed to send password reset email to carol@bakkerij.test: "
                    "Email not configured (smtp_host is empty)"));
}

TEST_F(ForgotPasswordTest, FiveRequestsPerCallerWithinTheWindow) {
  // Whatever the addresses, the sixth from one caller is refused and not counted.
  // The caller is the address the local proxy appended last: what the client
  // wrote in front of it changes nothing.
  for (int i = 0; i < 5; ++i) {
    // The address in front differs each time and the last one stays the same. Counting by the
    // front would see five callers with one request each, and the sixth request would pass.
    auto r = forgot("iemand" + std::to_string(i) + "@bakkerij.test",
                    "10.9.9." + std::to_string(i) + ", 203.0.113.9");
    EXPECT_EQ(r.status, 200) << i;
  }
  // This is a known address, so a missing token row and mail below show that the refusal comes
  // before the reset is made.
  auto limited = forgot("carol@bakkerij.test", "203.0.113.9");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(error_key(limited), "error.rate_limited");
  EXPECT_EQ(error_text(limited), "error.auth.rate_limited");
  EXPECT_EQ(count("SELECT COUNT(*) FROM password_reset_tokens"), 0);
  EXPECT_EQ(new_mails(), 0);
  // Blank requests count as well.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(forgot("", "203.0.113.10").status, 200);
  // The sixth blank request: the limit is applied before the input is looked at, or blank requests
  // would never be refused.
  EXPECT_EQ(forgot("", "203.0.113.10").status, 429);
  // Another caller is counted apart.
  EXPECT_EQ(forgot("carol@bakkerij.test", "203.0.113.11").status, 200);
  // Once the window has passed, the first caller is let through again.
  clock_.advance(std::chrono::minutes(15) + std::chrono::seconds(1));
  // 15 minutes and one second after the last request, so the earlier five no longer count.
  EXPECT_EQ(forgot("carol@bakkerij.test", "203.0.113.9").status, 200);
  // One mail for the caller ending in .11 and one for the first caller after the window; the
  // refused request sent none.
  EXPECT_EQ(new_mails(), 2);
}

TEST_F(ForgotPasswordTest, FiveRequestsPerAddressWhateverTheCaller) {
  // Known and unknown addresses alike, counted on the normalised address.
  for (const std::string address : {"carol@bakkerij.test", "niemand@bakkerij.test"}) {
    for (int i = 0; i < 5; ++i) {
      // Three requests spell the address as stored and two in capitals with a space in front.
      // Counted by spelling, the sixth request would be only the fourth of its kind and would
      // pass.
      const std::string typed = i % 2 == 0 ? address : " " + core::ascii_uppercase(address);
      // Five different callers, each with one request per address, stay well below the limit per
      // caller.
      auto r = forgot(typed, "192.0.2." + std::to_string(i + 1));
      EXPECT_EQ(r.status, 200) << address << " " << i;
    }
    auto limited = forgot(address, "192.0.2.99");
    // The unknown address is refused after five requests just like the known one, so the limit
    // does not reveal which addresses exist.
    EXPECT_EQ(limited.status, 429) << address;
    EXPECT_EQ(error_text(limited), "error.auth.rate_limited");
  }
  // Only the requests for carol produce mail; the refused sixth adds none.
  EXPECT_EQ(new_mails(), 5);
  // The refused caller may still ask for another address.
  EXPECT_EQ(forgot("ander@bakkerij.test", "192.0.2.99").status, 200);
}

// ---------------------------------------------------------------------------
// Client invitations

class InviteClientTest : public AccountMailTest {
 protected:
  void SetUp() override {
    AccountMailTest::SetUp();
    if (HasFatalFailure()) return;
    // The companies come first because the users below are put in groups that are made along with
    // them.
    add_client_company("acme");
    add_client_company("other");
    add_user("boss", {{"default", "Admin"}}, {"default"});
    add_user("clerk", {{"default", "Boekhouder"}}, {"default"});
    // Administrator of acme alone; may use company `default` without its keys.
    add_user("acme-admin", {{"acme", "Admin"}}, {"acme", "default"});
    boss_ = add_session("boss");
    // The three company names and ids differ on purpose, so a mail that takes the name from the
    // wrong company is noticed.
    put_setting("default", "company_name", "Mijn Kantoor BV");
    put_setting("acme", "company_name", "Voorbeeld BV");
    put_setting("default", "public_base_url", "https://boeken.example.nl");
    // Has to wait until acme's groups are seeded; the id is looked up because the seeding chooses
    // it.
    klant_ = group_id("acme", "Klant");
    start_server();
  }

  // A company with its built-in groups, as companies are made.
  void add_client_company(const std::string& id) {
    add_company(id);
    auto seeded = storage::seed_company_groups(db(), id);
    ASSERT_TRUE(seeded) << seeded.error().display();
  }
  std::string group_id(const std::string& company, const std::string& name) {
    auto row = db().query_one("SELECT id FROM groups WHERE company_id = ?1 AND name = ?2",
                              {company, name});
    // Not fatal: a missing group is reported here and the caller goes on with an empty id.
    EXPECT_TRUE(row && *row) << company << "/" << name;
    return row && *row ? (*row)->str(0) : "";
  }
  // A group of `company` holding `keys`.
  std::string add_group(const std::string& company, const std::string& name,
                        const std::vector<std::string>& keys) {
    // The id is made from the name alone, without the company, so a test can tell in advance what
    // it will be.
    const std::string id = "grp_" + name;
    exec("INSERT INTO groups (id, company_id, name, is_system) VALUES (?1, ?2, ?3, 0)",
         {id, company, name});
    for (const std::string& key : keys) {
      exec(
          "INSERT INTO group_permissions (company_id, group_id, permission_key) "
          "VALUES (?1, ?2, ?3)",
          {company, id, key});
    }
    return id;
  }

  // Sends the invitation and keeps the token from the answer for the check in TearDown. That is
  // needed when no mail goes out, because the token then appears in the answer only.
  http::ClientResponse invite(const mail_json& body, const std::string& token) {
    auto r = send("POST", "/api/v1/auth/invite-client", session_headers(token), body.dump());
    const mail_json answer = body_of(r);
    // A refusal has no token, and its body need not be an object at all; both are left out here.
    if (answer.is_object() && answer.contains("token")) {
      answered_secrets_.push_back(answer["token"].get<std::string>());
    }
    return r;
  }
  http::ClientResponse invite(const mail_json& body) { return invite(body, boss_); }
  // The smallest valid invitation, without group_ids; tests change a single field of it at a time.
  static mail_json client_body(const std::string& company = "acme") {
    return mail_json{
        {"company_id", company}, {"email", "klant@voorbeeld.nl"}, {"display_name", "Jan Klant"}};
  }
  std::string mailed_link() { return line_after(body_text_of(last_mail()), kInviteLinkIntro); }

  std::string boss_;
  std::string klant_;
};

TEST_F(InviteClientTest, TheMailedLinkMakesAClientOfTheCompanyWhoSignsIn) {
  // Both slashes at the end must go: the link below has exactly one between the host and the page.
  put_setting("default", "public_base_url", "https://boeken.example.nl//");
  // Blanks around the address and the name and capitals in the address; the stored row below shows
  // the cleaned values.
  auto r = invite(mail_json{{"company_id", "acme"},
                            {"email", "  Klant@Voorbeeld.NL\t"},
                            {"display_name", " Jan Klant "}});
  ASSERT_EQ(r.status, 200) << r.body;
  const mail_json answer = body_of(r);
  const std::string token = answer.value("token", "");
  // Seven days are 168 hours from the fixture's clock, the same instant that the answer, the row
  // and the audit entry must show.
  const std::string expires = (clock_.now() + std::chrono::hours(24 * 7)).to_rfc3339();
  const std::string link = "https://boeken.example.nl/klant-accept.html?token=" + token;
  // Compared as text, so the order of the fields counts too. ordered_json keeps the order written
  // here, while the ordinary json type sorts its keys.
  EXPECT_EQ(r.body, nlohmann::ordered_json({{"status", "invited"},
                                            {"token", token},
                                            {"expires_at", expires},
                                            {"accept_url", link},
                                            {"email_status", "sent"}})
                        .dump());
  // One UUID of 36 characters, unlike the reset code, which is made of two.
  EXPECT_EQ(token.size(), 36u);

  ASSERT_EQ(new_mails(), 1);
  const std::string message = last_mail();
  EXPECT_NE(last_envelope().find("klant@voorbeeld.nl"), std::string::npos);
  // The name is acme's own company_name, not that of `default`, where the mail settings are kept.
  EXPECT_EQ(subject_of(message), "Voorbeeld BV \u2014 uitnodiging Tallvane klant-portal");
  EXPECT_EQ(body_text_of(message),
            "Beste Jan Klant,\n"
            "\n"
            "Voorbeeld BV heeft een klant-portal voor je klaargezet in Tallvane.\n"
            "Via deze omgeving kun je:\n"
            "- Bonnen en facturen uploaden zodat je accountant ze direct verwerkt\n"
            "- Je administratie meekijken (read-only)\n"
            "- Boekingen markeren als 'priv\u00e9' zodat ze niet zakelijk worden verwerkt\n"
            "\n"
            "Klik onderstaande link om een wachtwoord te kiezen en in te loggen:\n"
            "\n" +
                link +
                "\n"
                "\n"
                "De link is 7 dagen geldig. Zie 'm je niet? Check je spam-map.\n"
                "\n"
                "Vragen? Stuur ze rechtstreeks naar Voorbeeld BV.\n");

  auto row = db().query_one(
      "SELECT token, company_id, email, display_name, group_ids_json, invited_by, expires_at, "
      "used_at FROM user_invites");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->str(0), core::sha256_hex(token));
  EXPECT_EQ((*row)->str(1), "acme");
  EXPECT_EQ((*row)->str(2), "klant@voorbeeld.nl");
  EXPECT_EQ((*row)->str(3), "Jan Klant");
  // No groups were given, so the row holds acme's Klant group, stored as the text of a JSON array.
  EXPECT_EQ((*row)->str(4), "[\"" + klant_ + "\"]");
  EXPECT_EQ((*row)->str(5), "boss");
  EXPECT_EQ((*row)->str(6), expires);
  // NULL means that the invitation has not been accepted yet.
  EXPECT_FALSE((*row)->text(7).has_value());
  // The details record the outcome of the mail and the expiry, but not the token.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'acme' AND action = "
                  "'client_invite' AND entity_type = 'user' AND entity_id = 'klant@voorbeeld.nl' "
                  "AND details = ?1",
                  {"mail=sent expires=" + expires}),
            1);
  EXPECT_FALSE(stored_in_clear(token));

  // The client follows the mailed link.
  const std::string mailed = mailed_link();
  // Fatal, because the substring below relies on "token=" being in the link.
  ASSERT_EQ(mailed, link);
  const std::string mailed_token = mailed.substr(mailed.find("token=") + 6);
  auto info = get("/invite-info?token=" + mailed_token);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(body_of(info)["email"], "klant@voorbeeld.nl");
  EXPECT_EQ(body_of(info)["display_name"], "Jan Klant");
  auto accepted = post_json(
      "/accept-invite", mail_json{{"token", mailed_token}, {"password", "welkom-bij-acme"}}.dump());
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const std::string user_id = body_of(accepted).value("user_id", "");

  // The invited address serves as the user name for signing in.
  auto signed_in = login("klant@voorbeeld.nl", "welkom-bij-acme");
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const mail_json user = body_of(signed_in)["user"];
  EXPECT_EQ(user["companies"], mail_json::array({"acme"}));
  EXPECT_EQ(user["groups"], mail_json::array({"Klant"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE user_id = ?1 AND company_id = 'acme' "
                  "AND group_id = ?2",
                  {user_id, klant_}),
            1);
  // Together with the count above: the Klant group of acme is the new user's one and only group,
  // in any company.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE user_id = ?1", {user_id}), 1);
}

TEST_F(InviteClientTest, RefusalsStoreAndMailNothing) {
  // A Klant group too, but of another company: the right name does not help when the group is not
  // acme's own.
  const std::string foreign = group_id("other", "Klant");
  const std::string acme_admin = group_id("acme", "Admin");
  // A self-made group with an ordinary key beside admin.users. It must be refused like the
  // built-in Admin group, so the decision cannot rest on the name of the group.
  const std::string managers = add_group("acme", "Beheer", {"report.view", "admin.users"});
  add_client_company("leeg");
  // Leaves a company without the group that is used by default, so an invitation without groups
  // has nothing to fall back on.
  exec("DELETE FROM groups WHERE company_id = 'leeg' AND name = 'Klant'");
  struct Case {
    mail_json body;
    int status;
    std::string key;
  };
  // Takes the body by value and returns the changed copy, so `base` stays valid for the next case
  // and calls can be nested to change two fields.
  auto with = [](mail_json body, const std::string& field, mail_json value) {
    body[field] = std::move(value);
    return body;
  };
  const mail_json base = client_body();
  // The order of the checks shows in the keys: an unknown company is reported before its groups
  // are looked at. One unsuitable group refuses the whole list, even next to a valid one. The list
  // of 65 repeats a group that is allowed, so it is refused for its length alone.
  const Case cases[] = {
      // The address is checked before the name.
      {with(with(base, "email", "geen-apenstaartje"), "display_name", ""), 400,
       "error.invite.invalid_email"},
      {with(base, "email", " \t "), 400, "error.invite.invalid_email"},
      {with(base, "email", "klant@voorbeeld.nl\r\nBcc: buit@aanvaller.test"), 400,
       "error.invite.invalid_email"},
      {with(base, "email", "klant@voorbeeld.nl\nX: y"), 400, "error.invite.invalid_email"},
      {with(base, "display_name", " \u00a0 "), 400, "error.invite.no_name"},
      {client_body("bestaat-niet"), 400, "error.invalid_company_id"},
      {with(client_body("bestaat-niet"), "group_ids", mail_json::array({klant_})), 400,
       "error.invalid_company_id"},
      {with(base, "group_ids", mail_json::array({foreign})), 400, "error.invite.invalid_group"},
      {with(base, "group_ids", mail_json::array({klant_, "grp_onbekend"})), 400,
       "error.invite.invalid_group"},
      {with(base, "group_ids", mail_json::array({acme_admin})), 400, "error.invite.invalid_group"},
      {with(base, "group_ids", mail_json::array({klant_, managers})), 400,
       "error.invite.invalid_group"},
      {with(base, "group_ids", mail_json(std::vector<std::string>(65, klant_))), 400,
       "error.invite.invalid_group"},
      {client_body("leeg"), 400, "error.invite.no_klant_group"},
      {with(client_body("leeg"), "group_ids", mail_json::array()), 400,
       "error.invite.no_klant_group"},
  };
  for (const Case& c : cases) {
    // Sent by the installation's administrator, so a refusal is about the contents and not about
    // rights.
    auto r = invite(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    EXPECT_EQ(error_key(r), c.key) << c.body.dump();
  }
  // One count after all cases: a single invitation stored by any of them would show here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_invites"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'client_invite'"), 0);
  EXPECT_EQ(new_mails(), 0);
}

TEST_F(InviteClientTest, GivenGroupsOfTheCompanyAreKeptInOrderWithRepeats) {
  const std::string uploads = add_group("acme", "Uploaders", {"client.upload"});
  mail_json body = client_body();
  // The repeated id stays where it was put; the list is stored as given, neither sorted nor
  // reduced.
  body["group_ids"] = mail_json::array({uploads, klant_, uploads});
  auto r = invite(body);
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared with the stored text itself, so the order, the repeat and the absence of spaces
  // between the ids all count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_invites WHERE group_ids_json = ?1",
                  {"[\"" + uploads + "\",\"" + klant_ + "\",\"" + uploads + "\"]"}),
            1);
  // Absent, null and empty all mean the company's Klant group.
  ASSERT_EQ(invite(client_body()).status, 200);
  for (const mail_json& groups : {mail_json(nullptr), mail_json::array()}) {
    mail_json plain = client_body();
    plain["group_ids"] = groups;
    ASSERT_EQ(invite(plain).status, 200) << plain.dump();
  }
  // One for the absent field, one for null and one for the empty array. The first invitation has a
  // different list and is not counted; the four share one address, which is allowed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_invites WHERE group_ids_json = ?1",
                  {"[\"" + klant_ + "\"]"}),
            3);
}

TEST_F(InviteClientTest, OnlyAnInstallationAdministratorInvites) {
  // Belongs to the user who may invite with a session, so the refusal at the end is due to the
  // key.
  const std::string key = add_api_key("boss", "default");
  struct Case {
    std::string name;
    http::Headers headers;
    int status;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"nobody", {}, 401, "", ""},  // the frame's bare refusal
      {"clerk", session_headers(add_session("clerk")), 403, "error.access_denied",
       "error.access_denied.admin_only"},
      // Administrator of acme, the invitation's own company, but not of the installation.
      {"acme-admin", session_headers(add_session("acme-admin")), 403, "error.access_denied",
       "error.access_denied.admin_only"},
  };
  for (const Case& c : cases) {
    auto r = send("POST", "/api/v1/auth/invite-client", c.headers, client_body().dump());
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    // The request without a session has no error body to compare, which the empty key in its case
    // stands for.
    if (!c.key.empty()) {
      EXPECT_EQ(error_key(r), c.key) << c.name;
      EXPECT_EQ(error_text(r), c.error) << c.name;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_invites"), 0);
  EXPECT_EQ(new_mails(), 0);
  // An invitation makes an account with groups: even the administrator's own
  // key bound to `default` may not send one.
  auto by_key = send("POST", "/api/v1/auth/invite-client", key_headers(key), client_body().dump());
  EXPECT_EQ(by_key.status, 403) << by_key.body;
  // The same status as for the other users but a different text, which shows that it was the key
  // that was refused and not the user's role.
  EXPECT_EQ(error_text(by_key), "error.access_denied.api_key");
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_invites"), 0);
}

TEST_F(InviteClientTest, TheCompanyNameIsTheInvitedCompanysOwnAndOnOneLine) {
  add_client_company("beta");
  exec("UPDATE companies SET name = 'Beta Holding' WHERE id = 'beta'");
  add_client_company("gamma");
  // With neither a setting nor a name, the id is what remains to be shown.
  exec("UPDATE companies SET name = '' WHERE id = 'gamma'");
  add_client_company("delta");
  struct Case {
    std::string company;
    std::string setting;  // company_name of the company itself; empty: none
    std::string shown;
  };
  // The line breaks are removed and nothing is put in their place, so "Delta BV" and "Bcc:" end up
  // joined as "Delta BVBcc:".
  const Case cases[] = {
      {"acme", "Voorbeeld BV", "Voorbeeld BV"},
      // Never company `default`'s name: the company's own name, else its id.
      {"beta", "", "Beta Holding"},
      {"gamma", "", "gamma"},
      // Line breaks cannot start a header of their own.
      {"delta", "Delta BV\r\nBcc: buit@aanvaller.test\r\n", "Delta BVBcc: buit@aanvaller.test"},
  };
  for (const Case& c : cases) {
    if (!c.setting.empty()) put_setting(c.company, "company_name", c.setting);
    auto r = invite(client_body(c.company));
    ASSERT_EQ(r.status, 200) << c.company << " " << r.body;
    EXPECT_EQ(body_of(r)["email_status"], "sent") << c.company;
    const std::string message = last_mail();
    EXPECT_EQ(subject_of(message), c.shown + " \u2014 uitnodiging Tallvane klant-portal")
        << c.company;
    // The first empty line ends the headers. The message is searched in its raw form, before line
    // ends are changed.
    const std::string headers = message.substr(0, message.find("\r\n\r\n"));
    // The subject does contain this text, but it travels there as an encoded word; a readable
    // "Bcc" would be a header of its own.
    EXPECT_EQ(headers.find("Bcc"), std::string::npos) << c.company;
    // The envelope decides who receives the mail, so it is checked apart from the headers.
    EXPECT_EQ(last_envelope().find("aanvaller"), std::string::npos) << c.company;
    const std::string body = body_text_of(message);
    // The line feed in front pins the name to the start of its line, so nothing can stand before
    // it.
    EXPECT_NE(body.find("\n" + c.shown + " heeft een klant-portal"), std::string::npos)
        << c.company;
    EXPECT_TRUE(body.ends_with("rechtstreeks naar " + c.shown + ".\n")) << c.company;
    EXPECT_EQ(body.find("Mijn Kantoor BV"), std::string::npos) << c.company;
  }
  EXPECT_EQ(new_mails(), 4);
}

TEST_F(InviteClientTest, ThePublicBaseUrlMustBeSafeWhenSavedAndWhenUsed) {
  // Saved through the settings screen.
  for (const std::string refused :
       {"http://boeken.example.nl", "ftp://boeken.example.nl", "javascript:alert(1)"}) {
    // Goes through the settings route, unlike put_setting, because it is the check on saving that
    // is tested here.
    auto r = as(boss_, "POST", "/api/v1/settings",
                mail_json{{"key", "public_base_url"}, {"value", refused}}.dump());
    EXPECT_EQ(r.status, 400) << refused << " " << r.body;
    EXPECT_EQ(error_key(r), "error.settings.url_not_allowed") << refused;
  }
  auto saved =
      as(boss_, "POST", "/api/v1/settings",
         mail_json{{"key", "public_base_url"}, {"value", "https://boeken.example.nl"}}.dump());
  EXPECT_EQ(saved.status, 200) << saved.body;

  // Used by an invitation, also when stored before the rule existed.
  struct Case {
    std::string base;
    std::string link_start;  // empty: refused with `refusal`
    std::string refusal;
  };
  // Plain http passes for the loopback address and is refused for another host. "//" is nothing
  // but slashes; once they are removed no address is left, so it counts as not set.
  const Case cases[] = {
      {"https://boeken.example.nl", "https://boeken.example.nl/klant-accept.html?token=", ""},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/klant-accept.html?token=", ""},
      // A link without a host cannot be followed from a mail.
      {"", "", "error.invite.no_public_base_url"},
      {"//", "", "error.invite.no_public_base_url"},
      {"http://boeken.example.nl", "", "error.invite.base_url_not_allowed"},
      {"https://boeken.example.nl/\r\nBcc: x", "", "error.invite.base_url_not_allowed"},
  };
  int invited = 0;
  for (const Case& c : cases) {
    // Writes the row directly and so passes by the check on saving, which leaves the check at the
    // moment of use to decide.
    put_setting("default", "public_base_url", c.base);
    auto r = invite(client_body());
    if (c.link_start.empty()) {
      EXPECT_EQ(r.status, 400) << c.base << " " << r.body;
      EXPECT_EQ(error_key(r), c.refusal) << c.base;
      if (c.refusal == "error.invite.no_public_base_url") {
        // The answer names the setting, so that the screen can say which one has to be filled in.
        EXPECT_EQ(body_of(r)["error_params"]["setting"], "public_base_url") << r.body;
      }
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.base << " " << r.body;
    ++invited;
    const mail_json answer = body_of(r);
    EXPECT_EQ(answer["accept_url"], c.link_start + answer.value("token", "")) << c.base;
    // The link in the mail and the one in the answer must be the same, since either of them can be
    // used to accept.
    EXPECT_EQ(mailed_link(), answer["accept_url"].get<std::string>()) << c.base;
  }
  // Two of the six cases succeed; the refused ones must add neither a row nor a mail.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_invites"), invited);
  EXPECT_EQ(new_mails(), invited);
}

TEST_F(InviteClientTest, AFailedMailStillStoresAWorkingInvitation) {
  put_setting("default", "smtp_host", "");
  tallvane::testing::LogCapture logs("debug");
  auto r = invite(client_body());
  ASSERT_EQ(r.status, 200) << r.body;
  const mail_json answer = body_of(r);
  // The request still answers 200, so this field is what tells the administrator that the mail did
  // not go out.
  EXPECT_EQ(answer["email_status"], "failed");
  EXPECT_EQ(new_mails(), 0);
  EXPECT_TRUE(logs.contains("invite-mail mislukt: Email not configured (smtp_host is empty)"));
  // The fallback is a word and not "", since an empty string is found in any text and would fail
  // this check for the wrong reason.
  EXPECT_FALSE(logs.contains(answer.value("token", "<none>"))) << "the token is never logged";
  EXPECT_EQ(audit_details("client_invite"),
            std::vector<std::string>{"mail=failed expires=" + answer.value("expires_at", "")});
  // The administrator passes the link on by hand.
  auto info = get("/invite-info?token=" + answer.value("token", ""));
  // The token comes from the answer, as there is no mail to take it from, and the stored
  // invitation accepts it.
  EXPECT_EQ(info.status, 200) << info.body;
}

}  // namespace
}  // namespace tallvane::api::testing
