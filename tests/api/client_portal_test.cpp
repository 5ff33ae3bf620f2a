// The client portal through the real server: the list's paging and its exact
// debit totals, and the upload: the 25 MiB boundary, a bad part that stores
// nothing, files of one millisecond, safe names, the request limits and the
// rate limit, and the uploads waiting in the mailbox and on the dashboard.
// Who may use each route is the callers' table of
// collaboration_callers_test.cpp.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/routes/client_portal/client_portal_router.hpp"
#include "api_fixture.hpp"
#include "core/json.hpp"

namespace tallvane::api::testing {
namespace {

using PortalJson = nlohmann::ordered_json;
using PortalPart = http::MultipartBody::Part;

// What a raw request's first answer line says, for a head the client sends
// without its body.
int portal_status_of_head(std::uint16_t port, const std::string& head) {
  // A socket, connect, send, poll or recv that fails ends in 0, a status no caller expects, so the
  // failure shows up in the caller's comparison.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // A partial send counts as a failure. MSG_NOSIGNAL turns a write to a closed connection into an
  // error return; the default SIGPIPE would end the whole test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    // The wait is bounded at ten seconds, so a server that stays silent until a body arrives gives
    // 0 and not a hanging test.
    if (::poll(&p, 1, 10'000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) out.assign(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // "HTTP/1.1 " takes nine characters, so the code sits at positions 9 to 11 and twelve bytes are
  // the least that can hold it. The first answer line counts: an interim "100 Continue" would be
  // returned as 100.
  if (out.size() < 12 || !out.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(out.substr(9, 3));
}

// Holds one session per group and an API key of the Klant user, so a test can send the same
// request as different callers. The two bookings and the clock value set here come back literally
// in the expected answers.
class ClientPortalTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    // The user ids follow from the group names, and later expectations depend on them, such as the
    // sender "User a-Klant" and the UPDATE on 'a-Klant'.
    for (const std::string group : {"Boekhouder", "Api", "Klant"}) {
      add_user("a-" + group, {{"acme", group}}, {"acme"});
      sessions_[group] = add_session("a-" + group);
    }
    klant_key_ = add_api_key("a-Klant", "acme");
    // The debit total of 121.00 has to come from two lines, 100.00 + 21.00. The next booking has
    // no lines at all, which covers the total of nothing.
    booking("acme", 1, "2025-03-01",
            {{"100.00", "Debit"}, {"21.00", "Debit"}, {"121.00", "Credit"}});
    booking("acme", 2, "2025-03-02", {});
    // Puts the uploads of a test at one known millisecond. The test of the message numbers
    // subtracts this same value, and the note test moves the clock on by 60 seconds.
    clock_.set(*core::Timestamp::from_unix_millis(1'741'000'000'456));
    start();
  }
  // Journal, period, year and account are constant; only company, id, day and lines vary. Lines
  // are numbered from 1 in the order given, and an empty list leaves a transaction without lines.
  void booking(const std::string& company, std::int64_t id, const std::string& day,
               std::vector<std::pair<std::string, std::string>> lines) {
    exec(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) VALUES (?1, ?2, 'MEM', ?3, 3, 2025, ?4)",
        {company, id, "Boeking " + company + " " + std::to_string(id), day});
    std::int64_t nr = 0;
    for (auto& [amount, side] : lines) {
      exec(
          "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
          "effective_date, description, amount, debit_credit) "
          "VALUES (?1, ?2, ?3, '1000', ?4, '', ?5, ?6)",
          {company, id, ++nr, day, amount, side});
    }
  }
  // The company goes into the URL while the caller is known from the headers, so the two can be
  // combined freely. If the request itself fails, the error is reported here and the caller gets a
  // default response, not an access to a missing value.
  http::ClientResponse upload(const http::Headers& headers, std::vector<PortalPart> parts,
                              const std::string& company = "acme") {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) +
                  "/api/v1/client/upload?company_id=" + company;
    request.headers = headers;
    request.body = http::MultipartBody{std::move(parts)};
    auto r = http::Client().send(std::move(request));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r.value_or(http::ClientResponse{});
  }
  // Everything a portal write may touch, in a fixed order.
  std::string dump() {
    // Audit rows are waited for before reading; one that arrived between two dumps would make them
    // differ without any portal write in between.
    wait_for_audit();
    std::string out;
    // A UNION needs equal column counts, hence the empty fifth column for transactions. The
    // leading letter keeps the tables apart, and ordering by all five columns makes equal contents
    // give equal text. Attachments are represented by their length, not their bytes.
    auto rows = db().query(
        "SELECT 't', company_id, id, is_private, '' FROM transactions "
        "UNION ALL SELECT 'm', company_id, imap_uid, status, subject FROM mailbox_messages "
        "UNION ALL SELECT 'a', message_id, filename, length(bytes), content_type "
        "FROM mailbox_attachments "
        "UNION ALL SELECT 'l', company_id, action, entity_type, entity_id FROM audit_log "
        "ORDER BY 1, 2, 3, 4, 5");
    EXPECT_TRUE(rows);
    for (const storage::Row& row : rows.value_or(std::vector<storage::Row>{})) {
      for (std::size_t i = 0; i < row.size(); ++i) out += row.str(i) + "|";
      out += "\n";
    }
    return out;
  }
  // The ordered variant keeps members in the order they were sent, and broken JSON gives a
  // discarded value here, not an exception.
  PortalJson json_of(const http::ClientResponse& r) {
    return PortalJson::parse(r.body, nullptr, false);
  }
  // There is no company filter, so a row stored under the wrong company would be counted as well.
  std::int64_t client_rows() {
    return count("SELECT COUNT(*) FROM mailbox_messages WHERE source = 'client_upload'");
  }

