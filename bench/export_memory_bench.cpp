// What one export holds in memory through the real server program at a
// million lines (insert_million_line_company), each asked alone on a quiet
// server: the audit file of the year and the accountant's bundle, read
// whole by one client. Per export: the server's peak resident memory over
// idle (VmHWM reset before the export, and sampled every 50 ms), that per
// booking line of the company, the answer's size and time. The goal per
// export is the figure per line its byte-budget estimate takes
// (src/api/admission/read_estimates.cpp): what the build holds must stay
// within what it is counted for.
// Then a stop in the middle of an export: the server killed (SIGKILL) while
// it writes a bundle and started again on the same database; what the
// killed build left in the temporary folder is counted, and the next
// download must be a whole archive holding what the first one held (nothing
// the killed build wrote is served): the same entry names, each entry's CRC
// good, each entry of the size it had. The compressed sizes are not
// compared: the README names the minute the bundle was built, so its
// deflated bytes (and the archive's size) may differ by a byte or two.
// EXPORT_BENCH_KEEP=<folder> keeps both bundles there (first.zip, after.zip).
//   export_memory_bench [xaf|bundle|kill]...   only these (default: all)
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <zip.h>

#include "bench_support.hpp"
#include "storage/db.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = tallvane::bench;
namespace storage = tallvane::storage;
using Clock = std::chrono::steady_clock;

constexpr const char* kExportCompany = "exportgeheugen";
constexpr double kLines = 1000002;  // 333,334 bookings of three lines

struct ExportCase {
  std::string name;
  std::string target;
  double estimate_per_line;  // bytes, as read_estimates.cpp counts the route
};

struct ExportSeen {
  int status = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  double idle_mib = 0;
  double peak_mib = 0;
};

ExportSeen run_export(const bench::ServerProcess& server, const std::string& token,
                      const std::string& target, std::string* body = nullptr) {
  ExportSeen seen;
  seen.idle_mib = bench::process_memory(server.pid).resident_mib;
  const bool reset = bench::reset_peak_memory(server.pid);
  std::atomic<bool> stop{false};
  std::atomic<double> sampled{seen.idle_mib};
  std::thread sampler([&] {
    while (!stop.load()) {
      const double now = bench::process_memory(server.pid).resident_mib;
      if (now > sampled.load()) sampled = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto started = Clock::now();
  httplib::Client client("127.0.0.1", server.port);
  client.set_read_timeout(600, 0);
  auto answer = client.Get(target, {{"x-session-id", token}},
                           [&](const char* data, std::size_t n) {
                             seen.bytes += n;
                             if (body != nullptr) body->append(data, n);
                             return true;
                           });
  seen.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  seen.status = answer ? answer->status : 0;
  stop = true;
  sampler.join();
  const bench::ProcessMemory at_end = bench::process_memory(server.pid);
  seen.peak_mib = std::max(sampled.load(), reset ? at_end.peak_mib : 0.0);
  return seen;
}

// One archive's entries as the zip itself tells them: name -> (size, CRC),
// each entry read to its end so libzip checks its CRC. `bad` names what could
// not be opened or read (a cut or damaged archive or entry).
struct ZipEntries {
  std::map<std::string, std::pair<std::uint64_t, std::uint32_t>> entries;
  std::vector<std::string> bad;
};

ZipEntries read_zip(const std::string& bytes) {
  ZipEntries out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = src != nullptr ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error)
                            : nullptr;
  if (z == nullptr) {
    out.bad.push_back(std::string("the archive: ") + zip_error_strerror(&error));
    if (src != nullptr) zip_source_free(src);
    zip_error_fini(&error);
    return out;
  }
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(z, 0);
  std::vector<char> buffer(1 << 16);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || st.name == nullptr) {
      out.bad.push_back("entry " + std::to_string(i) + ": no stat");
      continue;
    }
    const std::string name = st.name;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    std::uint64_t read = 0;
    bool ok = f != nullptr;
    while (ok) {
      const zip_int64_t n = zip_fread(f, buffer.data(), buffer.size());
      if (n < 0) ok = false;
      if (n <= 0) break;
      read += static_cast<std::uint64_t>(n);
    }
    if (f != nullptr) zip_fclose(f);
    if (!ok || read != st.size) {
      out.bad.push_back(name + ": not read whole (a bad CRC or a cut entry)");
      continue;
    }
    out.entries[name] = {st.size, st.crc};
  }
  zip_discard(z);
  return out;
}

// Whether `after` holds what `first` held; the differences found, else "".
std::string compare_bundles(const ZipEntries& first, const ZipEntries& after) {
  std::string diff;
  const auto note = [&](const std::string& what) {
    if (!diff.empty()) diff += "; ";
    diff += what;
  };
  for (const std::string& b : first.bad) note("first: " + b);
  for (const std::string& b : after.bad) note("after: " + b);
  if (first.entries.empty()) note("the first bundle holds no entries");
  for (const auto& [name, seen] : first.entries) {
    const auto it = after.entries.find(name);
    if (it == after.entries.end()) {
      note(name + " missing");
    } else if (it->second.first != seen.first) {
      note(name + " " + std::to_string(it->second.first) + " bytes, was " +
           std::to_string(seen.first));
    }
  }
  for (const auto& [name, seen] : after.entries) {
    if (first.entries.count(name) == 0) note(name + " not in the first");
  }
  return diff;
}

