// The VAT-return deadline reminder: which quarter is due on a given day, the
// mail's text, and passes of the server's reminder loop under a hand-moved
// clock against a recording SMTP server on 127.0.0.1 — the 30-day window,
// once per quarter, the marker written only after a sent mail, and a failed
// send logged and tried again on the next pass.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "mailbox/mail_vat_deadline.hpp"
#include "mailbox/mail_weekly_summary.hpp"
#include "mailbox/smtp_test_mail.hpp"
#include "storage/long_write.hpp"
#include "storage/secret_settings.hpp"
#include "storage/settings.hpp"
#include "support/ledger_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/recording_waiter.hpp"
#include "support/smtp_test_server.hpp"
#include "support/temp_dir.hpp"
#include "vat/return_status.hpp"
#include "web/loops.hpp"

namespace tallvane::web {
namespace {

using mailbox::VatReminderOutcome;
using mailbox::VatReturnQuarter;
using tallvane::testing::LogCapture;
using tallvane::testing::SmtpTestServer;
using tallvane::testing::TempDir;

core::Date reminder_test_date(const char* text) { return *core::Date::parse(text); }

core::Timestamp reminder_test_noon(const char* date) {
  return *core::Timestamp::parse_rfc3339(std::string(date) + "T12:00:00+00:00");
}

// Subject as written (plain ASCII stays unencoded) and the decoded text part.
std::string reminder_test_subject(const std::string& message) {
  const std::string raw = mailbox::smtp_test_header(message, "Subject");
  return raw.starts_with("=?") ? mailbox::decode_smtp_test_words(raw) : raw;
}

TEST(VatReturnQuarterDue, TheFirstDeadlineOnOrAfterToday) {
  struct Case {
    const char* today;
    std::int32_t year;
    unsigned quarter;
    const char* deadline;
  };
  const Case cases[] = {
      {"2025-02-28", 2025, 1, "2025-04-30"},  // second month: the current quarter
      {"2025-03-31", 2025, 1, "2025-04-30"},
      {"2025-04-01", 2025, 1, "2025-04-30"},  // first month: the previous quarter
      {"2025-04-30", 2025, 1, "2025-04-30"},
      {"2025-05-01", 2025, 2, "2025-07-31"},
      {"2025-06-30", 2025, 2, "2025-07-31"},
      {"2025-07-01", 2025, 2, "2025-07-31"},
      {"2025-08-01", 2025, 3, "2025-10-31"},
      {"2025-10-31", 2025, 3, "2025-10-31"},
      {"2025-11-01", 2025, 4, "2026-01-31"},
      {"2025-12-31", 2025, 4, "2026-01-31"},
      {"2026-01-01", 2025, 4, "2026-01-31"},  // January: Q4 of the year before
      {"2026-01-31", 2025, 4, "2026-01-31"},
      {"2026-02-01", 2026, 1, "2026-04-30"},
  };
  for (const Case& c : cases) {
    const auto due = mailbox::vat_return_quarter_due(reminder_test_date(c.today));
    ASSERT_TRUE(due.has_value()) << c.today;
    EXPECT_EQ(*due, (VatReturnQuarter{c.year, c.quarter, reminder_test_date(c.deadline)}))
        << c.today << " gave Q" << due->quarter << " " << due->year << " "
        << due->deadline.to_string();
  }
}

TEST(VatDeadlineReminderText, SubjectBodyAndMarkerKey) {
  const VatReturnQuarter q4{2025, 4, reminder_test_date("2026-01-31")};
  const auto text = mailbox::vat_deadline_reminder_text(q4, 16);
  EXPECT_EQ(text.subject, "Tallvane - OB-aangifte deadline Q4 2025");
  EXPECT_EQ(text.body,
            "De deadline voor de OB-aangifte Q4 2025 is over 16 dagen (31-01-2026).\n\n"
            "Log in om de aangifte te controleren.");
  EXPECT_EQ(mailbox::vat_deadline_marker_key(q4), "ob_deadline_notified_2025_Q4");
  const VatReturnQuarter q1{2025, 1, reminder_test_date("2025-04-30")};
  EXPECT_EQ(mailbox::vat_deadline_reminder_text(q1, 0).body,
            "De deadline voor de OB-aangifte Q1 2025 is over 0 dagen (30-04-2025).\n\n"
            "Log in om de aangifte te controleren.");
}

// One migrated database and one recording mail server for the suite; each
// test starts without markers and with the mail settings of company
// `default` pointing at the server.
class VatDeadlineReminderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    smtp_ = new SmtpTestServer();
    ASSERT_TRUE(testing::copy_migrated_database(dir_->path() / "reminders.db"));
    auto pool = storage::connect_database("sqlite:" + (dir_->path() / "reminders.db").string());
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = new std::shared_ptr<storage::Pool>(*pool);
    exec("INSERT OR IGNORE INTO companies (id, name) VALUES ('default', 'D'), ('acme', 'Acme')");
  }
  static void TearDownTestSuite() {
    delete pool_;
    delete smtp_;
    delete dir_;
  }
  void SetUp() override {
    exec("DELETE FROM settings");
    exec("DELETE FROM vat_return_status");
    put("smtp_host", "127.0.0.1");
    use_port(smtp_->port("plain"));
    put("smtp_tls", "none");
    put("smtp_username", SmtpTestServer::kUser);
    put("smtp_from", "Tallvane <boeken@tallvane.test>");
    put("notification_email", "eigenaar@bakkerij.test");
    storage::set_secret_settings_key(
        std::make_shared<const storage::MasterKey>(storage::MasterKey{7}));
    ASSERT_TRUE(storage::seal_secret_setting(pool(), "default", "smtp_password",
                                             SmtpTestServer::kPassword));
    sent_before_ = smtp_->message_count("plain");
  }
  void TearDown() override { storage::set_secret_settings_key(nullptr); }

