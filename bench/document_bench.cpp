// What a document upload costs: 2,000 uploads of 200 KiB from 8 clients on
// loopback (each on one kept-open connection), in file mode and in database
// mode, then one list of all 2,000, beside the floor of a durable upload: 8
// threads each writing and fsyncing the same payloads to new files and then
// making a second sync in a row (a small record appended to a file and
// fsynced), as an upload must sync its file and name before the row that
// names it is committed. The disk is shared with other work, so the floor
// and the file-mode uploads take turns in rounds (each leading every other
// round) and both are summed over all rounds; the spread of the rounds'
// ratios is printed too. Prints the bytes per second of each and whether
// file-mode uploads keep at least 75% of the floor's.
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "api/app_state.hpp"
#include "api/router.hpp"
#include "bench_support.hpp"
#include "http/server.hpp"
#include "http_client/client.hpp"
#include "platform/allocator.hpp"
#include "storage/companies.hpp"
#include "storage/db.hpp"
#include "storage/seed_permissions.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tallvane;

constexpr int kClients = 8;
constexpr int kUploads = 2000;
constexpr int kRounds = 4;  // of kUploads / kRounds floor files and file-mode uploads each
constexpr std::size_t kPayloadBytes = 200 * 1024;
constexpr double kGoal = 0.75;

std::string payload() {
  std::string p = "%PDF-1.4\n";
  p.resize(kPayloadBytes, 'x');
  return p;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds 8 threads take to write, fsync and close `count` new files, each
// followed by a second sync: a record appended to the thread's own log file
// and fsynced, where an upload commits the row that names its file.
double floor_write(const fs::path& folder, const std::string& bytes, int first, int count) {
  fs::create_directories(folder);
  std::atomic<int> next{first};
  const int end = first + count;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      const fs::path log_path = folder / ("rows-" + std::to_string(t));
      const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
      for (int i = next++; i < end; i = next++) {
        const fs::path p = folder / ("raw-" + std::to_string(i));
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        if (fd < 0) continue;
        std::size_t done = 0;
        while (done < bytes.size()) {
          const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        ::fsync(fd);
        ::close(fd);
        const std::string row = "row " + std::to_string(i) + " " + p.string() + "\n";
        if (log_fd >= 0 && ::write(log_fd, row.data(), row.size()) > 0) ::fsync(log_fd);
      }
      if (log_fd >= 0) ::close(log_fd);
    });
  }
  for (auto& t : threads) t.join();
  return seconds_since(start);
}

