// Which GET routes read as much as a scan, and whether each of those takes a
// place. On a company of 1,000,000 lines (insert_million_line_company) whose
// administrator holds every permission key, with a what-if copy of it, every
// GET route the API router has is asked once by one caller, each path
// parameter filled with the company's own ids (the company, its scenario,
// booking 1, year 2025, the first chart template), twice: with the company
// and the year alone, and with a date range and a search term added. A route
// whose slower answer took over 100 ms is asked again (that form) while every
// heavy-read place and every export-build place is held by another caller
// (start_scanned_api): a route that takes such a place is then refused at
// once with the coded 503, one that takes none answers as before. Prints the
// table route -> status -> ms -> place, then the goals:
//   - no GET route over 100 ms takes no place;
//   - HEAD of every route that takes a place is refused while its places are
//     held, as the GET is (HEAD answers with the GET's work).
//   route_scan_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench_support.hpp"
#include "core/json.hpp"
#include "http/server.hpp"
#include "storage/db.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = tallvane::storage;

constexpr const char* kScanCompany = "zwaar";
constexpr double kScanLimitMs = 100.0;

// The company's own ids for the path parameters.
struct ScanIds {
  std::string company = kScanCompany;
  std::string scenario = "none";
  std::string chart_template = "none";
};

// `path` with each ":name" segment filled by the id its place names.
std::string filled_path(const std::string& path, const ScanIds& ids) {
  std::string out;
  std::string previous;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t slash = path.find('/', at + 1);
    const std::string segment =
        path.substr(at + 1, slash == std::string::npos ? std::string::npos : slash - at - 1);
    std::string value = segment;
    if (segment == ":year") {
      value = "2025";
    } else if (!segment.empty() && segment[0] == ':') {
      if (previous == "companies") {
        value = ids.company;
      } else if (previous == "scenarios") {
        value = ids.scenario;
      } else if (previous == "coa-templates") {
        value = ids.chart_template;
      } else {
        value = "1";  // booking 1, or a record the company has none of
      }
    }
    out += "/" + value;
    previous = segment;
    if (slash == std::string::npos) break;
    at = slash;
  }
  return out.empty() ? path : out;
}

struct Asked {
  int status = 0;
  double ms = 0;
  std::size_t bytes = 0;
  std::string body;
};

// One request; its body is counted and only its start kept (a backup answer
// is a whole database).
Asked ask(httplib::Client& client, const std::string& method, const std::string& target,
          const std::string& token) {
  const httplib::Headers headers = {{"x-session-id", token}};
  Asked out;
  auto keep = [&out](const char* data, std::size_t length) {
    if (out.body.size() < 400) out.body.append(data, std::min(length, 400 - out.body.size()));
    out.bytes += length;
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  httplib::Result answer =
      method == "HEAD" ? client.Head(target, headers) : client.Get(target, headers, keep);
  out.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (answer) out.status = answer->status;
  return out;
}

// What a refused answer says about the place it wanted; empty when it was not refused.
std::string place_of(const Asked& held) {
  if (held.status != 503) return {};
  if (held.body.find("error.report.busy") != std::string::npos) return "heavy read";
  if (held.body.find("error.export.busy") != std::string::npos) return "export build";
  return "503";
}

struct Row {
  std::string route;        // the path as registered
  std::string target;       // the slower form, as asked
  Asked free;               // its answer with every place free
  std::string place = "-";  // "heavy read", "export build", "no"; "-": not over the limit
  Asked held;               // its answer with the places held
  std::string head_place;   // HEAD with the places held, for a route that takes one
};

}  // namespace

