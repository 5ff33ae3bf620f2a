// The frame before a handler runs, through the real server: large uploads are
// admitted from their head (sign-in and the route's key) before the body is
// read or spooled; the authentication layer's refusals are coded answers; a
// company the body names is the one the route acts on, or the request is
// refused; a bank statement's size is bounded by its line cap, not 2 MiB.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "storage/seed_permissions.hpp"
#include "core/json.hpp"
#include "http_client/client.hpp"

namespace tallvane::api::testing {
namespace {

using UploadJson = nlohmann::json;

// Sends `bytes` on a fresh connection and reads what comes back until the
// server closes or 10 s pass (with `first_head_only`, until the first answer's
// head has come); never sends more than the test gives.
std::string exchange_head(std::uint16_t port, const std::string& bytes,
                          bool first_head_only = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      char buf[16 * 1024];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (first_head_only && out.find("\r\n\r\n") != std::string::npos) break;
    }
  }
  ::close(fd);
  return out;
}

int status_of(const std::string& answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(answer.substr(9, 3));
}

UploadJson body_of(const std::string& answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return UploadJson();
  return UploadJson::parse(answer.substr(at + 4), nullptr, false);
}

std::size_t files_in(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++n;
  }
  return n;
}

// A CAMT.053 statement of `count` entries in the shape the banks export them.
std::string camt_statement(std::size_t count) {
  std::string out =
      "<?xml version='1.0' encoding='UTF-8'?>\n"
      "<Document xmlns='urn:iso:std:iso:20022:tech:xsd:camt.053.001.02'><BkToCstmrStmt>"
      "<GrpHdr><MsgId>AFSCHRIFT-2024</MsgId><CreDtTm>2024-12-31T23:00:00</CreDtTm></GrpHdr>"
      "<Stmt><Id>2024-1</Id><Acct><Id><IBAN>NL91ABNA0417164300</IBAN></Id><Ccy>EUR</Ccy></Acct>";
  out.reserve(count * 760 + 512);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i + 1);
    const std::string day = std::to_string(10 + i % 18);
    out += "<Ntry><Amt Ccy='EUR'>" + std::to_string(10 + i % 900) + "." +
           std::to_string(10 + i % 90) +
           "</Amt><CdtDbtInd>DBIT</CdtDbtInd><Sts>BOOK</Sts><BookgDt><Dt>2024-03-" + day +
           "</Dt></BookgDt><ValDt><Dt>2024-03-" + day +
           "</Dt></ValDt><BkTxCd><Domn><Cd>PMNT</Cd><Fmly><Cd>ICDT</Cd><SubFmlyCd>ESCT</SubFmlyCd>"
           "</Fmly></Domn></BkTxCd><NtryDtls><TxDtls><Refs><EndToEndId>E2E-" +
           n + "</EndToEndId></Refs><RltdPties><Cdtr><Nm>Leverancier " + n +
           " B.V.</Nm></Cdtr><CdtrAcct><Id><IBAN>NL20INGB0001234567</IBAN></Id></CdtrAcct>"
           "</RltdPties><RltdAgts><CdtrAgt><FinInstnId><BIC>INGBNL2A</BIC></FinInstnId></CdtrAgt>"
           "</RltdAgts><RmtInf><Ustrd>Factuur 2024-" +
           n + " inkoop grondstoffen en verpakking</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>";
  }
  out += "</Stmt></BkToCstmrStmt></Document>";
  return out;
}

class UploadAdmissionTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_user("root", {{"default", "Admin"}}, {"default"});
    add_user("clerk", {{"default", "Boekhouder"}}, {"default"});
    add_user("baker", {{"acme", "Admin"}}, {"acme"});
    add_user("reader", {{"acme", "Readonly"}}, {"acme"});
    root_ = add_session("root");
    clerk_ = add_session("clerk");
    baker_ = add_session("baker");
    reader_ = add_session("reader");
    start();
  }

  // An upload's head with `announced` bytes (100 MiB) announced and `sent`
  // bytes of the body.
  std::string upload_head(const std::string& path, const std::string& token,
                          const std::string& extra = "", std::size_t sent = 64 * 1024,
                          std::size_t announced = 100 * 1024 * 1024) {
    std::string head = "POST " + path +
                       " HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                       "content-type: multipart/form-data; boundary=grens\r\n"
                       "content-length: " +
                       std::to_string(announced) + "\r\n" + extra;
    if (!token.empty()) head += "x-session-id: " + token + "\r\n";
    return head + "\r\n" + std::string(sent, 'x');
  }

  http::ClientResponse upload_statement(const std::string& token, const std::string& content) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/bank/parse";
    request.headers = session_headers(token);
    request.body = http::MultipartBody{{{"file", content, "afschrift.xml", {}}}};
    // Reading and staging tens of thousands of entries under the sanitizers
    // on a loaded two-core machine can outlast the client's usual 30 s.
    http::ClientOptions options;
    options.timeout = std::chrono::minutes(5);
    auto response = http::Client(std::move(options)).send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    return response.value_or(http::ClientResponse{});
  }

  std::string root_, clerk_, baker_, reader_;
};

