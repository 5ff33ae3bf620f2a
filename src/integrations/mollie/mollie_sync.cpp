// The Mollie sync: payments from the top of the list down to the cursor, then
// every settlement, then the re-check of the settlements that wait for their
// bank line.
#include <fmt/format.h>

#include <set>
#include <utility>

#include "core/clock.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "integrations/booking_configs.hpp"
#include "integrations/config_records.hpp"
#include "integrations/draft_builders.hpp"
#include "integrations/event_writer.hpp"
#include "integrations/mollie/mollie_client.hpp"
#include "integrations/mollie/mollie_provider.hpp"
#include "integrations/mollie/payment_matching.hpp"
#include "integrations/newest_first_sweep.hpp"
#include "integrations/settlement_matching.hpp"

namespace tallvane::integrations {

namespace {

using core::json::Json;

const Json* sync_member(const Json& value, std::initializer_list<const char*> path) {
  const Json* at = &value;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::string sync_text(const Json& value, std::initializer_list<const char*> path,
                      std::string fallback) {
  const Json* at = sync_member(value, path);
  return at != nullptr && at->is_string() ? at->get<std::string>() : std::move(fallback);
}

// An amount is read from its JSON text, exactly; a number, or text that is
// not a decimal, reads as nothing.
std::optional<core::Decimal> sync_amount(const Json& value,
                                         std::initializer_list<const char*> path) {
  const Json* at = sync_member(value, path);
  if (at == nullptr || !at->is_string()) return std::nullopt;
  auto parsed = core::Decimal::parse(at->get<std::string>());
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The first of paidAt, authorizedAt, createdAt that is present; present but
// not a string gives no date.
std::optional<std::string> mollie_payment_date(const Json& payment) {
  for (const char* key : {"paidAt", "authorizedAt", "createdAt"}) {
    const Json* at = sync_member(payment, {key});
    if (at == nullptr) continue;
    if (at->is_string()) return at->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

bool drafted_payment_status(std::string_view status) {
  return status == "paid" || status == "authorized";
}

// A payment whose status may still change (an authorized one may be paid).
bool unfinished_payment_status(std::string_view status) {
  return status == "open" || status == "pending" || status == "authorized";
}

EventRow mollie_payment_row(const ProviderContext& ctx, const MolliePaymentItem& item,
                            const MollieBookingConfig& config, const std::string& base_currency) {
  EventRow row;
  row.external_id = item.id;
  row.event_type = "payment." + item.status;
  row.payload_json = item.payload_json;
  if (!drafted_payment_status(item.status)) return row;

  const Json payment = Json::parse(item.payload_json, nullptr, false);
  PaymentMatchInput input;
  input.external_id = item.id;
  input.currency = sync_text(payment, {"amount", "currency"}, "EUR");
  input.description = sync_text(payment, {"description"}, "");
  input.amount = sync_amount(payment, {"amount", "value"}).value_or(core::Decimal());
  if (const Json* metadata = sync_member(payment, {"metadata"})) input.metadata = *metadata;
  input.date = mollie_payment_date(payment);
  const MatchResult match = match_payment(ctx.pool, ctx.company_id, input);

  PaymentDraftSource source;
  source.id = item.id;
  source.description = input.description;
  source.paid_at = input.date.value_or("");
  source.amount = input.amount;
  source.net_amount = sync_amount(payment, {"settlementAmount", "value"});
  SuggestedBooking draft = build_mollie_payment_draft(source, match, config);
  if (is_foreign_currency(input.currency, base_currency)) mark_foreign_currency_draft(draft);
  return draft_event(item.id, row.event_type, item.payload_json, match, std::move(draft));
}

EventRow mollie_settlement_row(const MollieSettlementItem& item) {
  EventRow row;
  row.external_id = item.id;
  row.event_type = "settlement.paid";
  row.payload_json = item.payload_json;
  // Paid out: it waits for its bank line, which the re-check after the
  // settlements claims; first seen open, the row is finished in place later.
  if (item.status == "paidout") row.match_status = "settlement_pending_bank";
  row.refresh_undrafted = true;
  return row;
}

std::string mollie_list_path(std::string_view list, const std::optional<std::string>& from) {
  std::string path = fmt::format("/{}?limit={}", list, kMolliePageSize);
  if (from) path += "&from=" + http::percent_encode_component(*from);
  return path;
}

IntegrationResult<Json> mollie_list_page(const ProviderClientFactory& clients,
                                         const std::string& base, const std::string& api_key,
                                         std::string_view list,
                                         const std::optional<std::string>& from,
                                         bool* position_unknown = nullptr) {
  const std::string service_path = "/" + std::string(list);
  const ProviderCall call{"Mollie", service_path, std::nullopt};
  auto answer = mollie_detail::get(clients, base, api_key, mollie_list_path(list, from), call,
                                   position_unknown);
  if (!answer) return std::unexpected(std::move(answer.error()));
  http::ClientResult ok = std::move(*answer);
  return provider_json(std::move(ok), call);
}

// The next page's position, refused when it was seen before in this list
// (a service that pages in a circle).
IntegrationResult<void> mollie_next_allowed(std::string_view list, const std::string& next,
                                            std::set<std::string>& seen) {
  if (!seen.insert(next).second) {
    return std::unexpected(
        IntegrationError::provider(fmt::format("Mollie /{} repeated a paging position", list)));
  }
  return {};
}

void add_written(SyncOutcome& outcome, const PageWritten& written) {
  outcome.events_processed += static_cast<std::uint64_t>(written.inserted);
  outcome.events_skipped += static_cast<std::uint64_t>(written.skipped);
}

}  // namespace

IntegrationResult<SyncOutcome> MollieProvider::sync(const ProviderContext& ctx) const {
  auto api_key = mollie_detail::checked_api_key(ctx);
  if (!api_key) return std::unexpected(std::move(api_key.error()));
  const std::string config_text = core::json::dump(ctx.config);
  auto booking = load_mollie_booking_config(config_text);
  if (!booking) return std::unexpected(std::move(booking.error()));
  auto settlement_config = load_mollie_settlement_config(config_text, ctx.integration_id);
  if (!settlement_config) {
    return std::unexpected(IntegrationError::config(settlement_config.error().display()));
  }
  auto base = mollie_detail::base_address(ctx);
  if (!base) return std::unexpected(std::move(base.error()));
  std::string base_currency;
  {
    auto conn = ctx.pool.acquire();
    if (!conn) return std::unexpected(IntegrationError::storage(conn.error().display()));
    base_currency = company_base_currency(**conn, ctx.company_id);
  }

  SyncOutcome outcome;
  // Payments, newest first, down to the payment the last run saw first.
  // A run before this one stopped at the cap: this one goes on from there.
  // The settlements a run before this one left at the cap go on from there.
  const ListResume settlements_from = split_list_resume(ctx.last_cursor, "settlements");
  const NewestFirstSweep sweep = read_sweep_cursor(settlements_from.main);
  std::vector<std::string> read_ids;
  std::vector<SweepItem> swept;
  std::optional<std::size_t> oldest_unfinished;
  bool reached_cursor = false;
  std::set<std::string> positions;
  std::optional<std::string> from = sweep.position;
  std::optional<std::string> resume;  // set when the cap cut the run short
  // A payments page that fails after others were read: the next run goes on
  // from it as from a cap, down to the same stop; the settlements keep their
  // stored position.
  const auto payments_failed = [&](IntegrationError error) -> IntegrationResult<SyncOutcome> {
    if (from && from != sweep.position) {
      keep_failed_run_position(
          ctx, join_list_resume(ctx.last_cursor, capped_sweep_cursor(sweep, swept, *from),
                                "settlements", settlements_from.position)
                   .value_or(""));
    }
    return std::unexpected(std::move(error));
  };
  for (std::size_t pages = 1;; ++pages) {
    auto answer = mollie_list_page(clients_, *base, *api_key, "payments", from);
    if (!answer) return payments_failed(std::move(answer.error()));
    const MolliePage<MolliePaymentItem> page = parse_mollie_payments_page(*answer);
    if (page.items.empty()) break;
    std::vector<EventRow> rows;
    rows.reserve(page.items.size());
    for (const MolliePaymentItem& item : page.items) {
      if (sweep.stop && item.id == *sweep.stop) {
        reached_cursor = true;
        break;
      }
      const bool unfinished = unfinished_payment_status(item.status);
      if (unfinished) oldest_unfinished = read_ids.size();
      read_ids.push_back(item.id);
      swept.push_back({item.id, unfinished});
      rows.push_back(mollie_payment_row(ctx, item, *booking, base_currency));
    }
    auto written = write_event_page(ctx, kMollieProviderId, rows);
    if (!written) return payments_failed(std::move(written.error()));
    add_written(outcome, *written);
    if (reached_cursor || !page.next) break;
    if (auto ok = mollie_next_allowed("payments", *page.next, positions); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (pages >= max_pages_) {
      resume = page.next;
      break;
    }
    from = page.next;
  }

  // The next run reads down to the newest payment seen, or, while one is
  // unfinished, down to the payment just older than the oldest such one.
  std::optional<std::string> one_run = sweep.stop;
  if (!read_ids.empty() && !oldest_unfinished) {
    one_run = read_ids.front();
  } else if (oldest_unfinished && *oldest_unfinished + 1 < read_ids.size()) {
    one_run = read_ids[*oldest_unfinished + 1];
  }
  if (resume) {
    // Cut short at the cap: a partial success, the next run goes on from
    // the next page; the settlements are still read below.
    outcome.new_cursor = capped_sweep_cursor(sweep, swept, *resume);
    outcome.note = std::string(kMoreToFetchNote);
  } else {
    outcome.new_cursor = finished_sweep_cursor(sweep, swept, reached_cursor, std::move(one_run));
  }

  // Settlements: all of them each run (from where the cap cut the last run
  // short); an unfinished one is finished in place.
  positions.clear();
  from = settlements_from.position;
  std::optional<std::string> settlements_resume;
  bool settlements_restarted = false;
  // A settlements page that fails: the payments keep what this run read,
  // and the next run asks the failed page again.
  const auto settlements_failed = [&](IntegrationError error) -> IntegrationResult<SyncOutcome> {
    if (auto kept = join_list_resume(ctx.last_cursor, outcome.new_cursor, "settlements", from)) {
      keep_failed_run_position(ctx, std::move(*kept));
    }
    return std::unexpected(std::move(error));
  };
  for (std::size_t pages = 1;; ++pages) {
    bool position_unknown = false;
    auto answer =
        mollie_list_page(clients_, *base, *api_key, "settlements", from, &position_unknown);
    if (!answer && pages == 1 && from && !settlements_restarted && position_unknown) {
      // The service no longer knows the stored position: from the top.
      from.reset();
      settlements_restarted = true;
      pages = 0;
      continue;
    }
    if (!answer) return settlements_failed(std::move(answer.error()));
    const MolliePage<MollieSettlementItem> page = parse_mollie_settlements_page(*answer);
    if (page.items.empty()) break;
    std::vector<EventRow> rows;
    rows.reserve(page.items.size());
    for (const MollieSettlementItem& item : page.items) rows.push_back(mollie_settlement_row(item));
    auto written = write_event_page(ctx, kMollieProviderId, rows);
    if (!written) return settlements_failed(std::move(written.error()));
    add_written(outcome, *written);
    if (!page.next) break;
    if (auto ok = mollie_next_allowed("settlements", *page.next, positions); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (pages >= max_pages_) {
      outcome.note = std::string(kMoreToFetchNote);
      settlements_resume = page.next;
      break;
    }
    from = page.next;
  }
  outcome.new_cursor = join_list_resume(ctx.last_cursor, std::move(outcome.new_cursor),
                                        "settlements", settlements_resume);

  // The waiting settlements meet their bank lines; a failure here leaves
  // them waiting for the next run and does not fail this one.
  auto matched = match_mollie_settlements(ctx.pool, ctx.company_id, ctx.integration_id,
                                          *settlement_config, core::system_clock().now());
  if (!matched) {
    TV_WARN("tallvane::integrations", "mollie {}: waiting settlements not re-checked: {}",
            ctx.integration_id, matched.error().display());
  }
  return outcome;
}

}  // namespace tallvane::integrations
