// Mails of a company's figures while an audit-file import into it is held
// between its slices, through the real server and a recording SMTP server
// on 127.0.0.1: the routes that mail acme's figures answer the import's own
// coded 503 and hand nothing to the SMTP server, while beta's mails go out;
// the weekly summary's pass, whether the import was held before it or began
// while the summary read its week, sends acme nothing and marks nothing,
// and the first pass after the import sends it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "http_client/client.hpp"
#include "long_write_refusal.hpp"
#include "mail_fixture.hpp"
#include "mailbox/mail_weekly_summary.hpp"
#include "sales_audit_file.hpp"
#include "storage/settings.hpp"
#include "support/log_capture.hpp"
#include "support/slice_scope.hpp"

namespace tallvane::api::testing {
namespace {

using MailsJson = nlohmann::ordered_json;

constexpr int kMailImportBookings = 60;

// Monday 10 March 2025, 09:00 UTC: the week before holds imported sales.
core::Timestamp mails_monday() {
  return *core::Timestamp::parse_rfc3339("2025-03-10T09:00:00+00:00");
}

// A clock that runs `hook` once, the first time a reader asks the zone's
// offset at an instant a day or more before now: the weekly summary does so
// for its week's start, between the queries of its figures.
class WeekStartHookClock final : public core::Clock {
 public:
  WeekStartHookClock(const core::Clock& base, std::function<void()> hook)
      : base_(base), hook_(std::move(hook)) {}
  core::Timestamp now() const override { return base_.now(); }
  MonotonicTime monotonic_now() const override { return base_.monotonic_now(); }
  std::int32_t local_offset(const core::Timestamp& at) const override {
    if (hook_ && core::millis_between(at, base_.now()) >= 24LL * 3600 * 1000) {
      auto hook = std::move(hook_);
      hook_ = nullptr;
      hook();
    }
    return base_.local_offset(at);
  }

 private:
  const core::Clock& base_;
  mutable std::function<void()> hook_;
};

class LongWriteMailsTest : public MailApiTest {
 protected:
  void SetUp() override {
    MailApiTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* company : {"acme", "beta"}) {
      add_company(company);
      exec(
          "INSERT OR REPLACE INTO ledger_accounts (company_id, id, description, account_type) "
          "VALUES (?1, '1300', 'Debiteuren', 'Balance'), (?1, '8000', 'Omzet', 'ProfitLoss')",
          {std::string(company)});
      exec(
          "INSERT OR REPLACE INTO journals (company_id, id, description, journal_type) "
          "VALUES (?1, 'VK', 'Verkoop', 'Sales')",
          {std::string(company)});
      // A revenue budget the sales overrun: the alert has figures to send.
      exec(
          "INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount) VALUES "
          "(?1, 2025, '8000', 1, '1'), (?1, 2025, '8000', 2, '1'), (?1, 2025, '8000', 3, '1')",
          {std::string(company)});
      put_setting(company, "accountant_email", std::string(company) + "@kantoor.test");
      put_setting(company, "weekly_summary_enabled", "true");
      put_setting(company, "weekly_summary_day", "monday");
    }
    put_setting("default", "notification_email", "baas@installatie.test");
    add_user("boss", {{"default", "Admin"}, {"acme", "Admin"}, {"beta", "Admin"}},
             {"default", "acme", "beta"});
    boss_ = add_session("boss");
    use_smtp("plain");
    start();
    // One sale in March before the import: figures of before that are not zero.
    for (const char* company : {"acme", "beta"}) {
      const MailsJson booking = {{"company_id", company},
                                 {"id", 0},
                                 {"journal_id", "VK"},
                                 {"description", "Eerste verkoop"},
                                 {"period_number", 3},
                                 {"fiscal_year", 2025},
                                 {"date", "2025-03-03"},
                                 {"lines",
                                  {{{"line_nr", 1},
                                    {"account_id", "1300"},
                                    {"effective_date", "2025-03-03"},
                                    {"description", "Verkoop"},
                                    {"amount", "7.50"},
                                    {"debit_credit", "Debit"}},
                                   {{"line_nr", 2},
                                    {"account_id", "8000"},
                                    {"effective_date", "2025-03-03"},
                                    {"description", "Verkoop"},
                                    {"amount", "7.50"},
                                    {"debit_credit", "Credit"}}}}};
      const auto booked =
          as(boss_, "POST", std::string("/api/v1/journals/book?force=true&company_id=") + company,
             booking.dump());
      ASSERT_EQ(booked.status, 200) << booked.body;
    }
  }

