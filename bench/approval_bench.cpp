// What approval rules cost the booking road: bookings per second through
// POST /api/v1/journals/book with 16 concurrent clients on loopback (wrk),
// for a company with 50 enabled approval rules (all four trigger kinds, none
// matching, approver mail off) side by side in one run with a company
// without rules; the runs alternate so that drift of the machine hits both.
// Prints the ratio (goal: at least 0.80 of the rate without rules) and the
// ratio for a company where 2 of the 50 rules match (each booking then also
// writes two approval requests). Needs `wrk` on the PATH.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/app_state.hpp"
#include "api/router.hpp"
#include "approvals/engine.hpp"
#include "bench_support.hpp"
#include "http/server.hpp"
#include "journal/approval_seam.hpp"
#include "storage/companies.hpp"
#include "storage/db.hpp"
#include "storage/seed_permissions.hpp"

namespace {

namespace fs = std::filesystem;
namespace storage = tallvane::storage;

constexpr double kApprovalGoal = 0.80;
constexpr int kApprovalClients = 16;
constexpr int kApprovalSeconds = 4;
constexpr int kApprovalRounds = 3;
constexpr int kApprovalRuleCount = 50;

std::string approval_bench_body(const std::string& company) {
  return R"({"company_id":")" + company +
         R"(","id":0,"journal_id":"MEMO","description":"Bench","period_number":3,)"
         R"("fiscal_year":2024,"date":"2024-03-10","lines":[{"line_nr":1,"account_id":"4000",)"
         R"("effective_date":"2024-03-10","description":"kosten","amount":"100.00",)"
         R"("debit_credit":"Debit"},{"line_nr":2,"account_id":"1100","effective_date":)"
         R"("2024-03-10","description":"bank","amount":"100.00","debit_credit":"Credit"}]})";
}

// One of the four trigger kinds, none of which matches the bench's booking
// (100.00 on each side in MEMO).
std::string non_matching_trigger(int i) {
  switch (i % 4) {
    case 0:
      return R"({"type":"journal","journal_id":"INKOOP)" + std::to_string(i) + R"("})";
    case 1:
      return R"({"type":"amount_over","amount":")" + std::to_string(1000 + i) +
             R"(.00","side":"debit"})";
    case 2:
      return R"({"type":"journal_and_amount","journal_id":"INKOOP","amount":"5000","side":")" +
             std::string(i % 8 == 2 ? "debit" : "credit") + R"("})";
    default:
      return R"({"type":"entity_change","entity_type":"relation","operation":"any"})";
  }
}

// A company with the accounts and journal of the booking, the admin as its
// administrator, approver mail off, and `rules` approval rules of which the
// first `matching` match the booking.
bool set_up_company(storage::Connection& conn, const std::string& company,
                    const std::string& admin_id, int rules, int matching) {
  if (!storage::ensure_company(conn, company, company)) return false;
  if (auto seeded = storage::seed_company_groups(conn, company); !seeded) {
    std::fprintf(stderr, "set-up failed: %s\n", seeded.error().display().c_str());
    return false;
  }
  bool ok = tallvane::bench::setup_exec(
                conn,
                "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                "(?1, '4000', 'Kosten', 'ProfitLoss'), (?1, '1100', 'Bank', 'Balance')",
                {company}) &&
            tallvane::bench::setup_exec(
                conn,
                "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                "(?1, 'MEMO', 'Memoriaal', 'Memorial'), (?1, 'INKOOP', 'Inkoop', 'Purchase')",
                {company}) &&
            tallvane::bench::setup_exec(
                conn, "INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, ?2)",
                {admin_id, company}) &&
            tallvane::bench::setup_exec(
                conn,
                "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
                "SELECT ?1, ?2, id FROM groups WHERE company_id = ?1 AND name = 'Admin'",
                {company, admin_id}) &&
            tallvane::bench::setup_exec(
                conn,
                "INSERT INTO settings (company_id, key, value) VALUES "
                "(?1, 'approval.notify.email', 'false') ON CONFLICT (company_id, key) "
                "DO UPDATE SET value = excluded.value",
                {company});
  for (int i = 0; ok && i < rules; ++i) {
    std::string trigger = non_matching_trigger(i);
    if (i < matching) {
      trigger = i % 2 == 0 ? R"({"type":"journal","journal_id":"MEMO"})"
                           : R"({"type":"amount_over","amount":"100","side":"debit"})";
    }
    ok = tallvane::bench::setup_exec(
        conn,
        "INSERT INTO approval_rules (id, company_id, name, trigger_json, "
        "approver_group_id, mode, enabled, sort_order) SELECT ?1, ?2, ?3, ?4, "
        "(SELECT id FROM groups WHERE company_id = ?2 AND name = 'Admin'), ?5, 1, ?6",
        {"aprule_bench_" + std::to_string(i), company, "Regel " + std::to_string(i), trigger,
         std::string(i < matching || i % 3 != 0 ? "soft" : "hard"), std::int64_t{i}});
  }
  return ok;
}

