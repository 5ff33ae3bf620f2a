// A body at a phone's pace, through the real server: 8 KB a second is over
// the least pace of 64 KiB in any 10 s, so an upload of every upload route
// sent so (documents over HTTP/1.1 and HTTP/2, phone captures, bank
// statements, the client portal, audit files, restores, CSV imports, trial
// balances, e-invoices, receipts to read) reaches its handler whole and is
// answered as its route answers; one slower than the pace is still ended
// with its 408. Each case runs on a thread of its own, so the test takes
// about as long as its longest body, and the slower one after them: the
// phone-paced ones fill no more than the installation's upload places, so
// the order in which a busy machine lets their heads in never leaves one of
// them waiting for another's place.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_fixture.hpp"
#include "core/json.hpp"
#include "http/test_clients.hpp"
#include "storage/seed_permissions.hpp"
#include "support/temp_dir.hpp"

namespace tallvane::api::testing {
namespace {

using PaceJson = nlohmann::json;

constexpr const char* kBoundary = "tempo-grens";
// 8 KB a second: a phone on a weak uplink, above 64 KiB in 10 s.
constexpr std::size_t kPhonePace = 8000;

struct FormPart {
  std::string name;
  std::string data;
  std::string file_name;  // empty: a plain field
  std::string type;
};

std::string form_of(const std::vector<FormPart>& parts) {
  std::string out;
  for (const FormPart& p : parts) {
    out += std::string("--") + kBoundary + "\r\ncontent-disposition: form-data; name=\"" + p.name +
           "\"";
    if (!p.file_name.empty()) out += "; filename=\"" + p.file_name + "\"";
    out += "\r\n";
    if (!p.type.empty()) out += "content-type: " + p.type + "\r\n";
    out += "\r\n" + p.data + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

// A file of about `size` bytes that each route reads as its kind.
std::string pdf_of(std::size_t size) {
  std::string pdf = "%PDF-1.4\n";
  while (pdf.size() + 80 < size) pdf += "% " + std::string(76, 'p') + "\n";
  return pdf + "%%EOF\n";
}

std::string jpeg_of(std::size_t size) {
  std::string jpeg = "\xFF\xD8\xFF\xE0";
  jpeg.append(size - 6, 'j');
  return jpeg + "\xFF\xD9";
}

// A CAMT.053 statement of about `size` bytes.
std::string statement_of(std::size_t size) {
  std::string out =
      "<?xml version='1.0' encoding='UTF-8'?>\n"
      "<Document xmlns='urn:iso:std:iso:20022:tech:xsd:camt.053.001.02'><BkToCstmrStmt>"
      "<GrpHdr><MsgId>TEMPO-2024</MsgId><CreDtTm>2024-12-31T23:00:00</CreDtTm></GrpHdr>"
      "<Stmt><Id>2024-1</Id><Acct><Id><IBAN>NL91ABNA0417164300</IBAN></Id><Ccy>EUR</Ccy></Acct>";
  for (std::size_t i = 0; out.size() < size; ++i) {
    const std::string n = std::to_string(i + 1);
    const std::string day = std::to_string(10 + i % 18);
    out += "<Ntry><Amt Ccy='EUR'>" + std::to_string(10 + i % 900) +
           ".25</Amt><CdtDbtInd>DBIT</CdtDbtInd><Sts>BOOK</Sts><BookgDt><Dt>2024-03-" + day +
           "</Dt></BookgDt><ValDt><Dt>2024-03-" + day +
           "</Dt></ValDt><NtryDtls><TxDtls><Refs><EndToEndId>E2E-" + n +
           "</EndToEndId></Refs><RltdPties><Cdtr><Nm>Leverancier " + n +
           " B.V.</Nm></Cdtr></RltdPties><RmtInf><Ustrd>Factuur 2024-" + n +
           " inkoop grondstoffen</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>";
  }
  return out + "</Stmt></BkToCstmrStmt></Document>";
}

std::string relations_csv_of(std::size_t size) {
  std::string csv = "id;naam\r\n";
  for (std::size_t i = 0; csv.size() < size; ++i) {
    csv += "R" + std::to_string(i + 1) + ";Relatie " + std::to_string(i + 1) + " B.V.\r\n";
  }
  return csv;
}

// An audit file the peek reads, grown by a comment after its root.
std::string audit_file_of(std::size_t size) {
  std::string xaf = tallvane::testing::read_file(std::filesystem::path(TALLVANE_TESTDATA_DIR) /
                                                 "xaf" / "voorbeeldbedrijf-2016.xaf");
  if (xaf.size() + 16 < size) xaf += "\n<!-- " + std::string(size - xaf.size() - 16, 'a') + " -->\n";
  return xaf;
}

struct Answer {
  int status = 0;
  std::string body;
  std::chrono::milliseconds took{0};
};

// Sends `body` to `target` over HTTP/1.1 at `pace` bytes a second (what is
// due by now, in small pieces), then reads the answer.
Answer send_paced_http1(std::uint16_t port, const std::string& target, const std::string& token,
                        const std::string& type, const std::string& body, std::size_t pace) {
  const auto begun = std::chrono::steady_clock::now();
  http::testing::RawClient client(port);
  Answer out;
  if (!client.send("POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nx-session-id: " + token +
                   "\r\ncontent-type: " + type +
                   "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n")) {
    return out;
  }
  std::size_t sent = 0;
  while (sent < body.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begun);
    const std::size_t due =
        std::min(body.size(), static_cast<std::size_t>(elapsed.count()) * pace / 1000);
    if (due > sent && !client.send(std::string_view(body).substr(sent, due - sent))) break;
    sent = std::max(sent, due);
  }
  if (std::optional<http::testing::ClientResponse> answer = client.read_response()) {
    out.status = answer->status;
    out.body = answer->body;
  }
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begun);
  return out;
}

// The same over HTTP/2, on a connection of its own.
Answer send_paced_http2(std::uint16_t port, const std::string& target, const std::string& token,
                        const std::string& type, const std::string& body, std::size_t pace) {
  const auto begun = std::chrono::steady_clock::now();
  http::testing::H2Request request;
  request.method = "POST";
  request.path = target;
  request.headers = {{"x-session-id", token},
                     {"content-type", type},
                     {"content-length", std::to_string(body.size())}};
  request.body = body;
  request.bytes_per_second = pace;
  Answer out;
  const std::vector<http::testing::H2Result> results = http::testing::h2_exchange(port, {request});
  if (results.size() == 1) {
    out.status = results[0].response.status;
    out.body = results[0].response.body;
  }
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begun);
  return out;
}

std::string error_key_of(const std::string& body) {
  const PaceJson j = PaceJson::parse(body, nullptr, false);
  return j.is_object() ? j.value("error_key", std::string()) : std::string();
}

class UploadPaceRoutesTest : public ApiTest {
 protected:
  // A user of his own, an administrator of `company` (made when new): each
  // case holds its own caller's upload places.
  std::string person_of(const std::string& name, const std::string& company,
                        const std::string& group = "Admin") {
    if (company != "default" && !companies_.contains(company)) {
      add_company(company);
      EXPECT_TRUE(storage::seed_company_groups(db(), company));
      companies_.insert(company);
    }
    add_user(name, {{company, group}}, {company});
    return add_session(name);
  }
  std::set<std::string> companies_;
};

TEST_F(UploadPaceRoutesTest, AnUploadOfEveryRouteAtAPhonesPaceIsReadWhole) {
  struct Case {
    const char* what;
    std::string token;
    std::string target;
    std::string type;
    std::string body;
    bool http2 = false;
    std::size_t pace = kPhonePace;
    int status = 200;
    std::string error_key;  // of a route whose answer is a coded refusal
  };
  const std::string form = std::string("multipart/form-data; boundary=") + kBoundary;
  std::vector<Case> cases;
  const auto add = [&cases](const char* what, std::string token, std::string target,
                            std::string type, std::string body, bool http2 = false,
                            std::size_t pace = kPhonePace, int status = 200,
                            std::string error_key = "") {
    cases.push_back(Case{what, std::move(token), std::move(target), std::move(type),
                         std::move(body), http2, pace, status, std::move(error_key)});
  };
  add("a receipt of 100 KB (HTTP/1.1)", person_of("docent", "bonnen"),
                   "/api/v1/documents?company_id=bonnen", form,
                   form_of({{"file", pdf_of(100'000), "bon.pdf", "application/pdf"}}));
  add("a receipt of 100 KB (HTTP/2)", person_of("docent2", "bonnen2"),
                   "/api/v1/documents?company_id=bonnen2", form,
                   form_of({{"file", pdf_of(100'000), "bon.pdf", "application/pdf"}}), true);
  add("a phone's capture of 100 KB", person_of("fotograaf", "default"),
                   "/api/v1/mobile-capture", form,
                   form_of({{"photo", jpeg_of(100'000), "bon.jpg", "image/jpeg"}}));
  add("a bank statement of 100 KB", person_of("bankier", "default"),
                   "/api/v1/bank/parse?company_id=default", form,
                   form_of({{"file", statement_of(100'000), "afschrift.xml", "text/xml"}}));
  add("a bank statement of 100 KB (HTTP/2)", person_of("bankier2", "banken"),
                   "/api/v1/bank/parse?company_id=banken", form,
                   form_of({{"file", statement_of(100'000), "afschrift.xml", "text/xml"}}), true);
  add("a client's upload of 100 KB", person_of("klant", "portaal", "Klant"),
                   "/api/v1/client/upload?company_id=portaal", form,
                   form_of({{"file", pdf_of(100'000), "factuur.pdf", "application/pdf"}}));
  add("an audit file of 100 KB", person_of("controleur", "controle"),
                   "/api/v1/xaf/peek?company_id=controle", form,
                   form_of({{"file", audit_file_of(100'000), "administratie.xaf", ""}}));
  add("a CSV import of 100 KB", person_of("invoerder", "invoer"),
                   "/api/v1/imports/csv/relations?company_id=invoer&dry_run=true", form,
                   form_of({{"file", relations_csv_of(100'000), "relaties.csv", "text/csv"}}));
  // What these routes make of their file is their own refusal: the body
  // came whole to be read.
  add("a restore of 100 KB", person_of("beheerder", "default"),
                   "/api/v1/settings/backup/restore", form,
                   form_of({{"file", std::string(100'000, 'r'), "kopie.db", ""}}),
                   false, kPhonePace, 400, "error.validation");
  add("a trial balance of 100 KB", person_of("saldeerder", "saldi"),
                   "/api/v1/journals/parse-saldibalans?company_id=saldi", form,
                   form_of({{"file", std::string(100'000, 's'), "saldi.xlsx", ""}}));
  add("an e-invoice of 100 KB", person_of("ontvanger", "peppol"),
                   "/api/v1/peppol/upload?company_id=peppol", form,
                   form_of({{"file", "<Invoice>" + std::string(100'000, 'u') + "</Invoice>",
                             "factuur.xml", "text/xml"}}),
                   false, kPhonePace, 400, "error.peppol.parse");
  add("a receipt to read of 100 KB", person_of("lezer", "ocr"),
                   "/api/v1/ocr/extract?company_id=ocr", form,
                   form_of({{"file", pdf_of(100'000), "bon.pdf", "application/pdf"}}),
                   false, kPhonePace, 400, "error.ocr.disabled");
  // Slower than the pace: under 64 KiB in its first 10 s.
  add("a receipt at 4 KB a second", person_of("slak", "traag"),
                   "/api/v1/documents?company_id=traag", form,
                   form_of({{"file", pdf_of(100'000), "bon.pdf", "application/pdf"}}), false,
                   4000, 408, "error.request.too_slow");
  start();
  // Each credential seen signed in, so its large body is read at once.
  for (const Case& c : cases) ASSERT_EQ(as(c.token, "GET", "/api/v1/auth/me").status, 200) << c.what;

  const auto send = [this](const Case& c) {
    return c.http2 ? send_paced_http2(port_, c.target, c.token, c.type, c.body, c.pace)
                   : send_paced_http1(port_, c.target, c.token, c.type, c.body, c.pace);
  };
  // The phone-paced ones together, the slower ones once they are answered.
  std::vector<std::optional<Answer>> answers(cases.size());
  for (const bool phone_paced : {true, false}) {
    std::vector<std::pair<std::size_t, std::future<Answer>>> sent;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if ((cases[i].pace >= kPhonePace) != phone_paced) continue;
      sent.emplace_back(i, std::async(std::launch::async, send, std::cref(cases[i])));
    }
    for (auto& [i, answer] : sent) answers[i] = answer.get();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(answers[i]);
    const Answer& answer = *answers[i];
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 300);
    if (!c.error_key.empty()) {
      EXPECT_EQ(error_key_of(answer.body), c.error_key) << answer.body.substr(0, 300);
    } else {
      EXPECT_NE(error_key_of(answer.body), "error.request.too_slow");
    }
    if (c.status == 408) {
      // Ended at its first window, not after the whole body.
      EXPECT_LT(answer.took, std::chrono::seconds(20)) << answer.took.count();
    } else {
      // It was sent at its pace: longer than one window.
      EXPECT_GT(answer.took, std::chrono::seconds(10)) << answer.took.count();
    }
  }
}

}  // namespace
}  // namespace tallvane::api::testing
