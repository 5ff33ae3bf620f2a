// Whom the memory budget refuses, through the real server program on a
// company of 1,000,000 lines (insert_million_line_company), one load after
// another, each while another person works:
//   reports          four people (the client-portal login, the bookkeeper,
//                    the colleague, the key's user by the key) each loop the
//                    year-end status and the liquidity forecast for 30 s;
//   unread HTTP/2    the same four keep 5 connections each of 128 streams of
//                    a bookings page (about 0.7 MB) unread at window 0, 20 s;
//   office           an office as it works, for 5 minutes (BUDGET_OFFICE_SECONDS
//                    for a shorter trial): twelve people, each his own login in
//                    the group of his role, six in this company and three in
//                    each of two of 30,000 lines, each looping his dashboard
//                    with every widget, lists and searches, bookings, reports
//                    and a preview, the open items, a setting saved, 5 MB
//                    documents, sign-ins, a statement, and now and then the
//                    audit file or the full export.
// The person working (the administrator) meanwhile signs in, saves a
// setting and books a memorial booking, each every 0.2 s. Per load: his
// answers by status, the server's peak resident memory (sampled every
// 100 ms and the kernel's peak) against its idle memory before the first
// load (each load starts once the server is back there, or after 30 s),
// and the four
// people's answers by status. Goals per load: every one of the person's
// requests answered 2xx (none 503), peak under idle + 1 GiB. The office has
// no person beside it: per kind of request its answers by status, its
// refusals by key and whether they carried Retry-After, and the memory's
// peak and settled figure against idle; goals: no booking, save, sign-in or
// upload refused, no read refused without Retry-After, peak under idle +
// 1 GiB.
//   budget_roads_bench [load ...]   (default: every load)
#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench_support.hpp"
#include "core/uuid.hpp"
#include "http/test_clients.hpp"
#include "identity/sessions.hpp"
#include "storage/permission_catalogue.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = tallvane::bench;
using Clock = std::chrono::steady_clock;

constexpr const char* kBudgetCompany = "begroting";
constexpr double kPeakAllowanceMib = 1024.0;

struct People {
  std::vector<httplib::Headers> four;                               // who fill the budget
  std::vector<std::pair<std::string, std::string>> four_h2[4];      // the same, as HTTP/2 headers
  std::string admin_token;                                          // the person working
};

std::string budget_statuses(const std::map<int, int>& by_status) {
  std::string out;
  for (const auto& [status, n] : by_status) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " × " + std::to_string(status);
  }
  return out.empty() ? "none" : out;
}

// The person's work until `until`: a sign-in, a setting saved and a
// booking, each every 0.2 s; his answers by status, and the first answer
// not 2xx of each kind.
std::map<int, int> person_works_until(std::uint16_t port, const std::string& token,
                                      Clock::time_point until,
                                      std::map<std::string, std::string>& refusals) {
  const std::string company = kBudgetCompany;
  auto booking_of = [&company] {
    return R"({"company_id":")" + company +
           R"(","id":0,"journal_id":"MEMO","description":"Kas","period_number":3,)"
      R"("fiscal_year":2025,"date":"2025-03-10","lines":[{"line_nr":1,"account_id":"1300",)"
      R"("effective_date":"2025-03-10","description":"kas","amount":"1.00",)"
      R"("debit_credit":"Debit"},{"line_nr":2,"account_id":"1100","effective_date":)"
      R"("2025-03-10","description":"bank","amount":"1.00","debit_credit":"Credit"}]})";
  };
  const std::string setting = R"({"company_id":")" + company +
                              R"(","key":"ui_density","value":"compact"})";
  struct Kind {
    std::string name;
    std::function<httplib::Result(httplib::Client&)> ask;
  };
  const httplib::Headers his = {{"x-session-id", token}};
  const std::vector<Kind> kinds = {
      {"sign-in",
       [](httplib::Client& c) {
         return c.Post("/api/v1/auth/login", R"({"username":"admin","password":"bench-password"})",
                       "application/json");
       }},
      {"setting",
       [&](httplib::Client& c) {
         return c.Post("/api/v1/settings?company_id=" + company, his, setting, "application/json");
       }},
      {"booking",
       [&](httplib::Client& c) {
         return c.Post("/api/v1/journals/book?company_id=" + company, his, booking_of(),
                       "application/json");
       }},
  };
  std::mutex mu;
  std::map<int, int> by_status;
  std::vector<std::thread> threads;
  for (const Kind& kind : kinds) {
    threads.emplace_back([&, kind] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(60, 0);
      auto next = Clock::now();
      while (Clock::now() < until) {
        auto answer = kind.ask(client);
        const int status = answer ? answer->status : 0;
        std::lock_guard lock(mu);
        ++by_status[status];
        if (status / 100 != 2) {
          refusals.try_emplace(kind.name, std::to_string(status) + " " +
                                              (answer ? answer->body.substr(0, 160) : ""));
        }
        next += std::chrono::milliseconds(200);
        std::this_thread::sleep_until(next);
      }
    });
  }
  for (auto& t : threads) t.join();
  return by_status;
}

