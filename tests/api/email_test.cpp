// The e-mail routes and the mails behind them through the real server and a
// recording SMTP server on 127.0.0.1: the monthly profit-and-loss mail as
// sent (encoded subject, date, CR LF, the euro sign), the weekly summary's
// week and its sweep under an injected clock, the permission keys, the seams
// of the period close and of approvals, and per-company settings that never
// come from company `default`.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "companies/email_seams.hpp"
#include "companies/period_close_followups.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "journal/approval_seam.hpp"
#include "mail_fixture.hpp"
#include "mailbox/mail_approval.hpp"
#include "mailbox/mail_monthly_pl.hpp"
#include "mailbox/mail_weekly_summary.hpp"
#include "mailbox/smtp_test_mail.hpp"
#include "storage/secret_settings.hpp"
#include "support/log_capture.hpp"
#include "support/smtp_test_server.hpp"

namespace tallvane::api::testing {
namespace {

using json = nlohmann::ordered_json;
using tallvane::testing::SmtpTestServer;

// The month is a lower-case Dutch name, and what follows the dash is the company_name setting. A
// company without that setting gets its own id there, as the tests further down expect.
constexpr const char* kMarchSubject = "Winst & Verlies maart 2025 \u2014 Voorbeeld BV";
// The figures follow from march_books: 12.450,00 + 1.250,50 = 13.700,50 in revenue, 1.500,00 +
// 89,95 = 1.589,95 in costs, and the difference is 12.110,55. The description column holds 40
// characters. The 44 characters of account 4310 are cut to 39 plus an ellipsis, while the amounts
// stay aligned. Line ends are bare line feeds here, so compare with a sent mail through with_crlf.
constexpr const char* kMarchBody =
    "Beste,\n"
    "\n"
    "Hierbij de Winst & Verliesrekening voor maart 2025.\n"
    "\n"
    "OPBRENGSTEN\n"
    "-----------\n"
    "  8000      Omzet verkopen hoog tarief                \u20ac    12.450,00\n"
    "  8100      Omzet diensten                            \u20ac     1.250,50\n"
    "  Totaal opbrengsten                                  \u20ac    13.700,50\n"
    "\n"
    "KOSTEN\n"
    "------\n"
    "  4000      Huur bedrijfsruimte                       \u20ac     1.500,00\n"
    "  4310      Abonnementen en contributies vakverenig\u2026  \u20ac        89,95\n"
    "  Totaal kosten                                       \u20ac     1.589,95\n"
    "\n"
    "RESULTAAT (winst)                                   \u20ac    12.110,55\n"
    "\n"
    "\n"
    "Automatisch verzonden door Tallvane.\n";

// Lets the expected texts stay readable with plain line feeds while a mail carries CR LF. The
// input must not hold CR LF already, because the existing CR would be kept and the result would be
// CR CR LF.
std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\r\n";
    else
      out.push_back(c);
  }
  return out;
}

// Each test starts with company acme, four signed-in users of different rights, and the recording
// mail server as "plain". The helpers write bookings straight into the tables, so a test can set
// up states the booking route might refuse, such as a booking with one line.
class EmailApiTest : public MailApiTest {
 protected:
  void SetUp() override {
    MailApiTest::SetUp();
    add_company("acme");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"});
    add_user("clerk", {{"acme", "Boekhouder"}}, {"acme"});
    add_user("reader", {{"acme", "Readonly"}}, {"acme"});
    // Belongs to acme but holds no role in it. Requests from this user pass the membership check
    // and then fail on the permission key, which is a different refusal from the reader's.
    add_user("linked", {}, {"acme"});
    boss_ = add_session("boss");
    clerk_ = add_session("clerk");
    reader_ = add_session("reader");
    linked_ = add_session("linked");
    use_smtp("plain");
    start();
  }
  // The followups, the notifier and the matcher are set through free functions and do not belong
  // to the fixture, so a hook left in place would still run in the next test of the same process.
  // They are cleared before the base fixture tears down what they may use.
  void TearDown() override {
    tallvane::companies::set_period_close_followups(nullptr);
    journal::set_approver_notifier(nullptr);
    journal::set_transaction_rule_matcher(nullptr);
    MailApiTest::TearDown();
  }

