// Whether a long writer starves the others. Eight clients book in company
// `default` through the real server (POST /api/v1/journals/book, each on a
// kept-alive connection), first alone, then while each long writer in turn
// runs through the API in another company of 100,000 bookings (300,000
// lines):
//   - scenario creation (POST /api/v1/scenarios) and deletion of it;
//   - a bulk edit moving the 100,000 receivable lines to another account;
//   - a bulk attachment of one small document to each of the 100,000 bookings;
//   - a bulk margin recompute of the year's months over 100,000 margin goods;
//   - the purge of a company of the same size (POST /api/v1/companies/purge);
//   - an XAF import of 30,000 bookings into a new company (POST
//     /api/v1/xaf/import), of a file exported before from a company of that size;
//   - a dry-run CSV import of 100,000 relations (POST
//     /api/v1/imports/csv/relations?dry_run=true);
//   - three downloads of the wholesaler's audit file (GET /api/v1/xaf/export)
//     read at a byte a second, with another user's accountant bundle asked
//     meanwhile (goal: 200);
//   - two statement uploads of 50,000 entries back to back (POST
//     /api/v1/bank/parse).
// Per writer it prints how long the writer took, the bookings made meanwhile,
// their 5xx count (goal 0) and their 99th percentile against the one alone
// (goal at most 3x).
// Then the heavy readers, each on a company of 1,000,000 lines while the
// clients book in `default` and another user asks GET /api/v1/auth/me:
//   - twenty searches at once by one client-portal user;
//   - twenty custom-report previews at once by one bookkeeper;
//   - one API key on 48 connections sending as fast as it is answered.
// Per reader it prints the heavy requests answered in full, refused with the
// coded 503 (or, for the key, the coded 429) and otherwise (goal 0), and the
// light requests' 99th percentile against alone: auth/me under 50 ms, the
// bookings at most 3x and no 5xx.
//   contention_bench           the long writers, then the heavy readers
//   contention_bench readers   the heavy readers only
//   contention_bench
//   CONTENTION_BENCH_ONLY=exports_uploads contention_bench   (only the last two)
//   CONTENTION_BENCH_MEMORY_UPLOADS=40 ...   (then forty more uploads, and the
//                                             resident memory after them)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_support.hpp"
#include "core/json.hpp"
#include "core/password.hpp"
#include "core/uuid.hpp"
#include "api/app_state.hpp"
#include "api/router.hpp"
#include "http/server.hpp"
#include "platform/allocator.hpp"
#include "storage/db.hpp"
#include "web/app.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = tallvane::storage;

constexpr int kClients = 8;
constexpr int kCbBookings = 100000;  // three lines each
constexpr int kCbRelations = 2000;
constexpr int kCbAccounts = 120;  // the first half balance-sheet accounts
constexpr auto kAloneRun = std::chrono::seconds(5);
// Bookings go on this long before a writer starts, so its whole run is covered.
constexpr auto kLeadIn = std::chrono::milliseconds(500);
constexpr double kTailGoal = 3.0;

// The goal line of one run beside the bookings: it answered, the bookings
// meanwhile had no 5xx and their p99 at most kTailGoal x the p99 alone.
bool report_beside_bookings(const std::string& name, bool answered, int answer_status,
                            int server_errors, double ratio) {
  namespace bench = tallvane::bench;
  return bench::report_goal(
      name, "answered, bookings 5xx 0 and p99 <= " + bench::goal_figure(kTailGoal, 1, "x") + " alone",
      "answered " + std::to_string(answer_status) + ", bookings 5xx " +
          std::to_string(server_errors) + " and p99 " + bench::goal_figure(ratio, 2, "x"),
      answered && server_errors == 0 && ratio <= kTailGoal);
}

const char* kBookingBody =
    R"({"company_id":"default","id":0,"journal_id":"MEMO","description":"Bench","period_number":3,)"
    R"("fiscal_year":2024,"date":"2024-03-10","lines":[{"line_nr":1,"account_id":"4000",)"
    R"("effective_date":"2024-03-10","description":"kosten","amount":"100.00","debit_credit":"Debit"},)"
    R"({"line_nr":2,"account_id":"1100","effective_date":"2024-03-10","description":"bank",)"
    R"("amount":"100.00","debit_credit":"Credit"}]})";

// A wholesaler: booking i on day i % 365 of 2025, a sale to relation i %
// 2,000: the receivable 1300 debited (line 1), a revenue account credited
// (line 2) and VAT 1600 (line 3).
bool build_cb_books(storage::Connection& conn, const std::string& company) {
  namespace bench = tallvane::bench;
  if (!bench::setup_exec(conn, "BEGIN IMMEDIATE")) return false;
  bool ok = bench::insert_wholesale_year(conn, company, company + " Bench BV", kCbAccounts);
  ok = ok && bench::insert_wholesale_relations(conn, company, kCbRelations);
  ok = ok && bench::insert_wholesale_sales(conn, company, kCbBookings, kCbRelations, kCbAccounts);
  // The administrator in the company's own Admin group, with the keys of the
  // bulk edit and of the relations' import.
  ok = ok && bench::setup_exec(conn,
                               "INSERT INTO groups (id, company_id, name) VALUES (?1 || "
                               "'-admin', ?1, 'Admin')",
                               {company});
  ok = ok && bench::setup_exec(conn,
                               "INSERT INTO group_permissions (company_id, group_id, "
                               "permission_key) VALUES (?1, ?1 || '-admin', 'booking.update'), "
                               "(?1, ?1 || '-admin', 'relations.manage')",
                               {company});
  ok = ok && bench::setup_exec(conn,
                               "INSERT INTO user_groups (company_id, user_id, group_id) SELECT "
                               "?1, id, ?1 || '-admin' FROM users WHERE username = 'admin'",
                               {company});
  ok = ok && bench::setup_exec(conn,
                               "INSERT INTO sequences (company_id, name, value) VALUES (?1, "
                               "'transaction_id', ?2)",
                               {company, std::int64_t{kCbBookings}});
  if (!ok) {
    (void)conn.execute("ROLLBACK");
    return false;
  }
  return bench::setup_exec(conn, "COMMIT");
}