void keep_bundle(const char* folder, const char* name, const std::string& bytes) {
  if (folder == nullptr) return;
  std::ofstream(fs::path(folder) / name, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::init_bench_logging();
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) only.insert(argv[i]);
  const std::optional<fs::path> program = bench::built_server_program("export_memory_bench");
  if (!program) return 1;
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  if (!bench::build_books_timed(
          *bench_db->db,
          [&](storage::Connection& conn) {
            return bench::insert_million_line_company(conn, kExportCompany) &&
                   bench::give_admin_every_key(conn, kExportCompany);
          },
          std::string(kExportCompany) + ": 333,334 bookings of three lines (1,000,000 lines)")) {
    return 1;
  }
  const std::string token = bench_db->token;
  bench_db->db.reset();
  auto server = bench::start_server_process(*program, dir / "tallvane.db");
  if (!server) return 1;
  const std::string company = kExportCompany;
  const std::vector<ExportCase> cases = {
      {"xaf", "/api/v1/xaf/export?year=2025&company_id=" + company, 16},
      {"bundle", "/api/v1/exports/accountant?year=2025&company_id=" + company, 16},
  };
  // A first small read, so the idle figure is of a server that has served.
  {
    httplib::Client client("127.0.0.1", server->port);
    (void)client.Get("/api/v1/auth/me", {{"x-session-id", token}});
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (const ExportCase& c : cases) {
    if (!only.empty() && only.count(c.name) == 0) continue;
    const ExportSeen seen = run_export(*server, token, c.target);
    const double grown = std::max(0.0, seen.peak_mib - seen.idle_mib);
    const double per_line = grown * 1024 * 1024 / kLines;
    std::printf(
        "%s: %d, %llu bytes in %.1f s; memory idle %.0f MiB, peak %.0f (+%.1f MiB), %.1f bytes "
        "per line (counted for %.0f)\n",
        c.name.c_str(), seen.status, static_cast<unsigned long long>(seen.bytes), seen.seconds,
        seen.idle_mib, seen.peak_mib, grown, per_line, c.estimate_per_line);
    bench::report_goal(c.name + ": answered", "200", std::to_string(seen.status),
                       seen.status == 200);
    bench::goal_at_most(c.name + ": peak memory over idle per line", per_line,
                        c.estimate_per_line, 1, " bytes");
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  if (only.empty() || only.count("kill") != 0) {
    const std::string target = cases[1].target;
    std::string first_bytes;
    const ExportSeen whole = run_export(*server, token, target, &first_bytes);
    const auto folders = [] {
      std::set<std::string> out;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("tallvane-zip-") || name.starts_with("tallvane_export_")) {
          out.insert(name);
        }
      }
      return out;
    };
    const std::set<std::string> before = folders();
    std::thread asking([&] { (void)run_export(*server, token, target); });
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ::kill(server->pid, SIGKILL);
    ::waitpid(server->pid, nullptr, 0);
    asking.join();
    std::size_t left = 0;
    for (const std::string& name : folders()) left += before.count(name) == 0 ? 1 : 0;
    server = bench::start_server_process(*program, dir / "tallvane.db");
    if (!server) return 1;
    std::string after_bytes;
    const ExportSeen after = run_export(*server, token, target, &after_bytes);
    const char* keep = std::getenv("EXPORT_BENCH_KEEP");
    keep_bundle(keep, "first.zip", first_bytes);
    keep_bundle(keep, "after.zip", after_bytes);
    const ZipEntries first_zip = read_zip(first_bytes);
    const ZipEntries after_zip = read_zip(after_bytes);
    const std::string diff = compare_bundles(first_zip, after_zip);
    std::printf(
        "kill: the first bundle %llu bytes, %zu entries; killed 4 s into the next, which left "
        "%zu folders; after the start %d, %llu bytes, %zu entries%s%s\n",
        static_cast<unsigned long long>(whole.bytes), first_zip.entries.size(), left,
        after.status, static_cast<unsigned long long>(after.bytes), after_zip.entries.size(),
        diff.empty() ? "" : "; ", diff.c_str());
    bench::report_goal(
        "kill: the bundle after a killed build is whole",
        "200, the first's " + std::to_string(first_zip.entries.size()) + " entries, CRCs good",
        std::to_string(after.status) + ", " + std::to_string(after_zip.entries.size()) +
            " entries" + (diff.empty() ? ", CRCs good" : ": " + diff),
        after.status == 200 && whole.status == 200 && diff.empty());
  }
  bench::stop_server_process(*server);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
