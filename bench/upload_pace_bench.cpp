// Bodies at a person's pace and trickled bodies beside a person's work,
// through the real server program on a company of 1,000,000 lines
// (insert_million_line_company), one load after another:
//   phone uploads   every upload route sent at a phone's pace, four at a
//                   time (a company's places): documents of 200 KB over
//                   HTTP/1.1 and HTTP/2, a phone's capture and a bank
//                   statement of 200 KB at 8 KB/s; then a document of 1 MB
//                   and a statement of 2 MB at 40 KB/s, a document of 5 MB
//                   at 70 KB/s and a client's upload of 200 KB at 8 KB/s;
//                   beside them all, in another company, a document of
//                   5 MB at 8 KB/s (about 11 minutes) (goal: every one 200);
//   four trickling  four logins x 80 connections sending booking heads
//                   that announce 2 MiB and a byte every 20 s, each sent
//                   again as soon as it is answered (its 408 after its 10 s
//                   window, or a 503), for 60 s, while another person of
//                   another company books, signs in and uploads a document
//                   every 2 s (goal: all of his answered 2xx);
//   eight trickling the same with eight logins;
//   statements      one client uploads bank statements of 5,000-20,000
//                   entries (CAMT.053 and MT940, paying the company's
//                   invoices) one after another for 60 s, while a reader
//                   of another company and a colleague of the same one each
//                   ask the open items every 0.5 s (goal: none of the other
//                   company's refused; every upload 2xx or its own coded
//                   refusal with Retry-After).
// Arguments: "quick" sends the lone 5 MB document at 70 KB/s instead.
// UPLOAD_PACE_LOADS="phone trickling statements" runs only the loads named
// (the phone uploads' goal only with "phone").
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/uuid.hpp"
#include "http/test_clients.hpp"
#include "identity/sessions.hpp"
#include "storage/db.hpp"
#include "storage/sequences.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = tallvane::bench;
namespace storage = tallvane::storage;
using Clock = std::chrono::steady_clock;

constexpr const char* kCompany = "tempo";
constexpr const char* kBoundary = "tempo-grens";
constexpr std::size_t kPhonePace = 8000;

std::string form_of(const std::string& field, const std::string& file_name,
                    const std::string& type, const std::string& data) {
  return std::string("--") + kBoundary + "\r\ncontent-disposition: form-data; name=\"" + field +
         "\"; filename=\"" + file_name + "\"\r\ncontent-type: " + type + "\r\n\r\n" + data +
         "\r\n--" + kBoundary + "--\r\n";
}

std::string pdf_of(std::size_t size) {
  std::string pdf = "%PDF-1.4\n";
  pdf.reserve(size + 80);
  while (pdf.size() + 80 < size) pdf += "% " + std::string(76, 'p') + "\n";
  return pdf + "%%EOF\n";
}

std::string jpeg_of(std::size_t size) {
  std::string jpeg = "\xFF\xD8\xFF\xE0";
  jpeg.append(size - 6, 'j');
  return jpeg + "\xFF\xD9";
}

// A CAMT.053 statement of about `size` bytes; `tag` keeps its entries its own.
std::string statement_of(std::size_t size, const std::string& tag) {
  std::string out =
      "<?xml version='1.0' encoding='UTF-8'?>\n"
      "<Document xmlns='urn:iso:std:iso:20022:tech:xsd:camt.053.001.02'><BkToCstmrStmt>"
      "<GrpHdr><MsgId>TEMPO-" +
      tag +
      "</MsgId><CreDtTm>2025-12-31T23:00:00</CreDtTm></GrpHdr>"
      "<Stmt><Id>" +
      tag + "</Id><Acct><Id><IBAN>NL91ABNA0417164300</IBAN></Id><Ccy>EUR</Ccy></Acct>";
  out.reserve(size + 1024);
  for (std::size_t i = 0; out.size() < size; ++i) {
    const std::string n = tag + "-" + std::to_string(i + 1);
    const std::string day = std::to_string(10 + i % 18);
    out += "<Ntry><Amt Ccy='EUR'>" + std::to_string(10 + i % 900) +
           ".25</Amt><CdtDbtInd>DBIT</CdtDbtInd><Sts>BOOK</Sts><BookgDt><Dt>2025-03-" + day +
           "</Dt></BookgDt><ValDt><Dt>2025-03-" + day +
           "</Dt></ValDt><NtryDtls><TxDtls><Refs><EndToEndId>E2E-" + n +
           "</EndToEndId></Refs><RltdPties><Cdtr><Nm>Leverancier " + n +
           " B.V.</Nm></Cdtr></RltdPties><RmtInf><Ustrd>Factuur " + n +
           " inkoop grondstoffen</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>";
  }
  return out + "</Stmt></BkToCstmrStmt></Document>";
}