  static storage::Pool& pool() { return **pool_; }
  static void exec(std::string_view sql, const std::vector<storage::Value>& params = {}) {
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    auto r = (*conn)->execute(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
  }
  static void put(const std::string& key, const std::string& value,
                  const std::string& company = "default") {
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES (?1, ?2, ?3)",
         {company, key, value});
  }
  static void use_port(std::uint16_t port) { put("smtp_port", std::to_string(port)); }
  static std::vector<std::string> markers() {
    std::vector<std::string> keys;
    auto conn = pool().acquire();
    auto rows = (*conn)->query(
        "SELECT company_id || ':' || key || '=' || value || ' (' || COALESCE(description, '') || "
        "')' "
        "FROM settings WHERE key LIKE 'ob_deadline_notified_%' ORDER BY key");
    EXPECT_TRUE(rows);
    if (rows) {
      for (const storage::Row& r : *rows) keys.push_back(r.text(0).value_or(""));
    }
    return keys;
  }
  int sent() const { return smtp_->message_count("plain") - sent_before_; }
  std::string last_message() const {
    return smtp_->message("plain", smtp_->message_count("plain"));
  }
  VatReminderOutcome pass_on(const char* date) {
    clock_.set(reminder_test_noon(date));
    return send_vat_deadline_reminders(pool(), clock_);
  }

  static TempDir* dir_;
  static SmtpTestServer* smtp_;
  static std::shared_ptr<storage::Pool>* pool_;
  int sent_before_ = 0;
  core::ManualClock clock_{reminder_test_noon("2025-07-01")};
};

TempDir* VatDeadlineReminderTest::dir_ = nullptr;
SmtpTestServer* VatDeadlineReminderTest::smtp_ = nullptr;
std::shared_ptr<storage::Pool>* VatDeadlineReminderTest::pool_ = nullptr;