TEST_F(UploadAdmissionTest, UploadsAreRefusedFromTheirHeadWithoutReadingTheBody) {
  struct Case {
    std::string name;
    std::string path;
    std::string token;
    std::string expect_header;
    int status;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"restore, not signed in", "/api/v1/settings/backup/restore", "", "", 401,
       "error.auth.no_session"},
      {"restore, waiting for 100 Continue", "/api/v1/settings/backup/restore", "",
       "expect: 100-continue\r\n", 401, "error.auth.no_session"},
      {"restore, no admin.settings", "/api/v1/settings/backup/restore", clerk_, "", 403,
       "error.access_denied"},
      {"restore, unknown session", "/api/v1/settings/backup/restore", "stale", "", 401,
       "error.auth.invalid_session"},
      {"bank statement, not signed in", "/api/v1/bank/parse", "", "", 401,
       "error.auth.no_session"},
      {"bank statement, read-only", "/api/v1/bank/parse?company_id=acme", reader_, "", 403,
       "error.access_denied.read_only"},
      {"document, another company", "/api/v1/documents?company_id=acme", clerk_, "", 403,
       "error.access_denied.company"},
      {"phone capture, not signed in", "/api/v1/mobile-capture", "", "", 401,
       "error.auth.no_session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Within each route's limit: documents take 25 MiB, phone captures 10.
    const std::size_t announced =
        c.path.find("/settings/") != std::string::npos || c.path.find("/bank/") != std::string::npos
            ? 100 * 1024 * 1024
            : 5 * 1024 * 1024;
    const std::string answer =
        exchange_head(port_, upload_head(c.path, c.token, c.expect_header,
                                         c.expect_header.empty() ? 65536 : 0, announced));
    EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 300);
    const UploadJson body = body_of(answer);
    EXPECT_TRUE(body.value("error_key", "") == c.key || body.value("error", "") == c.key)
        << answer.substr(0, 300);
    EXPECT_EQ(files_in(spool_dir()), 0u);
  }
  // An administrator's head is admitted: the server then waits for the body.
  const std::string admitted = exchange_head(
      port_, upload_head("/api/v1/settings/backup/restore", root_, "expect: 100-continue\r\n", 0),
      true);
  EXPECT_TRUE(admitted.starts_with("HTTP/1.1 100 Continue")) << admitted.substr(0, 300);
}

