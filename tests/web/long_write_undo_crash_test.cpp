// A server killed outright during a company's long write, after another
// client's write in that company was answered: the start-up sweep's undo
// never takes that write back (a relation edited while a CSV import of
// 50,000 relations ran stays edited), and an audit-file import into an
// existing company set back leaves the booking numbers as they were. The
// installation's own imports (rates, currencies) killed beside another
// client's save come back whole or not at all, with that save kept.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "api/long_write_refusal.hpp"
#include "core/json.hpp"
#include "storage/db.hpp"
#include "storage/long_write.hpp"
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
    killed_at_ = std::chrono::steady_clock::now();
    // Not reaped when kept: it stays a zombie of this process meanwhile.
    if (keep_killed_) {
      killed_ = std::move(server);
    } else {
      server->wait_exit();
    }
    const testing::HttpAnswer answer = request.get();
    ASSERT_TRUE(far) << "the kill must land during the long write; it answered " << answer.status
                     << " " << answer.body.substr(0, 300);
  }

  static std::int64_t one(storage::Connection& conn, std::string_view sql) {
    auto row = conn.query_one(sql);
    return row && row->has_value() ? (*row)->int64(0) : -1;
  }

  std::string token_;
  bool keep_killed_ = false;
  std::unique_ptr<testing::TallvaneProcess> killed_;
  std::chrono::steady_clock::time_point killed_at_;
};

std::string many_relations_csv() {
  std::string csv = "id;naam\n";
  for (int i = 0; i < 50000; ++i) {
    csv += "IMP" + std::to_string(100000 + i) + ";Relatie " + std::to_string(i) + "\n";
  }
  return csv;
}