  std::map<std::string, std::string> sessions_;
  std::string klant_key_;
};

TEST_F(ClientPortalTest, TheListPagesFiltersAndWritesExactDebitTotals) {
  const http::Headers klant = session_headers(sessions_["Klant"]);
  auto all = send("GET", "/api/v1/client/transactions?company_id=acme", klant);
  ASSERT_EQ(all.status, 200) << all.body;
  // The totals are JSON numbers with the sum's own digits.
  EXPECT_EQ(
      all.body,
      R"({"items":[{"id":2,"date":"2025-03-02","journal_id":"MEM","description":"Boeking acme 2",)"
      R"("is_private":false,"debit_total":0},{"id":1,"date":"2025-03-01","journal_id":"MEM",)"
      R"("description":"Boeking acme 1","is_private":false,"debit_total":121.00}],)"
      R"("total":2,"page":1,"per_page":50})");
  // Must come before the table: booking 1 is private from here on, and the two filter cases depend
  // on it.
  ASSERT_EQ(
      send("POST", "/api/v1/client/transactions/1/toggle-private?company_id=acme", klant).status,
      200);
  // Sizes outside the range are clamped: per_page 0 becomes 1, 1000 becomes 200, and page 0
  // becomes 1. A page past the end is an empty list that still reports total 2, whereas a filter
  // narrows the total itself. The filter is case sensitive, and an unknown value such as PRIVATE
  // filters nothing. A negative page or a parameter given twice is refused.
  struct Case {
    std::string query;
    int status;
    std::vector<std::int64_t> ids;
    std::int64_t total, page, per_page;
  } cases[] = {
      {"&per_page=0", 200, {2}, 2, 1, 1},         {"&per_page=1000&page=0", 200, {2, 1}, 2, 1, 200},
      {"&per_page=1&page=2", 200, {1}, 2, 2, 1},  {"&page=3&per_page=1", 200, {}, 2, 3, 1},
      {"&filter=private", 200, {1}, 1, 1, 50},    {"&filter=business", 200, {2}, 1, 1, 50},
      {"&filter=PRIVATE", 200, {2, 1}, 2, 1, 50}, {"&page=-1", 400, {}, 0, 0, 0},
      {"&page=1&page=2", 400, {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto r = send("GET", "/api/v1/client/transactions?company_id=acme" + c.query, klant);
    ASSERT_EQ(r.status, c.status) << c.query << ": " << r.body;
    // A refused query has no list, so the ids and numbers in those rows of the table are not read.
    if (c.status != 200) continue;
    PortalJson body = json_of(r);
    std::vector<std::int64_t> ids;
    for (const auto& item : body["items"]) ids.push_back(item["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
    EXPECT_EQ(body["total"], c.total) << c.query;
    EXPECT_EQ(body["page"], c.page) << c.query;
    EXPECT_EQ(body["per_page"], c.per_page) << c.query;
  }
  auto missing =
      send("POST", "/api/v1/client/transactions/9/toggle-private?company_id=acme", klant);
  EXPECT_EQ(missing.status, 404);
  // The id comes back as the text "9", not as a number.
  EXPECT_EQ(json_of(missing)["error_params"], (PortalJson{{"entity", "Transaction"}, {"id", "9"}}));
}

TEST_F(ClientPortalTest, AFileOfTwentyFiveMebibytesIsStoredAndOneByteMoreIsRefused) {
  const http::Headers klant = session_headers(sessions_["Klant"]);
  const std::size_t limit = collaboration::kPortalUploadMaxFileBytes;
  // 25 * 1024 * 1024 = 26214400. Pinning the constant means that a changed limit fails here,
  // before the boundary files are built from it.
  ASSERT_EQ(limit, 26'214'400u);
  // The refused file goes first, so that the count of 0 below it speaks for this request alone.
  auto over = upload(klant, {{"file", std::string(limit + 1, 'b'), "groot.pdf", std::nullopt}});
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(json_of(over).value("error_key", ""), "error.client.upload_too_large");
  EXPECT_EQ(client_rows(), 0);
  auto at = upload(klant, {{"file", std::string(limit, 'a'), "precies.pdf", std::nullopt}});
  ASSERT_EQ(at.status, 200) << at.body.substr(0, 300);
  EXPECT_EQ(json_of(at)["files"][0]["bytes"], limit);
  // The query has no WHERE clause because the accepted file is the only attachment in the
  // database.
  EXPECT_EQ(count("SELECT length(bytes) FROM mailbox_attachments"),
            static_cast<std::int64_t>(limit));
  // A default constructed directory_iterator is the end, so the distance is the number of entries.
  // Neither the refused nor the stored upload may leave anything behind in the spool directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(spool_dir()),
                          std::filesystem::directory_iterator()),
            0);
}

TEST_F(ClientPortalTest, ABadThirdPartStoresNothingAndTheRetryStoresEachFileOnce) {
  const http::Headers klant = session_headers(sessions_["Klant"]);
  // The empty middle part is deliberately valid input: it is skipped without an error, which is
  // why three parts end as two files.
  const std::vector<PortalPart> good = {{"file", "eerste bon", "a.pdf", "application/pdf"},
                                        {"file", "", "leeg.pdf", std::nullopt},
                                        {"file", "tweede bon", "c.pdf", "application/pdf"}};
  std::vector<PortalPart> too_large = good;
  // Only the last part is at fault. An upload that stored files one by one would have kept "a.pdf"
  // by the time it met this one.
  too_large[2].data = std::string(collaboration::kPortalUploadMaxFileBytes + 1, 'x');
  const std::string before = dump();
  auto refused = upload(klant, too_large);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json_of(refused).value("error_key", ""), "error.client.upload_too_large");
  // A body whose third part breaks off.
  http::ClientRequest broken;
  broken.method = "POST";
  broken.url =
      "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/client/upload?company_id=acme";
  broken.headers = klant;
  // The first two parts are complete, but the body ends inside the third without the closing
  // "--grens--" line. It has to be written out by hand, since a MultipartBody is built from whole
  // parts.
  broken.body = http::RawBody{
      "--grens\r\ncontent-disposition: form-data; name=\"a\"; filename=\"a.pdf\"\r\n\r\neen\r\n"
      "--grens\r\ncontent-disposition: form-data; name=\"b\"; filename=\"b.pdf\"\r\n\r\ntwee\r\n"
      "--grens\r\ncontent-disposition: form-data; name=\"c\"; filename=\"c.pdf\"\r\n\r\ndrie",
      "multipart/form-data; boundary=grens"};
  auto malformed = http::Client().send(std::move(broken));
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400) << malformed->body;
  EXPECT_EQ(json_of(*malformed).value("error_key", ""), "error.import");
  // The dump covers the audit log as well, so both refusals must leave no entry there, besides
  // storing no message or attachment.
  EXPECT_EQ(dump(), before);

  auto stored = upload(klant, good);
  ASSERT_EQ(stored.status, 200) << stored.body;
  PortalJson files = json_of(stored)["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["filename"], "a.pdf");
  EXPECT_EQ(files[1]["filename"], "c.pdf");
  // "tweede bon" is 10 bytes, which ties the second answer to the third part and shows that the
  // empty one took no place in the list.
  EXPECT_EQ(files[1]["bytes"], 10);
  // Two and not more: had a refused attempt left a file behind, the retry would have stored it a
  // second time.
  EXPECT_EQ(client_rows(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_attachments"), 2);
}

TEST_F(ClientPortalTest, FilesOfOneMillisecondGetTheirOwnNumbersAndSafeNames) {
  const http::Headers klant = session_headers(sessions_["Klant"]);
  // Each slash becomes an underscore and the dots stay, so no path is left in the name. In the
  // third name the control character and "<" form one run and give a single underscore, then ">"
  // gives another: "bon_1_.pdf". The text field has no file name and is stored as "upload.bin".
  auto first = upload(klant, {{"file", "1", "../../etc/passwd", std::nullopt},
                              {"opmerking", "een tekstveld", std::nullopt, std::nullopt},
                              {"file", "3", "bon\x01<1>.pdf", "image/png"}});
  ASSERT_EQ(first.status, 200) << first.body;
  // A separate request by API key with the clock unmoved, so its number has to avoid those the
  // first request already took. The 500 character name is cut to 120.
  auto second =
      upload(key_headers(klant_key_), {{"file", "4", std::string(500, 'n'), std::nullopt}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(json_of(first)["files"][0]["filename"], ".._.._etc_passwd");
  EXPECT_EQ(json_of(first)["files"][1]["filename"], "upload.bin");
  EXPECT_EQ(json_of(first)["files"][2]["filename"], "bon_1_.pdf");
  EXPECT_EQ(json_of(second)["files"][0]["filename"], std::string(120, 'n'));
  const std::int64_t ms = 1'741'000'000'456;
  // Subtracting the clock's millisecond leaves the offset: the first file gets the millisecond
  // itself and the following ones 1, 2 and 3, across both requests.
  auto rows = db().query(
      "SELECT m.imap_uid - ?1, m.sender, m.subject, a.content_type FROM mailbox_messages m "
      "JOIN mailbox_attachments a ON a.message_id = m.id WHERE m.folder = 'CLIENT' "
      "AND m.source = 'client_upload' AND m.status = 'pending' ORDER BY m.id",
      {ms});
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const storage::Row& row : *rows) {
    got.push_back(row.str(0) + " " + row.str(1) + " " + row.str(2) + " " + row.str(3));
  }
  // A part without a content type is stored as application/octet-stream. One that names its type
  // keeps it, even image/png on a name ending in .pdf. The key's upload bears the same sender as
  // the session's, as both belong to one user.
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "0 User a-Klant Klant-upload: .._.._etc_passwd application/octet-stream",
                "1 User a-Klant Klant-upload: upload.bin application/octet-stream",
                "2 User a-Klant Klant-upload: bon_1_.pdf image/png",
                "3 User a-Klant Klant-upload: " + std::string(120, 'n') +
                    " application/octet-stream"}));
}

TEST_F(ClientPortalTest, ARequestHoldsAtMostTwentyFilesAndOneHundredMebibytes) {
  const http::Headers klant = session_headers(sessions_["Klant"]);
  // Starts one above the limit; pop_back() then leaves exactly 20, so the refused and the accepted
  // request differ by a single part. The files are identical in name and content and must still
  // give 20 rows.
  std::vector<PortalPart> parts(21, PortalPart{"file", "bon", "bon.pdf", std::nullopt});
  auto many = upload(klant, parts);
  EXPECT_EQ(many.status, 400);
  EXPECT_EQ(json_of(many).value("error_key", ""), "error.client.too_many_files");
  EXPECT_EQ(client_rows(), 0);
  parts.pop_back();
  EXPECT_EQ(upload(klant, parts).status, 200);
  EXPECT_EQ(client_rows(), 20);
  const std::size_t limit = routes::client_portal::kClientUploadBodyLimit;
  const std::string head =
      "POST /api/v1/client/upload?company_id=acme HTTP/1.1\r\nhost: 127.0.0.1\r\nx-session-id: " +
      sessions_["Klant"] +
      "\r\ncontent-type: multipart/form-data; boundary=grens\r\ncontent-length: ";
  // Only the declared length is over the limit and no body follows, so the 413 has to be decided
  // from the head. A server that waited for the body would run into the helper's timeout and give
  // 0.
  EXPECT_EQ(portal_status_of_head(port_, head + std::to_string(limit + 1) + "\r\n\r\n"), 413);
  // The head of an admitted body is answered once the body arrives.
  EXPECT_EQ(portal_status_of_head(port_, head + "0\r\n\r\n"), 400);
}

TEST_F(ClientPortalTest, TheTwentyFirstUploadRequestIsRateLimited) {
  // A request refused for want of the key is not counted.
  EXPECT_EQ(upload(session_headers(sessions_["Api"]), {}).status, 400);
  const http::Headers klant = session_headers(sessions_["Klant"]);
  // Requests that store nothing use up the limit too: the empty file is answered with no_files,
  // and twenty of these are enough.
  for (int i = 0; i < 20; ++i) {
    auto r = upload(klant, {{"file", "", "leeg.pdf", std::nullopt}});
    ASSERT_EQ(r.status, 400) << i;
    ASSERT_EQ(json_of(r).value("error_key", ""), "error.client.no_files");
  }
  // This upload has a real file, so its refusal can come only from the count and not from its
  // content.
  auto limited = upload(klant, {{"file", "bon", "bon.pdf", std::nullopt}});
  EXPECT_EQ(limited.status, 429);
  // The two members differ: error holds the upload's own message and error_key the general one for
  // rate limits.
  EXPECT_EQ(json_of(limited).value("error", ""), "error.client.upload_rate_limited");
  EXPECT_EQ(json_of(limited).value("error_key", ""), "error.rate_limited");
  EXPECT_EQ(client_rows(), 0);
  // Refused from the head: no "100 Continue", none of the body received.
  const std::string head =
      "POST /api/v1/client/upload?company_id=acme HTTP/1.1\r\nhost: 127.0.0.1\r\nx-session-id: " +
      sessions_["Klant"] +
      "\r\ncontent-type: multipart/form-data; boundary=grens\r\nexpect: 100-continue\r\n"
      "content-length: 100000000\r\n\r\n";
  // The helper returns the first status line it sees, so an interim answer would make this 100 and
  // not 429.
  EXPECT_EQ(portal_status_of_head(port_, head), 429);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(spool_dir()),
                          std::filesystem::directory_iterator()),
            0);
}