TEST_F(UploadAdmissionTest, RefusalsOfTheAuthenticationLayerAreCoded) {
  const std::string key = add_api_key("baker", "acme");
  http::Headers no_company = key_headers(key);
  struct Case {
    std::string name;
    http::ClientResponse response;
    int status;
    std::string key;
    UploadJson params;
  };
  const std::vector<Case> cases = {
      {"not signed in", send("GET", "/api/v1/journals"), 401, "error.auth.no_session",
       UploadJson::object()},
      {"not a member",
       as(baker_, "GET", "/api/v1/journals?company_id=default"),
       403,
       "error.access_denied.company",
       {{"company", "default"}}},
      {"key bound elsewhere",
       send("GET", "/api/v1/journals?company_id=default", no_company),
       403,
       "error.access_denied.key_company",
       {{"company", "default"}, {"key_company", "acme"}}},
      {"read-only change", as(reader_, "POST", "/api/v1/periods?company_id=acme", "{}"), 403,
       "error.access_denied.read_only", UploadJson::object()},
      {"two companies in the query",
       as(root_, "GET", "/api/v1/journals?company_id=default&company_id=acme"),
       403,
       "error.access_denied.company_ambiguous",
       {{"first", "default"}, {"second", "acme"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.response.status, c.status);
    const UploadJson body = UploadJson::parse(c.response.body, nullptr, false);
    EXPECT_EQ(body.value("error_key", ""), c.status == 403 ? "error.access_denied" : c.key)
        << c.response.body;
    EXPECT_EQ(body.value("error", ""), c.key) << c.response.body;
    EXPECT_EQ(body.value("error_params", UploadJson()), c.params) << c.response.body;
    EXPECT_EQ(c.response.headers.get("content-type"), "application/json");
  }
}

TEST_F(UploadAdmissionTest, TheCompanyTheBodyNamesIsTheOneTheRouteActsOnOrItIsRefused) {
  const std::string apply = R"({"company_id":"acme","template_id":"zzp-dienst"})";
  // Named in the body only, by a user of that company alone: applied there.
  auto applied = as(baker_, "POST", "/api/v1/coa-templates/apply", apply);
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_GT(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme'"), 0);

  // The query and the body disagree: refused naming both, nothing written.
  const std::int64_t default_accounts =
      count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'default'");
  const std::int64_t periods_before = count("SELECT COUNT(*) FROM fiscal_periods");
  auto mismatch = as(root_, "POST", "/api/v1/coa-templates/apply?company_id=default", apply);
  EXPECT_EQ(mismatch.status, 400);
  UploadJson body = UploadJson::parse(mismatch.body, nullptr, false);
  EXPECT_EQ(body.value("error_key", ""), "error.request.company_mismatch");
  EXPECT_EQ(body.value("error_params", UploadJson()),
            (UploadJson{{"query", "default"}, {"body", "acme"}}));

  // A route that takes its company from the query does not quietly use
  // `default` for a body that names another.
  auto periods = as(root_, "POST", "/api/v1/periods?year=2031", R"({"company_id":"acme"})");
  EXPECT_EQ(periods.status, 400) << periods.body;
  body = UploadJson::parse(periods.body, nullptr, false);
  EXPECT_EQ(body.value("error_key", ""), "error.request.company_not_used");
  EXPECT_EQ(body.value("error_params", UploadJson()),
            (UploadJson{{"body", "acme"}, {"company", "default"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'default'"),
            default_accounts);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods"), periods_before);

  // Agreeing names are one company.
  auto agreed = as(baker_, "POST", "/api/v1/coa-templates/apply?company_id=acme", apply);
  EXPECT_EQ(agreed.status, 200) << agreed.body;

  // Not a member of the company the body names: a coded 403 naming it.
  auto outsider = as(clerk_, "POST", "/api/v1/coa-templates/apply", apply);
  EXPECT_EQ(outsider.status, 403);
  body = UploadJson::parse(outsider.body, nullptr, false);
  EXPECT_EQ(body.value("error_key", ""), "error.access_denied");
  EXPECT_EQ(body.value("error", ""), "error.access_denied.company");
  EXPECT_EQ(body.value("error_params", UploadJson()), (UploadJson{{"company", "acme"}}));
}

TEST_F(UploadAdmissionTest, ABankStatementOfTwentyThousandEntriesUploads) {
  const std::string statement = camt_statement(20'000);
  ASSERT_GT(statement.size(), 8u * 1024 * 1024);
  auto r = upload_statement(root_, statement);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = 'default'"), 20'000);
  EXPECT_EQ(files_in(spool_dir()), 0u);

  // Beyond the limit: a coded 413 that names it, before any of the body is read.
  const std::string answer = exchange_head(
      port_, "POST /api/v1/bank/parse HTTP/1.1\r\nhost: 127.0.0.1\r\nx-session-id: " + root_ +
                 "\r\ncontent-type: multipart/form-data; boundary=grens\r\ncontent-length: " +
                 std::to_string(kBankStatementBodyLimit + 1) + "\r\n\r\n");
  EXPECT_EQ(status_of(answer), 413);
  const UploadJson body = body_of(answer);
  EXPECT_EQ(body.value("error_key", ""), "error.request.too_large");
  EXPECT_EQ(body["error_params"].value("max_mb", ""), "256");
}

// A connection that sent a request's head and a few bytes of its body and
// then stays silent, as a stalled upload does.
class StalledUpload {
 public:
  StalledUpload(std::uint16_t port, const std::string& bytes) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      ADD_FAILURE() << "the stalled upload could not be sent";
    }
  }
  ~StalledUpload() {
    if (fd_ >= 0) ::close(fd_);
  }
  StalledUpload(const StalledUpload&) = delete;
  StalledUpload& operator=(const StalledUpload&) = delete;

  void send(const std::string& bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // What the server answered within `wait` (empty: nothing yet).
  std::string answer(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    // The body of a short coded answer follows its head at once.
    pollfd p{fd_, POLLIN, 0};
    if (!out.empty() && ::poll(&p, 1, 200) > 0) {
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
};

class StalledUploadTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_user("root", {{"default", "Admin"}}, {"default"});
    add_user("klant", {{"acme", "Klant"}}, {"acme"});
    root_ = add_session("root");
    klant_ = add_session("klant");
    // A stalled upload is ended after one window that delivers too little.
    upload_window_ = std::chrono::milliseconds(400);
    start();
  }

  // A client upload's head announcing 100 MB, then 4 bytes of its body.
  std::string stalled_client_upload() const {
    return "POST /api/v1/client/upload?company_id=acme HTTP/1.1\r\nhost: 127.0.0.1\r\n"
           "x-session-id: " +
           klant_ +
           "\r\ncontent-type: multipart/form-data; boundary=grens\r\n"
           "content-length: 100000000\r\n\r\n--gr";
  }

  http::ClientResponse upload_statement(const std::string& token) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/bank/parse";
    request.headers = session_headers(token);
    request.body = http::MultipartBody{{{"file", camt_statement(3), "afschrift.xml", {}}}};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    return response.value_or(http::ClientResponse{});
  }

  std::string root_, klant_;
};

TEST_F(StalledUploadTest, EightStalledUploadsOfOneClientLeaveOtherUploadsAnswering) {
  std::vector<std::unique_ptr<StalledUpload>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<StalledUpload>(port_, stalled_client_upload()));
    // One at a time, so which of them hold the client's places is known.
    if (i < 2) {
      EXPECT_EQ(stalled.back()->answer(std::chrono::milliseconds(100)), "") << i;
      continue;
    }
    const std::string refused = stalled.back()->answer(std::chrono::seconds(10));
    EXPECT_EQ(status_of(refused), 503) << i << ": " << refused.substr(0, 300);
    EXPECT_EQ(body_of(refused).value("error_key", ""), "error.upload.busy") << refused;
    EXPECT_EQ(body_of(refused)["error_params"].value("limit", ""), "2") << refused;
    EXPECT_NE(refused.find("retry-after: 5"), std::string::npos) << refused;
  }
  // Another user's statement goes on while the client's two uploads stall.
  auto statement = upload_statement(root_);
  EXPECT_EQ(statement.status, 200) << statement.body.substr(0, 300);

  // Each stalled upload is ended with a coded 408 after a window.
  for (int i = 0; i < 2; ++i) {
    const std::string ended = stalled[i]->answer(std::chrono::seconds(10));
    EXPECT_EQ(status_of(ended), 408) << ended.substr(0, 300);
    EXPECT_EQ(body_of(ended).value("error_key", ""), "error.upload.too_slow") << ended;
  }
  EXPECT_EQ(files_in(spool_dir()), 0u);
  // Its places are the client's again.
  StalledUpload again(port_, stalled_client_upload());
  EXPECT_EQ(again.answer(std::chrono::milliseconds(100)), "");
  EXPECT_EQ(status_of(again.answer(std::chrono::seconds(10))), 408);
}

TEST_F(StalledUploadTest, AnUploadThatKeepsComingIsNotEnded) {
  // 64 KiB every quarter window: slow, but never a window without them.
  const std::string head =
      "POST /api/v1/settings/backup/restore HTTP/1.1\r\nhost: 127.0.0.1\r\nx-session-id: " +
      root_ + "\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
      std::to_string(6 * 64 * 1024) + "\r\n\r\n";
  StalledUpload upload(port_, head);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(upload.answer(std::chrono::milliseconds(1)), "") << i;
    upload.send(std::string(64 * 1024, 'x'));
  }
  upload.send(std::string(64 * 1024, 'x'));
  // The whole body came: the handler answers (not a database: refused, not 408).
  const std::string answer = upload.answer(std::chrono::seconds(10));
  EXPECT_NE(status_of(answer), 408) << answer.substr(0, 300);
  EXPECT_NE(status_of(answer), 0) << answer.substr(0, 300);
}

}  // namespace
}  // namespace tallvane::api::testing

