// A database the previous version wrote, holding three exports it staged:
// Rabobank's public CSV export (which it read with the blank parts of the
// text), an ABN AMRO TAB file of two own accounts (which it read as one
// statement under the account the upload named) and bunq's six-column
// export (which it read with the default columns). Today's server brings
// the schema up to date at its start; each export uploaded again stores no
// line. A new movement on the same day and of the same amount as a stored
// one, for another party, is still stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/dutch_books.hpp"
#include "support/http_client.hpp"
#include "support/server_folder.hpp"
#include "support/tallvane_process.hpp"

namespace tallvane::web {
namespace {

std::string test_data(const std::string& relative) {
  std::ifstream in(std::filesystem::path(TALLVANE_SOURCE_DIR) / "tests" / "data" / relative,
                   std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The file with one more line, written with the file's own line ending.
std::string with_line(std::string file, const std::string& line) {
  const std::string ending = file.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  if (!file.empty() && file.back() != '\n') file += ending;
  return file + line + ending;
}

struct Export {
  const char* file;
  const char* query;  // as the previous version was given it
  int lines;
  // A movement of the same day, side and amount as a line of the file, of
  // another party with another text.
  const char* new_line;
};

const std::vector<Export> kExports = {
    {"bankcsv/rabobank/beancount-rabobank_CSV_A_20201231_162236.csv", "&format=rabo", 5,
     R"("NL00RABO1234567890","EUR","RABONL2U","000000000000006413","2020-07-01","2020-07-01",)"
     R"("-435,00","+2000,00","NL55RABO0987654321","Verhuurder Zuid","","","RABONL2U","bg","",)"
     R"("","","","","Huur juli"," ","","","","","")"},
    {"bankcsv/abnamro/abnamro-saldo-verschil.TAB", "&format=abn&account_iban=NL91ABNA0417164300", 3,
     "417164300\tEUR\t20260501\t1250,00\t1500,00\t20260501\t250,00\tSEPA Overboeking          "
     "       IBAN: NL55RABO0987654321        BIC: RABONL2U                    Naam: Bakkerij "
     "Zuid             Omschrijving: Broodjes mei"},
    {"bankcsv/bunq/bunq-zes-kolommen.csv", "", 4,
     R"("2024-05-02","-2,56","NL11BUNQ2025123456","NL55RABO0987654321","Bakkerij Zuid","Broodjes mei")"},
};

class BankUploadAfterUpgradeTest : public testing::ServerFolderTest {
 protected:
  nlohmann::json upload(const std::string& token, const std::string& name,
                        const std::string& content, const std::string& query) {
    const std::string boundary = "tallvane-upgrade-boundary";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                             content + "\r\n--" + boundary + "--\r\n";
    const testing::HttpAnswer answer = testing::http_request(
        port_, "POST", "/api/v1/bank/parse?company_id=default" + query,
        {{"x-session-id", token}, {"content-type", "multipart/form-data; boundary=" + boundary}},
        body, std::chrono::seconds(60));
    EXPECT_EQ(answer.status, 200) << name << ": " << answer.body;
    return nlohmann::json::parse(answer.body, nullptr, false);
  }
};

TEST_F(BankUploadAfterUpgradeTest, EachExportUploadedAgainStoresNoLineAndANewMovementIsStored) {
  std::filesystem::create_directories(db_file_.parent_path());
  std::filesystem::copy_file(std::filesystem::path(TALLVANE_SOURCE_DIR) / "tests" / "data" /
                                 "bank-upgrade" / "staged-by-previous-version.db",
                             db_file_);
  ASSERT_EQ(count_rows("SELECT COUNT(*) FROM bank_staging_lines"), 12);
  {
    // The upgrade: the schema brought up to date at the start.
    auto server = serve();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->wait_for_log("Recovery at start-up finished")) << server->new_log();
    ASSERT_EQ(server->stop(), 0);
  }
  const std::string token = testing::add_admin_session(*open_db());
  auto server = serve();
  ASSERT_TRUE(server);

  int stored = 12;
  for (const Export& e : kExports) {
    SCOPED_TRACE(e.file);
    const std::string content = test_data(e.file);
    const std::string name = std::filesystem::path(e.file).filename().string();
    const nlohmann::json again = upload(token, name, content, e.query);
    EXPECT_EQ(again.value("stored", -1), 0) << again.dump();
    EXPECT_EQ(again.value("duplicates", -1), e.lines);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM bank_staging_lines"), stored);

    const nlohmann::json grown = upload(token, name, with_line(content, e.new_line), e.query);
    EXPECT_EQ(grown.value("stored", -1), 1) << grown.dump();
    EXPECT_EQ(grown.value("duplicates", -1), e.lines);
    stored += 1;
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM bank_staging_lines"), stored);
  }
  EXPECT_EQ(count_rows("SELECT COUNT(*) FROM bank_staging_lines WHERE description LIKE "
                       "'%Huur juli%' OR description LIKE '%Broodjes mei%'"),
            3);
  ASSERT_EQ(server->stop(), 0);
}

}  // namespace
}  // namespace tallvane::web
