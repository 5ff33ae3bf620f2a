/*
 * Ties payout events that wait for their money to the bank line that brought it.
 * match_integration_payouts picks the provider's reader, and match_waiting_payouts passes waiting
 * events to turn_settlement_into_draft, which drafts and claims, settles by an existing booking,
 * or leaves the event waiting. Later calls act on the claim: when the draft is booked, when
 * another road booked the movement, or when the claim is released. The tables integration_events,
 * bank_staging_lines and settlement_line_claims have to change together, so functions that write
 * through a bare connection count on the caller's transaction.
 */
#include "integrations/settlement_matching.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "banking/staging_identity.hpp"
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

// ASCII letters and digits only. Plain range checks also hold for bytes above 127, where
// std::isalnum on a negative char would be undefined.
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
  // The parse runs with exceptions off, so broken text arrives here as a discarded value; the
  // empty facts that go back make the caller skip the event.
  if (payload.is_discarded() || !payload.is_object()) return f;
  if (auto it = payload.find("reference"); it != payload.end() && it->is_string()) {
    f.reference = it->get<std::string>();
  }
  if (auto amount = payload.find("amount"); amount != payload.end() && amount->is_object()) {
    if (auto v = amount->find("value"); v != amount->end() && v->is_string()) {
      if (auto parsed = core::Decimal::parse(v->get<std::string>())) f.amount = *parsed;
    }
  }
  // createdAt stands in only when settledAt is absent; a settledAt that is present but no string
  // leaves the date empty.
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
  // Only the base currency is uppercased here, so payout.currency has to arrive in capitals: with
  // base "eur", "EUR" is domestic and "USD" foreign.
  f.foreign_currency = payout.currency != core::ascii_uppercase(base_currency);
  return f;
}

// A line not dismissed that could carry a payout: incoming, the payout's
// reference as a token in its text and exactly its amount.
struct PayoutLine {
  std::int64_t id = 0;
  std::string status;
  std::optional<std::int64_t> booked_transaction_id;
  bool claimed = false;
  banking::StagingMovement movement;
};

// payout_line_of and its callers read these columns by position, from 0 for the id to 9 for the
// claim, with the description at 8. A new column belongs at the end, or the indexes there change
// too. The text stops after the alias l so that a caller can append its own WHERE.
constexpr std::string_view kPayoutLineSelect =
    "SELECT l.id, l.status, l.booked_transaction_id, l.statement_date, l.amount, "
    "l.debit_credit, COALESCE(l.bank_account_iban, ''), l.dedup_hash, l.description, "
    "EXISTS (SELECT 1 FROM settlement_line_claims c WHERE c.staging_line_id = l.id) "
    "FROM bank_staging_lines l ";

std::optional<PayoutLine> payout_line_of(const storage::Row& r) {
  auto amount = core::Decimal::parse(r.str(4));
  // A line whose amount does not parse cannot be compared with a payout, so it is treated as no
  // line rather than as an error.
  if (!amount) return std::nullopt;
  PayoutLine line;
  line.id = r.int64(0);
  line.status = r.str(1);
  if (!r.is_null(2)) line.booked_transaction_id = r.int64(2);
  line.movement.date = r.str(3);
  line.movement.amount = *amount;
  line.movement.side = r.str(5);
  line.movement.own_account = r.str(6);
  line.movement.source = std::string(banking::staging_line_source(r.str(7)));
  line.claimed = r.int64(9) != 0;
  return line;
}

