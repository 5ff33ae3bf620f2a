// The real server with long writes a stop left: it serves at once while its
// start-up sweep sets a killed audit-file import back (another company's
// booking answers within two seconds of the start), it seeds the companies
// beside a registration that stands, and the start-up sweep of a second
// process on the same file leaves a write the first still runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "storage/companies.hpp"
#include "storage/db.hpp"
#include "storage/long_write.hpp"
#include "storage/seed_permissions.hpp"
#include "support/booking_body.hpp"
#include "support/dutch_books.hpp"
#include "support/http_client.hpp"
#include "support/server_folder.hpp"
#include "support/shared_database_servers.hpp"
#include "support/tallvane_process.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::web {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The sample audit file with `copies` more rent bookings in its memorial
// journal: an import into an existing company that takes a while.
std::string many_bookings_auditfile(int copies) {
  std::string xml =
      testing::read_file(fs::path(TALLVANE_TESTDATA_DIR) / "xaf" / "xaf-3.2-sample-corrected.xaf");
  std::string more;
  more.reserve(static_cast<std::size_t>(copies) * 420);
  for (int i = 0; i < copies; ++i) {
    more +=
        "<transaction><nr>H-" + std::to_string(i) +
        "</nr><desc>Huur</desc><periodNumber>1</periodNumber><trDt>2025-01-31</trDt>"
        "<trLine><nr>1</nr><accID>4100</accID><effDate>2025-01-31</effDate><desc>Huur</desc>"
        "<amnt>836.80</amnt><amntTp>D</amntTp></trLine>"
        "<trLine><nr>2</nr><accID>1100</accID><effDate>2025-01-31</effDate><desc>Betaling</desc>"
        "<amnt>836.80</amnt><amntTp>C</amntTp></trLine></transaction>\n";
  }
  xml.insert(xml.rfind("</journal>"), more);
  return xml;
}

testing::HttpAnswer post_recovery_auditfile(std::uint16_t port, const std::string& token,
                                   const std::string& company, const std::string& xml) {
  const std::string boundary = "recoveryboundary5Zt8Qm";
  const std::string body =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"administratie.xaf\"\r\nContent-Type: application/xml\r\n\r\n" +
      xml + "\r\n--" + boundary + "--\r\n";
  return testing::http_request(
      port, "POST", "/api/v1/xaf/import?company_id=" + company,
      {{"x-session-id", token}, {"content-type", "multipart/form-data; boundary=" + boundary}},
      body, std::chrono::seconds(180));
}

// A bank receipt of company `ander` (its Dutch year's chart and journals).
testing::HttpAnswer book_in_ander(std::uint16_t port, const std::string& token) {
  const auto body = testing::booking_body({"ander", "BANK", "2024-06-14", 2024, 6, "Ontvangst"},
                                          {{"1100", "25.00", "Debit"}, {"8000", "25.00", "Credit"}});
  return testing::http_request(port, "POST", "/api/v1/journals/book?force=true&company_id=ander",
                               {{"x-session-id", token}, {"content-type", "application/json"}},
                               body.dump());
}

std::int64_t one_number(storage::Connection& conn, std::string_view sql) {
  auto row = conn.query_one(sql);
  return row && row->has_value() ? (*row)->int64(0) : -1;
}

class LongWriteRecoveryTest : public testing::ServerFolderTest {
 protected:
  // The first start makes the database; then an administrator of `default`
  // and of a second company `ander` with a Dutch year.
  void prepare() {
    {
      testing::TallvaneProcess first(options());
      ASSERT_TRUE(first.wait_for_log("Server listening on")) << first.log();
      ASSERT_EQ(first.stop(), 0);
    }
    auto conn = open_db();
    token_ = testing::add_admin_session(*conn);
    ASSERT_TRUE(storage::ensure_company(*conn, "ander", "Ander BV"));
    ASSERT_TRUE(storage::seed_company_groups(*conn, "ander"));
    ASSERT_TRUE(storage::make_company_admin(*conn, "ander", "beheerder"));
    testing::book_a_dutch_year(*conn, "ander");
  }

  std::string token_;
};