// A server killed outright and started again at once, before anything reaped
// the killed one: the start sees the killed write stopped at once, not as
// run by a process elsewhere, and a write of the held company gets the
// stopped write's answer.
TEST_F(LongWriteUndoCrashTest, AServerStartedAgainAtOnceSeesItsKilledWriteStopped) {
  prepare();
  ASSERT_FALSE(HasFatalFailure());
  const std::string csv = many_relations_csv();
  keep_killed_ = true;
  kill_during(
      [&] {
        return post_file(port_, token_, "/api/v1/imports/csv/relations?company_id=default",
                         "relaties.csv", "text/csv", csv);
      },
      [](storage::Connection& c) {
        return one(c, "SELECT COUNT(*) FROM relations WHERE company_id = 'default' AND id = "
                      "'IMP100000'") == 1;
      },
      [] {},
      [](storage::Connection& c) {
        return one(c, "SELECT COUNT(*) FROM relations WHERE company_id = 'default' AND id LIKE "
                      "'IMP%'") > 2000;
      });
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(killed_);
  {
    // Another write changed a relation the import made, so the way back
    // stops there rather than take it back.
    auto conn = open_db();
    ASSERT_TRUE(conn->exec_script(
        "BEGIN IMMEDIATE; UPDATE long_writes SET writing = 1;"
        "UPDATE relations SET name = 'Bewerkt door een ander' WHERE company_id = 'default' AND "
        "id = 'IMP100000'; UPDATE long_writes SET writing = 0; COMMIT;"));
  }
  const auto restarted_after = std::chrono::steady_clock::now() - killed_at_;
  auto server = serve();
  ASSERT_TRUE(server);
  EXPECT_LT(restarted_after, std::chrono::seconds(1));
  const json edit = {{"company_id", "default"},
                     {"id", "IMP100000"},
                     {"name", "Nog een keer"},
                     {"tax_registration_country", "NL"},
                     {"street_address",
                      {{"street", "Markt 1"},
                       {"city", "Utrecht"},
                       {"postal_code", "3511AA"},
                       {"country", "NL"}}},
                     {"bank_accounts", json::array()}};
  std::string key;
  testing::HttpAnswer answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (key != "error.long_write.stopped" && std::chrono::steady_clock::now() < deadline) {
    answer = testing::http_request(port_, "PUT", "/api/v1/relations/update?company_id=default",
                                   {{"x-session-id", token_}, {"content-type", "application/json"}},
                                   edit.dump());
    const json body = json::parse(answer.body, nullptr, false);
    key = body.is_object() ? body.value("error_key", "") : "";
    if (key != "error.long_write.stopped") {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_EQ(key, "error.long_write.stopped") << answer.body << server->new_log();
  auto conn = open_db();
  EXPECT_EQ(one(*conn, "SELECT COUNT(*) FROM long_writes WHERE company = 'default' AND "
                       "stopped IS NOT NULL"),
            1);
  ASSERT_EQ(server->stop(), 0);
  killed_->wait_exit();
}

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

// One of the installation's imports, killed after it replaced the first of
// 2,000 stored rows and another client saved that row again.
struct InstallationImportCase {
  std::string kind;  // of the route
  std::string stored;  // SQL: the 2,000 rows there before
  std::string file;  // replaces those rows first, then adds many
  std::string save_target;
  std::string save_body;  // the other client's save of the first stored row
  std::string saved;  // SQL: 1 when that row holds the other client's value
  std::string replaced_first;  // SQL: 1 when the import replaced the first row
  std::string as_stored;  // SQL: the stored rows with their values from before
  std::string added;  // SQL: the rows only the import has
  std::string next_file;
};

std::string rate_day(int i) {
  return fmt::format("{:04}-{:02}-{:02}", 1990 + i / 336, i / 28 % 12 + 1, i % 28 + 1);
}
constexpr std::string_view kRateDaySql =
    "printf('%04d-%02d-%02d', 1990 + i / 336, i / 28 % 12 + 1, i % 28 + 1)";
std::string currency_code(int i) {
  return {static_cast<char>('A' + i / 676), static_cast<char>('A' + i / 26 % 26),
          static_cast<char>('A' + i % 26)};
}
constexpr std::string_view kCurrencyCodeSql =
    "char(65 + i / 676) || char(65 + i / 26 % 26) || char(65 + i % 26)";
constexpr std::string_view kFirstThousands =
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) ";

std::vector<InstallationImportCase> installation_imports() {
  std::string rates = "datum;van;naar;koers\n";
  for (int i = 0; i < 40000; ++i) rates += rate_day(i) + ";USD;EUR;0,9\n";
  std::string currencies = "code;naam\n";
  for (int i = 0; i < 17000; ++i) currencies += currency_code(i) + ";Munt nieuw\n";
  return {
      {"exchange-rates",
       std::string(kFirstThousands) +
           "INSERT INTO exchange_rates (from_currency, to_currency, rate, date) SELECT 'USD', "
           "'EUR', '0.5', " + std::string(kRateDaySql) + " FROM n",
       rates, "/api/v1/currency/rates",
       json{{"from_currency", "USD"}, {"to_currency", "EUR"}, {"rate", "0.77"},
            {"date", rate_day(0)}}
           .dump(),
       "SELECT COUNT(*) FROM exchange_rates WHERE date = '" + rate_day(0) + "' AND rate = '0.77'",
       "SELECT COUNT(*) FROM exchange_rates WHERE date = '" + rate_day(0) + "' AND rate = '0.9'",
       "SELECT COUNT(*) FROM exchange_rates WHERE rate = '0.5'",
       "SELECT COUNT(*) FROM exchange_rates WHERE date > '" + rate_day(1999) + "'",
       "datum;van;naar;koers\n2030-01-02;GBP;EUR;1,15\n"},
      {"currencies",
       std::string(kFirstThousands) +
           "INSERT OR REPLACE INTO currencies (code, name) SELECT " +
           std::string(kCurrencyCodeSql) + ", 'Munt oud' FROM n",
       currencies, "/api/v1/currency/currencies",
       json{{"code", currency_code(0)}, {"name", "Van een ander"}}.dump(),
       "SELECT COUNT(*) FROM currencies WHERE code = '" + currency_code(0) +
           "' AND name = 'Van een ander'",
       "SELECT COUNT(*) FROM currencies WHERE code = '" + currency_code(0) +
           "' AND name = 'Munt nieuw'",
       "SELECT COUNT(*) FROM currencies WHERE name = 'Munt oud'",
       "SELECT COUNT(*) FROM currencies WHERE code > '" + currency_code(1999) +
           "' AND name = 'Munt nieuw'",
       "code;naam\nZZY;Munt daarna\n"},
  };
}

// The answer as the API tests read it, for the one check of the refusal.
http::ClientResponse as_client_response(const testing::HttpAnswer& answer) {
  http::ClientResponse r;
  r.status = answer.status;
  for (const auto& [name, value] : answer.headers) r.headers.add(name, value);
  r.body = answer.body;
  return r;
}

TEST_F(LongWriteUndoCrashTest, AKilledImportOfTheInstallationComesBackWholeOrNotAtAll) {
  prepare();
  ASSERT_FALSE(HasFatalFailure());
  for (const InstallationImportCase& c : installation_imports()) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(open_db()->exec_script(c.stored));
    const std::int64_t added_before = count_rows(c.added);
    std::future<testing::HttpAnswer> save;
    kill_during(
        [&] {
          return post_file(port_, token_, "/api/v1/imports/csv/" + c.kind, c.kind + ".csv",
                           "text/csv", c.file);
        },
        [&](storage::Connection& conn) { return one(conn, c.replaced_first) == 1; },
        [&] {
          save = std::async(std::launch::async, [&] {
            return testing::http_request(
                port_, "POST", c.save_target,
                {{"x-session-id", token_}, {"content-type", "application/json"}}, c.save_body);
          });
          // Answered at once when refused; one that waits for the import is
          // cut off by the kill, unanswered.
          save.wait_for(std::chrono::seconds(2));
        },
        [&](storage::Connection& conn) { return one(conn, c.added) > added_before + 2000; });
    ASSERT_FALSE(HasFatalFailure());
    const testing::HttpAnswer saved = save.get();
    auto server = serve();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_for_log("Recovery at start-up finished")) << server->new_log();
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM long_writes"), 0) << server->new_log();
    // Nothing of the import stays; the save answered 200 does.
    EXPECT_EQ(count_rows(c.added), added_before) << server->new_log();
    if (saved.status == 200) {
      EXPECT_EQ(count_rows(c.saved), 1) << server->new_log();
      EXPECT_EQ(count_rows(c.as_stored), 1999) << server->new_log();
    } else {
      if (saved.status != 0) {
        EXPECT_TRUE(api::testing::refused_by_long_write(
            as_client_response(saved), std::string(storage::kInstallationLongWrite)))
            << saved.status << " " << saved.body;
      }
      EXPECT_EQ(count_rows(c.as_stored), 2000) << server->new_log();
    }
    const testing::HttpAnswer next =
        post_file(port_, token_, "/api/v1/imports/csv/" + c.kind, "next.csv", "text/csv",
                  c.next_file);
    EXPECT_EQ(next.status, 200) << next.body;
    ASSERT_EQ(server->stop(), 0);
  }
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