// The lines of `status_clause` (on `l`) that could carry the payout of
// `reference` and `amount`, oldest first.
storage::Result<std::vector<PayoutLine>> payout_lines(storage::Connection& conn,
                                                      std::string_view company_id,
                                                      std::string_view reference,
                                                      const core::Decimal& amount,
                                                      std::string_view status_clause) {
  std::vector<PayoutLine> found;
  // An empty reference would make the pattern "%%" and match every described credit line of the
  // company, so it ends here with no lines, as does a zero or negative amount.
  if (reference.empty() || !amount.is_positive()) return found;
  // status_clause is joined into the SQL as it stands, so it must be a fixed literal; company and
  // reference are bound. A reference such as "po_12" holds an underscore, which is a LIKE
  // wildcard, hence like_literal together with ESCAPE. ORDER BY l.id is what later makes the front
  // of a list the oldest line.
  auto rows = conn.query(std::string(kPayoutLineSelect) +
                             "WHERE l.company_id = ?1 AND l.debit_credit = 'Credit' AND " +
                             std::string(status_clause) +
                             " AND l.description LIKE ?2 ESCAPE '\\' ORDER BY l.id",
                         {std::string(company_id), "%" + core::like_literal(reference) + "%"});
  if (!rows) return storage::fail(std::move(rows.error()));
  for (const storage::Row& r : *rows) {
    auto line = payout_line_of(r);
    // LIKE only narrows the rows: it finds "po_12" inside "po_123" too. The exact Decimal amount
    // and the whole-token test decide, so for a payout of 250.00 a line of 249.75 falls out here.
    if (!line || line->movement.amount != amount) continue;
    if (!reference_token_in(r.str(8), reference)) continue;
    found.push_back(std::move(*line));
  }
  return found;
}

storage::Result<std::optional<PayoutLine>> payout_line_by_id(storage::Connection& conn,
                                                             std::string_view company_id,
                                                             std::int64_t line_id,
                                                             std::string* description = nullptr) {
  auto row = conn.query_one(std::string(kPayoutLineSelect) + "WHERE l.company_id = ?1 AND l.id = ?2",
                            {std::string(company_id), line_id});
  // Three results are kept apart: a failed query is an error, a missing line an empty optional, a
  // found one the line in whatever status or side it has. description is filled before the amount
  // is parsed.
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return std::optional<PayoutLine>();
  if (description) *description = (**row).str(8);
  return payout_line_of(**row);
}

bool payout_lines_twin(const PayoutLine& a, const PayoutLine& b) {
  // Callers search lists that can hold the line itself, and a line is no twin of itself.
  return a.id != b.id && banking::staging_lines_twin(a.movement, b.movement);
}

// Whether the lines are one movement: every two of them twins.
bool one_movement(const std::vector<PayoutLine>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (!payout_lines_twin(lines[i], lines[j])) return false;
    }
  }
  return true;
}

storage::Result<void> mark_line_booked_by(storage::Connection& conn, std::string_view company_id,
                                          std::int64_t line_id, std::int64_t transaction_id) {
  // The status guard keeps an earlier booking: a line already booked or dismissed is left
  // untouched and that is no error, so callers may pass the claimed line without knowing its
  // status.
  auto booked = conn.execute(
      "UPDATE bank_staging_lines SET status = 'booked', booked_transaction_id = ?1, "
      "booked_at = datetime('now') WHERE id = ?2 AND company_id = ?3 AND status = 'unbooked'",
      {transaction_id, line_id, std::string(company_id)});
  if (!booked) return storage::fail(std::move(booked.error()));
  return {};
}

// The unbooked twins of `line` that carry `reference` too: the same
// movement, seen through another source.
storage::Result<std::vector<PayoutLine>> unbooked_twins_of(storage::Connection& conn,
                                                           std::string_view company_id,
                                                           const PayoutLine& line,
                                                           std::string_view reference) {
  auto lines = payout_lines(conn, company_id, reference, line.movement.amount,
                            "l.status = 'unbooked'");
  if (!lines) return storage::fail(std::move(lines.error()));
  std::vector<PayoutLine> twins;
  for (PayoutLine& other : *lines) {
    if (payout_lines_twin(line, other)) twins.push_back(std::move(other));
  }
  return twins;
}

// The reference a payout draft was matched by, from its stored reasons.
std::string claimed_reference(std::string_view reasons_text) {
  const core::json::Json reasons = core::json::Json::parse(reasons_text, nullptr, false);
  if (!reasons.is_array()) return {};
  for (const core::json::Json& reason : reasons) {
    if (!reason.is_object()) continue;
    auto key = reason.find("i18n_key");
    auto detail = reason.find("detail");
    if (key == reason.end() || detail == reason.end() || !detail->is_string()) continue;
    // This key must stay equal to the one turn_settlement_into_draft writes, since the claim row
    // holds no reference of its own. If the two drift apart the result is empty, payout_lines
    // finds nothing for it, and the twins of a claimed line go unnoticed.
    if (*key == "match.reason.settlement_bank_reference") return detail->get<std::string>();
  }
  return {};
}

