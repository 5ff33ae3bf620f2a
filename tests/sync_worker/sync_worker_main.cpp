// A test program that plays one server process's integrations loop on a
// database file: with the fake feed connector registered, it runs the loop's
// pass TALLVANE_SYNC_PASSES times (default 1) over TALLVANE_SYNC_DB under the
// master key in TALLVANE_SYNC_KEY (64 hexadecimal digits), as start-up and the
// loop do, then exits 0. The two-process sync test starts two of these at once.
//
// TALLVANE_SYNC_CONNECTOR=payments registers the paged payment connector (as
// "mollie", pages of TALLVANE_SYNC_PAGE_SIZE) instead of the feed connector.
// TALLVANE_SYNC_CONFIRM=1 then confirms every pending draft of company
// "default", one after another. TALLVANE_SYNC_FAIL_POINT makes the process
// kill itself with SIGKILL: "row:<page>:<row>" inside a page's transaction
// after that row, "page:<page>" after that page is stored, "confirm:<n>"
// after the n-th confirmation. The crash tests restart from what it left.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/engine.hpp"
#include "checks/booking_checks.hpp"
#include "core/clock.hpp"
#include "integrations/confirm.hpp"
#include "integrations/registry.hpp"
#include "storage/db.hpp"
#include "support/fake_feed_connector.hpp"
#include "support/fake_provider_connector.hpp"
#include "web/loops.hpp"

namespace {

int worker_fail(std::string_view what) {
  std::fprintf(stderr, "sync worker: %.*s\n", static_cast<int>(what.size()), what.data());
  return 2;
}

// The configured fail point, "" when none.
std::string worker_fail_point() {
  const char* text = std::getenv("TALLVANE_SYNC_FAIL_POINT");
  return text ? text : "";
}

void worker_maybe_die(const std::string& here) {
  static const std::string chosen = worker_fail_point();
  if (chosen.empty() || chosen != here) return;
  std::fprintf(stderr, "sync worker: killed at %s\n", here.c_str());
  std::fflush(stderr);
  std::raise(SIGKILL);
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
  const char* connector = std::getenv("TALLVANE_SYNC_CONNECTOR");
  if (connector && std::string_view(connector) == "payments") {
    const char* page_size = std::getenv("TALLVANE_SYNC_PAGE_SIZE");
    auto payments = std::make_shared<testing::PagedPaymentConnector>(
        "mollie", integrations::ProviderClientFactory{},
        page_size ? std::stoul(page_size) : std::size_t{250});
    payments->set_fail_point([](std::string_view where, int page, std::size_t row) {
      worker_maybe_die(where == "row" ? "row:" + std::to_string(page) + ":" + std::to_string(row)
                                      : "page:" + std::to_string(page));
    });
    registry.register_provider(payments);
  } else {
    registry.register_provider(std::make_shared<testing::FakeFeedConnector>());
  }
  ctx->registry = std::make_shared<const integrations::ProviderRegistry>(std::move(registry));

  web::LoopInputs inputs;
  inputs.db = *pool;
  inputs.integrations = ctx;
  inputs.sweeps = std::make_shared<const web::LoopSweeps>(web::LoopSweeps::server());
  const int passes = passes_text ? std::atoi(passes_text) : 1;
  for (int i = 0; i < passes; ++i) inputs.sweeps->integrations(inputs);

  if (const char* confirm = std::getenv("TALLVANE_SYNC_CONFIRM"); confirm && *confirm == '1') {
    std::vector<std::string> drafts;
    {
      auto conn = (*pool)->acquire();
      if (!conn) return worker_fail(conn.error().display());
      auto rows = (*conn)->query(
          "SELECT id FROM integration_events WHERE company_id = 'default' AND match_status = "
          "'pending_review' ORDER BY external_id");
      if (!rows) return worker_fail(rows.error().display());
      for (const auto& row : *rows) drafts.push_back(row.str(0));
    }
    int confirmed = 0;
    for (const auto& id : drafts) {
      auto done =
          integrations::confirm_integration_draft(**pool, "default", id, std::nullopt, false);
      if (!done) return worker_fail(done.error().display());
      worker_maybe_die("confirm:" + std::to_string(++confirmed));
    }
  }
  return 0;
}