TEST_F(VatDeadlineReminderTest, SendsInsideTheWindowOnlyAndMarksTheQuarter) {
  struct Case {
    const char* today;
    bool sends;
    const char* subject;  // when sent
    const char* first_line;
    const char* marker;
  };
  const Case cases[] = {
      {"2025-07-01", true, "Tallvane - OB-aangifte deadline Q2 2025",
       "De deadline voor de OB-aangifte Q2 2025 is over 30 dagen (31-07-2025).",
       "ob_deadline_notified_2025_Q2"},
      {"2025-03-31", true, "Tallvane - OB-aangifte deadline Q1 2025",
       "De deadline voor de OB-aangifte Q1 2025 is over 30 dagen (30-04-2025).",
       "ob_deadline_notified_2025_Q1"},
      {"2026-01-15", true, "Tallvane - OB-aangifte deadline Q4 2025",
       "De deadline voor de OB-aangifte Q4 2025 is over 16 dagen (31-01-2026).",
       "ob_deadline_notified_2025_Q4"},
      {"2025-10-31", true, "Tallvane - OB-aangifte deadline Q3 2025",
       "De deadline voor de OB-aangifte Q3 2025 is over 0 dagen (31-10-2025).",
       "ob_deadline_notified_2025_Q3"},
      {"2025-06-30", false, "", "", ""},  // 31 days before 31 July
      {"2025-05-15", false, "", "", ""},  // 77 days before 31 July
      {"2025-05-01", false, "", "", ""},  // Q1's deadline has passed, Q2's is 91 days away
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.today);
    exec("DELETE FROM settings WHERE key LIKE 'ob_deadline_notified_%'");
    const int before = sent();
    LogCapture log("info");
    const VatReminderOutcome outcome = pass_on(c.today);
    if (!c.sends) {
      EXPECT_EQ(outcome, VatReminderOutcome::NotYet);
      EXPECT_EQ(sent(), before);
      EXPECT_TRUE(markers().empty());
      EXPECT_EQ(log.text(), "");
      continue;
    }
    EXPECT_EQ(outcome, VatReminderOutcome::Sent);
    ASSERT_EQ(sent(), before + 1);
    const std::string message = last_message();
    EXPECT_EQ(reminder_test_subject(message), c.subject);
    EXPECT_EQ(mailbox::smtp_test_text_body(message),
              std::string(c.first_line) + "\r\n\r\nLog in om de aangifte te controleren.");
    EXPECT_EQ(mailbox::smtp_test_header(message, "To"), "eigenaar@bakkerij.test");
    EXPECT_EQ(markers(), std::vector<std::string>{"default:" + std::string(c.marker) +
                                                  "=true (Auto-set by notification)"});
    EXPECT_EQ(log.lines("OB deadline reminder sent to eigenaar@bakkerij.test").size(), 1u)
        << log.text();
  }
}

TEST_F(VatDeadlineReminderTest, OncePerQuarterWhileTheMarkerStands) {
  EXPECT_EQ(pass_on("2025-07-01"), VatReminderOutcome::Sent);
  for (const char* later : {"2025-07-01", "2025-07-02", "2025-07-31"}) {
    EXPECT_EQ(pass_on(later), VatReminderOutcome::AlreadySent) << later;
  }
  EXPECT_EQ(sent(), 1);

  // The day after Q1's window opens on 31 March, 1 April finds its marker.
  EXPECT_EQ(pass_on("2025-03-31"), VatReminderOutcome::Sent);
  EXPECT_EQ(pass_on("2025-04-01"), VatReminderOutcome::AlreadySent);
  EXPECT_EQ(sent(), 2);

  // Only exactly "true" counts; a marker of another company is not this one.
  put("ob_deadline_notified_2025_Q3", "TRUE");
  put("ob_deadline_notified_2025_Q3", "true", "acme");
  EXPECT_EQ(pass_on("2025-10-01"), VatReminderOutcome::Sent);
  EXPECT_EQ(sent(), 3);
  EXPECT_EQ(markers(),
            (std::vector<std::string>{
                "default:ob_deadline_notified_2025_Q1=true (Auto-set by notification)",
                "default:ob_deadline_notified_2025_Q2=true (Auto-set by notification)",
                "acme:ob_deadline_notified_2025_Q3=true ()",
                "default:ob_deadline_notified_2025_Q3=true (Auto-set by notification)"}));

  // A marker removed through the settings makes the quarter due again.
  exec(
      "DELETE FROM settings WHERE company_id = 'default' AND key = "
      "'ob_deadline_notified_2025_Q2'");
  EXPECT_EQ(pass_on("2025-07-20"), VatReminderOutcome::Sent);
  EXPECT_EQ(sent(), 4);
}