namespace tallvane::api::testing {
namespace {

// Client logins of one company that keep their uploads coming slowly.
class CompanyShareTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_user("root", {{"default", "Admin"}}, {"default"});
    root_ = add_session("root");
    for (int i = 0; i < 4; ++i) {
      const std::string name = "klant" + std::to_string(i);
      add_user(name, {{"acme", "Klant"}}, {"acme"});
      clients_.push_back(add_session(name));
    }
    // Long enough that no upload of the test is ended for its pace; the
    // duration test shortens the whole.
    upload_max_duration_ = max_duration();
    upload_pace_grace_ = pace_grace();
    start();
  }
  virtual std::chrono::milliseconds max_duration() const { return std::chrono::minutes(20); }
  // Long enough that no place of the tests of the places' counts is taken
  // for its pace, however slowly a loaded machine runs them.
  virtual std::chrono::milliseconds pace_grace() const { return std::chrono::minutes(20); }

  std::string client_upload_head(const std::string& token) const {
    return "POST /api/v1/client/upload?company_id=acme HTTP/1.1\r\nhost: 127.0.0.1\r\n"
           "x-session-id: " +
           token +
           "\r\ncontent-type: multipart/form-data; boundary=grens\r\n"
           "content-length: 100000000\r\n\r\n--gr";
  }

  // Two slow uploads per token, each head from `head_of`: how many were let
  // in; the rest must be refused from the head, naming the company's share.
  int admit_two_each(const std::vector<std::string>& tokens,
                     const std::function<std::string(const std::string&)>& head_of,
                     std::vector<std::unique_ptr<StalledUpload>>& uploads) {
    int admitted = 0;
    for (const std::string& token : tokens) {
      for (int i = 0; i < 2; ++i) {
        uploads.push_back(std::make_unique<StalledUpload>(port_, head_of(token)));
        const std::string early = uploads.back()->answer(std::chrono::milliseconds(300));
        if (early.empty()) {
          ++admitted;
          continue;
        }
        EXPECT_EQ(status_of(early), 503) << early.substr(0, 300);
        EXPECT_EQ(body_of(early).value("error_key", ""), "error.upload.busy") << early;
        EXPECT_EQ(body_of(early)["error_params"].value("limit", ""),
                  std::to_string(kUploadsPerCompany))
            << early;
      }
    }
    return admitted;
  }

