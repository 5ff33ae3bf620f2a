#include "integrations/settlement_matching.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "integrations/draft_builders.hpp"
#include "integrations/match_result.hpp"
#include "integrations/stripe/stripe_connector.hpp"
#include "integrations/stripe/stripe_objects.hpp"
#include "integrations/suggested_booking.hpp"
#include "storage/settings.hpp"

namespace tallvane::integrations {

namespace {

bool settlement_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool settlement_joiner_char(char c) { return c == '-' || c == '_' || c == '.' || c == '/'; }

// What the waiting event says of its payout; absent or unreadable fields
// leave it unmatched.
struct SettlementFacts {
  std::string reference;
  core::Decimal amount;
  std::string date;
  std::string reference_note;  // the draft's description after the payout id
  // A payout in another currency than the company's: its amount is no base
  // amount, so the draft proposes no lines and says why.
  bool foreign_currency = false;
};

SettlementFacts settlement_facts_of(std::string_view payload_text) {
  SettlementFacts f;
  const core::json::Json payload = core::json::Json::parse(payload_text, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return f;
  if (auto it = payload.find("reference"); it != payload.end() && it->is_string()) {
    f.reference = it->get<std::string>();
  }
  if (auto amount = payload.find("amount"); amount != payload.end() && amount->is_object()) {
    if (auto v = amount->find("value"); v != amount->end() && v->is_string()) {
      if (auto parsed = core::Decimal::parse(v->get<std::string>())) f.amount = *parsed;
    }
  }
  if (auto settled = payload.find("settledAt"); settled != payload.end()) {
    if (settled->is_string()) f.date = settled->get<std::string>();
  } else if (auto created = payload.find("createdAt");
             created != payload.end() && created->is_string()) {
    f.date = created->get<std::string>();
  }
  f.reference_note = "ref " + f.reference;
  return f;
}

SettlementFacts stripe_payout_settlement_facts(std::string_view payload_text,
                                               std::string_view base_currency) {
  const core::json::Json payload = core::json::Json::parse(payload_text, nullptr, false);
  const stripe::StripePayoutFacts payout =
      stripe::stripe_payout_facts(payload.is_discarded() ? core::json::Json() : payload);
  SettlementFacts f;
  f.reference = payout.reference;
  f.amount = payout.amount;
  f.date = payout.arrival;
  f.reference_note = "Stripe payout " + payout.reference;
  f.foreign_currency = payout.currency != core::ascii_uppercase(base_currency);
  return f;
}

// The unclaimed lines that could carry this payout: at most two are
// gathered, enough to tell one from several.
storage::Result<std::vector<std::int64_t>> settlement_line_candidates(storage::Connection& conn,
                                                                      std::string_view company_id,
                                                                      std::string_view reference,
                                                                      const core::Decimal& amount) {
  std::vector<std::int64_t> found;
  if (reference.empty() || !amount.is_positive()) return found;
  auto rows = conn.query(
      "SELECT l.id, l.description, l.amount FROM bank_staging_lines l "
      "WHERE l.company_id = ?1 AND l.status = 'unbooked' AND l.debit_credit = 'Credit' "
      "AND l.description LIKE ?2 ESCAPE '\\' AND NOT EXISTS "
      "(SELECT 1 FROM settlement_line_claims c WHERE c.staging_line_id = l.id) ORDER BY l.id",
      {std::string(company_id), "%" + core::like_literal(reference) + "%"});
  if (!rows) return storage::fail(std::move(rows.error()));
  for (const storage::Row& r : *rows) {
    auto line_amount = core::Decimal::parse(r.str(2));
    if (!line_amount || *line_amount != amount) continue;
    if (!reference_token_in(r.str(1), reference)) continue;
    found.push_back(r.int64(0));
    if (found.size() == 2) break;
  }
  return found;
}

enum class SettlementTurn { Drafted, Waiting };

// One event in one transaction: the claim of its line and its draft land
// together or not at all.
storage::Result<SettlementTurn> turn_settlement_into_draft(
    storage::Connection& conn, std::string_view company_id, const std::string& event_id,
    const std::string& external_id, const SettlementFacts& facts, const PayoutAccounts& accounts,
    const std::string& claimed_at) {
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  auto candidates = settlement_line_candidates(conn, company_id, facts.reference, facts.amount);
  if (!candidates) return storage::fail(std::move(candidates.error()));
  if (candidates->size() != 1) return SettlementTurn::Waiting;

  SuggestedBooking draft = build_mollie_payout_draft(external_id, facts.reference_note,
                                                     facts.amount, facts.date, accounts);
  if (facts.foreign_currency) {
    draft.lines.clear();
    draft.issues.emplace_back(kIssueForeignCurrency);
  }
  const std::string reasons =
      match_reasons_text({MatchReason{"match.reason.settlement_bank_reference", facts.reference}});
  auto changed = conn.execute(
      "UPDATE integration_events SET match_status = 'pending_review', match_confidence = 'high', "
      "match_reasons_json = ?1, suggested_lines_json = ?2 "
      "WHERE id = ?3 AND company_id = ?4 AND match_status = 'settlement_pending_bank'",
      {reasons, suggested_booking_text(draft), event_id, std::string(company_id)});
  if (!changed) return storage::fail(std::move(changed.error()));
  if (*changed != 1) return SettlementTurn::Waiting;  // taken by another run meanwhile
  auto claimed = conn.execute(
      "INSERT INTO settlement_line_claims (staging_line_id, company_id, event_id, claimed_at) "
      "VALUES (?1, ?2, ?3, ?4)",
      {candidates->front(), std::string(company_id), event_id, claimed_at});
  if (!claimed) return storage::fail(std::move(claimed.error()));
  if (auto ok = tx->commit(); !ok) return storage::fail(std::move(ok.error()));
  return SettlementTurn::Drafted;
}

}  // namespace

bool reference_token_in(std::string_view description, std::string_view reference) {
  if (reference.empty()) return false;
  const std::string hay = core::ascii_lowercase(description);
  const std::string needle = core::ascii_lowercase(reference);
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    const bool joined_before =
        at > 0 &&
        (settlement_word_char(hay[at - 1]) ||
         (settlement_joiner_char(hay[at - 1]) && at > 1 && settlement_word_char(hay[at - 2])));
    const bool joined_after =
        end < hay.size() && (settlement_word_char(hay[end]) ||
                             (settlement_joiner_char(hay[end]) && end + 1 < hay.size() &&
                              settlement_word_char(hay[end + 1])));
    if (!joined_before && !joined_after) return true;
  }
  return false;
}

bool unbooked_bank_line_exists(storage::Connection& conn, std::string_view company_id,
                               std::string_view reference, const core::Decimal& amount) {
  auto found = settlement_line_candidates(conn, company_id, reference, amount);
  return found && !found->empty();
}

namespace {

// Every event of `event_type` of the integration that waits for its bank
// line, oldest first, each tried in a transaction of its own.
template <class FactsOf>
IntegrationResult<std::size_t> match_waiting_payouts(
    storage::Pool& pool, std::string_view company_id, std::string_view integration_id,
    std::string_view event_type, const PayoutAccounts& accounts, const core::Timestamp& now,
    const FactsOf& facts_of) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(IntegrationError::storage(conn.error().display()));
  auto rows = (**conn).query(
      "SELECT id, external_id, payload_json FROM integration_events WHERE integration_id = ?1 "
      "AND company_id = ?2 AND event_type = ?3 "
      "AND match_status = 'settlement_pending_bank' ORDER BY processed_at, id",
      {std::string(integration_id), std::string(company_id), std::string(event_type)});
  if (!rows) return std::unexpected(IntegrationError::storage(rows.error().display()));
  const std::string claimed_at = now.to_rfc3339();
  std::size_t matched = 0;
  for (const storage::Row& r : *rows) {
    auto id = r.text(0);
    auto external_id = r.text(1);
    if (!id || !external_id) {
      return std::unexpected(IntegrationError::storage("integration_events id is not text"));
    }
    const SettlementFacts facts = facts_of(**conn, r.str(2));
    if (facts.reference.empty() || !facts.amount.is_positive()) continue;
    auto turned = turn_settlement_into_draft(**conn, company_id, *id, *external_id, facts, accounts,
                                             claimed_at);
    if (!turned) return std::unexpected(IntegrationError::storage(turned.error().display()));
    if (*turned == SettlementTurn::Drafted) ++matched;
  }
  return matched;
}

}  // namespace