// While a long write of the company runs, the marker of a sent mail would be
// refused and every pass would mail again: the pass sends nothing and leaves
// the mail for the first pass after the write's end.
TEST_F(VatDeadlineReminderTest, ALongWriteOfTheCompanyDefersTheMailsToThePassAfterIt) {
  put("weekly_summary_enabled", "true", "acme");
  put("weekly_summary_day", "tuesday", "acme");  // 1 July 2025 is a Tuesday
  put("weekly_summary_recipient", "week@kantoor.test", "acme");
  for (const char* company : {"default", "acme"}) {
    SCOPED_TRACE(company);
    exec("DELETE FROM settings WHERE key LIKE 'ob_deadline_notified_%' OR key = "
         "'weekly_summary_last_sent_at'");
    const int before = sent();
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    auto write = storage::LongWrite::begin(**conn, company, "test");
    ASSERT_TRUE(write) << write.error().display();
    ASSERT_TRUE(write->pause());
    for (int pass = 0; pass < 2; ++pass) {
      const VatReminderOutcome outcome = pass_on("2025-07-01");
      mailbox::send_due_weekly_summaries(pool(), clock_);
      if (std::string_view(company) == "default") {
        EXPECT_EQ(outcome, VatReminderOutcome::Deferred);
      } else {
        EXPECT_EQ(outcome, pass == 0 ? VatReminderOutcome::Sent : VatReminderOutcome::AlreadySent);
      }
      // The other company's mail goes out once; the company of the write's, not at all.
      EXPECT_EQ(sent(), before + 1);
    }
    ASSERT_TRUE(write->resume());
    ASSERT_TRUE(write->finish([](storage::Connection&) { return storage::Result<void>{}; }));
    const int after_write = sent();
    pass_on("2025-07-01");
    mailbox::send_due_weekly_summaries(pool(), clock_);
    pass_on("2025-07-01");
    mailbox::send_due_weekly_summaries(pool(), clock_);
    // Each deferred mail once, none twice.
    EXPECT_EQ(sent(), after_write + 1);
    EXPECT_EQ(markers().size(), 1U);
    EXPECT_EQ(storage::company_setting_get(pool(), "acme", "weekly_summary_last_sent_at", "").empty(),
              false);
  }
}

// A long write of the company that begins while the mail is in its SMTP
// session refuses the mail's marker: each mail is sent once all the same,
// over the passes during the write and after it, its marker in the settings
// in the end; a send that failed meanwhile is sent by the first pass after
// the write.
TEST_F(VatDeadlineReminderTest, AMailDuringWhoseSessionALongWriteBeginsIsSentOnce) {
  put("weekly_summary_enabled", "true", "acme");
  put("weekly_summary_day", "tuesday", "acme");  // 1 July 2025 is a Tuesday
  put("weekly_summary_recipient", "week@kantoor.test", "acme");
  struct Case {
    const char* mail;
    const char* company;
    const char* marker;
    bool refused;  // the SMTP server refuses the held message
  };
  const Case cases[] = {
      {"VAT reminder", "default", "ob_deadline_notified_2025_Q2", false},
      {"VAT reminder", "default", "ob_deadline_notified_2025_Q2", true},
      {"weekly summary", "acme", "weekly_summary_last_sent_at", false},
      {"weekly summary", "acme", "weekly_summary_last_sent_at", true},
  };
  clock_.set(reminder_test_noon("2025-07-01"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mail) + (c.refused ? ", refused" : ", accepted"));
    exec("DELETE FROM settings WHERE key LIKE 'ob_deadline_notified_%' OR key = "
         "'weekly_summary_last_sent_at'");
    exec("DELETE FROM audit_log WHERE action LIKE 'mail_sent_marker_%'");
    const bool vat = std::string_view(c.company) == "default";
    const auto pass = [&] {
      if (vat) {
        send_vat_deadline_reminders(pool(), clock_);
      } else {
        mailbox::send_due_weekly_summaries(pool(), clock_);
      }
    };
    const int before = sent();
    smtp_->hold_data("plain");
    std::thread first(pass);
    const bool held = smtp_->wait_for_held_data("plain");
    auto conn = pool().acquire();
    std::optional<storage::LongWrite> write;
    if (held && conn) {
      auto begun = storage::LongWrite::begin(**conn, c.company, "test");
      if (begun && begun->pause()) write.emplace(std::move(*begun));
    }
    smtp_->release_data("plain", c.refused);
    first.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(write);
    EXPECT_EQ(sent(), before + (c.refused ? 0 : 1));
    for (int during = 0; during < 2; ++during) pass();
    EXPECT_EQ(sent(), before + (c.refused ? 0 : 1));
    ASSERT_TRUE(write->resume());
    ASSERT_TRUE(write->finish([](storage::Connection&) { return storage::Result<void>{}; }));
    write.reset();
    for (int after = 0; after < 2; ++after) pass();
    EXPECT_EQ(sent(), before + 1);
    EXPECT_FALSE(storage::company_setting_get(pool(), c.company, c.marker, "").empty());
    EXPECT_EQ(mailbox::smtp_test_header(last_message(), "To"),
              vat ? "eigenaar@bakkerij.test" : "week@kantoor.test");
  }
}