int connect_to(std::uint16_t port, bool nonblocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

struct Answer {
  int status = 0;  // 0: none
  std::string head;  // the status line and headers
  std::string body;
  double seconds = 0;
};

// Reads to the end of the connection (each request asks it closed).
Answer read_to_end(int fd, Clock::time_point begun) {
  timeval limit{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  Answer out;
  out.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  const std::size_t end = got.find("\r\n\r\n");
  if (got.size() < 12 || end == std::string::npos) return out;
  out.status = std::atoi(got.substr(9, 3).c_str());
  out.head = got.substr(0, end);
  out.body = got.substr(end + 4);
  return out;
}

// One request over HTTP/1.1 on a connection of its own, its body sent at
// `pace` bytes a second (0: at once).
Answer ask(std::uint16_t port, const std::string& method, const std::string& target,
           const std::string& headers, const std::string& body, std::size_t pace = 0) {
  const auto begun = Clock::now();
  const int fd = connect_to(port, false);
  if (fd < 0) return {};
  const std::string head = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + headers +
                           "content-length: " + std::to_string(body.size()) +
                           "\r\nconnection: close\r\n\r\n";
  bool sent = send_all(fd, head);
  if (sent && pace == 0) {
    sent = send_all(fd, body);
  } else if (sent) {
    std::size_t done = 0;
    while (sent && done < body.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                                 begun);
      const std::size_t due = std::min(
          body.size(), static_cast<std::size_t>(elapsed.count()) * pace / 1000);
      if (due > done) sent = send_all(fd, std::string_view(body).substr(done, due - done));
      done = std::max(done, due);
    }
  }
  Answer out = read_to_end(fd, begun);
  ::close(fd);
  return out;
}

// The same over HTTP/2 (the tests' client), the body at `pace` bytes a second.
Answer ask_http2(std::uint16_t port, const std::string& target, const std::string& token,
                 const std::string& type, const std::string& body, std::size_t pace) {
  const auto begun = Clock::now();
  tallvane::http::testing::H2Request request;
  request.method = "POST";
  request.path = target;
  request.headers = {{"x-session-id", token},
                     {"content-type", type},
                     {"content-length", std::to_string(body.size())}};
  request.body = body;
  request.bytes_per_second = pace;
  Answer out;
  const auto results = tallvane::http::testing::h2_exchange(port, {request});
  if (results.size() == 1) {
    out.status = results[0].response.status;
    out.body = results[0].response.body;
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  return out;
}

struct Upload {
  std::string what;
  std::string token;
  std::string target;
  std::string body;
  std::size_t pace;
  bool http2 = false;
};

// Sends the uploads at once, each on a thread of its own; how many were
// answered 200, after a line for each.
int send_uploads(std::uint16_t port, const std::vector<Upload>& uploads) {
  const std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
  std::vector<std::future<Answer>> answers;
  for (const Upload& u : uploads) {
    answers.push_back(std::async(std::launch::async, [&port, &u, &type] {
      return u.http2 ? ask_http2(port, u.target, u.token, type, u.body, u.pace)
                     : ask(port, "POST", u.target,
                           "x-session-id: " + u.token + "\r\ncontent-type: " + type + "\r\n",
                           u.body, u.pace);
    }));
  }
  int ok = 0;
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    const Answer a = answers[i].get();
    if (a.status == 200) ++ok;
    std::printf("  %-44s %d after %.1f s%s%s\n", uploads[i].what.c_str(), a.status, a.seconds,
                a.status == 200 ? "" : ": ", a.status == 200 ? "" : a.body.substr(0, 160).c_str());
  }
  return ok;
}

// Connections that send booking heads announcing 2 MiB and a byte every
// 20 s, each opened and sent again as soon as it is answered, from one
// thread until `until`: the answers by status (0: closed without one).
std::map<int, int> trickle_again_until(std::uint16_t port, const std::vector<std::string>& heads,
                                       int per_login, Clock::time_point until) {
  struct Conn {
    int fd = -1;
    std::size_t head = 0;
    std::size_t sent = 0;
    std::string got;
    Clock::time_point next_byte{};
  };
  std::vector<Conn> conns;
  for (std::size_t h = 0; h < heads.size(); ++h) {
    for (int i = 0; i < per_login; ++i) conns.push_back(Conn{-1, h, 0, {}, {}});
  }
  std::map<int, int> by_status;
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  while (Clock::now() < until) {
    const auto now = Clock::now();
    fds.clear();
    polled.clear();
    for (Conn& c : conns) {
      if (c.fd < 0) {
        c.fd = connect_to(port, true);
        c.sent = 0;
        c.got.clear();
        c.next_byte = now + std::chrono::seconds(20);
        if (c.fd < 0) continue;
      }
      const std::string& head = heads[c.head];
      if (c.sent < head.size()) {
        const ssize_t w = ::send(c.fd, head.data() + c.sent, head.size() - c.sent, MSG_NOSIGNAL);
        if (w > 0) c.sent += static_cast<std::size_t>(w);
      } else if (now >= c.next_byte) {
        (void)::send(c.fd, "x", 1, MSG_NOSIGNAL);
        c.next_byte = now + std::chrono::seconds(20);
      }
      fds.push_back({c.fd, POLLIN, 0});
      polled.push_back(&c);
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Conn& c = *polled[i];
      char buf[4096];
      const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      if (r > 0) c.got.append(buf, static_cast<std::size_t>(r));
      if (c.got.size() >= 12 || r <= 0) {
        ++by_status[c.got.size() >= 12 ? std::atoi(c.got.substr(9, 3).c_str()) : 0];
        ::close(c.fd);
        c.fd = -1;
      }
    }
  }
  for (Conn& c : conns) {
    if (c.fd >= 0) ::close(c.fd);
  }
  return by_status;
}

std::string statuses_text(const std::map<int, int>& by_status) {
  std::string out;
  for (const auto& [status, n] : by_status) {
    out += (out.empty() ? "" : ", ") + std::to_string(n) + "x " + std::to_string(status);
  }
  return out.empty() ? "none" : out;
}

// What the person's work got beside the trickles.
struct PersonTally {
  int asked = 0;
  int answered_2xx = 0;
  std::map<std::string, int> refused;  // "<what> <status> <start of body>"
};

// Every 2 s until `until`: a booking, a sign-in and a document of 200 KB.
PersonTally person_works_until(std::uint16_t port, const std::string& token,
                               const std::string& username, Clock::time_point until) {
  PersonTally out;
  const std::string his = "x-session-id: " + token + "\r\n";
  const std::string booking =
      std::string(R"({"company_id":")") + kCompany +
      R"(","id":0,"journal_id":"MEMO","description":"Kas","period_number":3,)"
      R"("fiscal_year":2025,"date":"2025-03-10","lines":[{"line_nr":1,"account_id":"1300",)"
      R"("effective_date":"2025-03-10","description":"kas","amount":"1.00",)"
      R"("debit_credit":"Debit"},{"line_nr":2,"account_id":"1100","effective_date":)"
      R"("2025-03-10","description":"bank","amount":"1.00","debit_credit":"Credit"}]})";
  const std::string document = form_of("file", "bon.pdf", "application/pdf", pdf_of(200'000));
  const auto note = [&](const char* what, const Answer& a) {
    ++out.asked;
    if (a.status / 100 == 2) {
      ++out.answered_2xx;
    } else {
      ++out.refused[std::string(what) + " " + std::to_string(a.status) + " " +
                    a.body.substr(0, 100)];
    }
  };
  while (Clock::now() < until) {
    const auto next = Clock::now() + std::chrono::seconds(2);
    note("booking", ask(port, "POST", std::string("/api/v1/journals/book?company_id=") + kCompany,
                        his + "content-type: application/json\r\n", booking));
    note("sign-in", ask(port, "POST", "/api/v1/auth/login", "content-type: application/json\r\n",
                        R"({"username":")" + username + R"(","password":"bench-password"})"));
    note("upload",
         ask(port, "POST", std::string("/api/v1/documents?company_id=") + kCompany,
             his + "content-type: multipart/form-data; boundary=" + kBoundary + "\r\n", document));
    std::this_thread::sleep_until(next);
  }
  return out;
}

// `logins` logins x 80 connections trickling for 60 s beside the person's
// work: whether all of his was answered 2xx (the goal `name`).
bool trickles_beside_person(std::uint16_t port, const std::vector<std::string>& tokens,
                            std::size_t logins, const std::string& person_token,
                            const std::string& person, const std::string& name) {
  std::vector<std::string> heads;
  for (std::size_t i = 0; i < logins; ++i) {
    heads.push_back(
        "POST /api/v1/journals/book?company_id=default HTTP/1.1\r\nhost: "
        "127.0.0.1\r\ncontent-type: application/json\r\nx-session-id: " +
        tokens[i] + "\r\ncontent-length: " + std::to_string(2 * 1024 * 1024) + "\r\n\r\n");
  }
  const auto until = Clock::now() + std::chrono::seconds(60);
  auto trickles = std::async(std::launch::async,
                             [&] { return trickle_again_until(port, heads, 80, until); });
  // The trickles hold what they may before the person begins.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const PersonTally work = person_works_until(port, person_token, person, until);
  const std::map<int, int> ended = trickles.get();
  std::printf("  %zu logins x 80 trickling, answered: %s\n", logins,
              statuses_text(ended).c_str());
  std::printf("  the person's work: %d of %d answered 2xx\n", work.answered_2xx, work.asked);
  for (const auto& [what, n] : work.refused) std::printf("    %dx %s\n", n, what.c_str());
  return bench::report_goal(name, "all 2xx",
                            std::to_string(work.answered_2xx) + " of " + std::to_string(work.asked),
                            work.asked > 0 && work.answered_2xx == work.asked);
}

// An MT940 statement of `count` entries; `tag` keeps its entries its own.
// Each pays invoice F<n> of relation R<n % 5000> ("Klant <n % 5000>"), as the
// company's sales name them.
std::string mt940_statement_of(std::size_t count, const std::string& tag, std::size_t first) {
  std::string out = "ABNANL2A\r\n940\r\nABNANL2A\r\n:20:" + tag +
                    "\r\n:25:NL91ABNA0417164300\r\n:28:" + tag + "/1\r\n:60F:C250101EUR1000,00\r\n";
  out.reserve(count * 260 + 256);
  long long cents = 100000;
  char buf[512];
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = first + i;
    const long long amount = 100 + static_cast<long long>((n * 7919) % 250000);
    cents += amount;
    const unsigned day = 1 + static_cast<unsigned>(i % 28);
    std::snprintf(buf, sizeof buf,
                  ":61:2503%02u03%02uC%lld,%02lldN654NONREF//%s-%zu\r\n"
                  ":86:/TRTP/SEPA OVERBOEKING/IBAN/NL20INGB%010zu/BIC/INGBNL2A/NAME/\r\n"
                  "Klant %zu/REMI/Factuur F%zu/EREF/%s-%zu\r\n",
                  day, day, amount / 100, amount % 100, tag.c_str(), i,
                  static_cast<std::size_t>(n % 10000000000ULL),
                  n % 5000, n, tag.c_str(), i);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ":62F:C250328EUR%lld,%02lld\r\n-\r\n", cents / 100, cents % 100);
  return out + buf;
}

// A CAMT.053 statement of `count` entries paying the company's invoices, as
// mt940_statement_of.
std::string camt_statement_of(std::size_t count, const std::string& tag, std::size_t first) {
  std::string out =
      "<?xml version='1.0' encoding='UTF-8'?>\n"
      "<Document xmlns='urn:iso:std:iso:20022:tech:xsd:camt.053.001.02'><BkToCstmrStmt>"
      "<GrpHdr><MsgId>" +
      tag +
      "</MsgId><CreDtTm>2025-12-31T23:00:00</CreDtTm></GrpHdr>"
      "<Stmt><Id>" +
      tag + "</Id><Acct><Id><IBAN>NL91ABNA0417164300</IBAN></Id><Ccy>EUR</Ccy></Acct>";
  out.reserve(count * 640 + 512);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = first + i;
    const std::string day = std::to_string(10 + i % 18);
    const long long amount = 100 + static_cast<long long>((n * 7919) % 250000);
    char money[32];
    std::snprintf(money, sizeof money, "%lld.%02lld", amount / 100, amount % 100);
    out += "<Ntry><Amt Ccy='EUR'>" + std::string(money) +
           "</Amt><CdtDbtInd>CRDT</CdtDbtInd><Sts>BOOK</Sts><BookgDt><Dt>2025-03-" + day +
           "</Dt></BookgDt><ValDt><Dt>2025-03-" + day +
           "</Dt></ValDt><NtryDtls><TxDtls><Refs><EndToEndId>" + tag + "-" + std::to_string(i) +
           "</EndToEndId></Refs><RltdPties><Dbtr><Nm>Klant " + std::to_string(n % 5000) +
           "</Nm></Dbtr><DbtrAcct><Id><IBAN>NL20INGB0001234567</IBAN></Id></DbtrAcct>"
           "</RltdPties><RmtInf><Ustrd>Factuur F" +
           std::to_string(n) + "</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>";
  }
  return out + "</Stmt></BkToCstmrStmt></Document>";
}

