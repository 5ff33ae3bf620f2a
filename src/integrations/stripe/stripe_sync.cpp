#include "integrations/stripe/stripe_sync.hpp"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"
#include "http_client/client.hpp"
#include "integrations/booking_configs.hpp"
#include "integrations/connection_configs.hpp"
#include "integrations/draft_builders.hpp"
#include "integrations/event_writer.hpp"
#include "integrations/mollie/payment_matching.hpp"
#include "integrations/newest_first_sweep.hpp"
#include "integrations/settlement_matching.hpp"
#include "integrations/stripe/stripe_connector.hpp"
#include "storage/settings.hpp"

namespace tallvane::integrations::stripe {

namespace {

// Handles one page's items; answers whether the list goes on.
using StripePageHandler =
    std::function<IntegrationResult<bool>(const std::vector<ProviderListItem>& items)>;

// How a list read ended: at its end or where the handler stopped, or at the
// page cap with more to come (`capped`).
struct StripeListRead {
  bool capped = false;
  std::optional<std::string> next;  // where a capped read goes on
};

// Where a list read that failed stopped: the position of the page that
// failed, and whether Stripe refused the first page's position as unknown.
struct StripeListFailure {
  std::optional<std::string> at;
  bool position_unknown = false;
};

// Reads `label` ("/charges") page by page, from the top or from just below
// `after`, until the handler stops, the list ends or `max_pages` pages are
// read. A failure says where in `failure`.
IntegrationResult<StripeListRead> read_stripe_list(const ProviderClientFactory& clients,
                                                   const StripeClient& client,
                                                   std::string_view label, std::size_t max_pages,
                                                   std::optional<std::string> after,
                                                   const StripePageHandler& handle_page,
                                                   StripeListFailure& failure) {
  std::set<std::string> positions;
  for (std::size_t pages = 1;; ++pages) {
    std::string path = fmt::format("{}?limit={}", label, kStripePageSize);
    if (after) path += "&starting_after=" + http::percent_encode_component(*after);
    bool position_unknown = false;
    auto answer = stripe_get_json(clients, client, path, label, &position_unknown);
    failure = {after, pages == 1 && position_unknown};
    if (!answer) return std::unexpected(std::move(answer.error()));
    StripeListPage page = parse_stripe_list_page(*answer);
    auto go_on = handle_page(page.items);
    if (!go_on) return std::unexpected(std::move(go_on.error()));
    if (!*go_on || !page.next_cursor) return StripeListRead{};
    if (!positions.insert(*page.next_cursor).second) {
      return std::unexpected(
          IntegrationError::provider(fmt::format("Stripe {} repeated a page position", label)));
    }
    if (pages >= max_pages) return StripeListRead{true, std::move(page.next_cursor)};
    after = std::move(page.next_cursor);
  }
}

core::json::Json stripe_payload_json(const std::string& payload) {
  core::json::Json parsed = core::json::Json::parse(payload, nullptr, false);
  return parsed.is_discarded() ? core::json::Json() : parsed;
}

EventRow stripe_charge_row(const ProviderContext& ctx, const ProviderListItem& item,
                           const MollieBookingConfig& booking, std::string_view base_currency) {
  if (item.status != "succeeded") {
    EventRow row;
    row.external_id = item.id;
    row.event_type = "charge." + item.status;
    row.payload_json = item.payload;
    return row;
  }
  const StripeChargeFacts charge = stripe_charge_facts(item.id, stripe_payload_json(item.payload));
  const MatchResult match = match_stripe_charge(ctx.pool, ctx.company_id, charge);
  const PaymentDraftSource source{charge.id, charge.description, charge.created, charge.amount,
                                  charge.net_amount};
  SuggestedBooking draft = build_mollie_payment_draft(source, match, booking);
  if (charge.currency != base_currency) {
    draft.lines.clear();
    draft.issues.emplace_back(kIssueForeignCurrency);
  }
  if (charge.created.empty()) draft.issues.emplace_back(kIssueDateMissing);
  return draft_event(item.id, "charge." + item.status, item.payload, match, std::move(draft));
}

EventRow stripe_payout_row(const ProviderListItem& item) {
  EventRow row;
  row.external_id = item.id;
  row.event_type = "payout.paid";  // whatever its status: one row per payout
  row.payload_json = item.payload;
  if (item.status == "paid") {
    // Drafted by the re-check once its bank line is there; a payout first
    // stored in transit takes this state when it comes back paid.
    row.match_status = "settlement_pending_bank";
    row.refresh_undrafted = true;
  }
  return row;
}

void count_written(SyncOutcome& outcome, const PageWritten& written) {
  outcome.events_processed += static_cast<std::uint64_t>(written.inserted);
  outcome.events_skipped += static_cast<std::uint64_t>(written.skipped);
}

// A charge this run read, as far as the next cursor depends on it.
struct SeenCharge {
  std::string id;
  bool pending = false;
};

// The cursor the next run reads back to: the newest charge of this run, or,
// when charges are still pending, the one just below the oldest of them (the
// previous cursor when that one was the last charge read).
std::optional<std::string> next_charge_cursor(const std::vector<SeenCharge>& seen, bool met_cursor,
                                              const std::optional<std::string>& previous) {
  if (seen.empty()) return previous;
  std::optional<std::size_t> oldest_pending;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].pending) oldest_pending = i;
  }
  if (!oldest_pending) return seen.front().id;
  if (*oldest_pending + 1 < seen.size()) return seen[*oldest_pending + 1].id;
  return met_cursor ? previous : std::nullopt;
}

}  // namespace