IntegrationResult<std::size_t> match_mollie_settlements(storage::Pool& pool,
                                                        std::string_view company_id,
                                                        std::string_view integration_id,
                                                        const MollieSettlementConfig& config,
                                                        const core::Timestamp& now) {
  return match_waiting_payouts(
      pool, company_id, integration_id, "settlement.paid", payout_accounts(config), now,
      [](storage::Connection&, std::string_view payload) { return settlement_facts_of(payload); });
}

IntegrationResult<std::size_t> match_stripe_payouts(storage::Pool& pool,
                                                    std::string_view company_id,
                                                    std::string_view integration_id,
                                                    const StripePayoutConfig& config,
                                                    const core::Timestamp& now) {
  std::optional<std::string> base_currency;
  return match_waiting_payouts(
      pool, company_id, integration_id, "payout.paid", payout_accounts(config), now,
      [&base_currency, company_id](storage::Connection& conn, std::string_view payload) {
        if (!base_currency) base_currency = storage::base_currency(conn, company_id);
        return stripe_payout_settlement_facts(payload, *base_currency);
      });
}

storage::Result<void> mark_settlement_line_booked(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  std::string_view event_id,
                                                  std::int64_t transaction_id) {
  auto row = conn.query_one(
      "SELECT l.id, l.status FROM settlement_line_claims c "
      "JOIN bank_staging_lines l ON l.id = c.staging_line_id "
      "WHERE c.event_id = ?1 AND c.company_id = ?2",
      {std::string(event_id), std::string(company_id)});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return {};
  if ((*row)->str(1) != "unbooked") {
    return storage::fail(storage::DomainError::validation("bank line already booked"));
  }
  auto booked = conn.execute(
      "UPDATE bank_staging_lines SET status = 'booked', booked_transaction_id = ?1, "
      "booked_at = datetime('now') WHERE id = ?2 AND company_id = ?3 AND status = 'unbooked'",
      {transaction_id, (*row)->int64(0), std::string(company_id)});
  if (!booked) return storage::fail(std::move(booked.error()));
  if (*booked != 1) {
    return storage::fail(storage::DomainError::validation("bank line already booked"));
  }
  return {};
}

storage::Result<void> release_settlement_line_claim(storage::Connection& conn,
                                                    std::string_view company_id,
                                                    std::string_view event_id) {
  auto dropped =
      conn.execute("DELETE FROM settlement_line_claims WHERE event_id = ?1 AND company_id = ?2",
                   {std::string(event_id), std::string(company_id)});
  if (!dropped) return storage::fail(std::move(dropped.error()));
  return {};
}

IntegrationResult<std::size_t> match_integration_payouts(storage::Pool& pool,
                                                         std::string_view company_id,
                                                         const Integration& integration,
                                                         const core::Timestamp& now) {
  const std::string config_text = core::json::dump(integration.config);
  if (integration.provider == stripe::kStripeProviderId) {
    auto config = load_stripe_payout_config(config_text);
    if (!config) return std::unexpected(std::move(config.error()));
    return match_stripe_payouts(pool, company_id, integration.id, *config, now);
  }
  MollieSettlementConfig config;
  if (auto read = load_mollie_settlement_config(config_text, integration.id)) {
    config = std::move(*read);
  }
  return match_mollie_settlements(pool, company_id, integration.id, config, now);
}

}  // namespace tallvane::integrations
