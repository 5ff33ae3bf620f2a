// A server killed outright while an audit-file import builds a new company a
// slice at a time (an import its last booking would refuse): after the
// restart nothing of the half-built company is left, not its rows, not its
// registration, and the company id can be imported into afresh.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "storage/company_build.hpp"
#include "storage/db.hpp"
#include "support/dutch_books.hpp"
#include "support/http_client.hpp"
#include "support/tallvane_process.hpp"
#include "support/server_folder.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::web {
namespace {

namespace fs = std::filesystem;

std::string sample_auditfile() {
  return testing::read_file(fs::path(TALLVANE_TESTDATA_DIR) / "xaf" /
                            "xaf-3.2-sample-corrected.xaf");
}

// The sample with `copies` more rent bookings in its memorial journal and,
// last, one whose period is not its date's: the booking service refuses it.
std::string long_refused_auditfile(int copies) {
  std::string xml = sample_auditfile();
  const std::string booking =
      "<transaction><nr>{nr}</nr><desc>Huur</desc><periodNumber>{period}</periodNumber>"
      "<trDt>2025-01-31</trDt>"
      "<trLine><nr>1</nr><accID>4100</accID><effDate>2025-01-31</effDate><desc>Huur</desc>"
      "<amnt>836.80</amnt><amntTp>D</amntTp></trLine>"
      "<trLine><nr>2</nr><accID>1100</accID><effDate>2025-01-31</effDate><desc>Betaling</desc>"
      "<amnt>836.80</amnt><amntTp>C</amntTp></trLine></transaction>\n";
  auto one = [&](const std::string& nr, const char* period) {
    std::string t = booking;
    t.replace(t.find("{nr}"), 4, nr);
    t.replace(t.find("{period}"), 8, period);
    return t;
  };
  std::string more;
  for (int i = 0; i < copies; ++i) more += one("H-" + std::to_string(i), "1");
  more += one("H-refused", "4");
  const std::size_t end_of_memorial = xml.rfind("</journal>");
  EXPECT_NE(end_of_memorial, std::string::npos);
  xml.insert(end_of_memorial, more);
  return xml;
}

testing::HttpAnswer post_auditfile(std::uint16_t port, const std::string& token,
                                   const std::string& company, const std::string& xml) {
  const std::string boundary = "xafcrashboundary7MA4YWxk";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; "
                     "filename=\"administratie.xaf\"\r\nContent-Type: application/xml\r\n\r\n" +
                     xml + "\r\n--" + boundary + "--\r\n";
  return testing::http_request(
      port, "POST", "/api/v1/xaf/import?company_id=" + company,
      {{"x-session-id", token}, {"content-type", "multipart/form-data; boundary=" + boundary}},
      body);
}

class XafImportCrashTest : public testing::ServerFolderTest {
 protected:
  void SetUp() override {
    ServerFolderTest::SetUp();
  }
  // Rows under `company` in every company-scoped table.
  std::int64_t rows_of(const std::string& company) const {
    auto conn = open_db();
    auto tables = storage::company_scoped_tables(*conn);
    EXPECT_TRUE(tables);
    if (!tables) return -1;
    std::int64_t total = 0;
    for (const std::string& table : *tables) {
      auto row = conn->query_one("SELECT COUNT(*) FROM \"" + table + "\" WHERE company_id = ?1",
                                 {company});
      if (row && row->has_value()) total += (*row)->int64(0);
    }
    return total;
  }

  std::string token_;
};

TEST_F(XafImportCrashTest, KillDuringTheBuildOfANewCompanyLeavesNothingAfterTheRestart) {
  {
    testing::TallvaneProcess first(options());
    ASSERT_TRUE(first.wait_for_log("Server listening on")) << first.log() << first.standard_error();
    ASSERT_EQ(first.stop(), 0);
  }
  {
    auto conn = open_db();
    token_ = testing::add_admin_session(*conn);
    ASSERT_FALSE(HasFailure());
  }
  const std::string xml = long_refused_auditfile(3000);
  const std::int64_t companies = count_rows("SELECT COUNT(*) FROM companies");

  // Second start: kill -9 once slices of the build are committed.
  bool saw_half_built = false;
  {
    testing::TallvaneProcess server(options());
    ASSERT_TRUE(server.wait_for_log("Server listening on")) << server.log();
    ASSERT_TRUE(testing::wait_for_port(port_));
    auto request = std::async(std::launch::async,
                              [&] { return post_auditfile(port_, token_, "afgebroken", xml); });
    auto watcher = open_db();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!saw_half_built && std::chrono::steady_clock::now() < give_up) {
      auto row = watcher->query_one(
          "SELECT (SELECT COUNT(*) FROM company_builds WHERE id = 'afgebroken'), (SELECT COUNT(*) "
          "FROM transactions WHERE company_id = 'afgebroken')");
      saw_half_built = row && row->has_value() && (*row)->int64(0) == 1 && (*row)->int64(1) > 0;
      if (request.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
    }
    ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
    server.wait_exit();
    const testing::HttpAnswer answer = request.get();
    ASSERT_TRUE(saw_half_built) << "the kill must land while the company is built; answer "
                                << answer.status << " " << answer.body << server.new_log()
                                << server.standard_error();
  }
  ASSERT_GT(rows_of("afgebroken"), 0) << "the kill left a half-built company behind";

  // Third start: the sweep removes it; nobody sees it meanwhile (it has no company row).
  testing::TallvaneProcess restarted(options());
  ASSERT_TRUE(restarted.wait_for_log("Server listening on")) << restarted.log();
  ASSERT_TRUE(testing::wait_for_port(port_));
  // The sweep runs while the server serves.
  ASSERT_TRUE(restarted.wait_for_log("Recovery at start-up finished")) << restarted.new_log();
  EXPECT_EQ(rows_of("afgebroken"), 0);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM company_builds"), 0);
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM companies"), companies);
  EXPECT_NE(restarted.new_log().find("unfinished build of company 'afgebroken'"),
            std::string::npos)
      << restarted.new_log();
  // The id is free: a whole file goes in under it.
  const testing::HttpAnswer again = post_auditfile(port_, token_, "afgebroken", sample_auditfile());
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM companies WHERE id = 'afgebroken'"), 1);
  ASSERT_EQ(restarted.stop(), 0);
}

}  // namespace
}  // namespace tallvane::web