  // Another company's statement upload, answered while the others send.
  void expect_another_companys_statement_answered() {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/bank/parse";
    request.headers = session_headers(root_);
    request.body = http::MultipartBody{{{"file", camt_statement(3), "afschrift.xml", {}}}};
    auto response = http::Client().send(std::move(request));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200) << response->body.substr(0, 300);
  }

  // A colleague's statement of acme, while the company's places are held.
  http::ClientResponse colleague_statement(const std::string& token) {
    http::ClientRequest request;
    request.method = "POST";
    request.url =
        "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/bank/parse?company_id=acme";
    request.headers = session_headers(token);
    request.body = http::MultipartBody{{{"file", camt_statement(3), "afschrift.xml", {}}}};
    auto response = http::Client().send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message);
    return response.value_or(http::ClientResponse{});
  }

  std::string root_;
  std::vector<std::string> clients_;
};

TEST_F(CompanyShareTest, FourClientLoginsOfOneCompanyLeaveAnotherCompanysStatementAnswering) {
  std::vector<std::unique_ptr<StalledUpload>> uploads;
  const int admitted = admit_two_each(
      clients_, [this](const std::string& token) { return client_upload_head(token); }, uploads);
  // The company's places, and the last login's first beside them: he held none.
  EXPECT_EQ(admitted, static_cast<int>(kUploadsPerCompany) + 1);
  expect_another_companys_statement_answered();
}

TEST_F(CompanyShareTest, OneCompanysDocumentUploadsLeaveAnotherCompanysStatementAnswering) {
  // Four bookkeepers of one company, two document uploads each, sent slowly:
  // as many as the server has upload places.
  std::vector<std::string> bookkeepers;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "boekhouder" + std::to_string(i);
    add_user(name, {{"acme", "Admin"}}, {"acme"});
    bookkeepers.push_back(add_session(name));
  }
  std::vector<std::unique_ptr<StalledUpload>> uploads;
  const int admitted = admit_two_each(
      bookkeepers,
      [](const std::string& token) {
        return "POST /api/v1/documents?company_id=acme HTTP/1.1\r\nhost: 127.0.0.1\r\n"
               "x-session-id: " +
               token +
               "\r\ncontent-type: multipart/form-data; boundary=grens\r\n"
               "content-length: 10000000\r\n\r\n--gr";
      },
      uploads);
  // Documents take the company's share like any upload (and the last
  // bookkeeper, who held none, his first beside it).
  EXPECT_EQ(admitted, static_cast<int>(kUploadsPerCompany) + 1);
  expect_another_companys_statement_answered();
}

TEST_F(CompanyShareTest, FourClientLoginsOfThreeCompaniesLeaveAFourthCompanysStatementAnswering) {
  // Three logins of acme, one each of two other client companies: their
  // slow uploads take all of the installation's eight places.
  for (const char* company : {"beta", "gamma"}) {
    add_company(company);
    ASSERT_TRUE(storage::seed_company_groups(db(), company));
  }
  add_user("klant_beta", {{"beta", "Klant"}}, {"beta"});
  add_user("klant_gamma", {{"gamma", "Klant"}}, {"gamma"});
  // acme's four places: two of one login, one each of two more (the
  // company's last place goes only to a login that holds none of it).
  struct Login {
    std::string token;
    std::string company;
    int uploads;
  };
  const std::vector<Login> logins = {{clients_[0], "acme", 2},
                                     {clients_[1], "acme", 1},
                                     {clients_[2], "acme", 1},
                                     {add_session("klant_beta"), "beta", 2},
                                     {add_session("klant_gamma"), "gamma", 2}};
  std::vector<std::unique_ptr<StalledUpload>> uploads;
  for (const auto& [token, company, count] : logins) {
    for (int i = 0; i < count; ++i) {
      std::string head = client_upload_head(token);
      head.replace(head.find("company_id=acme"), 15, "company_id=" + company);
      uploads.push_back(std::make_unique<StalledUpload>(port_, head));
      EXPECT_EQ(uploads.back()->answer(std::chrono::milliseconds(300)), "") << company << " " << i;
    }
  }
  // A fourth company, with no upload running, still finds a place.
  expect_another_companys_statement_answered();
}