// The limit counts per signed-in caller, not per address: every test
// request comes from 127.0.0.1, so users behind one address (an office, a
// proxy) are no longer refused for one of them.
TEST_F(ClientPortalTest, OneClientsUploadsDoNotRateLimitOthersBehindTheSameAddress) {
  // These users and sessions are added while the server runs, and their first requests must
  // already be accepted.
  add_company("beta");
  add_user("a-Klant-2", {{"acme", "Klant"}}, {"acme"});
  add_user("b-Klant", {{"beta", "Klant"}}, {"beta"});
  const std::string colleague = add_session("a-Klant-2");
  const std::string other_company = add_session("b-Klant");
  const http::Headers klant = session_headers(sessions_["Klant"]);
  // Uses up one caller's twenty requests. The 429 after the loop proves that the limit was
  // reached; without it the successes below would say nothing about separate counts.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(upload(klant, {{"file", "", "leeg.pdf", std::nullopt}}).status, 400) << i;
  }
  ASSERT_EQ(upload(klant, {{"file", "bon", "bon.pdf", std::nullopt}}).status, 429);

  // The colleague shares both company and address with the refused caller, so the count may not be
  // kept per company either.
  auto same_company = upload(session_headers(colleague), {{"file", "bon", "bon.pdf", std::nullopt}});
  EXPECT_EQ(same_company.status, 200) << same_company.body;
  auto beta =
      upload(session_headers(other_company), {{"file", "bon", "bon.pdf", std::nullopt}}, "beta");
  EXPECT_EQ(beta.status, 200) << beta.body;
  // The client's API key is a caller of its own as well.
  auto by_key = upload(key_headers(klant_key_), {{"file", "bon", "bon.pdf", std::nullopt}});
  // The key belongs to the very user whose session has just been refused, so sessions and keys are
  // counted apart. Only the 429 is ruled out here; the status itself is left open.
  EXPECT_NE(by_key.status, 429) << by_key.body;
}