  // Sends the audit-file import of acme, its slices committed one by one and
  // `held` run between them.
  http::ClientResponse import_into_acme(std::function<void()> held) {
    const tallvane::testing::SliceScope slices(std::move(held));
    http::ClientRequest request;
    request.method = "POST";
    request.url =
        "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/xaf/import?company_id=acme";
    request.headers = session_headers(boss_);
    request.body = http::MultipartBody{
        {{"file", sales_audit_file(kMailImportBookings), "acme.xaf", std::nullopt}}};
    http::ClientOptions options;
    options.timeout = std::chrono::minutes(3);
    auto response = http::Client(std::move(options)).send(std::move(request));
    EXPECT_TRUE(response) << response.error().message;
    return response ? *response : http::ClientResponse{};
  }

  // Whether the import is held where part of its bookings are in.
  bool part_way() {
    return count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'") >=
           1 + kMailImportBookings / 4;
  }

  // The mail routes of a company's figures, each as a request of `company`.
  struct MailRoute {
    std::string name;
    std::string path;
    MailsJson body;
  };
  static std::vector<MailRoute> mail_routes(const std::string& company) {
    return {
        {"monthly P&L",
         "/api/v1/email/send-monthly-pl",
         {{"company_id", company}, {"year", 2025}, {"month", 3}}},
        {"weekly summary", "/api/v1/email/send-weekly-summary", {{"company_id", company}}},
        {"budget alert",
         "/api/v1/budgets/send-alerts",
         {{"company_id", company}, {"year", 2025}, {"through_month", 3}}},
        {"accountant bundle",
         "/api/v1/exports/accountant/email",
         {{"company_id", company}, {"year", 2025}, {"include_attachments", false}}},
    };
  }
  http::ClientResponse post(const MailRoute& route) {
    const std::string company = route.body.value("company_id", std::string());
    return as(boss_, "POST", route.path + "?company_id=" + company, route.body.dump());
  }

  void weekly_pass_meets_the_import(bool begins_during_the_reads);

  int sent() const { return smtp_->message_count("plain"); }
  std::string last_envelope() const { return smtp_->envelope("plain", sent()); }

  std::string boss_;
};

// Every mail route of acme's figures, asked while the import is held part
// way, answers the import's 503 and sends nothing; beta's are sent; after
// the import acme's are sent again.
TEST_F(LongWriteMailsTest, AMailOfFiguresTheImportIsWritingIsRefusedAndNotSent) {
  // Before the import every route sends: each has figures to mail.
  for (const MailRoute& route : mail_routes("acme")) {
    const int before = sent();
    const auto r = post(route);
    EXPECT_EQ(r.status, 200) << route.name << ": " << r.body;
    EXPECT_EQ(sent(), before + 1) << route.name;
  }

  struct Seen {
    http::ClientResponse answer;
    int mails = 0;  // messages the SMTP server accepted for the request
  };
  std::vector<std::pair<std::string, Seen>> acme;
  std::vector<std::pair<std::string, Seen>> beta;
  const auto imported = import_into_acme([&] {
    if (!acme.empty() || !part_way()) return;
    for (const MailRoute& route : mail_routes("acme")) {
      const int before = sent();
      Seen seen{post(route), 0};
      seen.mails = sent() - before;
      acme.emplace_back(route.name, std::move(seen));
    }
    for (const MailRoute& route : mail_routes("beta")) {
      const int before = sent();
      Seen seen{post(route), 0};
      seen.mails = sent() - before;
      beta.emplace_back(route.name, std::move(seen));
    }
  });
  ASSERT_EQ(imported.status, 200) << imported.body;
  ASSERT_FALSE(acme.empty()) << "the import was never held part way";
  ASSERT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"),
            1 + kMailImportBookings);