TEST_F(VatDeadlineReminderTest, TodayIsTheServersLocalDate) {
  // 23:30 UTC on 30 June is already 1 July an hour east of UTC.
  clock_.set(*core::Timestamp::parse_rfc3339("2025-06-30T23:30:00+00:00"));
  EXPECT_EQ(send_vat_deadline_reminders(pool(), clock_), VatReminderOutcome::NotYet);
  clock_.set_local_offset(3600);
  EXPECT_EQ(send_vat_deadline_reminders(pool(), clock_), VatReminderOutcome::Sent);
  EXPECT_NE(mailbox::smtp_test_text_body(last_message()).find("over 30 dagen (31-07-2025)"),
            std::string::npos);
}

TEST_F(VatDeadlineReminderTest, NoRecipientOrNoMailServerStopsSilently) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    VatReminderOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"no recipient", [] { put("notification_email", ""); }, VatReminderOutcome::NoRecipient},
      // Installation-wide: another company's address is never used.
      {"recipient only in another company",
       [] {
         exec("DELETE FROM settings WHERE key = 'notification_email' AND company_id = 'default'");
         put("notification_email", "acme@bakkerij.test", "acme");
       },
       VatReminderOutcome::NoRecipient},
      {"no SMTP host", [] { put("smtp_host", ""); }, VatReminderOutcome::NoMailServer},
      {"SMTP host only in another company",
       [] {
         exec("DELETE FROM settings WHERE key = 'smtp_host' AND company_id = 'default'");
         put("smtp_host", "127.0.0.1", "acme");
       },
       VatReminderOutcome::NoMailServer},
  };
  for (const Case& c : cases) {
    SetUp();
    c.setup();
    LogCapture log("info");
    EXPECT_EQ(pass_on("2025-07-01"), c.outcome) << c.name;
    EXPECT_EQ(sent(), 0) << c.name;
    EXPECT_TRUE(markers().empty()) << c.name;
    EXPECT_EQ(log.text(), "") << c.name;
  }
}

TEST_F(VatDeadlineReminderTest, TheServersLoopLogsAFailedSendAndRetriesOnTheNextPass) {
  // Nothing listens on the closed port: the first pass fails; the hook then
  // points the settings back at the server before the second pass.
  const std::uint16_t closed = smtp_->port("plain") == 1 ? 2 : 1;
  use_port(closed);
  LogCapture log("info");
  LoopInputs in;
  in.db = *pool_;
  in.clock = &clock_;
  in.sweeps = std::make_shared<const LoopSweeps>(LoopSweeps::server());
  std::stop_source stop;
  std::vector<std::string> markers_after_first_pass;
  testing::RecordingWaiter waiter(stop, 4, [&](std::size_t n) {
    if (n == 2) {
      markers_after_first_pass = markers();
      use_port(smtp_->port("plain"));
    }
  });
  notification_loop(in, LoopControl(stop.get_token(), waiter));

  EXPECT_EQ(waiter.waits(),
            (std::vector<milliseconds>{std::chrono::seconds(300), std::chrono::seconds(21600),
                                       std::chrono::seconds(21600), std::chrono::seconds(21600)}));
  EXPECT_TRUE(markers_after_first_pass.empty());
  const auto errors = log.lines("ERROR");
  ASSERT_EQ(errors.size(), 1u) << log.text();
  EXPECT_NE(errors[0].find("Failed to send OB deadline email: Failed to send email: "),
            std::string::npos)
      << errors[0];
  EXPECT_EQ(errors[0].find(SmtpTestServer::kPassword), std::string::npos);
  // The second pass sends, the third finds the marker.
  EXPECT_EQ(sent(), 1);
  EXPECT_EQ(log.lines("OB deadline reminder sent to eigenaar@bakkerij.test").size(), 1u)
      << log.text();
  EXPECT_EQ(markers(), std::vector<std::string>{
                           "default:ob_deadline_notified_2025_Q2=true (Auto-set by notification)"});
}

