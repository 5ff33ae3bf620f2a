// A server killed outright during a company's long write, after another
// client's write in that company was answered: the start-up sweep's undo
// never takes that write back (a relation edited while a CSV import of
// 50,000 relations ran stays edited), and an audit-file import into an
// existing company set back leaves the booking numbers as they were.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "storage/db.hpp"
#include "support/dutch_books.hpp"
#include "support/http_client.hpp"
#include "support/server_folder.hpp"
#include "support/tallvane_process.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::web {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

testing::HttpAnswer post_file(std::uint16_t port, const std::string& token,
                              const std::string& target, const std::string& filename,
                              const std::string& type, const std::string& data) {
  const std::string boundary = "undocrashboundary4Hq2Zk";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; " +
                     "filename=\"" + filename + "\"\r\nContent-Type: " + type + "\r\n\r\n" + data +
                     "\r\n--" + boundary + "--\r\n";
  return testing::http_request(
      port, "POST", target,
      {{"x-session-id", token}, {"content-type", "multipart/form-data; boundary=" + boundary}},
      body);
}

class LongWriteUndoCrashTest : public testing::ServerFolderTest {
 protected:
  // The first start makes the database; then an administrator's session.
  void prepare() {
    {
      testing::TallvaneProcess first(options());
      ASSERT_TRUE(first.wait_for_log("Server listening on")) << first.log();
      ASSERT_EQ(first.stop(), 0);
    }
    auto conn = open_db();
    token_ = testing::add_admin_session(*conn);
  }

  // Starts the server, runs `during` while the long write `started` says
  // is under way, kills the server with SIGKILL once `far_enough` holds.
  void kill_during(const std::function<testing::HttpAnswer()>& long_write,
                   const std::function<bool(storage::Connection&)>& started,
                   const std::function<void()>& during,
                   const std::function<bool(storage::Connection&)>& far_enough) {
    auto server = serve();
    ASSERT_TRUE(server);
    auto request = std::async(std::launch::async, long_write);
    auto watcher = open_db();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool running = false;
    while (!running && std::chrono::steady_clock::now() < give_up &&
           request.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      running = started(*watcher);
    }
    ASSERT_TRUE(running) << "the long write must be under way" << server->new_log();
    during();
    bool far = false;
    while (!far && std::chrono::steady_clock::now() < give_up &&
           request.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      far = far_enough(*watcher);
    }
    ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
    server->wait_exit();
    const testing::HttpAnswer answer = request.get();
    ASSERT_TRUE(far) << "the kill must land during the long write; it answered " << answer.status
                     << " " << answer.body.substr(0, 300);
  }

  static std::int64_t one(storage::Connection& conn, std::string_view sql) {
    auto row = conn.query_one(sql);
    return row && row->has_value() ? (*row)->int64(0) : -1;
  }

  std::string token_;
};