// Seconds kClients clients take for `count` uploads; a negative number on a
// failure. Each client keeps one connection open for all its uploads, as a
// browser or the mobile app does: a new connection per upload would add the
// TCP set-up of loopback to every one.
double uploads(int port, const std::string& company, const std::string& token,
               const std::string& bytes, int first, int count) {
  std::atomic<int> next{first};
  const int end = first + count;
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_read_timeout(60, 0);
      const httplib::Headers headers = {{"x-session-id", token}};
      const std::string path = "/api/v1/documents?company_id=" + company;
      for (int i = next++; i < end; i = next++) {
        const httplib::MultipartFormDataItems items = {
            {"file", bytes, "bon-" + std::to_string(i) + ".pdf", "application/pdf"}};
        auto r = client.Post(path, headers, items);
        if (!r || r->status != 200) {
          if (failures++ == 0) {
            std::fprintf(stderr, "upload failed: %s\n",
                         r ? (std::to_string(r->status) + " " + r->body).c_str()
                           : httplib::to_string(r.error()).c_str());
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failures > 0) {
    std::fprintf(stderr, "%d uploads failed\n", failures.load());
    return -1;
  }
  return seconds_since(start);
}

double list_ms(const std::string& base, const std::string& company, const std::string& token) {
  http::Headers headers;
  headers.set("x-session-id", token);
  const auto start = std::chrono::steady_clock::now();
  auto r = http::Client().get(base + "/api/v1/documents?company_id=" + company, headers);
  const double ms = seconds_since(start) * 1000;
  if (!r || r->status != 200) {
    std::fprintf(stderr, "list failed\n");
    return -1;
  }
  return ms;
}

}  // namespace

int main() {
  // As the server's start-up does: the bodies are reused from the heap.
  platform::keep_request_buffers_on_heap();
  bench::init_bench_logging();
  auto seeded = bench::seeded_bench_database();
  if (!seeded) return 1;
  const fs::path dir = seeded->dir;
  {
    auto conn = seeded->db->acquire();
    if (!conn) return 1;
    for (const char* company : {"filemode", "dbmode"}) {
      if (!storage::ensure_company(**conn, company, company)) return 1;
    }
    // The administrator works in both as an Admin, as in a real installation.
    if (!storage::seed_permissions(**conn)) return 1;
    for (const char* company : {"filemode", "dbmode"}) {
      if (!(*conn)->execute("INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
                            "SELECT ?1, u.id, g.id FROM users u JOIN groups g ON "
                            "g.company_id = ?1 AND g.name = 'Admin' WHERE u.username = 'admin'",
                            {std::string(company)})) {
        return 1;
      }
    }
    const std::vector<storage::Value> file_mode = {
        std::string("filemode"), std::string("document_storage"), std::string("filesystem")};
    const std::vector<storage::Value> file_path = {
        std::string("filemode"), std::string("document_storage_path"), (dir / "docs").string()};
    for (const auto& params : {file_mode, file_path}) {
      if (!(*conn)->execute("INSERT OR REPLACE INTO settings (company_id, key, value) "
                            "VALUES (?1, ?2, ?3)",
                            params)) {
        return 1;
      }
    }
  }
  http::ServerOptions options;
  options.body_limit = api::api_body_limit;
  http::Router app;
  // Eight clients of one session: the uploads' cost, not the caller's share.
  api::AppState state = api::make_app_state(seeded->db, false);
  tallvane::bench::lift_one_caller_limits(state);
  app.merge(api::build_api_router(std::move(state)));
  http::Server server(options, std::move(app).into_handler());
  auto port = server.start();
  if (!port) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  const std::string bytes = payload();

  const double payload_bytes = static_cast<double>(bytes.size());
  const int per_round = kUploads / kRounds;
  double raw_seconds = 0;
  double file_seconds = 0;
  double lowest = 1e9;
  double highest = 0;
  bool failed = false;
  for (int round = 0; round < kRounds && !failed; ++round) {
    const int first = round * per_round;
    double raw = 0;
    double files = 0;
    if (round % 2 == 0) {
      raw = floor_write(dir / "raw", bytes, first, per_round);
      files = uploads(*port, "filemode", seeded->token, bytes, first, per_round);
    } else {
      files = uploads(*port, "filemode", seeded->token, bytes, first, per_round);
      raw = floor_write(dir / "raw", bytes, first, per_round);
    }
    if (files < 0) {
      failed = true;
      break;
    }
    raw_seconds += raw;
    file_seconds += files;
    lowest = std::min(lowest, raw / files);
    highest = std::max(highest, raw / files);
  }
  const double db_seconds =
      failed ? -1 : uploads(*port, "dbmode", seeded->token, bytes, 0, kUploads);
  const double list_file = list_ms(base, "filemode", seeded->token);
  const double list_db = list_ms(base, "dbmode", seeded->token);
  server.stop();
  if (failed || db_seconds < 0) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 1;
  }

  const double total = static_cast<double>(kUploads) * payload_bytes;
  const double raw = total / raw_seconds;
  const double file_mode = total / file_seconds;
  const double db_mode = total / db_seconds;
  const double mib = 1024.0 * 1024.0;
  std::printf("floor: write + fsync + a second fsync, 8 threads: %8.1f MiB/s\n", raw / mib);
  std::printf(
      "uploads, file mode, 8 clients:  %8.1f MiB/s (%.0f%% of the floor; rounds %.0f%%-%.0f%%)\n",
      file_mode / mib, 100.0 * file_mode / raw, 100.0 * lowest, 100.0 * highest);
  std::printf("uploads, database mode:         %8.1f MiB/s (%.0f%% of the floor)\n", db_mode / mib,
              100.0 * db_mode / raw);
  std::printf("list of %d documents: file mode %.1f ms, database mode %.1f ms\n", kUploads,
              list_file, list_db);
  bench::goal_at_least("file-mode uploads / two-sync floor", 100.0 * file_mode / raw,
                       kGoal * 100, 0, "%");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return bench::goals_exit_status();
}