TEST_F(ClientPortalTest, UploadsWaitInTheMailboxAndCountOnTheDashboard) {
  const http::Headers klant = session_headers(sessions_["Klant"]);
  auto r = upload(klant, {{"file", "bon 1", "bon1.pdf", std::nullopt},
                          {"file", "bon 2", "bon2.pdf", std::nullopt}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The id of bon1.pdf, kept for the dismissal further down.
  const std::int64_t first = json_of(r)["files"][0]["message_id"];
  auto inbox = send("GET", "/api/v1/mailbox/messages?company_id=acme",
                    session_headers(sessions_["Boekhouder"]));
  ASSERT_EQ(inbox.status, 200) << inbox.body;
  std::vector<std::string> subjects;
  const PortalJson listed = json_of(inbox);
  // The list may hold messages in other states, so the pending ones are picked out. Both uploads
  // carry the same clock value, and the later file of the request still comes first.
  for (const auto& m : listed["items"]) {
    if (m["status"] == "pending") subjects.push_back(m["subject"]);
  }
  EXPECT_EQ(subjects,
            (std::vector<std::string>{"Klant-upload: bon2.pdf", "Klant-upload: bon1.pdf"}));
  // Fetches the dashboard anew on each call, so that the counts before and after the dismissal can
  // be compared.
  auto dashboard = [&] {
    auto d = send("GET", "/api/v1/client/dashboard?company_id=acme", klant);
    EXPECT_EQ(d.status, 200) << d.body;
    return json_of(d);
  };
  PortalJson d = dashboard();
  EXPECT_EQ(d["total_transactions"], 2);
  EXPECT_EQ(d["pending_uploads"], 2);
  EXPECT_EQ(d["processed_uploads"], 0);
  EXPECT_EQ(d["recent_transactions"].size(), 2u);
  // Unlike the items of the transaction list, the recent transactions on the dashboard carry no
  // debit total.
  EXPECT_FALSE(d["recent_transactions"][0].contains("debit_total"));
  ASSERT_EQ(
      send("POST", "/api/v1/mailbox/messages/" + std::to_string(first) + "/dismiss?company_id=acme",
           session_headers(sessions_["Boekhouder"]))
          .status,
      200);
  d = dashboard();
  // Dismissing takes a message out of the pending count without adding it to the processed one: 2
  // and 0 become 1 and 0.
  EXPECT_EQ(d["pending_uploads"], 1);
  EXPECT_EQ(d["processed_uploads"], 0);
}

// A note sent with an upload reaches the accountant as the message's text,
// from the client by name and e-mail; the client's open question counts on
// the accountant's dashboard.
TEST_F(ClientPortalTest, TheNoteIsTextFromTheClientAndTheOpenQuestionCounts) {
  // With an e-mail address set, the sender is written as name and address in angle brackets; the
  // test of the message numbers sees the bare display name.
  exec("UPDATE users SET display_name = 'Kees Klant', email = 'kees@klant.test' "
       "WHERE id = 'a-Klant'");
  const http::Headers klant = session_headers(sessions_["Klant"]);
  const std::string note = "Graag deze bon bij maart boeken, het is de lunch met de bank.";
  // A text part named "note" becomes the message's text. Another text field, such as "opmerking"
  // in the test of the names, is stored as a file, so the single entry in files proves the
  // difference.
  auto r = upload(klant, {{"file", "bon", "bon.pdf", std::nullopt},
                          {"note", note, std::nullopt, std::nullopt}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(json_of(r)["files"].size(), 1u) << r.body;
  // A note alone is a message of its own.
  clock_.set(*core::Timestamp::from_unix_millis(1'741'000'060'456));
  // The spaces around the text are there to be trimmed: the mailbox is expected to show the note
  // without them. No file is sent, and the request still succeeds, unlike an upload with only an
  // empty file.
  auto alone = upload(klant, {{"note", " Komt er nog een factuur? ", std::nullopt, std::nullopt}});
  ASSERT_EQ(alone.status, 200) << alone.body;

  auto inbox = send("GET", "/api/v1/mailbox/messages?company_id=acme",
                    session_headers(sessions_["Boekhouder"]));
  ASSERT_EQ(inbox.status, 200) << inbox.body;
  std::vector<std::string> seen;
  const PortalJson listed = json_of(inbox);
  for (const auto& m : listed["items"]) {
    seen.push_back(m["sender"].get<std::string>() + "|" + m["subject"].get<std::string>() + "|" +
                   m["body_text"].get<std::string>() + "|" +
                   std::to_string(m["attachment_count"].get<std::int64_t>()));
  }
  // A note without a file gets the subject "Klant-bericht" and 0 attachments; with a file the
  // subject names the file and the note is the body.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Kees Klant <kees@klant.test>|Klant-bericht|Komt er nog een factuur?|0",
                      "Kees Klant <kees@klant.test>|Klant-upload: bon.pdf|" + note + "|1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_attachments"), 1);
  // "upload.bin" is the name given to a text field stored as a file, so a note that was taken for
  // one would be found here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_attachments WHERE filename = 'upload.bin'"), 0);

  // Searches the accountant's companies for acme. If it is missing, a null value is returned, and
  // comparing its "question" with a number then fails the test.
  const auto questions = [&] {
    auto d = send("GET", "/api/v1/companies/dashboard", session_headers(sessions_["Boekhouder"]));
    EXPECT_EQ(d.status, 200) << d.body;
    const PortalJson dashboard = json_of(d);
    for (const auto& item : dashboard["items"]) {
      if (item["id"] == "acme") return item["review"];
    }
    return PortalJson();
  };
  // The starting count of 0 shows that the 1 further down comes from the question and not from the
  // two messages.
  EXPECT_EQ(questions()["question"], 0);
  auto asked = send("POST", "/api/v1/transactions/1/questions?company_id=acme", klant,
                    R"({"company_id":"acme","body":"Waarom staat deze boeking op kas?"})");
  ASSERT_EQ(asked.status, 200) << asked.body;
  // One copy of the counts is taken for the three checks, and each failure prints the whole
  // object.
  PortalJson review = questions();
  EXPECT_EQ(review["question"], 1) << review.dump();
  EXPECT_EQ(review["open"], 1) << review.dump();
  EXPECT_EQ(review["total"], 2) << review.dump();
  // The client asked and the accountant resolves. The count must fall back to 0, so it follows
  // open questions and not questions ever asked.
  ASSERT_EQ(send("POST", "/api/v1/transactions/1/questions/resolve?company_id=acme",
                 session_headers(sessions_["Boekhouder"]))
                .status,
            200);
  EXPECT_EQ(questions()["question"], 0);
}

}  // namespace
}  // namespace tallvane::api::testing