  // The type defaults to ProfitLoss because those accounts feed the mailed figures. Pass Balance
  // for the counter accounts, which must stay out of revenue and costs.
  void account(const std::string& company, const std::string& id, const std::string& description,
               const std::string& type = "ProfitLoss") {
    exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES (?1, ?2, ?3, ?4)",
        {company, id, description, type});
  }
  // The id doubles as the description. The type matters more: bookings in a journal of type
  // Opening are left out of both the monthly and the weekly figures.
  void journal(const std::string& company, const std::string& id, const std::string& type) {
    exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES (?1, ?2, ?2, ?3)",
         {company, id, type});
  }
  // A booking with lines (account, amount, side[, base amount]).
  struct Line {
    std::string account;
    std::string amount;
    std::string side;
    // Left out, it is stored as NULL and the figures use the amount. Given, it replaces the
    // amount: 1.00 with a base of 89.95 counts as 89,95 in the mail.
    std::optional<std::string> base = std::nullopt;
  };
  // Inserts directly, so nothing here checks that debit equals credit or that the date lies in the
  // period. Year, period and date are separate arguments so that a test can let them disagree.
  void booking(const std::string& company, std::int64_t id, const std::string& journal_id,
               const std::string& date, int year, int period, const std::vector<Line>& lines) {
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) VALUES (?1, ?2, ?3, 'b', ?4, ?5, ?6)",
        {company, id, journal_id, std::int64_t{period}, std::int64_t{year}, date});
    std::int64_t nr = 1;
    for (const Line& l : lines) {
      exec(
          "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
          "effective_date, description, amount, base_amount, debit_credit) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 'l', ?6, ?7, ?8)",
          {company, id, nr++, l.account, date, l.amount,
           l.base ? storage::Value(*l.base) : storage::Value(storage::Null{}), l.side});
    }
  }
  // March 2025 of "acme" as the example mail shows it, with lines that must not count.
  void march_books() {
    account("acme", "8000", "Omzet verkopen hoog tarief");
    account("acme", "8100", "Omzet diensten");
    account("acme", "4000", "Huur bedrijfsruimte");
    // Deliberately longer than the mail's description column, so the expected body also covers the
    // cut with an ellipsis.
    account("acme", "4310", "Abonnementen en contributies vakverenigingen");
    account("acme", "1300", "Debiteuren", "Balance");
    journal("acme", "VK", "Sales");
    journal("acme", "BEG", "Opening");
    booking("acme", 1, "VK", "2025-03-05", 2025, 3,
            {{"1300", "13700.50", "Debit"},
             {"8000", "12450.00", "Credit"},
             {"8100", "1250.50", "Credit"}});
    // The line of 1.00 carries 89.95 as its base amount, so the booking balances in base amounts:
    // 1500.00 + 89.95 = 1589.95. A mail that summed the plain amounts would show 1,00 for account
    // 4310 and a wrong total.
    booking("acme", 2, "VK", "2025-03-06", 2025, 3,
            {{"4000", "1500.00", "Debit"},
             {"4310", "1.00", "Debit", "89.95"},
             {"1300", "1589.95", "Credit"}});
    // Opening balances and other months add nothing.
    booking("acme", 3, "BEG", "2025-03-01", 2025, 3, {{"8000", "999", "Credit"}});
    // Dated in March but booked in period 4. It must stay out of the March mail, which shows that
    // the month is chosen by period number and not by date.
    booking("acme", 4, "VK", "2025-03-31", 2025, 4, {{"8000", "777", "Credit"}});
  }

  // The frame checks the company named in the query; the route the one in the body.
  http::ClientResponse post(const std::string& token, const std::string& path, const json& body) {
    // A body without a company_id is sent with default in the query, so such a request is checked
    // against that company.
    const std::string company = body.value("company_id", std::string("default"));
    return as(token, "POST", "/api/v1/email/" + path + "?company_id=" + company, body.dump());
  }
  // Counts everything the server has received so far. Tests therefore take the count beforehand
  // and compare differences. Messages are numbered from 1, so the count is also the number of the
  // latest one.
  int sent() const { return smtp_->message_count("plain"); }
  std::string last_message() const { return smtp_->message("plain", sent()); }

  static std::string smtp_test_header_value(const std::string& message, const std::string& name) {
    return mailbox::smtp_test_header(message, name);
  }

  std::string boss_;
  std::string clerk_;
  std::string reader_;
  std::string linked_;
};