TEST_F(LongWriteRecoveryTest, AnotherCompanyIsServedWhileAKilledImportIsSetBack) {
  prepare();
  ASSERT_FALSE(HasFatalFailure());
  const std::string xml = many_bookings_auditfile(30000);
  const std::int64_t bookings =
      count_rows("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'");
  {
    auto server = serve();
    ASSERT_TRUE(server);
    auto request = std::async(std::launch::async,
                              [&] { return post_recovery_auditfile(port_, token_, "default", xml); });
    auto watcher = open_db();
    const auto give_up = Clock::now() + std::chrono::seconds(180);
    bool far = false;
    while (!far && Clock::now() < give_up &&
           request.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      far = one_number(*watcher,
                       "SELECT COUNT(*) FROM transactions WHERE company_id = 'default'") >
            bookings + 1500;
    }
    ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
    server->wait_exit();
    const testing::HttpAnswer answer = request.get();
    ASSERT_TRUE(far) << "the kill must land during the import; it answered " << answer.status
                     << " " << answer.body.substr(0, 300);
  }
  ASSERT_EQ(count_rows("SELECT COUNT(*) FROM long_writes WHERE company = 'default'"), 1);

  // The restart: another company's booking is answered while the import is set back.
  const auto started = Clock::now();
  testing::TallvaneProcess restarted(options());
  testing::HttpAnswer booked;
  while (Clock::now() - started < std::chrono::seconds(60)) {
    booked = book_in_ander(port_, token_);
    if (booked.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto answered = Clock::now() - started;
  ASSERT_EQ(booked.status, 200) << booked.body << restarted.new_log();
  EXPECT_LT(answered, std::chrono::seconds(2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count() << " ms";
  ASSERT_TRUE(restarted.wait_for_log("Recovery at start-up finished", std::chrono::seconds(180)))
      << restarted.new_log();
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'"), bookings)
      << restarted.new_log();
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM long_writes"), 0) << restarted.new_log();
  ASSERT_EQ(restarted.stop(), 0);
}

TEST_F(LongWriteRecoveryTest, TheServerSeedsBesideARegistrationThatStands) {
  prepare();
  ASSERT_FALSE(HasFatalFailure());
  {
    // A stopped registration of `default`, and a setting and a group's
    // permissions of `ander` for the seeding to put back.
    auto conn = open_db();
    ASSERT_TRUE(conn->execute(
        "INSERT INTO long_writes (id, company, kind, stopped) VALUES ('lw-standing', 'default', "
        "'csv_import', 'row [\"default\",\"x\"] of settings changed since the long write left it')"));
    ASSERT_TRUE(conn->execute(
        "DELETE FROM settings WHERE company_id = 'ander' AND key = 'mailbox_filter_mode'"));
    ASSERT_TRUE(conn->execute("DELETE FROM group_permissions WHERE company_id = 'ander'"));
  }
  auto server = serve();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_for_log("Recovery at start-up finished")) << server->new_log();
  EXPECT_TRUE(testing::lines_with(server->new_log(), "Seeding").empty()) << server->new_log();
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM settings WHERE company_id = 'ander' AND key = "
                       "'mailbox_filter_mode'"),
            1);
  EXPECT_GT(count_rows("SELECT COUNT(*) FROM group_permissions WHERE company_id = 'ander'"), 0);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM long_writes WHERE id = 'lw-standing'"), 1);
  const testing::HttpAnswer booked = book_in_ander(port_, token_);
  EXPECT_EQ(booked.status, 200) << booked.body;
  ASSERT_EQ(server->stop(), 0);
}

// This test process runs a long write of `default` (registered, between
// slices) when a real server starts on the same file: the server's start-up
// sweep tells it from a stopped one and leaves it and its rows; the server
// serves another company meanwhile; the write then finishes here.
TEST_F(LongWriteRecoveryTest, TheStartUpSweepOfAnotherProcessLeavesAWriteThatStillRuns) {
  prepare();
  ASSERT_FALSE(HasFatalFailure());
  auto conn = open_db();
  auto write = storage::LongWrite::begin(*conn, "default", "csv_import");
  ASSERT_TRUE(write) << write.error().display();
  ASSERT_TRUE(conn->execute(
      "INSERT INTO journals (company_id, id, description, journal_type) "
      "VALUES ('default', 'LW1', 'Lopend', 'Memorial')"));
  ASSERT_TRUE(write->record_last_inserted("journals"));
  ASSERT_TRUE(write->pause());

  auto server = serve();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_for_log("Recovery at start-up finished")) << server->new_log();
  EXPECT_EQ(server->new_log().find("Set back the unfinished"), std::string::npos)
      << server->new_log();
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM long_writes WHERE company = 'default'"), 1);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM journals WHERE company_id = 'default' AND id = 'LW1'"),
            1);
  const testing::HttpAnswer booked = book_in_ander(port_, token_);
  EXPECT_EQ(booked.status, 200) << booked.body;

  ASSERT_TRUE(write->resume());
  ASSERT_TRUE(write->finish(nullptr));
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM long_writes"), 0);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM journals WHERE company_id = 'default' AND id = 'LW1'"),
            1);
  ASSERT_EQ(server->stop(), 0);
}

}  // namespace
}  // namespace tallvane::web
