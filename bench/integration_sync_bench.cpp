// A payment sync of 10,000 payments in pages of 250 from a fake service on
// loopback. Timed side by side in one run, the same number of times,
// alternating:
//   - the framework: a sync run of a stored integration (lease, sealed
//     credentials, run row) whose connector fetches each page through the
//     connectors' client and ladder, drafts every payment with the payment
//     builder and stores each page with the page writer (events with their
//     drafts and the cursor in one transaction);
//   - the floor: the same pages fetched by the same client and inserted
//     directly, one transaction per page, with the same columns: the payload
//     and a draft of the same form (built once, only its texts filled in), so
//     both write the same bytes and the ratio is the framework's own work.
// Each run syncs into a fresh integration, so every event is new.
// Goal: the framework within 1.5x of the floor. Prints the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "integrations/provider_client.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "integrations/sync_run.hpp"
#include "storage/db.hpp"
#include "support/fake_provider.hpp"
#include "support/fake_provider_connector.hpp"

namespace {

namespace integrations = tallvane::integrations;
namespace storage = tallvane::storage;
using tallvane::core::json::Json;

constexpr int kIsPayments = 10000;
constexpr std::size_t kIsPage = 250;
constexpr int kIsRuns = 4;
constexpr double kIsGoal = 1.5;

std::optional<std::string> new_bench_integration(const integrations::IntegrationContext& ctx,
                                                 const std::string& base_url, int run,
                                                 const std::string& kind) {
  integrations::NewIntegration n;
  n.company_id = "default";
  n.provider = "mollie";
  n.name = fmt::format("{} {}", kind, run);
  n.config = Json{{"mock_base_url", base_url},
                  {"bank_mollie_account_id", "1100"},
                  {"default_revenue_account_id", "8000"}};
  n.credentials = Json{{"api_key", "bench-key"}};
  n.sync_journal_id = "BANK";
  auto id = integrations::create_integration(ctx, n);
  if (!id) {
    std::fprintf(stderr, "create integration: %s\n", id.error().display().c_str());
    return std::nullopt;
  }
  return *id;
}

// The floor: fetch every page with the same client, insert its payloads in
// one transaction per page.
bool direct_sync(storage::Pool& pool, const std::string& base_url,
                 const std::string& integration_id) {
  auto client = integrations::ProviderClientFactory{}.build(
      integrations::ProviderTimeoutGroup::Standard, base_url);
  if (!client) return false;
  std::optional<std::string> after;
  for (;;) {
    std::string path = fmt::format("payments?limit={}", kIsPage);
    if (after) path += "&after=" + tallvane::http::percent_encode_component(*after);
    tallvane::http::ClientRequest request;
    request.url = path;
    request.auth = tallvane::http::BearerAuth{"bench-key"};
    auto page = integrations::provider_json(client->send(std::move(request)),
                                            {"Payments", "/payments", std::nullopt});
    if (!page) {
      std::fprintf(stderr, "direct fetch: %s\n", page.error().display().c_str());
      return false;
    }
    auto conn = pool.acquire();
    if (!conn) return false;
    auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
    if (!tx) return false;
    const std::string now = tallvane::core::system_clock().now_rfc3339();
    for (const auto& item : (*page)["items"]) {
      const std::string id = item["id"].get<std::string>();
      const std::string amount = item["amount"].get<std::string>();
      const std::string draft = fmt::format(
          R"({{"date":"{}","description":"Mollie {} — {}","lines":[{{"account_id":"1100",)"
          R"("debit":"{}","credit":"0","description":"Mollie payment {}"}},)"
          R"({{"account_id":"8000","debit":"0","credit":"{}","description":)"
          R"x("Mollie payment {} (geen factuur-match)"}}],"issues":[]}})x",
          item["paid_at"].get<std::string>().substr(0, 10), id,
          item["description"].get<std::string>(), amount, id, amount, id);
      auto done = (*conn)->execute(
          "INSERT OR IGNORE INTO integration_events (id, integration_id, company_id, provider, "
          "external_id, event_type, payload_json, processed_at, match_confidence, "
          "match_reasons_json, suggested_lines_json, match_status) VALUES (?1, ?2, 'default', "
          "'mollie', ?3, 'payment.paid', ?4, ?5, 'none', "
          "'[{\"i18n_key\":\"match.reason.no_match\"}]', ?6, 'pending_review')",
          {storage::Value(tallvane::core::new_uuid_v4()), storage::Value(integration_id),
           storage::Value(id), storage::Value(item.dump()), storage::Value(now),
           storage::Value(draft)});
      if (!done) {
        std::fprintf(stderr, "direct insert: %s\n", done.error().display().c_str());
        return false;
      }
      after = item["id"].get<std::string>();
    }
    if (!tx->commit()) return false;
    if ((*page)["next"].is_null()) return true;
  }
}

std::int64_t bench_events_of(storage::Pool& pool, const std::string& integration_id) {
  auto conn = pool.acquire();
  if (!conn) return -1;
  auto row = (*conn)->query_one("SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1",
                                {storage::Value(integration_id)});
  return row && *row ? (**row).int64(0) : -1;
}

}  // namespace