TEST_F(CompanyShareTest, AColleaguesUploadIsAdmittedWhileOthersHoldTheirsOfTheCompany) {
  std::vector<std::unique_ptr<StalledUpload>> uploads;
  // One login holds his two uploads, a second his first.
  for (const std::string* token : {&clients_[0], &clients_[0], &clients_[1]}) {
    uploads.push_back(std::make_unique<StalledUpload>(port_, client_upload_head(*token)));
    ASSERT_EQ(uploads.back()->answer(std::chrono::milliseconds(300)), "");
  }
  // The second's next would take the company's last place: refused, coded.
  StalledUpload second(port_, client_upload_head(clients_[1]));
  const std::string refused = second.answer(std::chrono::seconds(10));
  EXPECT_EQ(status_of(refused), 503) << refused.substr(0, 300);
  EXPECT_EQ(body_of(refused).value("error_key", ""), "error.upload.busy") << refused;
  EXPECT_NE(refused.find("retry-after: 5"), std::string::npos) << refused;
  // A colleague who holds none finds it.
  StalledUpload colleague(port_, client_upload_head(clients_[2]));
  EXPECT_EQ(colleague.answer(std::chrono::milliseconds(300)), "");
}

// The server's own grace: an upload's place may be taken for its pace.
class UploadPlaceForPaceTest : public CompanyShareTest {
 protected:
  std::chrono::milliseconds pace_grace() const override { return kUploadPaceGrace; }

  // What `request` answered, while every upload is sent at twice a
  // person's least pace until it has.
  http::ClientResponse keep_at_pace_while(std::vector<std::unique_ptr<StalledUpload>>& uploads,
                                          const std::function<http::ClientResponse()>& request) {
    auto answer = std::async(std::launch::async, request);
    while (answer.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
      for (auto& upload : uploads) upload->send(std::string(32 * 1024, 'x'));
    }
    return answer.get();
  }

  // One trickling upload of each client login, just begun and not answered
  // within `wait`; fewer when one was (the caller's assertion then says so).
  std::vector<std::unique_ptr<StalledUpload>> start_client_uploads(
      std::chrono::milliseconds wait) {
    std::vector<std::unique_ptr<StalledUpload>> uploads;
    for (const std::string& token : clients_) {
      auto upload = std::make_unique<StalledUpload>(port_, client_upload_head(token));
      const std::string answer = upload->answer(wait);
      EXPECT_EQ(answer, "") << answer.substr(0, 300);
      if (!answer.empty()) break;
      uploads.push_back(std::move(upload));
    }
    return uploads;
  }

  // How many of `uploads` were ended, each as its pace check ends one
  // (408 "error.upload.too_slow").
  int ended_too_slow(std::vector<std::unique_ptr<StalledUpload>>& uploads) {
    int ended = 0;
    for (auto& upload : uploads) {
      const std::string answer = upload->answer(std::chrono::milliseconds(500));
      if (answer.empty()) continue;
      ++ended;
      EXPECT_EQ(status_of(answer), 408) << answer.substr(0, 300);
      EXPECT_EQ(body_of(answer).value("error_key", ""), "error.upload.too_slow") << answer;
    }
    return ended;
  }
};

TEST_F(UploadPlaceForPaceTest, AColleagueArrivingInTheGraceGetsThePlaceOnceAnUploadTurnsSlow) {
  add_user("collega", {{"acme", "Admin"}}, {"acme"});
  const std::string colleague = add_session("collega");
  // Four logins, one trickling upload each, just begun: within their grace
  // none of the company's four places may be taken.
  auto uploads = start_client_uploads(std::chrono::milliseconds(100));
  ASSERT_EQ(uploads.size(), clients_.size());
  // The colleague's statement waits for the grace to pass, then takes the
  // place of one of them.
  const http::ClientResponse statement = colleague_statement(colleague);
  EXPECT_EQ(statement.status, 200) << statement.body.substr(0, 300);
  EXPECT_EQ(ended_too_slow(uploads), 1);
  EXPECT_EQ(files_in(spool_dir()), 3u);
}

TEST_F(UploadPlaceForPaceTest, AColleagueWhoWaitsPastTheBoundIsLetInBesideThem) {
  add_user("collega", {{"acme", "Admin"}}, {"acme"});
  const std::string colleague = add_session("collega");
  auto uploads = start_client_uploads(std::chrono::milliseconds(100));
  ASSERT_EQ(uploads.size(), clients_.size());
  // In their grace, and at pace past it: the colleague's statement waits
  // for a place that might come, and when none does within the bound he,
  // who holds none, is let in beside them.
  const auto asked = std::chrono::steady_clock::now();
  const http::ClientResponse statement =
      keep_at_pace_while(uploads, [&] { return colleague_statement(colleague); });
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(statement.status, 200) << statement.body.substr(0, 300);
  // It waited, but no longer than its bound (with room for a loaded machine).
  EXPECT_GE(waited, kUploadPlaceWait - std::chrono::milliseconds(200));
  EXPECT_LT(waited, kUploadPlaceWait + std::chrono::seconds(5));
  for (auto& upload : uploads) EXPECT_EQ(upload->answer(std::chrono::milliseconds(1)), "");
}

