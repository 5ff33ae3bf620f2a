// A Mollie sync of 10,000 paid payments (40 pages of 250, newest first, from
// a stand-in for Mollie on loopback), each matched by its metadata to one of
// 10,000 open invoices, drafted, stored and booked by the run itself
// (auto-confirm `green_only`). Timed side by side in one run, alternating:
//   - the connector: a sync run of a stored Mollie integration, from the
//     first page request to the last booking;
//   - the floor: the same 10,000 bookings (Mollie balance, fee, receivable
//     of the invoice) made straight through the booking service.
// Each run syncs into a fresh integration, so every payment is new.
// Goal: the connector within 2x of the floor. Prints the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "integrations/mollie/mollie_provider.hpp"
#include "integrations/registry.hpp"
#include "integrations/store.hpp"
#include "integrations/sync_run.hpp"
#include "journal/booking_service.hpp"
#include "journal/journal_service.hpp"
#include "storage/db.hpp"
#include "storage/periods_repo.hpp"
#include "support/fake_provider.hpp"

namespace {

namespace integrations = tallvane::integrations;
namespace storage = tallvane::storage;
namespace core = tallvane::core;
using core::json::Json;

// The number of payments and of open invoices alike, one payment for each invoice. It is also the
// exact count that main demands twice after a sync: from `events_processed` and from the
// auto-booked rows.
constexpr int kPbPayments = 10000;
// The upper limit on a page from the fake service, whatever limit the request names. At 250 a full
// sync takes 10,000 / 250 = 40 page requests.
constexpr std::size_t kPbPage = 250;
constexpr int kPbRuns = 2;
constexpr double kPbGoal = 2.0;
// Stored as the integration's credential and compared by the fake service with the Authorization
// header, so both sides must use this one constant; any other key gets a 401.
const std::string kPbKey = "live_" + std::string(30, 'b');

// One record feeds all three sides: the open invoice, the payment the fake service lists, and the
// direct booking. Amounts are decimal text in euros, and `net` plus `fee` must equal `amount`, or
// the three-line direct booking would not balance.
struct PbPayment {
  std::string id;
  std::int64_t invoice_id = 0;
  std::string invoice_ref;
  std::string day;
  std::string amount;
  std::string net;
  std::string fee;
};

// Turns cents into text with two decimals: 17919 becomes "179.19" and 30 becomes "0.30". It
// expects an amount of zero or more, because the remainder of a negative one would put a second
// sign after the point.
std::string pb_cents(std::int64_t cents) {
  return fmt::format("{}.{:02}", cents / 100, cents % 100);
}

// The books: accounts, journals, the periods of 2025, one customer and
// 10,000 open invoices, each of 100.00 to 999.99.
bool pb_build_books(storage::Connection& conn, std::vector<PbPayment>& payments) {
  for (const char* sql : {
           "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) "
           "VALUES ('default', '1100', 'Bank', 'Balance'), ('default', '1105', 'Mollie saldo', "
           "'Balance'), ('default', '1300', 'Debiteuren', 'Balance'), ('default', '4310', "
           "'Transactiekosten', 'ProfitLoss'), ('default', '8000', 'Omzet', 'ProfitLoss')",
           "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES "
           "('default', 'BANK', 'Bankboek', 'Bank'), ('default', 'VERK', 'Verkoopboek', 'Sales')",
           "INSERT OR IGNORE INTO relations (company_id, id, name) VALUES ('default', 'DEB001', "
           "'Jansen BV')",
       }) {
    if (!tallvane::bench::setup_exec(conn, sql)) return false;
  }
  if (!storage::ensure_fiscal_periods(conn, "default", 2025)) return false;
  // All invoices go into one transaction, committed only after the last. `create_transaction`
  // therefore gets this connection itself, not the pool that `book_transaction` takes.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return false;
  for (int i = 0; i < kPbPayments; ++i) {
    PbPayment p;
    // The ids count down: i = 0 gets tr_010000 and the last payment tr_000001. The fake service
    // lists the payments in the order of this vector.
    p.id = fmt::format("tr_{:06}", kPbPayments - i);  // newest first
    p.invoice_ref = fmt::format("2025-{:05}", i + 1);
    // Taking the day modulo 28 keeps it valid in every month, February too, which the unchecked
    // dereference of `Date::parse` below relies on. For i = 30 this gives 2025-07-03.
    p.day = fmt::format("2025-{:02}-{:02}", 1 + i % 12, 1 + i % 28);
    // Gives 10000 to 99999 cents. No two invoices share an amount, because 7919 has no factor in
    // common with 90000. For i = 1 the amount is 179.19, the fee 0.30 and the net 178.89; the fee
    // is at most 0.48, so the net stays positive.
    const std::int64_t cents = 10000 + (i * 7919) % 90000;
    const std::int64_t fee = 29 + i % 20;
    p.amount = pb_cents(cents);
    p.net = pb_cents(cents - fee);
    p.fee = pb_cents(fee);
    storage::Transaction t;
    t.company_id = "default";
    t.journal_id = "VERK";
    t.description = "Factuur " + p.invoice_ref;
    t.date = *core::Date::parse(p.day);
    t.fiscal_year = 2025;
    // The period is simply the month, filled in here by hand; `pb_book_directly` leaves it to
    // `derive_period` instead.
    t.period_number = static_cast<std::uint8_t>(t.date.month());
    storage::TransactionLine receivable;
    receivable.line_nr = 1;
    receivable.account_id = "1300";
    receivable.effective_date = t.date;
    receivable.description = t.description;
    receivable.amount = *core::Decimal::parse(p.amount);
    receivable.debit_credit = storage::DebitCredit::Debit;
    receivable.relation_id = "DEB001";
    receivable.invoice_ref = p.invoice_ref;
    // Copying the receivable gives the revenue line the same amount and date, so the two sides
    // balance once the side is flipped.
    storage::TransactionLine revenue = receivable;
    revenue.line_nr = 2;
    revenue.account_id = "8000";
    revenue.debit_credit = storage::DebitCredit::Credit;
    // Only the receivable line may name the customer and the invoice, so the copied values are
    // cleared from the revenue line.
    revenue.relation_id.reset();
    revenue.invoice_ref.reset();
    t.lines = {receivable, revenue};
    auto id = tallvane::journal::create_transaction(conn, t);
    if (!id) {
      std::fprintf(stderr, "invoice: %s\n", id.error().display().c_str());
      return false;
    }
    // The id exists only after the insert. It later travels as the payment's metadata and as the
    // `doc_ref` of the direct booking.
    p.invoice_id = *id;
    payments.push_back(std::move(p));
  }
  return static_cast<bool>(tx->commit());
}

// The invoice's database id goes into the metadata as text. The fee has no field of its own: it is
// the difference between `amount` and `settlementAmount`, for example 179.19 - 178.89 = 0.30.
Json pb_mollie_payment(const PbPayment& p) {
  return {{"resource", "payment"},
          {"id", p.id},
          {"mode", "live"},
          {"createdAt", p.day + "T09:00:00+00:00"},
          {"amount", {{"value", p.amount}, {"currency", "EUR"}}},
          {"description", "Bestelling " + p.invoice_ref},
          {"metadata", {{"invoice_id", std::to_string(p.invoice_id)}}},
          {"status", "paid"},
          {"paidAt", p.day + "T09:05:00+00:00"},
          {"settlementAmount", {{"value", p.net}, {"currency", "EUR"}}}};
}

// Mollie's lists: pages of at most `limit` from the `from` id on, the next
// page's address in "_links.next.href"; the settlements list is empty.
void pb_serve_mollie(tallvane::testing::FakeProvider& fake, std::vector<Json> payments) {
  // The handler runs long after this function has returned, so it shares ownership of the list.
  // Copying the handler then copies a pointer and not 10,000 payments.
  const auto listed = std::make_shared<std::vector<Json>>(std::move(payments));
  const std::string base = fake.base_url() + "/v2";
  fake.on("GET", "/v2/payments", [listed, base](const tallvane::testing::RecordedRequest& r) {
    if (r.header("Authorization") != "Bearer " + kPbKey) {
      return tallvane::testing::FakeReply::json({{"status", 401}}, 401);
    }
    // `std::stoul` throws on text that does not start with a number, so a request for payments has
    // to carry a limit.
    const std::size_t limit = std::min<std::size_t>(std::stoul(r.param("limit")), kPbPage);
    std::size_t start = 0;
    // Without `from` the page starts at the top. An unknown id runs to the end of the list and
    // yields an empty page with no next link. The search is linear, and its time counts towards
    // the sync: the last page steps over 9,750 payments.
    if (const std::string from = r.param("from"); !from.empty()) {
      while (start < listed->size() && (*listed)[start]["id"] != from) ++start;
    }
    Json page = Json::array();
    std::size_t i = start;
    for (; i < listed->size() && i < start + limit; ++i) page.push_back((*listed)[i]);
    // Stays null unless payments remain, which marks the last page. After the first page i is 250,
    // so the link names tr_009750, the first payment of the next page and not the last of this
    // one.
    Json next;
    if (i < listed->size()) {
      next = {{"href", base + "/payments?from=" + (*listed)[i]["id"].get<std::string>() +
                           "&limit=" + std::to_string(limit)}};
    }
    auto reply = tallvane::testing::FakeReply::json({{"count", page.size()},
                                                     {"_embedded", {{"payments", page}}},
                                                     {"_links", {{"next", next}}}});
    reply.content_type = "application/hal+json";
    return reply;
  });
  // No payment here belongs to a settlement, so a sync that asks for them finds one empty page and
  // nothing further to follow.
  fake.on("GET", "/v2/settlements", [](const tallvane::testing::RecordedRequest&) {
    return tallvane::testing::FakeReply::json({{"count", 0},
                                               {"_embedded", {{"settlements", Json::array()}}},
                                               {"_links", {{"next", nullptr}}}});
  });
}

// The booking the connector's draft makes of `p`, made directly.
bool pb_book_directly(storage::Pool& pool, const PbPayment& p) {
  storage::Transaction t;
  t.company_id = "default";
  t.journal_id = "BANK";
  t.description = fmt::format("Mollie {} \u2014 Bestelling {}", p.id, p.invoice_ref);
  t.date = *core::Date::parse(p.day);
  // Reads `t.date` by reference, so the date has to be set before the first call.
  const auto line = [&](std::int64_t nr, const char* account, const std::string& amount,
                        storage::DebitCredit side, std::string text) {
    storage::TransactionLine l;
    l.line_nr = nr;
    l.account_id = account;
    l.effective_date = t.date;
    l.description = std::move(text);
    l.amount = *core::Decimal::parse(amount);
    l.debit_credit = side;
    return l;
  };
  // The debits of net and fee together equal the credit of the full amount: 178.89 + 0.30 =
  // 179.19.
  storage::TransactionLine balance =
      line(1, "1105", p.net, storage::DebitCredit::Debit, "Mollie payment " + p.id);
  balance.relation_id = "DEB001";
  storage::TransactionLine settle =
      line(3, "1300", p.amount, storage::DebitCredit::Credit, "Incasso factuur via Mollie " + p.id);
  settle.relation_id = "DEB001";
  // Ties the credit to its invoice twice, by database id here and by invoice number on the next
  // line.
  settle.doc_ref = std::to_string(p.invoice_id);
  settle.invoice_ref = p.invoice_ref;
  t.lines = {balance, line(2, "4310", p.fee, storage::DebitCredit::Debit, "Mollie-fee " + p.id),
             settle};
  tallvane::journal::BookingOptions options;
  // Needed because no fiscal year or period is set on `t` above.
  options.derive_period = true;
  options.apply_approval_rules = true;
  auto booked = tallvane::journal::book_transaction(pool, std::move(t), options);
  if (!booked) std::fprintf(stderr, "direct booking: %s\n", booked.error().display().c_str());
  return static_cast<bool>(booked);
}

// Answers -1 when there is no connection, the query fails or no row comes back. No real count is
// negative, so the caller's comparison with the expected number fails in those cases too.
std::int64_t pb_count(storage::Pool& pool, const std::string& sql,
                      const std::vector<storage::Value>& params) {
  auto conn = pool.acquire();
  if (!conn) return -1;
  auto row = (*conn)->query_one(sql, params);
  return row && *row ? (**row).int64(0) : -1;
}

}  // namespace