// The payout's money is in the ledger by `transaction_id`, which another
// road booked: the waiting draft says so, the claim goes, and the lines of
// the movement still unbooked are booked by that booking too.
storage::Result<void> settle_payout_event(storage::Connection& conn, std::string_view company_id,
                                          const std::string& event_id,
                                          std::string_view from_status,
                                          std::int64_t transaction_id,
                                          const std::vector<std::int64_t>& lines) {
  // The event moves only if it still has from_status; when it was handled meanwhile the count is
  // 0, and claim and lines stay as they are. The event stores the booking's number as text, the
  // bank line as an integer.
  auto changed = conn.execute(
      "UPDATE integration_events SET match_status = 'bank_line_booked', transaction_id = ?1 "
      "WHERE id = ?2 AND company_id = ?3 AND match_status = ?4",
      {std::to_string(transaction_id), event_id, std::string(company_id),
       std::string(from_status)});
  if (!changed) return storage::fail(std::move(changed.error()));
  if (*changed != 1) return {};
  auto dropped =
      conn.execute("DELETE FROM settlement_line_claims WHERE event_id = ?1 AND company_id = ?2",
                   {event_id, std::string(company_id)});
  if (!dropped) return storage::fail(std::move(dropped.error()));
  for (std::int64_t line : lines) {
    if (auto marked = mark_line_booked_by(conn, company_id, line, transaction_id); !marked) {
      return marked;
    }
  }
  return {};
}

// Waiting is not an end state: the event keeps its status and a later run tries it again. Only
// Drafted counts towards the number a run reports.
enum class SettlementTurn { Drafted, Settled, Waiting };

// One event in one transaction: the claim of its line and its draft land
// together or not at all. The lines that could carry the payout decide:
// one movement not yet spoken for (one line, or a feed line and the
// statement line of the same movement) is claimed, by its oldest line; a
// movement whose twin is booked already settles the payout by that booking;
// anything else (two movements alike, a twin claimed by another payout)
// waits for a person.
storage::Result<SettlementTurn> turn_settlement_into_draft(
    storage::Connection& conn, std::string_view company_id, const std::string& event_id,
    const std::string& external_id, const SettlementFacts& facts, const PayoutAccounts& accounts,
    const std::string& claimed_at) {
  // Immediate takes the write lock before the lines are read, so no other run can claim one
  // between this look and the INSERT below. The Waiting returns leave without a commit.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  auto unbooked =
      payout_lines(conn, company_id, facts.reference, facts.amount, "l.status = 'unbooked'");
  if (!unbooked) return storage::fail(std::move(unbooked.error()));
  std::vector<PayoutLine> free;
  for (const PayoutLine& line : *unbooked) {
    if (!line.claimed) free.push_back(line);
  }
  if (free.empty()) return SettlementTurn::Waiting;
  auto booked =
      payout_lines(conn, company_id, facts.reference, facts.amount, "l.status = 'booked'");
  if (!booked) return storage::fail(std::move(booked.error()));
  std::vector<PayoutLine> open;
  std::vector<PayoutLine> settled;
  std::optional<std::int64_t> settled_by;
  for (const PayoutLine& line : free) {
    const bool twin_claimed = std::ranges::any_of(*unbooked, [&](const PayoutLine& other) {
      return other.claimed && payout_lines_twin(line, other);
    });
    if (twin_claimed) continue;
    auto booked_twin = std::ranges::find_if(*booked, [&](const PayoutLine& other) {
      return payout_lines_twin(line, other) && other.booked_transaction_id.has_value();
    });
    if (booked_twin == booked->end()) {
      open.push_back(line);
    } else {
      settled.push_back(line);
      settled_by = booked_twin->booked_transaction_id;
    }
  }

  SuggestedBooking draft = build_mollie_payout_draft(external_id, facts.reference_note,
                                                     facts.amount, facts.date, accounts);
  // The event is still matched and its line still claimed; only the proposed lines go, and the
  // issue takes their place.
  if (facts.foreign_currency) {
    draft.lines.clear();
    draft.issues.emplace_back(kIssueForeignCurrency);
  }
  const std::string reasons =
      match_reasons_text({MatchReason{"match.reason.settlement_bank_reference", facts.reference}});
  if (open.empty() && !settled.empty() && one_movement(settled)) {
    // Reasons and draft are stored while the event still has its waiting status, which the WHERE
    // asks for. settle_payout_event then moves the status; in the other order this UPDATE would
    // find no row.
    auto noted = conn.execute(
        "UPDATE integration_events SET match_confidence = 'high', match_reasons_json = ?1, "
        "suggested_lines_json = ?2 WHERE id = ?3 AND company_id = ?4 "
        "AND match_status = 'settlement_pending_bank'",
        {reasons, suggested_booking_text(draft), event_id, std::string(company_id)});
    if (!noted) return storage::fail(std::move(noted.error()));
    std::vector<std::int64_t> lines;
    for (const PayoutLine& line : settled) lines.push_back(line.id);
    if (auto done = settle_payout_event(conn, company_id, event_id, "settlement_pending_bank",
                                        *settled_by, lines);
        !done) {
      return storage::fail(std::move(done.error()));
    }
    if (auto ok = tx->commit(); !ok) return storage::fail(std::move(ok.error()));
    return SettlementTurn::Settled;
  }
  if (open.empty() || !settled.empty() || !one_movement(open)) return SettlementTurn::Waiting;

  auto changed = conn.execute(
      "UPDATE integration_events SET match_status = 'pending_review', match_confidence = 'high', "
      "match_reasons_json = ?1, suggested_lines_json = ?2 "
      "WHERE id = ?3 AND company_id = ?4 AND match_status = 'settlement_pending_bank'",
      {reasons, suggested_booking_text(draft), event_id, std::string(company_id)});
  if (!changed) return storage::fail(std::move(changed.error()));
  if (*changed != 1) return SettlementTurn::Waiting;  // taken by another run meanwhile
  // open keeps the order by id, so its front is the oldest line. Only that one is claimed: its
  // twins are found again through unbooked_twins_of when the draft is booked. The claim follows
  // the status change, so a run that lost the event adds none.
  auto claimed = conn.execute(
      "INSERT INTO settlement_line_claims (staging_line_id, company_id, event_id, claimed_at) "
      "VALUES (?1, ?2, ?3, ?4)",
      {open.front().id, std::string(company_id), event_id, claimed_at});
  if (!claimed) return storage::fail(std::move(claimed.error()));
  if (auto ok = tx->commit(); !ok) return storage::fail(std::move(ok.error()));
  return SettlementTurn::Drafted;
}

}  // namespace