// Follows one mail from the request to the bytes received: the route's answer, the headers, the
// body and the envelope. The clerk sends it, so a bookkeeper's rights are enough when the request
// names no recipient.
TEST_F(EmailApiTest, MonthlyMailGoesOutAsTheExampleShowsIt) {
  march_books();
  put_setting("acme", "company_name", "Voorbeeld BV");
  put_setting("acme", "accountant_email", "accountant@kantoor.test");
  const int before = sent();
  auto r = post(clerk_, "send-monthly-pl", {{"company_id", "acme"}, {"year", 2025}, {"month", 3}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"sent","to":"accountant@kantoor.test"})");
  ASSERT_EQ(sent(), before + 1);
  const std::string message = last_message();
  // SMTP wants CR LF as a pair. One lone CR or LF anywhere in the headers or the body fails here,
  // before the text comparison.
  EXPECT_FALSE(mailbox::has_bare_line_feed_or_cr(message));
  EXPECT_EQ(mailbox::decode_smtp_test_words(smtp_test_header_value(message, "Subject")),
            kMarchSubject);
  // The dash in the subject is not ASCII, so the header has to travel as a base64 encoded word.
  // The decoded comparison above would not notice if it were sent raw.
  EXPECT_TRUE(smtp_test_header_value(message, "Subject").starts_with("=?utf-8?b?"));
  EXPECT_TRUE(smtp_test_header_value(message, "Date").ends_with(" +0000"));
  EXPECT_EQ(smtp_test_header_value(message, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(mailbox::smtp_test_text_body(message), with_crlf(kMarchBody));
  // Signed in with the opened password; the envelope names the accountant.
  EXPECT_NE(smtp_->events("plain").find("ok=True"), std::string::npos);
  EXPECT_NE(smtp_->envelope("plain", sent()).find("accountant@kantoor.test"), std::string::npos);
}

// Each case reaches the route, fails there with the generic storage error, and leaves the real
// reason in the log. An empty "to" counts as no recipient, so it falls back to the accountant, who
// is not configured in this test.
TEST_F(EmailApiTest, MonthlyFailuresAreStorageErrorsAndSendNothing) {
  march_books();
  const int before = sent();
  struct Case {
    json body;
    std::string logged;
  } cases[] = {
      // No recipient comes before the month check.
      {{{"company_id", "acme"}, {"year", 2025}, {"month", 13}},
       "accountant_email is not configured"},
      {{{"company_id", "acme"}, {"year", 2025}, {"month", 3}, {"to", ""}},
       "accountant_email is not configured"},
      {{{"company_id", "acme"}, {"year", 2025}, {"month", 0}, {"to", "x@kantoor.test"}},
       "Validation error: error.invalid_month|month=0"},
  };
  for (const Case& c : cases) {
    // A new capture for every case, because the first two log the same line. A shared one would
    // let the first case satisfy the second.
    tallvane::testing::LogCapture logs;
    auto r = post(boss_, "send-monthly-pl", c.body);
    EXPECT_EQ(r.status, 500) << c.body.dump();
    EXPECT_EQ(json::parse(r.body)["error_key"], "error.storage");
    EXPECT_EQ(r.body.find(c.logged), std::string::npos) << "the reason stays in the log";
    EXPECT_TRUE(logs.contains("Email failed: " + c.logged)) << c.body.dump();
  }
  // Unreadable bodies never reach the mail.
  EXPECT_EQ(post(boss_, "send-monthly-pl", {{"company_id", "acme"}, {"year", 2025}, {"month", 256}})
                .status,
            422);
  EXPECT_EQ(sent(), before);
}

// The refusals come from different layers and differ in status: 403 when the request is stopped
// before the route's own check, 400 with an error key when the route refuses. The running count of
// sent mails proves that no refusal sent anything.
TEST_F(EmailApiTest, PermissionsGuardTheFiguresAndOtherRecipients) {
  march_books();
  put_setting("acme", "accountant_email", "accountant@kantoor.test");
  const int before = sent();
  const json month = {{"company_id", "acme"}, {"year", 2025}, {"month", 3}};
  // A user of the company without report.export; a read-only user may not post at all.
  auto linked = post(linked_, "send-monthly-pl", month);
  EXPECT_EQ(linked.status, 400);
  EXPECT_EQ(json::parse(linked.body)["error_key"], "error.permission_denied");
  EXPECT_EQ(post(reader_, "send-monthly-pl", month).status, 403);
  // A bookkeeper may mail the configured accountant, named or not ...
  json named = month;
  named["to"] = "accountant@kantoor.test";
  // Naming the recipient is not what needs the extra right. The address equals the configured
  // accountant, so this mail goes out and accounts for the one counted below.
  EXPECT_EQ(post(clerk_, "send-monthly-pl", named).status, 200);
  // ... but not send the books to an address of his choosing.
  json elsewhere = month;
  elsewhere["to"] = "someone@elders.test";
  auto refused = post(clerk_, "send-monthly-pl", elsewhere);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["error_key"], "error.permission_denied");
  // The weekly mail follows the same rule. Acme has no weekly recipient here, and an address given
  // by the clerk is refused although the clerk may mail the accountant.
  auto weekly =
      post(clerk_, "send-weekly-summary", {{"company_id", "acme"}, {"to", "x@elders.test"}});
  EXPECT_EQ(json::parse(weekly.body)["error_key"], "error.permission_denied");
  EXPECT_EQ(sent(), before + 1);
  // An administrator may.
  auto admin = post(boss_, "send-monthly-pl", elsewhere);
  EXPECT_EQ(admin.status, 200) << admin.body;
  EXPECT_EQ(json::parse(admin.body)["to"], "someone@elders.test");
  // A company the caller may not use.
  add_company("other");
  auto foreign =
      post(clerk_, "send-monthly-pl", {{"company_id", "other"}, {"year", 2025}, {"month", 3}});
  EXPECT_EQ(foreign.status, 403);
  // A body company other than the query's is refused, naming both.
  auto smuggled = as(clerk_, "POST", "/api/v1/email/send-monthly-pl?company_id=acme",
                     R"({"company_id":"other","year":2025,"month":3,"to":""})");
  // This request is built by hand because post() copies the body's company into the query, so the
  // two could never differ through it.
  EXPECT_EQ(smuggled.status, 400);
  EXPECT_EQ(json::parse(smuggled.body)["error_key"], "error.request.company_mismatch");
  // Two in total: the clerk's mail to the configured accountant and the administrator's to another
  // address.
  EXPECT_EQ(sent(), before + 2);
}

// First acme has no settings of its own while default has all of them, and both mails must fail
// instead of using default's. Then acme gets its own accountant, and both mails go there.
TEST_F(EmailApiTest, CompanySettingsNeverComeFromDefault) {
  march_books();
  put_setting("default", "accountant_email", "default-accountant@kantoor.test");
  put_setting("default", "weekly_summary_recipient", "default-weekly@kantoor.test");
  put_setting("default", "company_name", "Mijn Administratie");
  const int before = sent();
  auto monthly =
      post(boss_, "send-monthly-pl", {{"company_id", "acme"}, {"year", 2025}, {"month", 3}});
  EXPECT_EQ(monthly.status, 500);
  auto weekly = post(boss_, "send-weekly-summary", {{"company_id", "acme"}});
  EXPECT_EQ(weekly.status, 500);
  EXPECT_EQ(sent(), before);
  // With its own accountant the name is its own id, not default's name.
  put_setting("acme", "accountant_email", "acme@kantoor.test");
  ASSERT_EQ(
      post(boss_, "send-monthly-pl", {{"company_id", "acme"}, {"year", 2025}, {"month", 3}}).status,
      200);
  EXPECT_EQ(mailbox::decode_smtp_test_words(smtp_test_header_value(last_message(), "Subject")),
            "Winst & Verlies maart 2025 \u2014 acme");
  // Acme has no weekly recipient of its own, so its accountant is used. The weekly recipient of
  // default is still set and must not appear.
  auto weekly_own = post(boss_, "send-weekly-summary", {{"company_id", "acme"}});
  EXPECT_EQ(json::parse(weekly_own.body)["to"], "acme@kantoor.test");
  // An empty own recipient is a value: the accountant is next.
  put_setting("acme", "weekly_summary_recipient", "");
  EXPECT_EQ(json::parse(post(boss_, "send-weekly-summary", {{"company_id", "acme"}}).body)["to"],
            "acme@kantoor.test");
}

// The company name ends up in the Subject header, where CR LF would end the line and turn the rest
// into a header of its own, here a Bcc. The whole mail is refused; the name is not shortened or
// cleaned.
TEST_F(EmailApiTest, LineBreakInTheCompanyNameIsRefused) {
  march_books();
  put_setting("acme", "accountant_email", "accountant@kantoor.test");
  put_setting("acme", "company_name", "Voorbeeld BV\r\nBcc: victim@elders.test");
  const int before = sent();
  tallvane::testing::LogCapture logs;
  auto r = post(boss_, "send-monthly-pl", {{"company_id", "acme"}, {"year", 2025}, {"month", 3}});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(logs.contains("line break"));
  EXPECT_EQ(sent(), before);
}

// The stored password is the very one the mail server expects, so signing in would succeed if it
// were used. The failure can therefore come only from its being stored in clear.
TEST_F(EmailApiTest, PasswordThatIsNotSealedIsNotUsed) {
  march_books();
  put_setting("acme", "accountant_email", "accountant@kantoor.test");
  put_setting("default", "smtp_password", SmtpTestServer::kPassword);  // in clear
  const int before = sent();
  tallvane::testing::LogCapture logs;
  auto r = post(boss_, "send-monthly-pl", {{"company_id", "acme"}, {"year", 2025}, {"month", 3}});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(logs.contains("smtp_password is not sealed"));
  // The log may name the setting but must not repeat its value.
  EXPECT_FALSE(logs.contains(SmtpTestServer::kPassword));
  EXPECT_EQ(sent(), before);
}

// One week with entries just inside and just outside its bounds, for bookings by date and for
// messages by moment. Expected are 2 bookings, a debit total of 100 + 350,25 = 450,25, and a
// result of 100 - 350,25 = -250,25.
TEST_F(EmailApiTest, WeeklySummaryCoversThePreviousWeek) {
  // Wednesday 2025-01-15, local time (UTC+1): the week is 2025-01-06 ..
  // 2025-01-12, from 2025-01-05T23:00Z up to 2025-01-12T23:00Z.
  clock_.set(*core::Timestamp::parse_rfc3339("2025-01-15T10:00:00+00:00"));
  // The offset decides which messages count. With bounds in UTC, messages 1 and 2 would fall
  // before the week and message 4 inside it, giving 2 received where 3 are expected.
  clock_.set_local_offset(3600);
  put_setting("acme", "company_name", "Voorbeeld BV");
  put_setting("acme", "weekly_summary_recipient", "week@kantoor.test");
  account("acme", "8000", "Omzet");
  account("acme", "4000", "Kosten");
  account("acme", "1000", "Kas", "Balance");
  journal("acme", "MEM", "Memorial");
  journal("acme", "BEG", "Opening");
  booking("acme", 1, "MEM", "2025-01-06", 2025, 1,
          {{"1000", "100", "Debit"}, {"8000", "100", "Credit"}});
  // The 4000 line has 1 as its amount and 350.25 as its base amount. The debit total and the costs
  // must both take the base.
  booking("acme", 2, "MEM", "2025-01-12", 2025, 1,
          {{"4000", "1", "Debit", "350.25"}, {"1000", "350.25", "Credit"}});
  booking("acme", 3, "MEM", "2025-01-13", 2025, 1, {{"4000", "5", "Debit"}});  // next Monday
  booking("acme", 4, "BEG", "2025-01-07", 2025, 1, {{"1000", "9", "Debit"}});  // opening
  // Messages 1, 2 and 3 are received this week. Waiting are 1 and 6: pending messages count
  // whatever their age, so one from December is included. Message 3 has a fraction of a second,
  // which must not push it past the end of the week.
  exec(
      "INSERT INTO mailbox_messages (company_id, folder, imap_uid, status, received_at) VALUES "
      "('acme', 'INBOX', 1, 'pending', '2025-01-05T23:00:00+00:00'), "        // Mon 00:00 local
      "('acme', 'INBOX', 2, 'processed', '2025-01-05T23:30:00+00:00'), "      // Mon 00:30 local
      "('acme', 'INBOX', 3, 'processed', '2025-01-12T22:59:59.500+00:00'), "  // Sun 23:59:59.5
      "('acme', 'INBOX', 4, 'processed', '2025-01-12T23:00:00+00:00'), "      // next Mon 00:00
      "('acme', 'INBOX', 5, 'processed', '2025-01-05T22:59:59+00:00'), "      // Sun before
      "('acme', 'INBOX', 6, 'pending', '2024-12-20T08:00:00+00:00')");
  const int before = sent();
  auto r = post(clerk_, "send-weekly-summary", {{"company_id", "acme"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"sent","to":"week@kantoor.test"})");
  ASSERT_EQ(sent(), before + 1);
  const std::string message = last_message();
  EXPECT_EQ(mailbox::decode_smtp_test_words(smtp_test_header_value(message, "Subject")),
            "Weekoverzicht 06-01 t/m 12-01-2025 \u2014 Voorbeeld BV");
  EXPECT_EQ(mailbox::smtp_test_text_body(message),
            with_crlf("Beste,\n\n"
                      "Kort weekoverzicht voor Voorbeeld BV (06-01-2025 t/m 12-01-2025):\n\n"
                      "BOEKINGEN\n---------\n"
                      "  Aantal boekingen        : 2\n"
                      "  Totaal debet            : \u20ac 450,25\n\n"
                      "MAILBOX (BONNEN)\n----------------\n"
                      "  Ontvangen deze week     : 3\n"
                      "  Wachtend op verwerking  : 2\n\n"
                      "WINST & VERLIES (week)\n----------------------\n"
                      "  Opbrengsten             : \u20ac 100,00\n"
                      "  Kosten                  : \u20ac 350,25\n"
                      "  Resultaat (verlies)     : \u20ac -250,25\n\n"
                      "Automatisch verzonden door Tallvane.\n"));
  // A send on request also stores the marker that the sweep reads. It is written in UTC, although
  // the week itself is reckoned in local time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = 'acme' AND "
                  "key = 'weekly_summary_last_sent_at' AND value = '2025-01-15T10:00:00+00:00'"),
            1);
}