// The p-th percentile (0-100) of `ms`; 0 when empty.
double percentile_ms(std::vector<double> ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(ms.size() - 1) + 0.5);
  return ms[std::min(at, ms.size() - 1)];
}

// The seconds of an answer head's Retry-After; 0 when it has none.
int retry_after_of(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t at = lower.find("\r\nretry-after: ");
  return at == std::string::npos ? 0 : std::max(std::atoi(lower.c_str() + at + 15), 0);
}

// What one reader's open items got: each read is asked again as its coded
// refusal's Retry-After tells, up to twice; a read never answered 200 is
// refused.
struct ReadTally {
  int asked = 0;
  int answered = 0;
  int answered_after_retry = 0;  // answered only when asked again as told
  int coded_refusals = 0;        // 503s with an error key and Retry-After
  std::vector<double> ms;        // each try
  std::vector<double> whole_ms;  // each read answered, from its first try to its 200
  std::map<std::string, int> refused;  // "<status> <start of body>"
};

// Asks `target` every 0.5 s until `until`.
ReadTally read_every_half_second(std::uint16_t port, const std::string& target,
                                 const std::string& token, Clock::time_point until) {
  ReadTally out;
  while (Clock::now() < until) {
    const auto next = Clock::now() + std::chrono::milliseconds(500);
    ++out.asked;
    const auto first_try = Clock::now();
    for (int attempt = 0;; ++attempt) {
      const Answer a = ask(port, "GET", target, "x-session-id: " + token + "\r\n", "");
      out.ms.push_back(a.seconds * 1000.0);
      if (a.status == 200) {
        ++out.answered;
        if (attempt > 0) ++out.answered_after_retry;
        out.whole_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - first_try).count());
        break;
      }
      const int retry_after = retry_after_of(a.head);
      const bool coded = a.status == 503 && retry_after > 0 &&
                         a.body.find("\"error_key\"") != std::string::npos;
      if (coded) ++out.coded_refusals;
      if (!coded || attempt == 2) {
        ++out.refused[std::to_string(a.status) + " " + a.body.substr(0, 120)];
        break;
      }
      std::this_thread::sleep_for(std::chrono::seconds(retry_after));
    }
    std::this_thread::sleep_until(next);
  }
  return out;
}