// Finds the reference as a whole token, ignoring ASCII case. For "po_12", the text "po_123" fails
// because a digit follows, and "po_12-7" because the hyphen leads on to another word character;
// "po_12." and "(po_12)" pass, since a trailing dot or a bracket joins nothing.
bool reference_token_in(std::string_view description, std::string_view reference) {
  if (reference.empty()) return false;
  const std::string hay = core::ascii_lowercase(description);
  const std::string needle = core::ascii_lowercase(reference);
  // A rejected hit does not end the search, and going on from at + 1 finds later ones: in "po_123
  // po_12" the first hit fails and the second passes.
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
  // A failed query gives false too, so false does not prove that no line is there. A claimed line
  // is left out, being reserved for a draft.
  auto found = payout_lines(conn, company_id, reference, amount, "l.status = 'unbooked'");
  return found && std::ranges::any_of(*found, [](const PayoutLine& l) { return !l.claimed; });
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
  // One time serves the whole run: claims made together share claimed_at, so a reader that orders
  // by it needs the event id to break ties.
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
    // Stops at the first storage error, yet events handled before it were committed one by one and
    // keep their result; a later run picks up what still waits.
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
  // Read from the settings at the first waiting payout and kept for the run, so a run without
  // payouts skips that read. The lambda may hold it by reference because match_waiting_payouts
  // calls it before returning.
  std::optional<std::string> base_currency;
  return match_waiting_payouts(
      pool, company_id, integration_id, "payout.paid", payout_accounts(config), now,
      [&base_currency, company_id](storage::Connection& conn, std::string_view payload) {
        if (!base_currency) base_currency = storage::base_currency(conn, company_id);
        return stripe_payout_settlement_facts(payload, *base_currency);
      });
}