// On a Monday the week before ended yesterday, and on a Sunday the running week still does not
// count: both the 13th and the 19th give 6 to 12 January. The last two cases cross a year's end
// and a leap day. The end date is the Sunday itself, not the day after.
TEST(EmailWeek, BoundsAreTheMondayToSundayWeekBefore) {
  struct Case {
    const char* today;
    const char* start;
    const char* end;
  } cases[] = {
      {"2025-01-13", "2025-01-06", "2025-01-12"}, {"2025-01-15", "2025-01-06", "2025-01-12"},
      {"2025-01-19", "2025-01-06", "2025-01-12"}, {"2025-01-01", "2024-12-23", "2024-12-29"},
      {"2024-03-04", "2024-02-26", "2024-03-03"},
  };
  for (const Case& c : cases) {
    const mailbox::WeekBounds week = mailbox::previous_week(*core::Date::parse(c.today));
    EXPECT_EQ(week.start.to_string(), c.start) << c.today;
    EXPECT_EQ(week.end.to_string(), c.end) << c.today;
  }
}

// Digits after the second decimal are dropped toward zero, so 999.999 stays 999,99 and does not
// become 1.000,00. The sign survives the cut: -0.004 gives -0,00.
TEST(EmailFormat, DutchAmountsAreCutNotRounded) {
  struct Case {
    const char* number;
    const char* text;
  } cases[] = {{"1234567.891", "1.234.567,89"},
               {"-1234.5", "-1.234,50"},
               {"999.999", "999,99"},
               {"-0.004", "-0,00"},
               {"0", "0,00"},
               {"100", "100,00"},
               {"-1000", "-1.000,00"},
               {"1234.567", "1.234,56"}};
  for (const Case& c : cases) {
    EXPECT_EQ(mailbox::format_dutch_amount(*core::Decimal::parse(c.number)), c.text) << c.number;
  }
  // Days count from Monday as 0, so Friday is 4. Case does not matter, but the full name must
  // match exactly: an abbreviation or a leading space falls back to 0, which is Monday.
  EXPECT_EQ(mailbox::weekly_summary_weekday("Friday"), 4U);
  EXPECT_EQ(mailbox::weekly_summary_weekday("FRIDAY"), 4U);
  EXPECT_EQ(mailbox::weekly_summary_weekday("fri"), 0U);
  EXPECT_EQ(mailbox::weekly_summary_weekday(" friday"), 0U);
}