struct Bookings {
  std::vector<double> ms;
  int server_errors = 0;
  int other_failures = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The booking clients' own sessions, when main made them: eight people book,
// each within their own share of the requests in progress; `token`, the one
// the long writers call with, otherwise.
std::vector<std::string> g_client_tokens;

// Eight clients booking until `during` returns (after the lead-in).
Bookings book_while(std::uint16_t port, const std::string& token,
                    const std::function<void()>& during) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  Bookings all;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_read_timeout(60, 0);
      const std::string& mine_token =
          static_cast<std::size_t>(i) < g_client_tokens.size() ? g_client_tokens[i] : token;
      const httplib::Headers headers = {{"x-session-id", mine_token}};
      Bookings mine;
      while (!stop.load()) {
        const auto start = std::chrono::steady_clock::now();
        auto answer =
            client.Post("/api/v1/journals/book", headers, kBookingBody, "application/json");
        const double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - start)
                              .count();
        if (!answer) {
          ++mine.other_failures;
          continue;
        }
        mine.ms.push_back(ms);
        if (answer->status >= 500) {
          ++mine.server_errors;
        } else if (answer->status != 200) {
          ++mine.other_failures;
        }
      }
      std::lock_guard lock(mu);
      all.ms.insert(all.ms.end(), mine.ms.begin(), mine.ms.end());
      all.server_errors += mine.server_errors;
      all.other_failures += mine.other_failures;
    });
  }
  std::this_thread::sleep_for(kLeadIn);
  during();
  stop = true;
  for (auto& c : clients) c.join();
  return all;
}

// A server on the bench's database with the product's body rules (the upload
// routes' limits and admission); nothing when it does not start.
struct UploadServer {
  std::unique_ptr<tallvane::http::Server> server;
  std::uint16_t port = 0;
};
std::optional<UploadServer> start_upload_server(const std::shared_ptr<storage::Pool>& pool) {
  tallvane::api::ApiApplication app =
      tallvane::api::build_api_application(tallvane::api::make_app_state(pool, false));
  tallvane::http::ServerOptions options;
  tallvane::api::set_api_body_rules(
      options, tallvane::web::compose_upload_admission(std::move(app.upload_admission)));
  UploadServer out;
  out.server = std::make_unique<tallvane::http::Server>(options,
                                                         std::move(app.router).into_handler());
  auto started = out.server->start();
  if (!started) {
    std::fprintf(stderr, "server: %s\n", started.error().c_str());
    return std::nullopt;
  }
  out.port = *started;
  return out;
}