int main() {
  namespace bench = tallvane::bench;
  bench::init_bench_logging();
  auto seeded = bench::seeded_bench_database();
  if (!seeded) return 1;

  std::vector<PbPayment> payments;
  // The callback also fills `payments`, which the fake service and the direct runs read, so this
  // has to come before both.
  if (!bench::build_books_timed(
          *seeded->db, [&](storage::Connection& conn) { return pb_build_books(conn, payments); },
          "10,000 open invoices")) {
    return 1;
  }
  // The fake service is a test service: the installation's switch lets an
  // integration aim at it, as in the tests.
  if (!bench::allow_test_services(*seeded->db)) return 1;
  tallvane::testing::FakeProvider fake;
  {
    // The JSON of every payment is built here, before any timer starts, so that making it does not
    // count as time of the connector.
    std::vector<Json> listed;
    listed.reserve(payments.size());
    for (const PbPayment& p : payments) listed.push_back(pb_mollie_payment(p));
    pb_serve_mollie(fake, std::move(listed));
  }

  integrations::IntegrationContext ctx;
  ctx.pool = seeded->db;
  ctx.master_key.fill(0x42);
  auto registry = std::make_shared<integrations::ProviderRegistry>();
  registry->register_provider(std::make_shared<integrations::MollieProvider>());
  ctx.registry = registry;

  std::vector<double> sync_ms;
  std::vector<double> direct_ms;
  for (int run = 0; run < kPbRuns; ++run) {
    // The payments and invoices are the same in each run; only the integration is new. Its id is
    // what keeps the count at the end of a run apart from the events of earlier runs.
    integrations::NewIntegration n;
    n.company_id = "default";
    n.provider = "mollie";
    n.name = fmt::format("Mollie {}", run);
    // The accounts here and the journal below must match those in `pb_book_directly`, or the two
    // sides would no longer make the same bookings. The address must carry the same "/v2" as the
    // routes and next links of the fake service.
    n.config = Json{{"mock_base_url", fake.base_url() + "/v2"},
                    {"bank_mollie_account_id", "1105"},
                    {"fee_account_id", "4310"},
                    {"default_revenue_account_id", "8000"},
                    {"auto_confirm_mode", "green_only"}};
    n.credentials = Json{{"api_key", kPbKey}};
    n.sync_journal_id = "BANK";
    auto id = integrations::create_integration(ctx, n);
    if (!id) {
      std::fprintf(stderr, "create integration: %s\n", id.error().display().c_str());
      return 1;
    }

    const auto sync_run = [&]() {
      const auto start = std::chrono::steady_clock::now();
      auto synced =
          integrations::run_integration_sync(ctx, *id, "default", integrations::kManualTrigger);
      sync_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      // A sync that ends without an error but handles fewer or more events than there are payments
      // also fails, since its time would not compare with 10,000 direct bookings.
      if (!synced || synced->events_processed != static_cast<std::uint64_t>(kPbPayments)) {
        std::fprintf(stderr, "sync failed: %s\n",
                     synced ? "wrong count"
                            : std::string(integrations::sync_failure_key(synced.error())).c_str());
        return false;
      }
      return true;
    };
    const auto direct_run = [&]() {
      const auto start = std::chrono::steady_clock::now();
      for (const PbPayment& p : payments) {
        if (!pb_book_directly(*seeded->db, p)) return false;
      }
      direct_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      return true;
    };
    // Even runs sync first and odd runs book directly first, so with two runs each side once gets
    // the database that the other has just enlarged. If the first side fails, the second does not
    // run.
    const bool ran = run % 2 == 0 ? sync_run() && direct_run() : direct_run() && sync_run();
    if (!ran) return 1;
    // Runs outside both timers. It counts only events that were booked automatically, with high
    // confidence and with an invoice attached, so payments that were merely stored do not pass.
    const std::int64_t booked = pb_count(
        *seeded->db,
        "SELECT COUNT(*) FROM integration_events WHERE integration_id = ?1 AND match_status = "
        "'auto_booked' AND match_confidence = 'high' AND matched_invoice_id IS NOT NULL",
        {storage::Value(*id)});
    if (booked != kPbPayments) {
      std::fprintf(stderr, "the sync booked %lld of %d payments\n", static_cast<long long>(booked),
                   kPbPayments);
      return 1;
    }
  }
  std::filesystem::remove_all(seeded->dir);

  // Dereferencing the smallest element needs at least one time in each list, so `kPbRuns` must not
  // be 0.
  const double sync_best = *std::min_element(sync_ms.begin(), sync_ms.end());
  const double direct_best = *std::min_element(direct_ms.begin(), direct_ms.end());
  std::printf(
      "Mollie sync, %d paid payments in pages of %zu, matched and auto-booked: best %8.1f ms, "
      "median %8.1f ms\n",
      kPbPayments, kPbPage, sync_best, bench::median_ms(sync_ms));
  std::printf(
      "the same bookings through the booking service:                         best %8.1f ms, "
      "median %8.1f ms\n",
      direct_best, bench::median_ms(direct_ms));
  bench::print_ratio_lines("connector sync / floor", sync_ms, direct_ms, kPbGoal, kPbRuns);
  return bench::goals_exit_status();
}