// Calls the sweep directly with a clock of its own, so no waiting loop is involved. A company gets
// its mail when its switch is on, today is its chosen day, and its last send is at least 23 hours
// ago.
TEST_F(EmailApiTest, SweepSendsOnTheChosenDayOnceIn23Hours) {
  // Monday 2025-01-13 09:00 UTC.
  core::ManualClock clock(*core::Timestamp::parse_rfc3339("2025-01-13T09:00:00+00:00"));
  add_company("beta");
  add_company("gamma");
  // No day is set for acme, so it falls under the default Monday and is due on the first sweep.
  put_setting("acme", "weekly_summary_enabled", "true");
  put_setting("acme", "accountant_email", "acme@kantoor.test");
  put_setting("beta", "weekly_summary_enabled", "true");
  put_setting("beta", "weekly_summary_day", "Tuesday");
  put_setting("beta", "accountant_email", "beta@kantoor.test");
  put_setting("gamma", "accountant_email", "gamma@kantoor.test");  // not switched on
  // default's switch and marker hold for nobody else.
  put_setting("default", "weekly_summary_enabled", "true");
  // Half an hour before the sweep's moment. If acme took over this marker it would be held back,
  // and the first count would not rise.
  put_setting("default", "weekly_summary_last_sent_at", "2025-01-13T08:30:00+00:00");
  const int before = sent();
  tallvane::testing::LogCapture logs;
  mailbox::send_due_weekly_summaries(*pool_, clock);
  EXPECT_EQ(sent(), before + 1);
  EXPECT_TRUE(logs.contains("weekly_summary_loop: company=acme sent to acme@kantoor.test"));
  EXPECT_NE(smtp_->envelope("plain", sent()).find("acme@kantoor.test"), std::string::npos);

  // The next day is beta's, and only beta's.
  clock.advance(std::chrono::hours(24));
  mailbox::send_due_weekly_summaries(*pool_, clock);
  EXPECT_EQ(sent(), before + 2);
  EXPECT_TRUE(logs.contains("weekly_summary_loop: company=beta sent to beta@kantoor.test"));

  // Next Monday, both chosen days Monday: a send 22:59 ago or in the future holds back ...
  core::ManualClock monday(*core::Timestamp::parse_rfc3339("2025-01-20T12:00:00+00:00"));
  // Written in capitals, so the sweep also shows that the stored day is read without regard to
  // case.
  exec(
      "UPDATE settings SET value = 'MONDAY' WHERE company_id = 'beta' AND key = "
      "'weekly_summary_day'");
  // From 13:01 on the 19th to 12:00 on the 20th is 22 hours and 59 minutes, one minute short.
  put_setting("acme", "weekly_summary_last_sent_at", "2025-01-19T13:01:00+00:00");
  // Twelve hours ahead of the clock. The time since the last send is then negative, which is less
  // than 23 hours, so the company waits.
  put_setting("beta", "weekly_summary_last_sent_at", "2025-01-21T00:00:00+00:00");
  mailbox::send_due_weekly_summaries(*pool_, monday);
  EXPECT_EQ(sent(), before + 2);
  // ... exactly 23 hours, or a marker without an offset, does not.
  put_setting("acme", "weekly_summary_last_sent_at", "2025-01-19T13:00:00+00:00");
  // Only one hour before the sweep, so it would hold the mail back if it were understood. Because
  // the offset is missing it counts as no marker at all.
  put_setting("beta", "weekly_summary_last_sent_at", "2025-01-20 11:00:00");
  mailbox::send_due_weekly_summaries(*pool_, monday);
  EXPECT_EQ(sent(), before + 4);
  // One line from beta's Tuesday and one from this Monday. The sweeps that held it back logged no
  // send.
  EXPECT_EQ(logs.lines("company=beta sent to").size(), 2U);
  EXPECT_FALSE(logs.contains("company=gamma"));
}