MatchResult match_stripe_charge(storage::Pool& pool, std::string_view company_id,
                                const StripeChargeFacts& charge) {
  PaymentMatchInput input{charge.id,     charge.currency, charge.description,
                          charge.amount, charge.metadata, std::nullopt};
  if (!charge.created.empty()) input.date = charge.created;
  return match_payment(pool, company_id, input);
}

IntegrationResult<SyncOutcome> sync_stripe(const ProviderContext& ctx,
                                           const ProviderClientFactory& clients,
                                           std::size_t max_pages) {
  auto client = read_stripe_client(ctx);
  if (!client) return std::unexpected(std::move(client.error()));
  const std::string config_text = ctx.config.dump();
  auto booking_config = load_stripe_booking_config(config_text);
  if (!booking_config) return std::unexpected(std::move(booking_config.error()));
  auto payout_config = load_stripe_payout_config(config_text);
  if (!payout_config) return std::unexpected(std::move(payout_config.error()));
  const MollieBookingConfig booking = payment_booking_config(*booking_config);
  const std::string base_currency = storage::base_currency(ctx.pool, ctx.company_id);

  SyncOutcome outcome;
  // The payouts a run before this one left at the cap go on from there.
  const ListResume payouts_from = split_list_resume(ctx.last_cursor, "payouts");
  const NewestFirstSweep sweep = read_sweep_cursor(payouts_from.main);
  std::vector<SeenCharge> seen;
  bool met_cursor = false;
  StripeListFailure charges_failure;
  auto charges =
      read_stripe_list(clients, *client, "/charges", max_pages, sweep.position,
                       [&](const std::vector<ProviderListItem>& items) -> IntegrationResult<bool> {
                         std::vector<EventRow> rows;
                         for (const ProviderListItem& item : items) {
                           if (sweep.stop && item.id == *sweep.stop) {
                             met_cursor = true;
                             break;
                           }
                           seen.push_back({item.id, item.status == "pending"});
                           rows.push_back(stripe_charge_row(ctx, item, booking, base_currency));
                         }
                         if (rows.empty()) return !met_cursor;
                         // The cursor is the sync run's to store, after the whole run: stored
                         // per page, a run cut short would skip the older charges for good.
                         auto written = write_event_page(ctx, kStripeProviderId, rows);
                         if (!written) return std::unexpected(std::move(written.error()));
                         count_written(outcome, *written);
                         return !met_cursor;
                       },
                       charges_failure);
  std::vector<SweepItem> swept;
  const auto sweep_items = [&] {
    swept.clear();
    for (const SeenCharge& charge : seen) swept.push_back({charge.id, charge.pending});
  };
  if (!charges) {
    // A charges page that fails after others were read: the next run asks
    // it again, as after a cap; the payouts keep their stored position.
    if (charges_failure.at && charges_failure.at != sweep.position) {
      sweep_items();
      keep_failed_run_position(
          ctx, join_list_resume(ctx.last_cursor,
                                capped_sweep_cursor(sweep, swept, *charges_failure.at), "payouts",
                                payouts_from.position)
                   .value_or(""));
    }
    return std::unexpected(std::move(charges.error()));
  }

  // Payouts are read every run, from the top (or where the cap cut the last
  // run short): also when the charges are cut short, so a large account
  // still sees its payouts.
  const StripePageHandler store_payouts =
      [&](const std::vector<ProviderListItem>& items) -> IntegrationResult<bool> {
    std::vector<EventRow> rows;
    rows.reserve(items.size());
    for (const ProviderListItem& item : items) rows.push_back(stripe_payout_row(item));
    if (rows.empty()) return true;
    auto written = write_event_page(ctx, kStripeProviderId, rows);
    if (!written) return std::unexpected(std::move(written.error()));
    count_written(outcome, *written);
    return true;
  };
  StripeListFailure payouts_failure;
  auto payouts = read_stripe_list(clients, *client, "/payouts", max_pages, payouts_from.position,
                                  store_payouts, payouts_failure);
  if (!payouts && payouts_from.position && payouts_failure.position_unknown) {
    // The service no longer knows the stored position: from the top.
    payouts = read_stripe_list(clients, *client, "/payouts", max_pages, std::nullopt,
                               store_payouts, payouts_failure);
  }

  sweep_items();
  std::optional<std::string> charges_cursor;
  if (charges->capped && !seen.empty()) {
    // Cut short at the cap: a partial success. The next run goes on below
    // the last charge stored; the sweep's cursor waits until it is done.
    charges_cursor = capped_sweep_cursor(sweep, swept, seen.back().id);
    outcome.note = std::string(kMoreToFetchNote);
  } else {
    charges_cursor = finished_sweep_cursor(sweep, swept, met_cursor,
                                           next_charge_cursor(seen, met_cursor, sweep.stop));
  }
  if (!payouts) {
    // A payouts page that fails: the charges keep what this run read, and
    // the next run asks the failed page again.
    if (auto kept =
            join_list_resume(ctx.last_cursor, charges_cursor, "payouts", payouts_failure.at)) {
      keep_failed_run_position(ctx, std::move(*kept));
    }
    return std::unexpected(std::move(payouts.error()));
  }

  auto matched = match_stripe_payouts(ctx.pool, ctx.company_id, ctx.integration_id, *payout_config,
                                      core::system_clock().now());
  if (!matched) return std::unexpected(std::move(matched.error()));

  outcome.new_cursor = std::move(charges_cursor);
  if (payouts->capped) outcome.note = std::string(kMoreToFetchNote);
  outcome.new_cursor = join_list_resume(ctx.last_cursor, std::move(outcome.new_cursor), "payouts",
                                        payouts->capped ? payouts->next : std::nullopt);
  return outcome;
}

}  // namespace tallvane::integrations::stripe