int main() {
  namespace bench = tallvane::bench;
  bench::init_bench_logging();
  auto seeded = bench::seeded_bench_database();
  if (!seeded) return 1;
  // The fake service is a test service: the installation's switch lets an
  // integration aim at it, as in the tests.
  if (!bench::allow_test_services(*seeded->db)) return 1;

  tallvane::testing::FakeProvider fake;
  fake.serve_feed("/payments", "items", "bench-key", kIsPage);
  for (int i = 0; i < kIsPayments; ++i) {
    const std::string amount = fmt::format("{}.{:02}", 10 + i % 900, i % 100);
    fake.add_item(tallvane::testing::fake_payment(
        fmt::format("tr_{:06}", i), amount, amount,
        fmt::format("2025-{:02}-{:02}T10:00:00Z", 1 + i % 12, 1 + i % 28),
        fmt::format("Bestelling {}", i)));
  }

  integrations::IntegrationContext ctx;
  ctx.pool = seeded->db;
  ctx.master_key.fill(0x42);
  auto registry = std::make_shared<integrations::ProviderRegistry>();
  registry->register_provider(std::make_shared<tallvane::testing::PagedPaymentConnector>(
      "mollie", integrations::ProviderClientFactory{}, kIsPage));
  ctx.registry = registry;

  std::vector<double> framework_ms;
  std::vector<double> direct_ms;
  for (int run = 0; run < kIsRuns; ++run) {
    auto framework_id = new_bench_integration(ctx, fake.base_url(), run, "framework");
    auto direct_id = new_bench_integration(ctx, fake.base_url(), run, "direct");
    if (!framework_id || !direct_id) return 1;

    const auto framework_run = [&]() {
      const auto start = std::chrono::steady_clock::now();
      auto synced = integrations::run_integration_sync(ctx, *framework_id, "default",
                                                       integrations::kManualTrigger);
      framework_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      if (!synced || synced->events_processed != static_cast<std::uint64_t>(kIsPayments)) {
        std::fprintf(stderr, "framework sync failed: %s\n",
                     synced ? "wrong count"
                            : std::string(integrations::sync_failure_key(synced.error())).c_str());
        return false;
      }
      return true;
    };
    const auto direct_run = [&]() {
      const auto start = std::chrono::steady_clock::now();
      if (!direct_sync(*seeded->db, fake.base_url(), *direct_id)) return false;
      direct_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      return true;
    };
    // Alternating which goes first spreads the database's checkpoints evenly.
    const bool ran =
        run % 2 == 0 ? framework_run() && direct_run() : direct_run() && framework_run();
    if (!ran) return 1;
    if (bench_events_of(*seeded->db, *framework_id) != kIsPayments ||
        bench_events_of(*seeded->db, *direct_id) != kIsPayments) {
      std::fprintf(stderr, "a run stored the wrong number of events\n");
      return 1;
    }
  }
  std::filesystem::remove_all(seeded->dir);

  const double fw_best = *std::min_element(framework_ms.begin(), framework_ms.end());
  const double dir_best = *std::min_element(direct_ms.begin(), direct_ms.end());
  std::printf(
      "sync run through the framework (%d events with drafts, pages of %zu): best %7.1f "
      "ms, median %7.1f ms\n",
      kIsPayments, kIsPage, fw_best, bench::median_ms(framework_ms));
  std::printf(
      "same pages, same client, inserted directly:                         best %7.1f "
      "ms, median %7.1f ms\n",
      dir_best, bench::median_ms(direct_ms));
  bench::print_ratio_lines("sync run / floor", framework_ms, direct_ms, kIsGoal, kIsRuns);
  return bench::goals_exit_status();
}