// The first sweep runs while default has no mail host and must do nothing at all. The second runs
// after the host is restored and must mail acme but not the scenario, whose settings would
// otherwise make it due.
TEST_F(EmailApiTest, SweepSkipsScenariosAndStopsWithoutDefaultHost) {
  core::ManualClock clock(*core::Timestamp::parse_rfc3339("2025-01-13T09:00:00+00:00"));
  put_setting("acme", "weekly_summary_enabled", "true");
  put_setting("acme", "accountant_email", "acme@kantoor.test");
  add_company("whatif");
  exec("UPDATE companies SET is_scenario = 1 WHERE id = 'whatif'");
  put_setting("whatif", "weekly_summary_enabled", "true");
  put_setting("whatif", "accountant_email", "whatif@kantoor.test");
  put_setting("default", "smtp_host", "");
  // A host of its own does not help acme: the sweep looks at default's host first and stops there
  // for every company.
  put_setting("acme", "smtp_host", "127.0.0.1");
  const int before = sent();
  tallvane::testing::LogCapture logs;
  mailbox::send_due_weekly_summaries(*pool_, clock);
  EXPECT_EQ(sent(), before);
  // The empty host is not logged as a failure, so an installation without mail does not fill its
  // log at each sweep.
  EXPECT_FALSE(logs.contains("weekly_summary_loop"));
  put_setting("default", "smtp_host", "127.0.0.1");
  mailbox::send_due_weekly_summaries(*pool_, clock);
  EXPECT_EQ(sent(), before + 1);
  EXPECT_FALSE(logs.contains("company=whatif"));
}