namespace {

// The line draft `event_id` claimed and the reference it was matched by;
// none without a claim (or when the line is gone).
struct DraftClaim {
  PayoutLine line;
  std::string reference;
};

storage::Result<std::optional<DraftClaim>> draft_claim_of(storage::Connection& conn,
                                                          std::string_view company_id,
                                                          std::string_view event_id) {
  auto row = conn.query_one(
      "SELECT c.staging_line_id, COALESCE(e.match_reasons_json, '') FROM settlement_line_claims c "
      "JOIN integration_events e ON e.id = c.event_id AND e.company_id = c.company_id "
      "WHERE c.event_id = ?1 AND c.company_id = ?2",
      {std::string(event_id), std::string(company_id)});
  if (!row) return storage::fail(std::move(row.error()));
  if (!*row) return std::optional<DraftClaim>();
  auto line = payout_line_by_id(conn, company_id, (**row).int64(0));
  if (!line) return storage::fail(std::move(line.error()));
  if (!*line) return std::optional<DraftClaim>();
  return std::optional<DraftClaim>(DraftClaim{std::move(**line), claimed_reference((**row).str(1))});
}

// The booking that already holds the claimed movement: the claimed line's
// own, else that of a booked twin carrying the reference.
storage::Result<std::optional<std::int64_t>> movement_booking(storage::Connection& conn,
                                                              std::string_view company_id,
                                                              const DraftClaim& claim) {
  // A booked line ends the search even if it carries no transaction id. The empty result then
  // looks like a movement not booked yet, which is why mark_settlement_line_booked also checks the
  // status.
  if (claim.line.status == "booked") return claim.line.booked_transaction_id;
  auto booked = payout_lines(conn, company_id, claim.reference, claim.line.movement.amount,
                             "l.status = 'booked'");
  if (!booked) return storage::fail(std::move(booked.error()));
  for (const PayoutLine& other : *booked) {
    if (payout_lines_twin(claim.line, other) && other.booked_transaction_id) {
      return other.booked_transaction_id;
    }
  }
  return std::optional<std::int64_t>();
}

}  // namespace

storage::Result<void> mark_settlement_line_booked(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  std::string_view event_id,
                                                  std::int64_t transaction_id) {
  // Success without a claim lets the same call run for drafts that hold no bank line. No
  // transaction is opened here: the claimed line is written first and its twins after it, so a
  // failure halfway is undone only by the caller's transaction.
  auto claim = draft_claim_of(conn, company_id, event_id);
  if (!claim) return storage::fail(std::move(claim.error()));
  if (!*claim) return {};
  const PayoutLine& line = (*claim)->line;
  if (line.status == "dismissed") {
    return storage::fail(storage::DomainError::validation("bank line already booked"));
  }
  auto elsewhere = movement_booking(conn, company_id, **claim);
  if (!elsewhere) return storage::fail(std::move(elsewhere.error()));
  if (*elsewhere || line.status != "unbooked") {
    return storage::fail(storage::DomainError::validation(std::string(kBankLineBookedKey)));
  }
  auto booked = conn.execute(
      "UPDATE bank_staging_lines SET status = 'booked', booked_transaction_id = ?1, "
      "booked_at = datetime('now') WHERE id = ?2 AND company_id = ?3 AND status = 'unbooked'",
      {transaction_id, line.id, std::string(company_id)});
  if (!booked) return storage::fail(std::move(booked.error()));
  // Unlike mark_line_booked_by, this insists on exactly one changed row: 0 means the line was no
  // longer unbooked when the UPDATE ran.
  if (*booked != 1) {
    return storage::fail(storage::DomainError::validation(std::string(kBankLineBookedKey)));
  }
  // The twin of the claimed line is the same money: booked by this booking.
  auto twins = unbooked_twins_of(conn, company_id, line, (*claim)->reference);
  if (!twins) return storage::fail(std::move(twins.error()));
  for (const PayoutLine& twin : *twins) {
    if (auto marked = mark_line_booked_by(conn, company_id, twin.id, transaction_id); !marked) {
      return marked;
    }
  }
  return {};
}