// Requests per second of one wrk run; nullopt when wrk failed or saw an
// answer other than 2xx.
std::optional<double> approval_wrk_rate(const std::string& url, const fs::path& script) {
  return tallvane::bench::wrk_requests_per_second(tallvane::bench::command_output(
      "wrk -t4 -c" + std::to_string(kApprovalClients) + " -d" + std::to_string(kApprovalSeconds) +
      "s -s " + script.string() + " '" + url + "' 2>&1"));
}

// One booking by curl before the timed runs, so that a refusal shows its answer.
bool approval_preflight(const std::string& url, const std::string& company,
                        const std::string& token) {
  const std::string cmd =
      "curl -s -w ' HTTP %{http_code}' -X POST -H 'content-type: "
      "application/json' -H 'x-session-id: " +
      token + "' --data '" + approval_bench_body(company) + "' '" + url + "' 2>&1";
  const std::string out = tallvane::bench::command_output(cmd);
  if (out.ends_with(" HTTP 200")) return true;
  std::fprintf(stderr, "booking in %s refused: %s\n", company.c_str(), out.c_str());
  return false;
}

fs::path write_approval_script(const fs::path& dir, const std::string& company,
                               const std::string& token) {
  const fs::path script = dir / ("post_" + company + ".lua");
  std::ofstream(script) << "wrk.method = \"POST\"\nwrk.headers[\"content-type\"] = "
                           "\"application/json\"\nwrk.headers[\"x-session-id\"] = \""
                        << token << "\"\nwrk.body = [[" << approval_bench_body(company) << "]]\n";
  return script;
}

}  // namespace

int main() {
  namespace api = tallvane::api;
  namespace bench = tallvane::bench;
  namespace http = tallvane::http;
  namespace journal = tallvane::journal;
  bench::init_bench_logging();
  auto bench_db = bench::seeded_bench_database();
  if (!bench_db) return 1;
  const fs::path dir = bench_db->dir;
  std::shared_ptr<storage::Pool> db = bench_db->db;
  const std::array<std::string, 3> companies = {"norules", "rules50", "rules50m2"};
  {
    auto conn = db->acquire();
    if (!conn) return 1;
    auto admin = (*conn)->query_one("SELECT id FROM users WHERE username = 'admin'");
    if (!admin || !*admin) return 1;
    const std::string admin_id = (**admin).str(0);
    if (!set_up_company(**conn, companies[0], admin_id, 0, 0) ||
        !set_up_company(**conn, companies[1], admin_id, kApprovalRuleCount, 0) ||
        !set_up_company(**conn, companies[2], admin_id, kApprovalRuleCount, 2)) {
      return 1;
    }
  }
  tallvane::approvals::install_booking_matcher();

  auto api_server = bench::start_bench_api(db, true);
  if (!api_server) return 1;
  const std::string base =
      "http://127.0.0.1:" + std::to_string(api_server->port) + "/api/v1/journals/book";
  std::array<double, 3> total{};
  bool failed = false;
  for (const std::string& company : companies) {
    failed = failed || !approval_preflight(base + "?force=true&company_id=" + company, company,
                                           bench_db->token);
  }
  for (int round = 0; round < kApprovalRounds && !failed; ++round) {
    for (std::size_t c = 0; c < companies.size(); ++c) {
      const fs::path script = write_approval_script(dir, companies[c], bench_db->token);
      auto rate = approval_wrk_rate(base + "?force=true&company_id=" + companies[c], script);
      if (!rate) {
        failed = true;
        break;
      }
      total[c] += *rate;
    }
  }
  api_server->server->stop();
  journal::set_transaction_rule_matcher(nullptr);
  std::int64_t requests = -1;
  if (auto conn = db->acquire()) {
    if (auto n = (*conn)->query_one("SELECT COUNT(*) FROM approval_requests WHERE company_id "
                                    "IN ('norules', 'rules50')")) {
      if (*n) requests = (**n).int64(0);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (failed) return 1;
  const double none = total[0] / kApprovalRounds;
  const double fifty = total[1] / kApprovalRounds;
  const double two = total[2] / kApprovalRounds;
  const double ratio = fifty / none;
  std::printf(
      "approval rules, POST /api/v1/journals/book with %d clients: no rules %.0f/s, 50 rules "
      "none matching %.0f/s, 50 rules 2 matching %.0f/s\n",
      kApprovalClients, none, fifty, two);
  bench::goal_at_least("50 rules / no rules", ratio, kApprovalGoal, 3, "x");
  std::printf("50 rules with 2 matching / no rules = %.3f\n", two / none);
  if (requests != 0) {
    std::printf("unexpected: %lld approval requests without a matching rule\n",
                static_cast<long long>(requests));
    return 1;
  }
  return bench::goals_exit_status();
}