// Installing the seams connects the closing of a period to the mail. The answer to the close
// reports the outcome in email_status, so the caller learns whether and to whom the mail went.
TEST_F(EmailApiTest, PeriodCloseSendsTheMonthlyMail) {
  tallvane::companies::install_email_seams();
  march_books();
  put_setting("acme", "accountant_email", "accountant@kantoor.test");
  put_setting("acme", "email_on_period_close", "true");
  // Creates the year's periods first, because march_books adds bookings but no fiscal periods.
  ASSERT_EQ(as(boss_, "POST", "/api/v1/periods?year=2025&company_id=acme").status, 200);
  const int before = sent();
  auto r = as(boss_, "POST", "/api/v1/periods/close?year=2025&period=3&company_id=acme");
  ASSERT_EQ(r.status, 200) << r.body;
  const json j = json::parse(r.body);
  EXPECT_EQ(j["email_status"], "sent to accountant@kantoor.test");
  EXPECT_TRUE(j["budget_alert_status"].is_null());
  ASSERT_EQ(sent(), before + 1);
  EXPECT_EQ(mailbox::decode_smtp_test_words(smtp_test_header_value(last_message(), "Subject")),
            "Winst & Verlies maart 2025 \u2014 acme");
}

// The target decides the form of the mail: a booking is named by number and journal, an entity by
// kind and operation. An entity without an id, such as one still to be created, loses the # part
// in both the subject and the body.
TEST(EmailApprovalText, BookingAndEntityTargets) {
  const auto booking = mailbox::format_approval_mail(
      "Grote uitgaven", "hard", mailbox::ApprovalBookingTarget{42, "INK", "Laptop"});
  EXPECT_EQ(booking.subject, "Goedkeuring gevraagd: boeking #42 in dagboek INK");
  EXPECT_EQ(booking.body,
            "Beste,\n\nEr staat een goedkeuringsverzoek op je te wachten.\n\n"
            "Regel: Grote uitgaven\n"
            "Modus: BLOKKEREND \u2014 telt niet mee tot er een beslissing is\n"
            "Boeking #42 in dagboek INK\nOmschrijving: Laptop\n"
            "\nOpen Tallvane \u2192 Goedkeuringen om te beslissen.\n\n"
            "(Deze mail is automatisch verstuurd. Wil je geen meldingen meer? Zet "
            "'Goedkeuringen \u2192 E-mail' uit in Instellingen.)\n");
  const auto with_id = mailbox::format_approval_mail(
      "Stamdata", "soft", mailbox::ApprovalEntityTarget{"relation", "update", "R7"});
  EXPECT_EQ(with_id.subject, "Goedkeuring gevraagd: relation-update #R7");
  EXPECT_NE(with_id.body.find("Modus: ZACHT \u2014 verandering is al actief; jouw oordeel komt "
                              "in de audit-trail\nEntiteit: relation\nBewerking: update #R7\n"),
            std::string::npos);
  // The mode is compared exactly. "Hard" with a capital is not "hard", so the text takes the soft
  // wording.
  const auto without_id = mailbox::format_approval_mail(
      "Stamdata", "Hard", mailbox::ApprovalEntityTarget{"journal", "create", std::nullopt});
  EXPECT_EQ(without_id.subject, "Goedkeuring gevraagd: journal-create");
  EXPECT_NE(without_id.body.find("ZACHT"), std::string::npos);
  EXPECT_NE(without_id.body.find("Bewerking: create\n"), std::string::npos);
}