// The XAF import: a company of 30,000 bookings (the wholesaler's first
// 30,000 sales) is exported through the API as an audit file, and that file
// is imported through the API into a new company while the clients book.
// The upload is larger than the default body limit: the API is served here
// with the product's body rules (the upload routes' limits and admission),
// and the bookings alone are measured again on it. The dry-run CSV import
// (an upload too) follows on the same server. Prints each run as the other
// writers'; true when their goals are met.
bool run_xaf_import(const std::shared_ptr<storage::Pool>& pool, const std::string& token,
                    const fs::path& dir) {
  namespace bench = tallvane::bench;
  storage::Pool& db = *pool;
  auto started = start_upload_server(pool);
  if (!started) return false;
  tallvane::http::Server& server = *started->server;
  const std::uint16_t port = started->port;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  constexpr int kXafBookings = 30000;
  const std::string source = "xafbron";
  if (!bench::build_books_timed(
          db,
          [&](storage::Connection& conn) {
            if (!bench::setup_exec(conn, "BEGIN IMMEDIATE")) return false;
            bool ok = bench::insert_wholesale_year(conn, source, "Xafbron Bench BV", kCbAccounts);
            ok = ok && bench::setup_exec(conn,
                                         "INSERT INTO relations (company_id, id, name) WITH "
                                         "RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 "
                                         "FROM n WHERE i + 1 < ?2) SELECT ?1, printf('R%05d', "
                                         "i), 'Klant ' || i FROM n",
                                         {source, std::int64_t{kCbRelations}});
            ok = ok && bench::insert_wholesale_sales(conn, source, kXafBookings, kCbRelations,
                                                     kCbAccounts);
            // The administrator may export it: its Admin group with the export's key.
            ok = ok && bench::setup_exec(conn,
                                         "INSERT INTO groups (id, company_id, name) VALUES (?1 || "
                                         "'-admin', ?1, 'Admin')",
                                         {source});
            ok = ok && bench::setup_exec(conn,
                                         "INSERT INTO group_permissions (company_id, group_id, "
                                         "permission_key) VALUES (?1, ?1 || '-admin', "
                                         "'report.export')",
                                         {source});
            ok = ok && bench::setup_exec(conn,
                                         "INSERT INTO user_groups (company_id, user_id, group_id) "
                                         "SELECT ?1, id, ?1 || '-admin' FROM users WHERE username "
                                         "= 'admin'",
                                         {source});
            if (!ok) {
              (void)conn.execute("ROLLBACK");
              return false;
            }
            return bench::setup_exec(conn, "COMMIT");
          },
          source + ": 30,000 bookings of three lines to export")) {
    return false;
  }
  const fs::path file = dir / "xafbron-2025.xaf";
  const std::string exported = bench::command_output(
      "curl -s -o '" + file.string() + "' -w '%{http_code}' -H 'x-session-id: " + token + "' '" +
      base + "/api/v1/xaf/export?company_id=" + source + "&year=2025' 2>&1");
  if (exported != "200") {
    std::ifstream in(file);
    const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::fprintf(stderr, "the XAF export answered %s: %s\n", exported.c_str(),
                 body.substr(0, 300).c_str());
    return false;
  }
  std::error_code ec;
  std::printf("audit file of %s: %.1f MB\n", source.c_str(),
              static_cast<double>(fs::file_size(file, ec)) / 1e6);

  const Bookings alone =
      book_while(port, token, [] { std::this_thread::sleep_for(kAloneRun); });
  const double alone_p99 = percentile(alone.ms, 0.99);
  std::printf("alone, with the upload routes' body rules: %zu bookings, 5xx %d, p99 %.1f ms\n",
              alone.ms.size(), alone.server_errors, alone_p99);

  // One upload through curl while the clients book, printed as the other
  // writers' runs; true when its goals are met.
  const fs::path answer_file = dir / "upload-answer.json";
  auto upload_while_booking = [&](const std::string& name, const std::string& form,
                                  const std::string& target) {
    bench::CurlAnswer answer;
    const Bookings during = book_while(port, token, [&] {
      std::istringstream out(bench::command_output(
          "curl -s -X POST -o '" + answer_file.string() +
          "' -w '%{http_code} %{time_total}' -H 'x-session-id: " + token + "' -F '" + form +
          "' '" + base + target + "' 2>&1"));
      double seconds = 0;
      if (out >> answer.status >> seconds) answer.ms = seconds * 1000.0;
      std::ifstream in(answer_file);
      answer.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
    const double p99 = percentile(during.ms, 0.99);
    const double ratio = alone_p99 > 0 ? p99 / alone_p99 : 0;
    const bool ok = answer.status == 200 && alone.server_errors == 0 &&
                    during.server_errors == 0 && ratio <= kTailGoal;
    std::printf(
        "%s: answered %d in %.0f ms; %zu bookings meanwhile, 5xx %d, other failures %d, p99 "
        "%.1f ms, worst %.1f ms, %.2fx the p99 alone (goal 5xx 0 and at most %.1fx: %s)\n",
        name.c_str(), answer.status, answer.ms, during.ms.size(), during.server_errors,
        during.other_failures, p99, percentile(during.ms, 1.0), ratio, kTailGoal,
        ok ? "met" : "NOT met");
    report_beside_bookings(name, answer.status == 200 && alone.server_errors == 0, answer.status,
                           during.server_errors, ratio);
    if (answer.status != 200) {
      std::fprintf(stderr, "%s answered: %s\n", name.c_str(), answer.body.substr(0, 300).c_str());
    }
    return ok;
  };
  bool ok = upload_while_booking("an XAF import of 30,000 bookings",
                                 "file=@" + file.string() + ";type=application/xml",
                                 "/api/v1/xaf/import?company_id=xafimport");
  // A dry run of the largest CSV import: 100,000 relations, the
  // wholesaler's 2,000 among them changed.
  const fs::path csv = dir / "relaties.csv";
  {
    std::ofstream out(csv);
    // Short names: the file stays within the import route's body limit.
    out << "id;naam\n";
    for (int i = 0; i < 100000; ++i) {
      out << "R" << std::setw(5) << std::setfill('0') << i << ";N" << i << "\n";
    }
  }
  ok = upload_while_booking("a dry-run CSV import of 100,000 relations",
                            "file=@" + csv.string() + ";type=text/csv",
                            "/api/v1/imports/csv/relations?company_id=groothandel&dry_run=true") &&
       ok;
  server.stop();
  return ok;
}

// --- Heavy readers -------------------------------------------------------

constexpr const char* kHeavyCompany = "zwaar";
constexpr auto kReaderRun = std::chrono::seconds(10);
constexpr int kHeavyAtOnce = 20;
constexpr int kBusyKeyConnections = 48;
constexpr double kMeGoalMs = 50.0;

using HeavyCallers = tallvane::bench::MillionLineCallers;

// The light requests of a run: the clients' bookings and auth/me of another user.
struct LightRequests {
  Bookings bookings;
  std::vector<double> me_ms;
  int me_failures = 0;
};

LightRequests light_while(std::uint16_t port, const std::string& booking_token,
                          const std::string& me_token, const std::function<void()>& during) {
  std::atomic<bool> stop{false};
  LightRequests out;
  std::thread me([&] {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_read_timeout(60, 0);
    const httplib::Headers headers = {{"x-session-id", me_token}};
    while (!stop.load()) {
      const auto start = std::chrono::steady_clock::now();
      auto answer = client.Get("/api/v1/auth/me", headers);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      if (!answer || answer->status != 200) {
        ++out.me_failures;
      } else {
        out.me_ms.push_back(ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  out.bookings = book_while(port, booking_token, during);
  stop = true;
  me.join();
  return out;
}

// What a heavy reader's requests got.
struct HeavyAnswers {
  int full = 0;
  int refused = 0;  // the coded 503 (429 for the key)
  int other = 0;
  std::string first_other;
};

// `callers` threads, each sending `send` until the run is over; a refused one
// waits 100 ms before it asks again.
HeavyAnswers heavy_burst(std::uint16_t port, int callers,
                         const std::function<httplib::Result(httplib::Client&)>& send,
                         const std::function<int(const httplib::Response&)>& judge) {
  std::mutex mu;
  HeavyAnswers all;
  const auto until = std::chrono::steady_clock::now() + kReaderRun;
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_read_timeout(120, 0);
      HeavyAnswers mine;
      while (std::chrono::steady_clock::now() < until) {
        auto answer = send(client);
        const int verdict = answer ? judge(*answer) : -1;
        if (verdict == 1) {
          ++mine.full;
        } else if (verdict == 0) {
          ++mine.refused;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
          ++mine.other;
          if (mine.first_other.empty()) {
            mine.first_other = answer ? std::to_string(answer->status) + " " +
                                            answer->body.substr(0, 200)
                                      : std::string("no answer");
          }
        }
      }
      std::lock_guard lock(mu);
      all.full += mine.full;
      all.refused += mine.refused;
      all.other += mine.other;
      if (all.first_other.empty()) all.first_other = mine.first_other;
    });
  }
  for (auto& t : threads) t.join();
  return all;
}

// 1: answered in full; 0: refused with the coded 503 and retry-after; -1: otherwise.
int judge_heavy(const httplib::Response& r, const char* full_member) {
  if (r.status == 200) {
    const auto doc = nlohmann::json::parse(r.body, nullptr, false);
    return !doc.is_discarded() && doc.contains(full_member) ? 1 : -1;
  }
  if (r.status == 503 && r.has_header("retry-after") &&
      r.body.find("\"error.report.busy\"") != std::string::npos) {
    return 0;
  }
  return -1;
}

// The heavy readers beside the bookings of `default`; true when every goal is met.
bool run_heavy_readers(const std::shared_ptr<storage::Pool>& db, std::uint16_t port,
                       const std::string& token) {
  namespace bench = tallvane::bench;
  std::optional<HeavyCallers> callers;
  if (!bench::build_books_timed(
          *db,
          [&](storage::Connection& conn) {
            callers = bench::insert_million_line_company(conn, kHeavyCompany);
            return callers.has_value();
          },
          std::string(kHeavyCompany) + ": 333,334 bookings of three lines (1,000,000 lines)")) {
    return false;
  }
  const LightRequests alone =
      light_while(port, token, callers->colleague, [] { std::this_thread::sleep_for(kAloneRun); });
  const double alone_p99 = percentile(alone.bookings.ms, 0.99);
  std::printf(
      "heavy readers, alone: %zu bookings, 5xx %d, p99 %.1f ms; auth/me p50 %.1f ms, p99 %.1f "
      "ms\n",
      alone.bookings.ms.size(), alone.bookings.server_errors, alone_p99,
      percentile(alone.me_ms, 0.5), percentile(alone.me_ms, 0.99));

  struct Reader {
    std::string name;
    std::function<HeavyAnswers()> run;
  };
  const std::string company = kHeavyCompany;
  const std::vector<Reader> readers = {
      {"twenty searches by one client-portal user",
       [&] {
         const httplib::Headers headers = {{"x-session-id", callers->client}};
         return heavy_burst(
             port, kHeavyAtOnce,
             [&](httplib::Client& c) {
               return c.Get("/api/v1/search?company_id=" + company + "&q=Jansen", headers);
             },
             [](const httplib::Response& r) { return judge_heavy(r, "results"); });
       }},
      {"twenty custom-report previews by one bookkeeper",
       [&] {
         const httplib::Headers headers = {{"x-session-id", callers->bookkeeper}};
         const std::string body =
             R"({"config":{"rows":{"type":"account"},"columns":{"type":"total"},)"
             R"("filter":{"date_range":{"from":"2025-01-01","to":"2025-12-31"}}}})";
         return heavy_burst(
             port, kHeavyAtOnce,
             [&](httplib::Client& c) {
               return c.Post("/api/v1/custom-reports/preview?company_id=" + company, headers, body,
                             "application/json");
             },
             [](const httplib::Response& r) { return judge_heavy(r, "rows"); });
       }},
      {"one API key on 48 connections",
       [&] {
         const httplib::Headers headers = {{"authorization", "Bearer " + callers->key}};
         return heavy_burst(
             port, kBusyKeyConnections,
             [&](httplib::Client& c) {
               return c.Get("/api/v1/ledger?company_id=" + company + "&per_page=5", headers);
             },
             [](const httplib::Response& r) {
               if (r.status == 200) return 1;
               return r.status == 429 && r.has_header("retry-after") ? 0 : -1;
             });
       }},
  };
  bool met = alone.bookings.server_errors == 0;
  for (const Reader& reader : readers) {
    HeavyAnswers answers;
    const LightRequests during =
        light_while(port, token, callers->colleague, [&] { answers = reader.run(); });
    const double p99 = percentile(during.bookings.ms, 0.99);
    const double ratio = alone_p99 > 0 ? p99 / alone_p99 : 0;
    const double me_p99 = percentile(during.me_ms, 0.99);
    const bool ok = answers.other == 0 && during.bookings.server_errors == 0 && ratio <= kTailGoal &&
                    during.me_failures == 0 && me_p99 < kMeGoalMs;
    met = met && ok;
    std::printf(
        "%s: %d answered in full, %d refused with the coded %s, %d otherwise; auth/me p99 %.1f ms "
        "(alone %.1f, goal under %.0f), %d failed; %zu bookings, 5xx %d, p99 %.1f ms, %.2fx the "
        "p99 alone (goal 5xx 0 and at most %.1fx): %s\n",
        reader.name.c_str(), answers.full, answers.refused,
        reader.name.starts_with("one API key") ? "429" : "503", answers.other, me_p99,
        percentile(alone.me_ms, 0.99), kMeGoalMs, during.me_failures, during.bookings.ms.size(),
        during.bookings.server_errors, p99, ratio, kTailGoal, ok ? "met" : "NOT met");
    bench::report_goal(reader.name, "others 0, auth/me failures 0 and p99 < " +
                                        bench::goal_figure(kMeGoalMs, 0, " ms") +
                                        ", bookings 5xx 0 and p99 <= " +
                                        bench::goal_figure(kTailGoal, 1, "x") + " alone",
                       "others " + std::to_string(answers.other) + ", auth/me failures " +
                           std::to_string(during.me_failures) + " and p99 " +
                           bench::goal_figure(me_p99, 1, " ms") + ", bookings 5xx " +
                           std::to_string(during.bookings.server_errors) + " and p99 " +
                           bench::goal_figure(ratio, 2, "x"),
                       ok);
    if (answers.other != 0) {
      std::fprintf(stderr, "%s, first other answer: %s\n", reader.name.c_str(),
                   answers.first_other.c_str());
    }
  }
  return met;
}

// ---- Slow export downloads and statement uploads ---------------------------


// A download read at one byte a second on a socket with a small receive
// window, until stopped.
class SlowReader {
 public:
  SlowReader(std::uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
      ended_ = true;
      return;
    }
    thread_ = std::thread([this] { read_slowly(); });
  }
  ~SlowReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  // The answer's status once its head came, 0 before.
  int status() const { return status_.load(); }
  bool ended() const { return ended_.load(); }

 private:
  void read_slowly() {
    std::string head;
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c = 0;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      if (status_.load() == 0) {
        head += c;
        if (head.find("\r\n\r\n") != std::string::npos) {
          status_ = head.size() > 12 ? std::atoi(head.c_str() + 9) : -1;
        }
        continue;  // the head at full speed, then the body at a byte a second
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ended_ = true;
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> status_{0};
  std::thread thread_;
};

// A CAMT.053 statement of `count` entries, the `seed`th of its kind.
std::string camt_statement_of(std::size_t count, int seed) {
  std::string out =
      "<?xml version='1.0' encoding='UTF-8'?>\n"
      "<Document xmlns='urn:iso:std:iso:20022:tech:xsd:camt.053.001.02'><BkToCstmrStmt>"
      "<GrpHdr><MsgId>BENCH-" +
      std::to_string(seed) +
      "</MsgId><CreDtTm>2025-12-31T23:00:00</CreDtTm></GrpHdr>"
      "<Stmt><Id>2025-1</Id><Acct><Id><IBAN>NL91ABNA0417164300</IBAN></Id><Ccy>EUR</Ccy></Acct>";
  out.reserve(count * 760 + 512);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(seed) + "-" + std::to_string(i + 1);
    const std::string day = std::to_string(10 + i % 18);
    out += "<Ntry><Amt Ccy='EUR'>" + std::to_string(10 + i % 900) + "." +
           std::to_string(10 + i % 90) +
           "</Amt><CdtDbtInd>DBIT</CdtDbtInd><Sts>BOOK</Sts><BookgDt><Dt>2025-03-" + day +
           "</Dt></BookgDt><ValDt><Dt>2025-03-" + day +
           "</Dt></ValDt><BkTxCd><Domn><Cd>PMNT</Cd><Fmly><Cd>ICDT</Cd><SubFmlyCd>ESCT</SubFmlyCd>"
           "</Fmly></Domn></BkTxCd><NtryDtls><TxDtls><Refs><EndToEndId>E2E-" +
           n + "</EndToEndId></Refs><RltdPties><Cdtr><Nm>Leverancier " + n +
           " B.V.</Nm></Cdtr><CdtrAcct><Id><IBAN>NL20INGB0001234567</IBAN></Id></CdtrAcct>"
           "</RltdPties><RltdAgts><CdtrAgt><FinInstnId><BIC>INGBNL2A</BIC></FinInstnId></CdtrAgt>"
           "</RltdAgts><RmtInf><Ustrd>Factuur 2025-" +
           n + " inkoop grondstoffen en verpakking</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>";
  }
  out += "</Stmt></BkToCstmrStmt></Document>";
  return out;
}

double resident_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// The readers of slow export downloads and of statement uploads, on a
// server with the product's body rules: three audit files of the
// wholesaler's year read at a byte a second by three users while the
// clients book and a fourth user downloads the accountant bundle; then two
// statement uploads of 50,000 entries back to back. With
// CONTENTION_BENCH_MEMORY_UPLOADS=N, N more such uploads follow, and the
// process's resident memory after them is set against the one before.
// Prints per reader the bookings' p99 against alone and their 5xx count;
// true when the goals are met.
bool run_slow_exports_and_statement_uploads(const std::shared_ptr<storage::Pool>& pool,
                                            const std::string& token, const fs::path& dir,
                                            const std::string& bundle_company) {
  namespace bench = tallvane::bench;
  auto started = start_upload_server(pool);
  if (!started) return false;
  tallvane::http::Server& server = *started->server;
  const std::uint16_t port = started->port;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  {
    // The wholesaler's administrators may export its figures and import statements.
    auto conn = pool->acquire();
    if (!conn || !bench::setup_exec(**conn,
                                    "INSERT OR IGNORE INTO group_permissions (company_id, "
                                    "group_id, permission_key) VALUES ('groothandel', "
                                    "'groothandel-admin', 'report.export'), ('groothandel', "
                                    "'groothandel-admin', 'bank.import')")) {
      return false;
    }
  }
  std::vector<std::string> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(tallvane::bench::bench_user_like_admin(*pool, "lezer" + std::to_string(i)));
    if (readers.back().empty()) return false;
  }
  const Bookings alone = book_while(port, token, [] { std::this_thread::sleep_for(kAloneRun); });
  const double alone_p99 = percentile(alone.ms, 0.99);
  std::printf("alone, with the upload routes' body rules: %zu bookings, 5xx %d, p99 %.1f ms\n",
              alone.ms.size(), alone.server_errors, alone_p99);
  auto report = [&](const std::string& name, const std::string& what, bool answered,
                    const Bookings& during) {
    const double p99 = percentile(during.ms, 0.99);
    const double ratio = alone_p99 > 0 ? p99 / alone_p99 : 0;
    const bool ok = answered && during.server_errors == 0 && ratio <= kTailGoal;
    std::printf(
        "%s: %s; %zu bookings meanwhile, 5xx %d, other failures %d, p99 %.1f ms, worst %.1f ms, "
        "%.2fx the p99 alone (goal 5xx 0 and at most %.1fx: %s)\n",
        name.c_str(), what.c_str(), during.ms.size(), during.server_errors, during.other_failures,
        p99, percentile(during.ms, 1.0), ratio, kTailGoal, ok ? "met" : "NOT met");
    report_beside_bookings(name, answered, answered ? 200 : 0, during.server_errors, ratio);
    return ok;
  };

  // Three audit files read at a byte a second; another user's bundle meanwhile.
  bench::CurlAnswer bundle;
  int slow_status[3] = {0, 0, 0};
  const auto slow_start = std::chrono::steady_clock::now();
  const Bookings during_slow = book_while(port, token, [&] {
    std::vector<std::unique_ptr<SlowReader>> slow;
    for (int i = 0; i < 3; ++i) {
      slow.push_back(std::make_unique<SlowReader>(
          port, "GET /api/v1/xaf/export?company_id=groothandel&year=2025 HTTP/1.1\r\nhost: "
                "127.0.0.1\r\nx-session-id: " +
                    readers[static_cast<std::size_t>(i)] + "\r\n\r\n"));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    auto all_heads = [&] {
      for (const auto& r : slow) {
        if (r->status() == 0 && !r->ended()) return false;
      }
      return true;
    };
    while (!all_heads() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int i = 0; i < 3; ++i) slow_status[i] = slow[static_cast<std::size_t>(i)]->status();
    bundle = bench::curl_api_call(
        "GET", base + "/api/v1/exports/accountant?company_id=" + bundle_company + "&year=2025", readers[3],
        "", dir);
    // The light requests go on a while longer beside the three readers.
    std::this_thread::sleep_for(std::chrono::seconds(10));
  });
  const double slow_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - slow_start).count();
  bool ok = report("three audit files read at a byte a second",
                   "downloads answered " + std::to_string(slow_status[0]) + ", " +
                       std::to_string(slow_status[1]) + ", " + std::to_string(slow_status[2]) +
                       ", another user's bundle " + std::to_string(bundle.status) + " in " +
                       std::to_string(static_cast<int>(bundle.ms)) + " ms (" +
                       std::to_string(static_cast<int>(slow_seconds)) + " s in all)",
                   bundle.status == 200 && slow_status[0] == 200 && slow_status[1] == 200 &&
                       slow_status[2] == 200,
                   during_slow);
  if (bundle.status != 200) {
    std::fprintf(stderr, "the bundle answered: %s\n", bundle.body.substr(0, 300).c_str());
  }

  // Two statement uploads of 50,000 entries, back to back.
  const fs::path statement = dir / "afschrift-50000.xml";
  const fs::path answer_file = dir / "statement-answer.json";
  auto upload = [&](int seed) {
    {
      std::ofstream out(statement, std::ios::binary);
      out << camt_statement_of(50000, seed);
    }
    bench::CurlAnswer answer;
    std::istringstream out(bench::command_output(
        "curl -s -X POST -o '" + answer_file.string() +
        "' -w '%{http_code} %{time_total}' -H 'x-session-id: " + token + "' -F 'file=@" +
        statement.string() + ";type=application/xml' '" + base +
        "/api/v1/bank/parse?company_id=groothandel' 2>&1"));
    double seconds = 0;
    if (out >> answer.status >> seconds) answer.ms = seconds * 1000.0;
    if (answer.status != 200) {
      std::ifstream in(answer_file);
      answer.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      std::fprintf(stderr, "the statement upload answered %d: %s\n", answer.status,
                   answer.body.substr(0, 300).c_str());
    }
    return answer;
  };
  // Written before the clients start, so only the uploads are measured.
  bench::CurlAnswer first, second;
  const Bookings during_uploads = book_while(port, token, [&] {
    first = upload(1);
    second = upload(2);
  });
  ok = report("two statement uploads of 50,000 entries",
              "answered " + std::to_string(first.status) + " in " +
                  std::to_string(static_cast<int>(first.ms)) + " ms and " +
                  std::to_string(second.status) + " in " +
                  std::to_string(static_cast<int>(second.ms)) + " ms",
              first.status == 200 && second.status == 200, during_uploads) &&
       ok;

  if (const char* n = std::getenv("CONTENTION_BENCH_MEMORY_UPLOADS")) {
    const int uploads = std::atoi(n);
    const double idle = resident_mib();
    int refused = 0;
    for (int i = 0; i < uploads; ++i) {
      if (upload(3 + i).status != 200) ++refused;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double after = resident_mib();
    const bool met = refused == 0 && after - idle < 1024.0;
    std::printf(
        "resident memory: %.0f MiB before %d statement uploads of 50,000 entries, %.0f MiB after "
        "(%d refused; goal under 1 GiB more: %s)\n",
        idle, uploads, after, refused, met ? "met" : "NOT met");
    bench::report_goal("resident memory after " + std::to_string(uploads) + " statement uploads",
                       "refused 0, < 1024 MiB more",
                       "refused " + std::to_string(refused) + ", " +
                           bench::goal_figure(after - idle, 0, " MiB") + " more",
                       met);
    ok = ok && met;
  }
  server.stop();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool readers_only = argc > 1 && std::string(argv[1]) == "readers";
  namespace bench = tallvane::bench;
  bench::init_bench_logging();
  // The allocator as the server's start-up sets it.
  (void)tallvane::platform::keep_request_buffers_on_heap();
  (void)tallvane::platform::limit_allocator_arenas();
  // CONTENTION_BENCH_ONLY=exports_uploads runs only the slow export
  // downloads and the statement uploads (on the wholesaler alone).
  const char* only_env = std::getenv("CONTENTION_BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  const bool everything = only.empty();
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  std::shared_ptr<storage::Pool> db = bench_db->db;
  const std::string token = bench_db->token;
  for (int i = 0; i < kClients; ++i) {
    g_client_tokens.push_back(tallvane::bench::bench_user_like_admin(*db, "klant" + std::to_string(i)));
    if (g_client_tokens.back().empty()) return 1;
  }
  {
    auto conn = db->acquire();
    if (!conn) return 1;
    if (!bench::setup_exec(**conn,
                           "INSERT INTO ledger_accounts (company_id, id, description, "
                           "account_type) VALUES ('default', '4000', 'Kosten', 'ProfitLoss'), "
                           "('default', '1100', 'Bank', 'Balance')") ||
        !bench::setup_exec(**conn,
                           "INSERT INTO journals (company_id, id, description, journal_type) "
                           "VALUES ('default', 'MEMO', 'Memoriaal', 'Memorial')")) {
      return 1;
    }
  }
  if (readers_only) {
    auto api = bench::start_bench_api(db);
    if (!api) return 1;
    const bool met = run_heavy_readers(db, api->port, token);
    std::printf("all goals %s\n", met ? "met" : "NOT met");
    api->server->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!met) bench::report_goal("all goals", "met", "not met", false);
    return bench::goals_exit_status();
  }
  for (const std::string company : {"groothandel", "sloop"}) {
    if (!everything && company != "groothandel") continue;
    if (!bench::build_books_timed(
            *db, [&](storage::Connection& c) { return build_cb_books(c, company); },
            company + ": 100,000 bookings of three lines")) {
      return 1;
    }
  }
  {
    // The wholesaler's margin goods: bought and sold over the year's months.
    auto conn = db->acquire();
    if (!conn) return 1;
    if (!bench::setup_exec(
            **conn,
            "INSERT INTO margin_goods (id, company_id, description, purchase_date, "
            "purchase_price, sale_date, sale_price, status) WITH RECURSIVE n(i) AS (SELECT 0 "
            "UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) SELECT 'g' || i, 'groothandel', "
            "'Kast ' || i, date('2025-01-01', '+' || (i % 330) || ' days'), '100.00', "
            "date('2025-01-01', '+' || (i % 330 + 30) || ' days'), '125.00', 'sold' FROM n",
            {std::int64_t{kCbBookings}})) {
      return 1;
    }
  }
  auto api = bench::start_bench_api(db);
  if (!api) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(api->port);

  const Bookings alone =
      book_while(api->port, token, [] { std::this_thread::sleep_for(kAloneRun); });
  const double alone_p99 = percentile(alone.ms, 0.99);
  std::printf("alone: %zu bookings, 5xx %d, p50 %.1f ms, p99 %.1f ms\n", alone.ms.size(),
              alone.server_errors, percentile(alone.ms, 0.5), alone_p99);

  std::string scenario_id;
  struct Writer {
    std::string name;
    std::string method;
    std::function<std::string()> target;
    std::function<std::string()> body;
  };
  const std::vector<Writer> writers = {
      {"scenario create", "POST", [&] { return base + "/api/v1/scenarios"; },
       [] { return std::string(R"({"company_id":"groothandel","label":"Investering"})"); }},
      {"scenario delete", "DELETE", [&] { return base + "/api/v1/scenarios/" + scenario_id; },
       [] { return std::string(); }},
      {"bulk edit of 100,000 lines", "POST",
       [&] { return base + "/api/v1/bulk-edit/apply?company_id=groothandel"; },
       [] {
         return std::string(
             R"({"company_id":"groothandel","filter":{"account_id":"1300","fiscal_year":2025},)"
             R"("action":{"type":"move_account","new_account_id":"1310"}})");
       }},
      {"bulk attachment to 100,000 bookings", "POST",
       [&] { return base + "/api/v1/bulk-edit/apply?company_id=groothandel"; },
       [] {
         return std::string(
             R"({"company_id":"groothandel","filter":{"fiscal_year":2025},"action":)"
             R"({"type":"add_attachment","filename":"bon.pdf","mime_type":"application/pdf",)"
             R"("data_base64":"JVBERi0xLjQKeHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4)"
             R"(eHh4eHh4eHh4eHh4eHh4eHh4eA=="}})");
       }},
      {"bulk margin recompute over 100,000 goods", "POST",
       [&] { return base + "/api/v1/bulk-edit/apply?company_id=groothandel"; },
       [] {
         return std::string(
             R"({"company_id":"groothandel","filter":{"fiscal_year":2025},)"
             R"("action":{"type":"recompute_margin"}})");
       }},
      {"company purge", "POST",
       [&] { return base + "/api/v1/companies/purge?company_id=sloop&confirm=YES"; },
       [] { return std::string(); }},
  };
  bool met = alone.server_errors == 0;
  for (const Writer& w : writers) {
    if (!everything) break;
    bench::CurlAnswer answer;
    const Bookings during = book_while(api->port, token, [&] {
      answer = bench::curl_api_call(w.method, w.target(), token, w.body(), dir);
    });
    if (w.name == "scenario create") {
      const auto doc = nlohmann::json::parse(answer.body, nullptr, false);
      if (!doc.is_discarded() && doc.contains("scenario_id")) {
        scenario_id = doc["scenario_id"].get<std::string>();
      }
    }
    const double p99 = percentile(during.ms, 0.99);
    const double ratio = alone_p99 > 0 ? p99 / alone_p99 : 0;
    const bool ok = answer.status == 200 && during.server_errors == 0 && ratio <= kTailGoal;
    met = met && ok;
    std::printf(
        "%s: answered %d in %.0f ms; %zu bookings meanwhile, 5xx %d, other failures %d, p99 "
        "%.1f ms, worst %.1f ms, %.2fx the p99 alone (goal 5xx 0 and at most %.1fx: %s)\n",
        w.name.c_str(), answer.status, answer.ms, during.ms.size(), during.server_errors,
        during.other_failures, p99, percentile(during.ms, 1.0), ratio, kTailGoal,
        ok ? "met" : "NOT met");
    report_beside_bookings(w.name, answer.status == 200, answer.status, during.server_errors,
                           ratio);
    if (answer.status != 200) {
      std::fprintf(stderr, "%s answered: %s\n", w.name.c_str(), answer.body.substr(0, 300).c_str());
    }
  }
  if (everything) met = run_heavy_readers(db, api->port, token) && met;
  if (everything) met = run_xaf_import(db, token, dir) && met;
  if (everything || only == "exports_uploads") {
    // After the bulk attachment the wholesaler's year holds more documents
    // than a bundle's archive may list: the bundle is then the audit-file
    // company's (the full run made it).
    met = run_slow_exports_and_statement_uploads(db, token, dir,
                                                 everything ? "xafbron" : "groothandel") &&
          met;
  }
  std::printf("all goals %s\n", met ? "met" : "NOT met");
  api->server->stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  // A goal missed without a goal line of its own (the bookings alone had a
  // 5xx) is missed all the same.
  if (!met) bench::report_goal("all goals", "met", "not met", false);
  return bench::goals_exit_status();
}
