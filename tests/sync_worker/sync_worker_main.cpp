// A test program that plays one server process's integrations loop on a
// database file: with the fake feed connector registered, it runs the loop's
// pass TALLVANE_SYNC_PASSES times (default 1) over TALLVANE_SYNC_DB under the
// master key in TALLVANE_SYNC_KEY (64 hexadecimal digits), as start-up and the
// loop do, then exits 0. The two-process sync test starts two of these at once.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "approvals/engine.hpp"
#include "checks/booking_checks.hpp"
#include "core/clock.hpp"
#include "integrations/registry.hpp"
#include "storage/db.hpp"
#include "support/fake_feed_connector.hpp"
#include "web/loops.hpp"

namespace {

int worker_fail(std::string_view what) {
  std::fprintf(stderr, "sync worker: %.*s\n", static_cast<int>(what.size()), what.data());
  return 2;
}

}  // namespace

int main() {
  using namespace tallvane;
  const char* db = std::getenv("TALLVANE_SYNC_DB");
  const char* key_hex = std::getenv("TALLVANE_SYNC_KEY");
  const char* passes_text = std::getenv("TALLVANE_SYNC_PASSES");
  if (!db || !key_hex || std::string_view(key_hex).size() != 64) return worker_fail("environment");
  auto pool = storage::connect_database(std::string("sqlite:") + db);
  if (!pool) return worker_fail(pool.error().display());
  approvals::install_approval_engine();
  checks::install_booking_checks();

  auto ctx = std::make_shared<integrations::IntegrationContext>();
  ctx->pool = *pool;
  for (std::size_t i = 0; i < ctx->master_key.size(); ++i) {
    ctx->master_key[i] =
        static_cast<std::uint8_t>(std::stoul(std::string(key_hex + 2 * i, 2), nullptr, 16));
  }
  integrations::ProviderRegistry registry;
  registry.register_provider(std::make_shared<testing::FakeFeedConnector>());
  ctx->registry = std::make_shared<const integrations::ProviderRegistry>(std::move(registry));

  web::LoopInputs inputs;
  inputs.db = *pool;
  inputs.integrations = ctx;
  inputs.sweeps = std::make_shared<const web::LoopSweeps>(web::LoopSweeps::server());
  const int passes = passes_text ? std::atoi(passes_text) : 1;
  for (int i = 0; i < passes; ++i) inputs.sweeps->integrations(inputs);
  return 0;
}