// Five users cover who is mailed: two valid approvers, one with an unusable address, one inactive,
// and one outside the group. Two mails are expected, and the failing address must not keep the
// approver added after it from getting theirs.
TEST_F(EmailApiTest, HeldBookingMailsEachActiveApprover) {
  tallvane::companies::install_email_seams();
  add_user("anna", {{"default", "Boekhouder"}}, {"default"});
  add_user("bert", {{"default", "Boekhouder"}}, {"default"});
  add_user("cees", {{"default", "Boekhouder"}}, {"default"}, /*active=*/false);
  add_user("dirk", {{"default", "Boekhouder"}}, {"default"});
  add_user("els", {{"default", "Readonly"}}, {"default"});
  for (const auto& [user, address] :
       std::vector<std::pair<std::string, std::string>>{{"anna", "anna@kantoor.test"},
                                                        {"bert", "geen adres"},
                                                        {"cees", "cees@kantoor.test"},
                                                        {"dirk", "dirk@kantoor.test"},
                                                        {"els", "els@kantoor.test"}}) {
    exec("UPDATE users SET email = ?2 WHERE id = ?1", {user, address});
  }
  // Looks up the group's id by name, since the rule refers to the id. A missing group gives an
  // empty string, which the assertion below catches before a rule without approvers is installed.
  const std::string group = [&] {
    auto row = db().query_one(
        "SELECT id FROM groups WHERE company_id = 'default' AND name = 'Boekhouder'");
    return row && *row ? (**row).str(0) : std::string();
  }();
  ASSERT_FALSE(group.empty());
  // Replaces the rule lookup with one that matches every booking, so no rule has to be stored. The
  // group is captured by value because the matcher stays installed until TearDown, when this local
  // variable is gone.
  journal::set_transaction_rule_matcher(
      [group](storage::Connection&, std::string_view, const storage::Transaction&)
          -> std::expected<std::vector<journal::MatchedTransactionRule>, std::string> {
        return std::vector<journal::MatchedTransactionRule>{{"r1", "Grote uitgaven", group, true}};
      });
  account("default", "4000", "Huur");
  account("default", "1100", "Bank", "Balance");
  journal("default", "MEMO", "Memorial");
  // The booking goes through the real route, so unlike the bookings of the other tests it needs a
  // fiscal period that contains its date.
  exec(
      "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, "
      "start_date, end_date) VALUES ('default', 2024, 3, 'P', '2024-03-01', '2024-03-31')");
  const std::string body =
      R"({"company_id":"","id":0,"journal_id":"MEMO","description":"Nieuwe server",)"
      R"("period_number":3,"fiscal_year":2024,"date":"2024-03-10","lines":[)"
      R"({"line_nr":1,"account_id":"4000","effective_date":"2024-03-10","description":"r",)"
      R"("amount":"5000.00","debit_credit":"Debit"},)"
      R"({"line_nr":2,"account_id":"1100","effective_date":"2024-03-10","description":"r",)"
      R"("amount":"5000.00","debit_credit":"Credit"}]})";
  const int before = sent();
  tallvane::testing::LogCapture logs;
  auto r = as(boss_, "POST", "/api/v1/journals/book?force=true", body);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::int64_t id = json::parse(r.body).value("id", std::int64_t{0});
  ASSERT_EQ(sent(), before + 2);
  // The two envelopes are joined before searching, so the test does not depend on which approver
  // is mailed first.
  std::string envelopes =
      smtp_->envelope("plain", before + 1) + smtp_->envelope("plain", before + 2);
  EXPECT_NE(envelopes.find("anna@kantoor.test"), std::string::npos);
  EXPECT_NE(envelopes.find("dirk@kantoor.test"), std::string::npos);
  EXPECT_EQ(envelopes.find("cees@"), std::string::npos);
  EXPECT_EQ(envelopes.find("els@"), std::string::npos);
  EXPECT_TRUE(logs.contains("approval-mail naar geen adres mislukt: "));
  // Either mail will do here, since the text names the rule and the booking but not the recipient.
  const std::string message = last_message();
  EXPECT_EQ(smtp_test_header_value(message, "Subject"),
            "Goedkeuring gevraagd: boeking #" + std::to_string(id) + " in dagboek MEMO");
  EXPECT_EQ(mailbox::smtp_test_text_body(message),
            with_crlf(mailbox::format_approval_mail(
                          "Grote uitgaven", "hard",
                          mailbox::ApprovalBookingTarget{id, "MEMO", "Nieuwe server"})
                          .body));

  // The company's own switch turns it off.
  put_setting("default", "approval.notify.email", "false");
  // Replaces the 13 characters of the first description in a copy, giving a second booking that
  // differs only in its text. It matches the same rule and is still accepted; only the mails stay
  // away.
  const std::string second = std::string(body).replace(body.find("Nieuwe server"), 13, "Tweede");
  ASSERT_EQ(as(boss_, "POST", "/api/v1/journals/book?force=true", second).status, 200);
  EXPECT_EQ(sent(), before + 2);
}

}  // namespace
}  // namespace tallvane::api::testing