storage::Result<bool> settle_draft_of_booked_line(storage::Pool& pool, std::string_view company_id,
                                                  std::string_view event_id) {
  auto conn = pool.acquire();
  if (!conn) return storage::fail(std::move(conn.error()));
  auto tx = storage::Tx::begin(**conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  auto claim = draft_claim_of(**conn, company_id, event_id);
  if (!claim) return storage::fail(std::move(claim.error()));
  if (!*claim) return false;
  auto elsewhere = movement_booking(**conn, company_id, **claim);
  if (!elsewhere) return storage::fail(std::move(elsewhere.error()));
  // false means nothing was changed: there is no claim, or no booking of the movement was found,
  // so the draft stays under review.
  if (!*elsewhere) return false;
  auto twins = unbooked_twins_of(**conn, company_id, (*claim)->line, (*claim)->reference);
  if (!twins) return storage::fail(std::move(twins.error()));
  // The claimed line goes into the list whether it or its twin was booked; the status guard in
  // mark_line_booked_by passes over it if it is booked already.
  std::vector<std::int64_t> lines{(*claim)->line.id};
  for (const PayoutLine& twin : *twins) lines.push_back(twin.id);
  if (auto done = settle_payout_event(**conn, company_id, std::string(event_id), "pending_review",
                                      **elsewhere, lines);
      !done) {
    return storage::fail(std::move(done.error()));
  }
  if (auto ok = tx->commit(); !ok) return storage::fail(std::move(ok.error()));
  return true;
}

storage::Result<void> settle_payout_claims_on_booked_line(storage::Connection& conn,
                                                          std::string_view company_id,
                                                          std::int64_t line_id,
                                                          std::int64_t transaction_id) {
  std::string description;
  auto booked = payout_line_by_id(conn, company_id, line_id, &description);
  if (!booked) return storage::fail(std::move(booked.error()));
  if (!*booked) return {};
  // Only claims on lines of the same day and side can be this movement's.
  auto rows = conn.query(
      "SELECT c.event_id, c.staging_line_id, COALESCE(e.match_reasons_json, '') "
      "FROM settlement_line_claims c "
      "JOIN bank_staging_lines l ON l.id = c.staging_line_id AND l.company_id = c.company_id "
      "JOIN integration_events e ON e.id = c.event_id AND e.company_id = c.company_id "
      "WHERE c.company_id = ?1 AND l.statement_date = ?2 AND l.debit_credit = ?3 "
      "AND e.match_status = 'pending_review' ORDER BY c.claimed_at, c.event_id",
      {std::string(company_id), (*booked)->movement.date, (*booked)->movement.side});
  if (!rows) return storage::fail(std::move(rows.error()));
  for (const storage::Row& r : *rows) {
    const std::string event_id = r.str(0);
    const std::string reference = claimed_reference(r.str(2));
    auto claimed = payout_line_by_id(conn, company_id, r.int64(1));
    if (!claimed) return storage::fail(std::move(claimed.error()));
    if (!*claimed) continue;
    if ((*claimed)->id != line_id &&
        (!payout_lines_twin(**booked, **claimed) || !reference_token_in(description, reference))) {
      continue;
    }
    auto twins = unbooked_twins_of(conn, company_id, **claimed, reference);
    if (!twins) return storage::fail(std::move(twins.error()));
    std::vector<std::int64_t> lines{(*claimed)->id};
    for (const PayoutLine& twin : *twins) lines.push_back(twin.id);
    if (auto done = settle_payout_event(conn, company_id, event_id, "pending_review",
                                        transaction_id, lines);
        !done) {
      return done;
    }
  }
  return {};
}

storage::Result<void> release_settlement_line_claim(storage::Connection& conn,
                                                    std::string_view company_id,
                                                    std::string_view event_id) {
  // Deleting no row is success, so a second release succeeds too. Event and line are left as they
  // are; the line, if still unbooked, can be claimed again by a later run.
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
  // Providers other than Stripe take the Mollie path below, where an integration without waiting
  // settlement.paid events simply gives 0.
  if (integration.provider == stripe::kStripeProviderId) {
    auto config = load_stripe_payout_config(config_text);
    if (!config) return std::unexpected(std::move(config.error()));
    return match_stripe_payouts(pool, company_id, integration.id, *config, now);
  }
  MollieSettlementConfig config;
  // An unreadable Mollie config leaves the default one in place and matching goes on, whereas the
  // Stripe branch returns its config error.
  if (auto read = load_mollie_settlement_config(config_text, integration.id)) {
    config = std::move(*read);
  }
  return match_mollie_settlements(pool, company_id, integration.id, config, now);
}

}  // namespace tallvane::integrations