TEST(VatReturnMonthDue, LastMonthDueAtTheEndOfThisOne) {
  EXPECT_EQ(mailbox::vat_return_month_due(reminder_test_date("2025-06-01")),
            (mailbox::VatReturnMonth{2025, 5, reminder_test_date("2025-06-30")}));
  EXPECT_EQ(mailbox::vat_return_month_due(reminder_test_date("2026-01-31")),
            (mailbox::VatReturnMonth{2025, 12, reminder_test_date("2026-01-31")}));
  EXPECT_EQ(mailbox::vat_return_month_due(reminder_test_date("2024-03-15")),
            (mailbox::VatReturnMonth{2024, 2, reminder_test_date("2024-03-31")}));
}

// A company whose marks are monthly files twelve returns a year: the
// installation is reminded of each month's deadline under its own marker,
// beside the quarter's while another company files quarterly, and of the
// months alone once every company files monthly.
TEST_F(VatDeadlineReminderTest, AMonthlyFilerIsRemindedOfItsMonths) {
  const auto mark_month = [](const std::string& company, std::int64_t month) {
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(vat::mark_return_filed(**conn, company, vat::ReturnPeriod{2025, "month", month},
                                       std::nullopt, std::nullopt));
  };
  mark_month("acme", 4);
  const std::string closing = "\r\n\r\nLog in om de aangifte te controleren.";
  struct Pass {
    const char* today;
    VatReminderOutcome outcome;
    std::vector<std::string> subjects;  // of the mails it sends, in order
    const char* last_body;              // of the last mail sent
  };
  const Pass passes[] = {
      // May's return is due 30 June; the second quarter's, 31 July, is not near yet.
      {"2025-06-01",
       VatReminderOutcome::Sent,
       {"Tallvane - OB-aangifte deadline mei 2025"},
       "De deadline voor de OB-aangifte mei 2025 is over 29 dagen (30-06-2025)."},
      {"2025-06-20", VatReminderOutcome::AlreadySent, {}, nullptr},
      // June's and the second quarter's are both due 31 July.
      {"2025-07-01",
       VatReminderOutcome::Sent,
       {"Tallvane - OB-aangifte deadline Q2 2025", "Tallvane - OB-aangifte deadline juni 2025"},
       "De deadline voor de OB-aangifte juni 2025 is over 30 dagen (31-07-2025)."},
      {"2025-08-31",
       VatReminderOutcome::Sent,
       {"Tallvane - OB-aangifte deadline juli 2025"},
       "De deadline voor de OB-aangifte juli 2025 is over 0 dagen (31-08-2025)."},
  };
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.today);
    const int before = sent();
    EXPECT_EQ(pass_on(p.today), p.outcome);
    ASSERT_EQ(sent(), before + static_cast<int>(p.subjects.size()));
    for (std::size_t i = 0; i < p.subjects.size(); ++i) {
      EXPECT_EQ(reminder_test_subject(smtp_->message("plain", before + sent_before_ + 1 +
                                                                  static_cast<int>(i))),
                p.subjects[i]);
    }
    if (p.last_body != nullptr) {
      EXPECT_EQ(mailbox::smtp_test_text_body(last_message()), p.last_body + closing);
    }
  }
  EXPECT_EQ(markers(),
            (std::vector<std::string>{
                "default:ob_deadline_notified_2025_M5=true (Auto-set by notification)",
                "default:ob_deadline_notified_2025_M6=true (Auto-set by notification)",
                "default:ob_deadline_notified_2025_M7=true (Auto-set by notification)",
                "default:ob_deadline_notified_2025_Q2=true (Auto-set by notification)"}));

  // Every company monthly: September's reminder without the third quarter's.
  mark_month("default", 8);
  const int before = sent();
  EXPECT_EQ(pass_on("2025-10-01"), VatReminderOutcome::Sent);
  ASSERT_EQ(sent(), before + 1);
  EXPECT_EQ(reminder_test_subject(last_message()), "Tallvane - OB-aangifte deadline september 2025");
  EXPECT_EQ(storage::company_setting_get(pool(), "default", "ob_deadline_notified_2025_Q3", ""),
            "");
}

TEST_F(VatDeadlineReminderTest, AnAddressTheSenderRefusesIsLoggedWithoutAMarker) {
  put("notification_email", "geen-adres");
  LogCapture log("info");
  EXPECT_EQ(pass_on("2025-07-01"), VatReminderOutcome::SendFailed);
  EXPECT_EQ(sent(), 0);
  EXPECT_TRUE(markers().empty());
  EXPECT_EQ(log.lines("Failed to send OB deadline email: Invalid to address: ").size(), 1u)
      << log.text();
}

}  // namespace
}  // namespace tallvane::web