  for (const auto& [name, seen] : acme) {
    EXPECT_TRUE(refused_by_long_write(seen.answer, "acme"))
        << name << ": " << seen.answer.status << " " << seen.answer.body;
    EXPECT_EQ(seen.mails, 0) << name;
  }
  for (const auto& [name, seen] : beta) {
    EXPECT_EQ(seen.answer.status, 200) << name << ": " << seen.answer.body;
    EXPECT_EQ(seen.mails, 1) << name;
  }

  // After the import acme's figures are whole again, and mailed.
  const int before = sent();
  const auto monthly = post(mail_routes("acme").front());
  ASSERT_EQ(monthly.status, 200) << monthly.body;
  EXPECT_EQ(sent(), before + 1);
  EXPECT_NE(last_envelope().find("acme@kantoor.test"), std::string::npos);
}

// The weekly summary's pass that meets the import, held part way before the
// pass began or begun while the summary read its week's figures: acme is
// sent nothing and its marker stays unwritten (no marker owed either), beta
// is sent its summary, and the first pass after the import sends acme's,
// once.
void LongWriteMailsTest::weekly_pass_meets_the_import(bool begins_during_the_reads) {
  core::ManualClock monday(mails_monday());
  tallvane::testing::LogCapture logs;

  // The import held part way until the pass is over.
  std::mutex mu;
  std::condition_variable changed;
  bool held = false;
  bool pass_done = false;
  const auto hold = [&] {
    if (!part_way()) return;
    std::unique_lock lock(mu);
    if (held) return;
    held = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return pass_done; });
  };
  http::ClientResponse imported;
  bool finished = false;
  std::optional<std::thread> importer;
  const auto begin_import = [&] {
    importer.emplace([&] {
      http::ClientResponse answer = import_into_acme(hold);
      const std::lock_guard lock(mu);
      imported = std::move(answer);
      finished = true;
      changed.notify_all();
    });
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return held || finished; });
  };

  const int before = sent();
  if (begins_during_the_reads) {
    const WeekStartHookClock clock(monday, begin_import);
    mailbox::send_due_weekly_summaries(*pool_, clock);
  } else {
    begin_import();
    mailbox::send_due_weekly_summaries(*pool_, monday);
  }
  const int during = sent() - before;
  const std::string acme_marker =
      storage::company_setting_get(*pool_, "acme", "weekly_summary_last_sent_at", "");
  const std::int64_t owed =
      count("SELECT COUNT(*) FROM audit_log WHERE action = 'mail_sent_marker_owed'");
  {
    const std::lock_guard lock(mu);
    pass_done = true;
  }
  changed.notify_all();
  ASSERT_TRUE(importer);
  importer->join();
  ASSERT_TRUE(held) << "the import was never held part way";
  ASSERT_EQ(imported.status, 200) << imported.body;

  // Beta's summary only; acme's neither sent nor marked.
  EXPECT_EQ(during, 1);
  EXPECT_NE(last_envelope().find("beta@kantoor.test"), std::string::npos);
  EXPECT_EQ(acme_marker, "");
  EXPECT_EQ(owed, 0);
  EXPECT_TRUE(logs.contains(begins_during_the_reads
                                ? "weekly_summary_loop: company=acme left for the next pass: its "
                                  "figures met a long write"
                                : "weekly_summary_loop: company=acme left for the next pass"))
      << logs.text();
  EXPECT_FALSE(logs.contains("weekly_summary_loop: company=acme sent")) << logs.text();

  // The pass after the import sends acme's summary, once.
  const int after_import = sent();
  mailbox::send_due_weekly_summaries(*pool_, monday);
  mailbox::send_due_weekly_summaries(*pool_, monday);
  EXPECT_EQ(sent(), after_import + 1);
  EXPECT_NE(last_envelope().find("acme@kantoor.test"), std::string::npos);
  EXPECT_NE(storage::company_setting_get(*pool_, "acme", "weekly_summary_last_sent_at", ""), "");
}

TEST_F(LongWriteMailsTest, TheWeeklySummaryPassDuringAHeldImportSendsAndMarksNothing) {
  weekly_pass_meets_the_import(false);
}

// The pass found no long write when it began; the import began while the
// summary read acme's week: what it read is judged before the send.
TEST_F(LongWriteMailsTest, AnImportBegunWhileTheWeeklySummaryReadsLeavesItForTheNextPass) {
  weekly_pass_meets_the_import(true);
}

}  // namespace
}  // namespace tallvane::api::testing