int main() {
  namespace bench = tallvane::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::init_bench_logging();
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  const std::string token = bench_db->token;
  if (!bench::build_books_timed(
          *bench_db->db,
          [](storage::Connection& conn) {
            return bench::insert_million_line_company(conn, kScanCompany).has_value() &&
                   bench::give_admin_every_key(conn, kScanCompany);
          },
          std::string(kScanCompany) + ": 333,334 bookings of three lines (1,000,000 lines)")) {
    return 1;
  }
  auto scanned = bench::start_scanned_api(bench_db->db);
  if (!scanned) return 1;
  httplib::Client client("127.0.0.1", scanned->api.port);
  client.set_keep_alive(true);
  client.set_read_timeout(300, 0);

  ScanIds ids;
  {
    const auto started = std::chrono::steady_clock::now();
    auto made = client.Post("/api/v1/scenarios", {{"x-session-id", token}},
                            R"({"company_id":"zwaar","label":"Scan"})", "application/json");
    const auto doc = made ? nlohmann::json::parse(made->body, nullptr, false) : nlohmann::json();
    if (made && made->status == 200 && doc.is_object() && doc.contains("scenario_id")) {
      ids.scenario = doc["scenario_id"].get<std::string>();
      std::printf(
          "its what-if copy %s in %.1f s\n", ids.scenario.c_str(),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    } else {
      std::printf("no what-if copy (answered %d): the scenario routes ask for none\n",
                  made ? made->status : 0);
    }
    auto charts = client.Get("/api/v1/coa-templates", {{"x-session-id", token}});
    const auto list =
        charts ? nlohmann::json::parse(charts->body, nullptr, false) : nlohmann::json();
    const nlohmann::json* items = nullptr;
    if (list.is_array()) items = &list;
    if (list.is_object() && list.contains("items") && list["items"].is_array()) {
      items = &list["items"];
    }
    if (items != nullptr && !items->empty() && (*items)[0].contains("id")) {
      ids.chart_template = (*items)[0]["id"].dump();
      if ((*items)[0]["id"].is_string()) ids.chart_template = (*items)[0]["id"].get<std::string>();
    }
  }

  // The set-up's bulk writes (the books, the what-if copy) leave a log of
  // hundreds of megabytes that readers kept from being checkpointed; the
  // first small write would copy it (a recap's first visit stores its
  // marker). A server that built its history over a year checkpointed it
  // long ago: that copy is no route's cost.
  {
    auto conn = bench_db->db->acquire();
    if (!conn) return 1;
    // The server's own checkpoint of the copy may still be running: try again.
    bool checkpointed = false;
    for (int attempt = 0; attempt < 60 && !checkpointed; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      auto checkpoint = (*conn)->query("PRAGMA wal_checkpoint(TRUNCATE)");
      checkpointed = checkpoint && !checkpoint->empty() && (*checkpoint)[0].int64(0) == 0;
    }
    if (!checkpointed) {
      std::fprintf(stderr, "checkpoint after the set-up failed\n");
      return 1;
    }
  }
  const std::string plain = "company_id=zwaar&year=2025&fiscal_year=2025";
  const std::string ranged = plain +
                             "&from=2025-01-01&to=2025-12-31&date_from=2025-01-01&date_to=2025-"
                             "12-31&search=Jansen&q=Jansen";
  std::vector<Row> rows;
  for (const auto& [method, path] : scanned->routes) {
    if (method != "GET" || !path.starts_with("/api/v1/")) continue;
    Row row;
    row.route = path;
    const std::string filled = filled_path(path, ids);
    const std::string first = filled + "?" + plain;
    const std::string second = filled + "?" + ranged;
    const Asked a = ask(client, "GET", first, token);
    const Asked b = ask(client, "GET", second, token);
    row.free = a.ms >= b.ms ? a : b;
    row.target = a.ms >= b.ms ? first : second;
    rows.push_back(row);
  }
  std::printf("%zu GET routes asked twice each\n", rows.size());

  // The routes over the limit again, with every place held by another caller.
  for (Row& row : rows) {
    if (row.free.ms <= kScanLimitMs) continue;
    auto held = scanned->hold_every_place();
    if (!held) {
      std::fprintf(stderr, "the places could not be taken\n");
      return 1;
    }
    row.held = ask(client, "GET", row.target, token);
    const std::string place = place_of(row.held);
    row.place = place.empty() ? "no" : place;
    if (!place.empty()) {
      const Asked head = ask(client, "HEAD", row.target, token);
      row.head_place = head.status == 503 ? "refused"
                                          : "answered " + std::to_string(head.status) + " in " +
                                                bench::goal_figure(head.ms, 0, " ms");
    }
  }

  std::size_t width = 0;
  for (const Row& row : rows) width = std::max(width, row.route.size());
  std::printf("\n%-*s  %6s  %9s  %10s  %-12s  %s\n", static_cast<int>(width), "route", "status",
              "ms", "bytes", "place", "HEAD while held");
  std::vector<std::string> unplaced;
  std::vector<std::string> head_unplaced;
  int over = 0;
  for (const Row& row : rows) {
    std::printf("%-*s  %6d  %9.1f  %10zu  %-12s  %s\n", static_cast<int>(width), row.route.c_str(),
                row.free.status, row.free.ms, row.free.bytes, row.place.c_str(),
                row.head_place.c_str());
    if (row.place == "-") continue;
    ++over;
    if (row.place == "no") {
      unplaced.push_back(row.route + " " + bench::goal_figure(row.free.ms, 0, " ms"));
    } else if (row.head_place != "refused") {
      head_unplaced.push_back(row.route);
    }
  }
  std::printf("\n%d of %zu GET routes over %.0f ms at 1,000,000 lines\n", over, rows.size(),
              kScanLimitMs);
  auto listed = [](const std::vector<std::string>& names) {
    std::string out = std::to_string(names.size());
    for (std::size_t i = 0; i < names.size() && i < 8; ++i)
      out += (i == 0 ? ": " : ", ") + names[i];
    if (names.size() > 8) out += ", ...";
    return out;
  };
  bench::report_goal("GET routes over 100 ms at 1,000,000 lines that take no place", "0",
                     listed(unplaced), unplaced.empty());
  bench::report_goal("HEAD of a route that takes a place, refused while its places are held",
                     "0 not refused", listed(head_unplaced) + " not refused",
                     head_unplaced.empty());
  scanned->api.server->stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return bench::goals_exit_status();
}