// The four people loop the year-end status and the liquidity forecast.
std::string reports_until(std::uint16_t port, const People& p, Clock::time_point until) {
  const std::string company = kBudgetCompany;
  const std::vector<std::string> targets = {
      "/api/v1/yearend/status?company_id=" + company,
      "/api/v1/reports/liquidity-forecast?company_id=" + company,
  };
  std::mutex mu;
  std::map<int, int> by_status;
  std::vector<std::thread> threads;
  for (const httplib::Headers& who : p.four) {
    for (const std::string& target : targets) {
      threads.emplace_back([&, who, target] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(120, 0);
        while (Clock::now() < until) {
          auto answer = client.Get(target, who);
          const int status = answer ? answer->status : 0;
          {
            std::lock_guard lock(mu);
            ++by_status[status];
          }
          if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  return "their reports " + budget_statuses(by_status);
}

// The four people each keep 5 connections of 128 unread streams.
std::string unread_until(std::uint16_t port, const People& p, Clock::time_point until) {
  using Unread = tallvane::http::testing::UnreadH2Connection;
  const std::string page =
      std::string("/api/v1/transactions?company_id=") + kBudgetCompany + "&per_page=1000";
  std::atomic<int> heads{0};
  std::vector<std::thread> threads;
  for (const auto& who : p.four_h2) {
    for (int i = 0; i < 5; ++i) {
      threads.emplace_back([&, who] {
        Unread conn(port);
        for (int s = 0; s < 128; ++s) conn.get(page, who);
        conn.pump_until([&] { return Clock::now() >= until; },
                        std::chrono::duration_cast<std::chrono::seconds>(until - Clock::now()) +
                            std::chrono::seconds(1));
        heads += static_cast<int>(conn.count(Unread::Event::Kind::head));
      });
    }
  }
  for (auto& t : threads) t.join();
  return std::to_string(heads.load()) + " heads of 2560 unread streams";
}

// ---- The office -----------------------------------------------------------

// The two small companies of the office, 30,000 lines each.
constexpr const char* kOfficeSmall[] = {"kantoor-noord", "kantoor-zuid"};
constexpr int kSmallBookings = 10'000;  // three lines each
constexpr int kSmallRelations = 2'000;
constexpr int kOfficeAccounts = 120;
constexpr std::size_t kDocumentBytes = 5 * 1024 * 1024;

// One of the office's people: his own login and session in one company, in
// the company's group of his role (its keys the server's defaults).
struct OfficePerson {
  std::string username;
  std::string token;
  std::string company;
  std::string role;  // Admin, Boekhouder, Readonly or Klant
  // What the server lets his role do: a client uploads documents, a reader
  // only reads; only the administrator exports the whole administration.
  bool books() const { return role == "Admin" || role == "Boekhouder"; }
  bool uploads_documents() const { return books() || role == "Klant"; }
  bool exports_all() const { return role == "Admin"; }
};

// The office's twelve: six in the company of a million lines (its
// administrator, three bookkeepers, a reader, the client), three in each
// small one (an administrator, a bookkeeper, the client).
std::vector<OfficePerson> office_people_of(const std::string& large) {
  std::vector<OfficePerson> out;
  auto add = [&](const std::string& company, const std::string& role, int n) {
    std::string lower = role;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.push_back({company + "-kantoor-" + lower + "-" + std::to_string(n),
                   tallvane::core::new_uuid_v4(), company, role});
  };
  add(large, "Admin", 1);
  for (int n = 1; n <= 3; ++n) add(large, "Boekhouder", n);
  add(large, "Readonly", 1);
  add(large, "Klant", 1);
  for (const char* small : kOfficeSmall) {
    add(small, "Admin", 1);
    add(small, "Boekhouder", 1);
    add(small, "Klant", 1);
  }
  return out;
}

// A small company of the office: a wholesaler's year of 30,000 lines
// (10,000 sales of three lines to 2,000 relations).
bool insert_small_company(tallvane::storage::Connection& conn, const std::string& company) {
  if (!bench::setup_exec(conn, "BEGIN IMMEDIATE")) return false;
  bool ok = bench::insert_wholesale_year(conn, company, company + " Bench BV", kOfficeAccounts);
  ok = ok && bench::insert_wholesale_relations(conn, company, kSmallRelations);
  ok = ok && bench::setup_exec(conn,
                               "UPDATE relations SET name = 'Bakkerij Jansen' WHERE company_id = "
                               "?1 AND id = 'R00042'",
                               {company});
  ok = ok && bench::insert_wholesale_sales(conn, company, kSmallBookings, kSmallRelations,
                                           kOfficeAccounts);
  if (!ok) {
    (void)conn.execute("ROLLBACK");
    return false;
  }
  return bench::setup_exec(conn, "COMMIT");
}

// The people's groups (by role, with the server's default keys, beside
// those the company has already), users (the administrator's password) and
// sessions; bookings numbered after each company's.
bool insert_office_people(tallvane::storage::Connection& conn,
                          const std::vector<OfficePerson>& people) {
  bool ok = bench::setup_exec(conn, "BEGIN IMMEDIATE");
  std::set<std::string> companies;
  for (const OfficePerson& p : people) companies.insert(p.company);
  for (const std::string& company : companies) {
    for (const char* role : {"Admin", "Boekhouder", "Readonly", "Klant"}) {
      ok = ok && bench::setup_exec(conn,
                                   "INSERT OR IGNORE INTO groups (id, company_id, name) VALUES "
                                   "(?1 || '-' || ?2, ?1, ?2)",
                                   {company, std::string(role)});
      for (std::string_view key : tallvane::storage::default_group_permissions(role)) {
        ok = ok && bench::setup_exec(conn,
                                     "INSERT OR IGNORE INTO group_permissions (company_id, "
                                     "group_id, permission_key) SELECT ?1, id, ?3 FROM groups "
                                     "WHERE company_id = ?1 AND name = ?2",
                                     {company, std::string(role), std::string(key)});
      }
    }
    ok = ok && bench::setup_exec(conn,
                                 "INSERT OR REPLACE INTO sequences (company_id, name, value) "
                                 "SELECT ?1, 'transaction_id', MAX(id) FROM transactions "
                                 "WHERE company_id = ?1",
                                 {company});
  }
  for (const OfficePerson& p : people) {
    // The users table knows the four legacy roles; a client is a reader there.
    const std::string legacy = p.role == "Klant" ? "Readonly" : p.role;
    ok = ok && bench::setup_exec(conn,
                                 "INSERT INTO users (id, username, password_hash, display_name, "
                                 "role) SELECT ?1, ?1, password_hash, ?1, ?2 FROM users WHERE "
                                 "username = 'admin'",
                                 {p.username, legacy});
    ok = ok && bench::setup_exec(conn,
                                 "INSERT INTO user_companies (user_id, company_id) VALUES (?1, ?2)",
                                 {p.username, p.company});
    ok = ok && bench::setup_exec(conn,
                                 "INSERT INTO user_groups (company_id, user_id, group_id) SELECT "
                                 "?1, ?2, id FROM groups WHERE company_id = ?1 AND name = ?3",
                                 {p.company, p.username, p.role});
    ok = ok && bench::setup_exec(conn,
                                 "INSERT INTO sessions (id, user_id, expires_at) VALUES (?1, ?2, "
                                 "'9999-12-31T00:00:00+00:00')",
                                 {tallvane::identity::session_token_digest(p.token), p.username});
  }
  if (!ok) {
    (void)conn.execute("ROLLBACK");
    return false;
  }
  return bench::setup_exec(conn, "COMMIT");
}

// What the office's requests are, as the goals judge them.
enum class OfficeClass { must_pass, heavy_read, light_read };

// The answers of one kind of request: by status, and the refusals by key
// and whether they carried Retry-After.
struct KindTally {
  OfficeClass cls = OfficeClass::light_read;
  std::map<int, int> by_status;
  std::map<std::string, int> refusals;  // "<status> <key>, retry-after|no retry-after"
  int without_retry_after = 0;          // answers not 2xx without Retry-After
  std::string first_refused;
};

std::string error_key_of(const std::string& body) {
  const std::string tag = "\"error_key\":\"";
  const std::size_t at = body.find(tag);
  if (at == std::string::npos) return body.empty() ? "(no body)" : "(no key)";
  const std::size_t from = at + tag.size();
  return body.substr(from, body.find('"', from) - from);
}

class OfficeTally {
 public:
  void count(const std::string& kind, OfficeClass cls, const httplib::Result& answer) {
    std::lock_guard lock(mu_);
    KindTally& t = kinds_[kind];
    t.cls = cls;
    const int status = answer ? answer->status : 0;
    ++t.by_status[status];
    if (status / 100 == 2) return;
    const bool retry = answer && answer->has_header("Retry-After");
    const std::string key = answer ? error_key_of(answer->body) : "(no answer)";
    ++t.refusals[std::to_string(status) + " " + key +
                 (retry ? ", with Retry-After" : ", no Retry-After")];
    if (!retry) ++t.without_retry_after;
    if (t.first_refused.empty()) {
      t.first_refused = std::to_string(status) + " " +
                        (answer ? answer->body.substr(0, 200) : httplib::to_string(answer.error()));
    }
  }
  std::map<std::string, KindTally> kinds() const {
    std::lock_guard lock(mu_);
    return kinds_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, KindTally> kinds_;
};

struct OfficeWidget {
  std::string kind;
  std::string path;
  OfficeClass cls;
};

// The dashboard with every widget: the heavy ones (search, trial balance,
// action items, open items and their summary, year-end status, anomalies,
// the pinned custom reports, the liquidity forecast, the monthly trend, the
// missing bookings) and the light ones.
std::vector<OfficeWidget> office_dashboard(const std::string& company) {
  const std::string c = "company_id=" + company;
  std::vector<OfficeWidget> out;
  for (const auto& [kind, path] : std::vector<std::pair<std::string, std::string>>{
           {"widget search", "/api/v1/search?q=Jansen&" + c},
           {"widget trial balance", "/api/v1/reports/trial-balance?fiscal_year=2025&" + c},
           {"widget action items", "/api/v1/action-items?" + c},
           {"widget open items", "/api/v1/bank/open-items?" + c},
           {"widget open items summary", "/api/v1/bank/open-items/summary?" + c},
           {"widget year-end status", "/api/v1/yearend/status?" + c},
           {"widget anomalies", "/api/v1/anomalies?" + c},
           {"widget custom reports", "/api/v1/custom-reports/dashboard-data?" + c},
           {"widget liquidity forecast", "/api/v1/reports/liquidity-forecast?" + c},
           {"widget monthly trend", "/api/v1/reports/monthly-trend?fiscal_year=2025&" + c},
           {"widget missing bookings", "/api/v1/reports/missing-bookings?fiscal_year=2025&" + c},
           {"widget stats", "/api/v1/reports/stats?fiscal_year=2025&" + c}}) {
    out.push_back({kind, path, OfficeClass::heavy_read});
  }
  for (const auto& [kind, path] : std::vector<std::pair<std::string, std::string>>{
           {"widget me", "/api/v1/auth/me"},
           {"widget companies", "/api/v1/companies"},
           {"widget relations", "/api/v1/relations?" + c},
           {"widget ledger", "/api/v1/ledger?" + c},
           {"widget journals", "/api/v1/journals?" + c},
           {"widget bookings", "/api/v1/transactions?" + c},
           {"widget approvals", "/api/v1/approvals/pending-count?" + c}}) {
    out.push_back({kind, path, OfficeClass::light_read});
  }
  return out;
}

// A CSV statement of a few dozen lines, its texts the person's own.
std::string office_statement(const std::string& who, int n) {
  std::string out = "date,amount,description,name,iban\n";
  for (int i = 0; i < 40; ++i) {
    out += "2025-03-" + std::to_string(10 + i % 18) + "," + std::to_string(1 + i) +
           ".00,Betaling " + who + " " + std::to_string(n) + "-" + std::to_string(i) + ",Klant " +
           std::to_string(i) + ",\n";
  }
  return out;
}

// One person's working day until `until`: each round his dashboard (every
// widget at once over six connections, as a browser asks it), and from a
// second later, while its widgets still come in, one action after another
// a second apart, as far as his role lets him: the
// bookings list and a search, a booking, a report and a preview, the open
// items, a setting saved; every other round a 5 MB document, every third a
// sign-in, every fourth a statement, every sixth (his turn among the others)
// the audit file or the full export.
void office_person_until(std::uint16_t port, const OfficePerson& p, int index,
                         Clock::time_point until, OfficeTally& tally, const std::string& document) {
  const std::string c = "company_id=" + p.company;
  const httplib::Headers his = {{"x-session-id", p.token}};
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(180, 0);
  client.set_write_timeout(60, 0);
  const std::vector<OfficeWidget> widgets = office_dashboard(p.company);
  auto ask = [&](const std::string& kind, OfficeClass cls, auto&& request) {
    if (Clock::now() >= until) return;
    tally.count(kind, cls, request());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  const std::vector<std::string> reports = {"trial-balance", "balance-sheet", "profit-loss",
                                            "debtors", "aging", "comparison"};
  int booked = 0;
  for (int round = 0; Clock::now() < until; ++round) {
    // He starts working while the widgets still come in, as a browser
    // lets him.
    std::vector<std::thread> browser;
    for (int conn = 0; conn < 6; ++conn) {
      browser.emplace_back([&, conn] {
        httplib::Client tab("127.0.0.1", port);
        tab.set_read_timeout(180, 0);
        for (std::size_t w = static_cast<std::size_t>(conn); w < widgets.size(); w += 6) {
          tally.count(widgets[w].kind, widgets[w].cls, tab.Get(widgets[w].path, his));
        }
      });
    }
    struct JoinAtEnd {
      std::vector<std::thread>& threads;
      ~JoinAtEnd() {
        for (auto& t : threads) t.join();
      }
    } join_at_end{browser};
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ask("bookings list", OfficeClass::light_read, [&] {
      return client.Get("/api/v1/transactions?per_page=100&page=" + std::to_string(1 + round % 5) +
                            "&" + c,
                        his);
    });
    ask("search", OfficeClass::heavy_read,
        [&] { return client.Get("/api/v1/transactions?search=Jansen&" + c, his); });
    if (p.books()) {
      ask("booking", OfficeClass::must_pass, [&] {
        const std::string body =
            R"({"company_id":")" + p.company +
            R"(","id":0,"journal_id":"MEMO","description":"Kas )" + p.username + " " +
            std::to_string(++booked) +
            R"(","period_number":3,"fiscal_year":2025,"date":"2025-03-10","lines":[{"line_nr":1,)"
            R"("account_id":"1300","effective_date":"2025-03-10","description":"kas","amount":)"
            R"("1.00","debit_credit":"Debit"},{"line_nr":2,"account_id":"1100","effective_date":)"
            R"("2025-03-10","description":"bank","amount":"1.00","debit_credit":"Credit"}]})";
        return client.Post("/api/v1/journals/book?" + c, his, body, "application/json");
      });
    }
    ask("report", OfficeClass::heavy_read, [&] {
      return client.Get("/api/v1/reports/" + reports[(index + round) % reports.size()] +
                            "?fiscal_year=2025&" + c,
                        his);
    });
    if (p.books()) ask("report preview", OfficeClass::heavy_read, [&] {
      return client.Post(
          "/api/v1/custom-reports/preview?" + c, his,
          R"({"config":{"rows":{"type":"account"},"columns":{"type":"period","granularity":)"
          R"("month"},"measure":"debit_minus_credit","filter":{"date_range":{"from":)"
          R"("2025-01-01","to":"2025-12-31"}}}})",
          "application/json");
    });
    ask("open items", OfficeClass::heavy_read,
        [&] { return client.Get("/api/v1/bank/open-items?" + c, his); });
    if (p.books()) ask("setting", OfficeClass::must_pass, [&] {
      return client.Post("/api/v1/settings?" + c, his,
                         R"({"company_id":")" + p.company + R"(","key":"ui_density","value":")" +
                             (round % 2 == 0 ? "compact" : "comfortable") + "\"}",
                         "application/json");
    });
    if (p.uploads_documents() && round % 2 == index % 2) {
      ask("document upload", OfficeClass::must_pass, [&] {
        httplib::MultipartFormDataItems items = {
            {"file", document, "factuur-" + std::to_string(round) + ".pdf", "application/pdf"}};
        return client.Post("/api/v1/documents?" + c, his, items);
      });
    }
    if (round % 3 == index % 3) {
      ask("sign-in", OfficeClass::must_pass, [&] {
        return client.Post("/api/v1/auth/login",
                           R"({"username":")" + p.username + R"(","password":"bench-password"})",
                           "application/json");
      });
    }
    if (p.books() && round % 4 == index % 4) {
      ask("statement upload", OfficeClass::must_pass, [&] {
        httplib::MultipartFormDataItems items = {
            {"file", office_statement(p.username, round), "afschrift.csv", "text/csv"}};
        return client.Post("/api/v1/bank/parse?" + c, his, items);
      });
    }
    if (round % 6 == index % 6) {
      ask("audit file", OfficeClass::heavy_read,
          [&] { return client.Get("/api/v1/xaf/export?year=2025&" + c, his); });
    } else if (p.exports_all() && round % 6 == (index + 3) % 6) {
      ask("full export", OfficeClass::heavy_read,
          [&] { return client.Get("/api/v1/exports/full?" + c, his); });
    }
  }
}

const char* office_class_name(OfficeClass cls) {
  switch (cls) {
    case OfficeClass::must_pass: return "write";
    case OfficeClass::heavy_read: return "heavy read";
    case OfficeClass::light_read: return "light read";
  }
  return "";
}

// The office for `until`: its people's answers per kind, and its two goals
// on them (the memory goal is the load's own, as for the others).
std::string office_until(std::uint16_t port, const std::vector<OfficePerson>& people,
                         Clock::time_point until) {
  // A document as a scanner makes one: 5 MB that do not compress.
  std::string document = "%PDF-1.4\n";
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  while (document.size() < kDocumentBytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    document.push_back(static_cast<char>(x & 0xff));
  }
  OfficeTally tally;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < people.size(); ++i) {
    threads.emplace_back([&, i] {
      // Not all at the same second: each comes in a little after the other.
      std::this_thread::sleep_for(std::chrono::milliseconds(700 * static_cast<int>(i)));
      office_person_until(port, people[i], static_cast<int>(i), until, tally, document);
    });
  }
  for (auto& t : threads) t.join();
  int must_pass = 0;
  int must_pass_refused = 0;
  int read_refusals = 0;
  int read_refusals_bare = 0;
  std::string out = "the office's answers per kind:";
  for (const auto& [kind, t] : tally.kinds()) {
    int all = 0;
    int refused = 0;
    for (const auto& [status, n] : t.by_status) {
      all += n;
      if (status / 100 != 2) refused += n;
    }
    if (t.cls == OfficeClass::must_pass) {
      must_pass += all;
      must_pass_refused += refused;
    } else {
      read_refusals += refused;
      read_refusals_bare += t.without_retry_after;
    }
    out += "\n  " + kind + " (" + office_class_name(t.cls) + "): " + budget_statuses(t.by_status);
    for (const auto& [why, n] : t.refusals) out += "\n    " + std::to_string(n) + " × " + why;
    if (!t.first_refused.empty()) out += "\n    first: " + t.first_refused;
  }
  out += "\n  refused in all: " + std::to_string(must_pass_refused + read_refusals) + " (" +
         std::to_string(must_pass_refused) + " of the bookings, saves, sign-ins and uploads)";
  bench::report_goal("office: bookings, saves, sign-ins and uploads refused", "0 refused",
                     std::to_string(must_pass_refused) + " of " + std::to_string(must_pass),
                     must_pass > 0 && must_pass_refused == 0);
  bench::report_goal("office: reads refused without Retry-After", "0",
                     std::to_string(read_refusals_bare) + " of " + std::to_string(read_refusals) +
                         " refused",
                     read_refusals_bare == 0);
  return out;
}

// The office's length: 5 minutes, or BUDGET_OFFICE_SECONDS for a trial.
std::chrono::seconds office_length() {
  if (const char* text = std::getenv("BUDGET_OFFICE_SECONDS"); text != nullptr && *text != 0) {
    return std::chrono::seconds(std::max(10, std::atoi(text)));
  }
  return std::chrono::seconds(300);
}

struct BudgetLoad {
  std::string name;
  std::chrono::seconds length;
  std::function<std::string(Clock::time_point)> run;
  // The administrator works beside it (the office is its own people).
  bool with_person = true;
};

// Waits (at most 30 s) until the server's resident memory is back within
// 8 MiB of `idle`; what it holds then.
double settled_memory(pid_t pid, double idle) {
  const auto until = Clock::now() + std::chrono::seconds(30);
  double now = bench::process_memory(pid).resident_mib;
  while (now > idle + 8 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    now = bench::process_memory(pid).resident_mib;
  }
  return now;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::init_bench_logging();
  std::set<std::string> only(argv + 1, argv + argc);
  const std::optional<fs::path> program = bench::built_server_program("budget_roads_bench");
  if (!program) return 1;
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  std::optional<bench::MillionLineCallers> million;
  if (!bench::build_books_timed(
          *bench_db->db,
          [&](tallvane::storage::Connection& conn) {
            million = bench::insert_million_line_company(conn, kBudgetCompany);
            // The person's bookings are numbered after the company's.
            return million && bench::give_admin_every_key(conn, kBudgetCompany) &&
                   bench::setup_exec(conn,
                                     "INSERT OR REPLACE INTO sequences (company_id, name, value) "
                                     "SELECT ?1, 'transaction_id', MAX(id) FROM transactions "
                                     "WHERE company_id = ?1",
                                     {std::string(kBudgetCompany)});
          },
          std::string(kBudgetCompany) + ": 333,334 bookings of three lines (1,000,000 lines)")) {
    return 1;
  }
  const std::vector<OfficePerson> office = office_people_of(kBudgetCompany);
  if (!bench::build_books_timed(
          *bench_db->db,
          [&](tallvane::storage::Connection& conn) {
            for (const char* small : kOfficeSmall) {
              if (!insert_small_company(conn, small)) return false;
            }
            return insert_office_people(conn, office);
          },
          "the office: two companies of 10,000 bookings of three lines (30,000 lines), twelve "
          "people")) {
    return 1;
  }
  People people;
  people.four = {{{"x-session-id", million->client}},
                 {{"x-session-id", million->bookkeeper}},
                 {{"x-session-id", million->colleague}},
                 {{"authorization", "Bearer " + million->key}}};
  people.four_h2[0] = {{"x-session-id", million->client}};
  people.four_h2[1] = {{"x-session-id", million->bookkeeper}};
  people.four_h2[2] = {{"x-session-id", million->colleague}};
  people.four_h2[3] = {{"authorization", "Bearer " + million->key}};
  people.admin_token = bench_db->token;
  bench_db->db.reset();
  auto server = bench::start_server_process(*program, dir / "tallvane.db");
  if (!server) return 1;
  const std::uint16_t port = server->port;
  // A refused upload's connection may close under the client still sending.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<BudgetLoad> loads = {
      {"reports", std::chrono::seconds(30),
       [&](Clock::time_point until) { return reports_until(port, people, until); }},
      {"unread HTTP/2", std::chrono::seconds(20),
       [&](Clock::time_point until) { return unread_until(port, people, until); }},
      {"office", office_length(),
       [&](Clock::time_point until) { return office_until(port, office, until); }, false},
  };
  // Each load is judged against what the server held idle before the
  // first: the load before may not have let go of all it took. It starts
  // once the server is back there (or has kept the rest for 30 s).
  const double idle = bench::process_memory(server->pid).resident_mib;
  for (const BudgetLoad& load : loads) {
    if (!only.empty() && only.count(load.name) == 0) continue;
    const double at_start = settled_memory(server->pid, idle);
    const bool peak_reset = bench::reset_peak_memory(server->pid);
    std::atomic<bool> stop{false};
    std::atomic<double> sampled_peak{at_start};
    std::thread sampler([&] {
      while (!stop.load()) {
        const double now = bench::process_memory(server->pid).resident_mib;
        if (now > sampled_peak.load()) sampled_peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto until = Clock::now() + load.length;
    std::string saw;
    std::thread fill([&] { saw = load.run(until); });
    std::map<std::string, std::string> refusals;
    std::map<int, int> his;
    if (load.with_person) {
      // The person starts once the load has filled what it fills.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      his = person_works_until(port, people.admin_token, until, refusals);
    }
    fill.join();
    stop = true;
    sampler.join();
    const bench::ProcessMemory at_end = bench::process_memory(server->pid);
    const double peak = std::max(sampled_peak.load(), peak_reset ? at_end.peak_mib : 0.0);
    if (!load.with_person) {
      const double settled = settled_memory(server->pid, idle);
      std::printf("%s for %lld s: %s\n  memory idle %.0f MiB (at its start %.0f), peak %.0f "
                  "(+%.0f), settled %.0f (+%.0f)\n",
                  load.name.c_str(), static_cast<long long>(load.length.count()), saw.c_str(),
                  idle, at_start, peak, peak - idle, settled, settled - idle);
      bench::goal_at_most(load.name + ": peak memory over idle", peak - idle, kPeakAllowanceMib, 0,
                          " MiB", true);
      continue;
    }
    int answered = 0;
    int not_2xx = 0;
    for (const auto& [status, n] : his) {
      answered += n;
      if (status / 100 != 2) not_2xx += n;
    }
    std::printf("%s for %lld s: %s; the person's requests %s; memory idle %.0f MiB (at its "
                "start %.0f), peak %.0f (+%.0f)\n",
                load.name.c_str(), static_cast<long long>(load.length.count()), saw.c_str(),
                budget_statuses(his).c_str(), idle, at_start, peak, peak - idle);
    for (const auto& [kind, first] : refusals) {
      std::printf("  %s first refused: %s\n", kind.c_str(), first.c_str());
    }
    bench::report_goal(load.name + ": the person's sign-ins, saves and bookings", "all 2xx",
                       std::to_string(answered - not_2xx) + " of " + std::to_string(answered),
                       answered > 0 && not_2xx == 0);
    bench::goal_at_most(load.name + ": peak memory over idle", peak - idle, kPeakAllowanceMib, 0,
                        " MiB", true);
  }
  bench::stop_server_process(*server);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return bench::goals_exit_status();
}