TEST_F(UploadPlaceForPaceTest, AColleagueTakesThePlaceOfTheSlowestUploadOfTheCompany) {
  add_user("collega", {{"acme", "Admin"}}, {"acme"});
  const std::string colleague = add_session("collega");
  // Four logins, one trickling upload each: the company's four places.
  auto uploads = start_client_uploads(std::chrono::milliseconds(100));
  ASSERT_EQ(uploads.size(), clients_.size());
  // Past the grace of a just-begun upload, each is far below the pace.
  std::this_thread::sleep_for(kUploadPaceGrace + std::chrono::milliseconds(500));
  const http::ClientResponse statement = colleague_statement(colleague);
  EXPECT_EQ(statement.status, 200) << statement.body.substr(0, 300);
  // One trickle gave its place, ended as the pace check ends it.
  EXPECT_EQ(ended_too_slow(uploads), 1);
  // Its spooled file is gone; the three still held keep theirs.
  EXPECT_EQ(files_in(spool_dir()), 3u);
}

TEST_F(UploadPlaceForPaceTest, UploadsAtPaceAreNeverEndedForAColleague) {
  add_user("collega", {{"acme", "Admin"}}, {"acme"});
  const std::string colleague = add_session("collega");
  auto uploads = start_client_uploads(std::chrono::milliseconds(1));
  ASSERT_EQ(uploads.size(), clients_.size());
  // Each at twice a person's least pace, for longer than the grace.
  const auto until = std::chrono::steady_clock::now() + kUploadPaceGrace + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    for (auto& upload : uploads) upload->send(std::string(32 * 1024, 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // They keep it while the colleague waits for a place, and he is let in
  // beside them.
  const http::ClientResponse statement =
      keep_at_pace_while(uploads, [&] { return colleague_statement(colleague); });
  EXPECT_EQ(statement.status, 200) << statement.body.substr(0, 300);
  for (auto& upload : uploads) EXPECT_EQ(upload->answer(std::chrono::milliseconds(1)), "");
  // One of them asking a second upload holds one already: refused, coded.
  StalledUpload second(port_, client_upload_head(clients_[0]));
  const std::string refused = second.answer(std::chrono::seconds(10));
  EXPECT_EQ(status_of(refused), 503) << refused.substr(0, 300);
  EXPECT_EQ(body_of(refused).value("error_key", ""), "error.upload.busy") << refused;
}

// Phones sending at 8 KB/s: above a person's least pace (64 KiB in 10 s,
// 6.4 KiB a second), far below 64 KiB a second. The upload window is long
// enough that no body in the test is ended by its window: an upload ended
// here was ended for its place.
class PhonePlaceTest : public UploadPlaceForPaceTest {
 protected:
  void SetUp() override {
    upload_window_ = std::chrono::seconds(60);
    UploadPlaceForPaceTest::SetUp();
  }

  static constexpr std::size_t kPhoneBytesPerSecond = 8000;

  // An upload of `uploads` sent at a phone's pace since `begun`, unless stalled.
  struct Phone {
    StalledUpload* upload;
    std::chrono::steady_clock::time_point begun;
    std::size_t sent = 0;
    bool stalled = false;
  };

  // Sends each phone that is not stalled what its pace has due by now.
  static void keep_phone_pace(std::vector<Phone>& phones) {
    const auto now = std::chrono::steady_clock::now();
    for (Phone& phone : phones) {
      if (phone.stalled) continue;
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - phone.begun).count();
      const auto due = static_cast<std::size_t>(ms) * kPhoneBytesPerSecond / 1000;
      if (due <= phone.sent) continue;
      phone.upload->send(std::string(due - phone.sent, 'x'));
      phone.sent = due;
    }
  }

  // What `request` answered while the phones keep their pace.
  static http::ClientResponse at_phone_pace_while(
      std::vector<Phone>& phones, const std::function<http::ClientResponse()>& request) {
    auto answer = std::async(std::launch::async, request);
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      keep_phone_pace(phones);
    }
    return answer.get();
  }
};