// What the client's statements got: answered 2xx, refused 503 coded with
// Retry-After (waited out as told), or anything else.
struct UploadTally {
  int sent = 0;
  int answered_2xx = 0;
  int coded_refusals = 0;
  std::map<std::string, int> other;  // "<status> <start of body>"
  std::vector<std::string> lines;
};

// The client's statements, one after another until `until` (each a file
// of its own, so none is a duplicate of the last): 20,000, 5,000, 12,000
// CAMT entries and 10,000, 20,000 MT940 ones, over again. A coded refusal
// with Retry-After is waited out as told.
UploadTally statements_until(std::uint16_t port, const std::string& token,
                             Clock::time_point until) {
  struct Kind {
    bool camt;
    std::size_t entries;
  };
  const Kind kinds[] = {{true, 20'000}, {false, 10'000}, {true, 5'000}, {false, 20'000},
                        {true, 12'000}};
  UploadTally out;
  std::size_t first = 0;
  for (std::size_t i = 0; Clock::now() < until; ++i) {
    const Kind& kind = kinds[i % std::size(kinds)];
    const std::string tag = "STAPEL-" + std::to_string(i + 1);
    const std::string data = kind.camt ? camt_statement_of(kind.entries, tag, first)
                                       : mt940_statement_of(kind.entries, tag, first);
    first = (first + kind.entries) % 300'000;
    const std::string form =
        form_of("file", kind.camt ? "afschrift.xml" : "afschrift.sta",
                kind.camt ? "text/xml" : "text/plain", data);
    const Answer a =
        ask(port, "POST", std::string("/api/v1/bank/parse?company_id=") + kCompany,
            "x-session-id: " + token + "\r\ncontent-type: multipart/form-data; boundary=" +
                kBoundary + "\r\n",
            form);
    ++out.sent;
    const int retry_after = retry_after_of(a.head);
    char line[256];
    std::snprintf(line, sizeof line, "    %s of %zu entries (%.1f MB): %d after %.1f s",
                  kind.camt ? "CAMT.053" : "MT940", kind.entries,
                  static_cast<double>(data.size()) / 1e6, a.status, a.seconds);
    out.lines.emplace_back(line);
    if (a.status / 100 == 2) {
      ++out.answered_2xx;
    } else if (a.status == 503 && retry_after > 0 &&
               a.body.find("\"error_key\"") != std::string::npos) {
      ++out.coded_refusals;
      out.lines.back() += ", " + a.body.substr(0, 120);
      std::this_thread::sleep_for(std::chrono::seconds(retry_after));
    } else {
      ++out.other[std::to_string(a.status) + " " + a.body.substr(0, 120)];
      out.lines.back() += ", " + a.body.substr(0, 120);
    }
  }
  return out;
}

// A user of `company` in a group of its own holding `keys`, signed in as
// `session`.
bool add_company_reader(storage::Connection& conn, const std::string& company,
                        const std::string& user, const std::vector<std::string>& keys,
                        const std::string& session) {
  const std::string group = company + "-" + user;
  bool ok = bench::setup_exec(conn, "INSERT INTO groups (id, company_id, name) VALUES (?1, ?2, ?3)",
                              {group, company, user});
  for (const std::string& key : keys) {
    ok = ok && bench::setup_exec(conn,
                                 "INSERT INTO group_permissions (company_id, group_id, "
                                 "permission_key) VALUES (?1, ?2, ?3)",
                                 {company, group, key});
  }
  return ok &&
         bench::setup_exec(conn,
                           "INSERT INTO users (id, username, password_hash, display_name, role) "
                           "VALUES (?1, ?1, 'x', ?1, 'Boekhouder')",
                           {user}) &&
         bench::setup_exec(conn, "INSERT INTO user_companies (user_id, company_id) VALUES (?1, ?2)",
                           {user, company}) &&
         bench::setup_exec(conn,
                           "INSERT INTO user_groups (company_id, user_id, group_id) VALUES "
                           "(?1, ?2, ?3)",
                           {company, user, group}) &&
         bench::setup_exec(conn,
                           "INSERT INTO sessions (id, user_id, expires_at) VALUES (?1, ?2, "
                           "'9999-12-31T00:00:00+00:00')",
                           {tallvane::identity::session_token_digest(session), user});
}

// Another company's wholesale year: 10,000 sales of three lines to 500
// relations, its open items what its reader asks.
constexpr const char* kOtherCompany = "vaart";
bool insert_other_company(storage::Connection& conn, const std::string& reader_session) {
  constexpr int kBookings = 10'000;
  constexpr int kRelations = 500;
  constexpr int kAccounts = 40;
  if (!bench::setup_exec(conn, "BEGIN IMMEDIATE")) return false;
  const bool ok =
      bench::insert_wholesale_year(conn, kOtherCompany, "Vaart Bench BV", kAccounts) &&
      bench::insert_wholesale_relations(conn, kOtherCompany, kRelations) &&
      bench::insert_wholesale_sales(conn, kOtherCompany, kBookings, kRelations, kAccounts) &&
      add_company_reader(conn, kOtherCompany, "vaart-lezer", {"report.view"}, reader_session);
  if (!ok) {
    (void)conn.execute("ROLLBACK");
    return false;
  }
  return bench::setup_exec(conn, "COMMIT");
}

// One client's statements for 60 s beside the open items of a reader of
// another company and of a colleague of the same company: the goals.
void statements_beside_open_items(std::uint16_t port, const std::string& uploader,
                                  const std::string& other_reader,
                                  const std::string& colleague) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  auto uploads = std::async(std::launch::async, [&] { return statements_until(port, uploader, until); });
  // The colleague asks one relation's items (a person's look before he
  // books a payment); the other company's reader its whole list.
  auto same = std::async(std::launch::async, [&] {
    return read_every_half_second(
        port, std::string("/api/v1/bank/open-items?company_id=") + kCompany + "&relation_id=R00042",
        colleague, until);
  });
  const ReadTally other = read_every_half_second(
      port, std::string("/api/v1/bank/open-items?company_id=") + kOtherCompany, other_reader,
      until);
  const ReadTally mine = same.get();
  const UploadTally sent = uploads.get();
  for (const std::string& line : sent.lines) std::printf("%s\n", line.c_str());
  std::printf("  statements: %d sent, %d answered 2xx, %d coded refusals with Retry-After\n",
              sent.sent, sent.answered_2xx, sent.coded_refusals);
  for (const auto& [what, n] : sent.other) std::printf("    %dx %s\n", n, what.c_str());
  const auto report_reads = [](const char* who, const ReadTally& t) {
    std::printf(
        "  %s: %d of %d answered 200 (%d only when asked again as told; %d coded refusals with "
        "Retry-After), p50 %.0f ms, p99 %.0f ms, max %.0f ms of each try; p99 %.0f ms, max "
        "%.0f ms of each read to its 200\n",
        who, t.answered, t.asked, t.answered_after_retry, t.coded_refusals,
        percentile_ms(t.ms, 50), percentile_ms(t.ms, 99), percentile_ms(t.ms, 100),
        percentile_ms(t.whole_ms, 99), percentile_ms(t.whole_ms, 100));
    for (const auto& [what, n] : t.refused) std::printf("    %dx %s\n", n, what.c_str());
  };
  report_reads("another company's open items", other);
  report_reads("the same company's open items (one relation)", mine);
  // Another company's reader is never refused, not even once; a colleague
  // of the uploading company may be told to come back while its long write
  // runs, and is answered when he does.
  bench::goal_at_most("statements beside open items: another company's reads refused",
                      other.asked - other.answered + other.coded_refusals, 0, 0);
  bench::goal_at_most(
      "statements beside open items: the same company's reads not answered when asked again",
      mine.asked - mine.answered, 0, 0);
  bench::report_goal("statements beside open items: uploads 2xx or coded 503 with Retry-After",
                     "all",
                     std::to_string(sent.answered_2xx + sent.coded_refusals) + " of " +
                         std::to_string(sent.sent) + " (" + std::to_string(sent.coded_refusals) +
                         " refused)",
                     sent.sent > 0 && sent.other.empty());
  std::printf("  open items p99 to a read's 200: another company's %.0f ms, the same company's "
              "%.0f ms\n",
              percentile_ms(other.whole_ms, 99), percentile_ms(mine.whole_ms, 99));
}

// A client-portal user of the company in its Klant group alone (the
// company's own client is a reader too, whom the portal's upload refuses),
// signed in as `session`.
bool add_portal_client(storage::Connection& conn, const std::string& session) {
  const std::string company = kCompany;
  const std::string user = company + "-portaal";
  return bench::setup_exec(conn,
                           "INSERT INTO users (id, username, password_hash, display_name, role) "
                           "VALUES (?1, ?1, 'x', ?1, 'Boekhouder')",
                           {user}) &&
         bench::setup_exec(conn,
                           "INSERT INTO user_companies (user_id, company_id) VALUES (?1, ?2)",
                           {user, company}) &&
         bench::setup_exec(conn,
                           "INSERT INTO user_groups (company_id, user_id, group_id) VALUES "
                           "(?1, ?2, ?1 || '-Klant')",
                           {company, user}) &&
         bench::setup_exec(conn,
                           "INSERT INTO sessions (id, user_id, expires_at) VALUES (?1, ?2, "
                           "'9999-12-31T00:00:00+00:00')",
                           {tallvane::identity::session_token_digest(session), user});
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::init_bench_logging();
  const bool quick = argc > 1 && std::string(argv[1]) == "quick";
  const char* only = std::getenv("UPLOAD_PACE_LOADS");
  const std::string loads = only != nullptr && *only != '\0' ? std::string(" ") + only + " " : "";
  const auto runs = [&loads](const char* load) {
    return loads.empty() || loads.find(std::string(" ") + load + " ") != std::string::npos;
  };
  // Eight logins' 80 connections each, beside the uploads.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const std::optional<fs::path> program = bench::built_server_program("upload_pace_bench");
  if (!program) return 1;
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  std::optional<bench::MillionLineCallers> million;
  const std::string portal_client = tallvane::core::new_uuid_v4_simple();
  const std::string other_reader = tallvane::core::new_uuid_v4_simple();
  if (!bench::build_books_timed(
          *bench_db->db,
          [&](storage::Connection& conn) {
            million = bench::insert_million_line_company(conn, kCompany);
            return million && bench::give_admin_every_key(conn, kCompany) &&
                   add_portal_client(conn, portal_client) &&
                   insert_other_company(conn, other_reader);
          },
          std::string(kCompany) + ": 333,334 bookings of three lines (1,000,000 lines), " +
              kOtherCompany + ": 10,000")) {
    return 1;
  }
  {
    // The company's bookings were written straight into the tables: its
    // booking-number counter goes past them.
    auto conn = bench_db->db->acquire();
    if (!conn || !bench::setup_exec(
                     **conn,
                     "INSERT INTO sequences (company_id, name, value) SELECT ?1, "
                     "?2, MAX(id) FROM transactions WHERE company_id = ?1",
                     {std::string(kCompany), std::string(storage::kTransactionSequence)})) {
      return 1;
    }
  }
  // Uploaders of their own (a company's caller holds two places at most),
  // the trickling logins and the person beside them.
  std::vector<std::string> uploaders;
  for (int i = 1; i <= 8; ++i) {
    uploaders.push_back(bench::bench_user_like_admin(*bench_db->db, "zender-" + std::to_string(i)));
  }
  std::vector<std::string> tricklers;
  for (int i = 1; i <= 8; ++i) {
    tricklers.push_back(bench::bench_user_like_admin(*bench_db->db, "trage-" + std::to_string(i)));
  }
  const std::string person = "ander";
  const std::string person_token = bench::bench_user_like_admin(*bench_db->db, person);
  const auto empty = [](const std::string& t) { return t.empty(); };
  if (person_token.empty() || std::any_of(uploaders.begin(), uploaders.end(), empty) ||
      std::any_of(tricklers.begin(), tricklers.end(), empty)) {
    std::fprintf(stderr, "the loads' logins could not be made\n");
    return 1;
  }
  bench_db->db.reset();
  auto server = bench::start_server_process(*program, dir / "tallvane.db");
  if (!server) return 1;
  const std::uint16_t port = server->port;
  // Each credential seen signed in, so its large bodies are read at once.
  for (const std::string& token : uploaders) {
    ask(port, "GET", "/api/v1/auth/me", "x-session-id: " + token + "\r\n", "");
  }
  for (const std::string& token : tricklers) {
    ask(port, "GET", "/api/v1/auth/me", "x-session-id: " + token + "\r\n", "");
  }
  ask(port, "GET", "/api/v1/auth/me", "x-session-id: " + person_token + "\r\n", "");
  ask(port, "GET", "/api/v1/auth/me", "x-session-id: " + portal_client + "\r\n", "");
  ask(port, "GET", "/api/v1/auth/me", "x-session-id: " + other_reader + "\r\n", "");
  ask(port, "GET", "/api/v1/auth/me", "x-session-id: " + million->colleague + "\r\n", "");

  const std::string in_company = std::string("?company_id=") + kCompany;
  const auto phone_begun = Clock::now();
  std::future<int> lone;
  int ok = 0;
  if (runs("phone")) {
    std::printf("== phone uploads\n");
    // Beside everything, in another company: 5 MB at a phone's pace.
    const std::size_t lone_pace = quick ? 70'000 : kPhonePace;
    lone = std::async(std::launch::async, [&] {
      return send_uploads(port, {{"a document of 5 MB at " + std::to_string(lone_pace / 1000) +
                                      " KB/s (another company)",
                                  bench_db->token, "/api/v1/documents?company_id=default",
                                  form_of("file", "groot.pdf", "application/pdf", pdf_of(5'000'000)),
                                  lone_pace}});
    });
    ok = send_uploads(
        port,
        {{"a document of 200 KB at 8 KB/s (HTTP/1.1)", uploaders[0],
          "/api/v1/documents" + in_company,
          form_of("file", "bon.pdf", "application/pdf", pdf_of(200'000)), kPhonePace},
         {"a document of 200 KB at 8 KB/s (HTTP/2)", uploaders[1], "/api/v1/documents" + in_company,
          form_of("file", "bon.pdf", "application/pdf", pdf_of(200'000)), kPhonePace, true},
         {"a phone's capture of 200 KB at 8 KB/s", uploaders[2], "/api/v1/mobile-capture",
          form_of("photo", "bon.jpg", "image/jpeg", jpeg_of(200'000)), kPhonePace},
         {"a statement of 200 KB at 8 KB/s", uploaders[3], "/api/v1/bank/parse" + in_company,
          form_of("file", "afschrift.xml", "text/xml", statement_of(200'000, "S1")), kPhonePace}});
    ok += send_uploads(
        port,
        {{"a document of 1 MB at 40 KB/s", uploaders[4], "/api/v1/documents" + in_company,
          form_of("file", "bon.pdf", "application/pdf", pdf_of(1'000'000)), 40'000},
         {"a statement of 2 MB at 40 KB/s", uploaders[5], "/api/v1/bank/parse" + in_company,
          form_of("file", "afschrift.xml", "text/xml", statement_of(2'000'000, "S2")), 40'000},
         {"a document of 5 MB at 70 KB/s", uploaders[6], "/api/v1/documents" + in_company,
          form_of("file", "groot.pdf", "application/pdf", pdf_of(5'000'000)), 70'000},
         {"a client's upload of 200 KB at 8 KB/s", portal_client,
          "/api/v1/client/upload" + in_company,
          form_of("file", "factuur.pdf", "application/pdf", pdf_of(200'000)), kPhonePace}});
  }

  if (runs("trickling")) {
    std::printf("== four trickling\n");
    trickles_beside_person(port, tricklers, 4, person_token, person,
                           "four logins' trickled bodies: the person's work");
    std::printf("== eight trickling\n");
    trickles_beside_person(port, tricklers, 8, person_token, person,
                           "eight logins' trickled bodies: the person's work");
  }
  if (runs("statements")) {
    std::printf("== statements beside open items\n");
    statements_beside_open_items(port, uploaders[7], other_reader, million->colleague);
  }
  if (runs("phone")) {
    ok += lone.get();
    std::printf("phone uploads took %.0f s\n",
                std::chrono::duration<double>(Clock::now() - phone_begun).count());
    bench::report_goal("uploads of every route at a phone's pace answered 200", "9 of 9",
                       std::to_string(ok) + " of 9", ok == 9);
  }
  bench::stop_server_process(*server);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return bench::goals_exit_status();
}