TEST_F(LongWriteUndoCrashTest, AnEditAnsweredDuringAKilledCsvImportIsThereAfterTheRestart) {
  prepare();
  ASSERT_FALSE(HasFatalFailure());
  std::string csv = "id;naam\n";
  for (int i = 0; i < 50000; ++i) csv += "IMP" + std::to_string(100000 + i) + ";Relatie " + std::to_string(i) + "\n";
  testing::HttpAnswer edit;
  kill_during(
      [&] {
        return post_file(port_, token_, "/api/v1/imports/csv/relations?company_id=default",
                         "relaties.csv", "text/csv", csv);
      },
      [](storage::Connection& c) {
        return one(c, "SELECT COUNT(*) FROM relations WHERE company_id = 'default' AND id = "
                      "'IMP100000'") == 1;
      },
      [&] {
        // Another client edits the first imported relation.
        const json body = {{"company_id", "default"},
                           {"id", "IMP100000"},
                           {"name", "Bewerkt door een ander"},
                           {"tax_registration_country", "NL"},
                           {"street_address",
                            {{"street", "Markt 1"},
                             {"city", "Utrecht"},
                             {"postal_code", "3511AA"},
                             {"country", "NL"}}},
                           {"bank_accounts", json::array()}};
        edit = testing::http_request(port_, "PUT", "/api/v1/relations/update?company_id=default",
                                     {{"x-session-id", token_}, {"content-type", "application/json"}},
                                     body.dump());
      },
      [](storage::Connection& c) {
        return one(c, "SELECT COUNT(*) FROM relations WHERE company_id = 'default' AND id LIKE "
                      "'IMP%'") > 2000;
      });
  ASSERT_FALSE(HasFatalFailure());
  auto server = serve();
  ASSERT_TRUE(server);
  // The sweep runs while the server serves.
  ASSERT_TRUE(server->wait_for_log("Recovery at start-up finished")) << server->new_log();
  auto conn = open_db();
  auto name = conn->query_one(
      "SELECT name FROM relations WHERE company_id = 'default' AND id = 'IMP100000'");
  ASSERT_TRUE(name);
  if (edit.status == 200) {
    ASSERT_TRUE(name->has_value()) << "the edit answered 200 is gone" << server->new_log();
    EXPECT_EQ((*name)->str(0), "Bewerkt door een ander") << server->new_log();
    // The undo stopped at the edited row: the import stays registered, for
    // an administrator, rather than take the edit back.
    EXPECT_EQ(one(*conn, "SELECT COUNT(*) FROM long_writes WHERE company = 'default' AND "
                         "stopped IS NOT NULL"),
              1);
    EXPECT_NE(server->new_log().find("Stopped setting back"), std::string::npos)
        << server->new_log();
  } else {
    // Refused when made: nothing of the import stays.
    EXPECT_FALSE(name->has_value()) << edit.status << " " << edit.body;
  }
  // The rest of the import is not there half.
  EXPECT_LE(one(*conn, "SELECT COUNT(*) FROM relations WHERE company_id = 'default' AND id LIKE "
                       "'IMP%' AND id <> 'IMP100000'"),
            0);
  ASSERT_EQ(server->stop(), 0);
}

TEST_F(LongWriteUndoCrashTest, AKilledAuditFileImportIntoAnExistingCompanyLeavesItsNumbering) {
  prepare();
  ASSERT_FALSE(HasFatalFailure());
  std::string xml = testing::read_file(fs::path(TALLVANE_TESTDATA_DIR) / "xaf" /
                                       "xaf-3.2-sample-corrected.xaf");
  // Many more rent bookings in its memorial journal: the import takes a while.
  std::string more;
  for (int i = 0; i < 4000; ++i) {
    more +=
        "<transaction><nr>H-" + std::to_string(i) +
        "</nr><desc>Huur</desc><periodNumber>1</periodNumber><trDt>2025-01-31</trDt>"
        "<trLine><nr>1</nr><accID>4100</accID><effDate>2025-01-31</effDate><desc>Huur</desc>"
        "<amnt>836.80</amnt><amntTp>D</amntTp></trLine>"
        "<trLine><nr>2</nr><accID>1100</accID><effDate>2025-01-31</effDate><desc>Betaling</desc>"
        "<amnt>836.80</amnt><amntTp>C</amntTp></trLine></transaction>\n";
  }
  xml.insert(xml.rfind("</journal>"), more);
  const std::int64_t counter = count_rows(
      "SELECT COALESCE((SELECT value FROM sequences WHERE company_id = 'default' AND name = "
      "'transaction_id'), 0)");
  const std::int64_t bookings =
      count_rows("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'");
  kill_during(
      [&] {
        return post_file(port_, token_, "/api/v1/xaf/import?company_id=default",
                         "administratie.xaf", "application/xml", xml);
      },
      [](storage::Connection& c) {
        return one(c, "SELECT COUNT(*) FROM long_writes WHERE company = 'default'") == 1;
      },
      [] {},
      [bookings](storage::Connection& c) {
        return one(c, "SELECT COUNT(*) FROM transactions WHERE company_id = 'default'") >
               bookings + 200;
      });
  ASSERT_FALSE(HasFatalFailure());
  auto server = serve();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_for_log("Recovery at start-up finished")) << server->new_log();
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'"), bookings)
      << server->new_log();
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM long_writes"), 0) << server->new_log();
  EXPECT_EQ(count_rows("SELECT COALESCE((SELECT value FROM sequences WHERE company_id = "
                       "'default' AND name = 'transaction_id'), 0)"),
            counter)
      << "the next booking gets the number the company would have had";
  ASSERT_EQ(server->stop(), 0);
}

}  // namespace
}  // namespace tallvane::web