TEST_F(PhonePlaceTest, UploadsAtAPhonesPaceKeepTheirPlacesAndAStalledOneGivesItsPlace) {
  add_user("collega", {{"acme", "Admin"}}, {"acme"});
  const std::string colleague = add_session("collega");
  // Four logins, one upload each at a phone's pace: the company's four places.
  auto uploads = start_client_uploads(std::chrono::milliseconds(1));
  ASSERT_EQ(uploads.size(), clients_.size());
  std::vector<Phone> phones;
  for (auto& upload : uploads) phones.push_back({upload.get(), std::chrono::steady_clock::now()});
  // Past the grace of a just-begun upload.
  const auto shown = std::chrono::steady_clock::now() + kUploadPaceGrace + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < shown) {
    keep_phone_pace(phones);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A colleague who holds none is let in beside them; no phone is ended.
  const http::ClientResponse beside =
      at_phone_pace_while(phones, [&] { return colleague_statement(colleague); });
  EXPECT_EQ(beside.status, 200) << beside.body.substr(0, 300);
  for (auto& upload : uploads) EXPECT_EQ(upload->answer(std::chrono::milliseconds(1)), "");

  // One phone stalls: the colleague's next statement gets its place.
  phones[0].stalled = true;
  http::ClientResponse statement;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < until) {
    statement = at_phone_pace_while(phones, [&] { return colleague_statement(colleague); });
    if (statement.status != 503) break;
    const auto again = UploadJson::parse(statement.body, nullptr, false);
    ASSERT_EQ(again.is_object() ? again.value("error_key", "") : "", "error.upload.busy")
        << statement.body.substr(0, 300);
  }
  EXPECT_EQ(statement.status, 200) << statement.body.substr(0, 300);
  const std::string ended = uploads[0]->answer(std::chrono::seconds(10));
  EXPECT_EQ(status_of(ended), 408) << ended.substr(0, 300);
  const auto ended_body = body_of(ended);
  EXPECT_EQ(ended_body.is_object() ? ended_body.value("error_key", "") : "",
            "error.upload.too_slow")
      << ended;
  keep_phone_pace(phones);
  for (std::size_t i = 1; i < uploads.size(); ++i) {
    EXPECT_EQ(uploads[i]->answer(std::chrono::milliseconds(1)), "") << i;
  }
}

class UploadDurationTest : public CompanyShareTest {
 protected:
  std::chrono::milliseconds max_duration() const override { return std::chrono::seconds(2); }
};

TEST_F(UploadDurationTest, AnUploadThatKeepsItsPaceIsEndedAtTheWholeBound) {
  StalledUpload upload(port_, client_upload_head(clients_[0]));
  // Far above the pace a window asks, for longer than the whole bound.
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answer.empty() && std::chrono::steady_clock::now() < until) {
    upload.send(std::string(96 * 1024, 'x'));
    answer = upload.answer(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(status_of(answer), 408) << answer.substr(0, 300);
  EXPECT_EQ(body_of(answer).value("error_key", ""), "error.upload.too_slow") << answer;
  // Its places are free again.
  StalledUpload again(port_, client_upload_head(clients_[0]));
  EXPECT_EQ(again.answer(std::chrono::milliseconds(300)), "");
}

}  // namespace
}  // namespace tallvane::api::testing

namespace tallvane::api::testing {
namespace {

// An upload window of two seconds: at a person's least pace (64 KiB in
// 10 s) an upload delivers 12.8 KiB in each.
class UploadPaceTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    add_company("acme");
    add_user("klant", {{"acme", "Klant"}}, {"acme"});
    klant_ = add_session("klant");
    upload_window_ = std::chrono::seconds(2);
    start();
  }

  std::string upload_head() const {
    return "POST /api/v1/client/upload?company_id=acme HTTP/1.1\r\nhost: 127.0.0.1\r\n"
           "x-session-id: " +
           klant_ +
           "\r\ncontent-type: multipart/form-data; boundary=grens\r\n"
           "content-length: 100000000\r\n\r\n--gr";
  }

  // Sends `piece` bytes every `every` until the server answers or 15 s pass:
  // the answer and the bytes sent.
  std::pair<std::string, std::size_t> send_at(std::size_t piece, std::chrono::milliseconds every) {
    StalledUpload upload(port_, upload_head());
    std::size_t sent = 0;
    std::string answer;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (answer.empty() && std::chrono::steady_clock::now() < until) {
      upload.send(std::string(piece, 'x'));
      sent += piece;
      answer = upload.answer(every);
    }
    return {answer, sent};
  }

  std::string klant_;
};

TEST_F(UploadPaceTest, AnUploadThatTricklesUnderAPersonsLineIsEnded) {
  // 4 KiB a second: 8 KiB in a window, under a person's line.
  const auto [answer, sent] = send_at(2 * 1024, std::chrono::milliseconds(500));
  EXPECT_EQ(status_of(answer), 408) << answer.substr(0, 300);
  EXPECT_EQ(body_of(answer).value("error_key", ""), "error.upload.too_slow") << answer;
  EXPECT_EQ(body_of(answer)["error_params"].value("min_bytes", ""),
            std::to_string(upload_pace_bytes(std::chrono::seconds(2))))
      << answer;
  // Within a few windows, not after the whole 15 s.
  EXPECT_LT(sent, std::size_t{10} * 4 * 1024);
}

TEST_F(UploadPaceTest, AnUploadAtAPersonsLineIsNotEnded) {
  // 128 KiB a second, for longer than two windows.
  StalledUpload upload(port_, upload_head());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(upload.answer(std::chrono::milliseconds(1)), "") << i;
    upload.send(std::string(64 * 1024, 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(upload.answer(std::chrono::milliseconds(1)), "");
}

}  // namespace
}  // namespace tallvane::api::testing
