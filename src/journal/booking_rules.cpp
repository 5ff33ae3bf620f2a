#include "journal/booking_rules.hpp"

#include <algorithm>
#include <set>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "storage/settings.hpp"

namespace tallvane::journal {

namespace {

using core::Decimal;
using storage::DebitCredit;
using storage::DomainError;
using storage::Transaction;

DomainError rate_not_found(std::string_view currency, std::string_view date) {
  return DomainError::validation("error.currency.rate_not_found|currency=" + std::string(currency) +
                                 "&date=" + std::string(date));
}

constexpr std::string_view kLatestExchangeRateSql =
    "SELECT rate FROM exchange_rates WHERE from_currency = ?1 AND to_currency = ?2 "
    "AND date <= ?3 ORDER BY date DESC LIMIT 1";

std::optional<Decimal> booking_debit_total(const Transaction& t) {
  std::vector<Decimal> amounts;
  for (const auto& line : t.lines) {
    if (line.debit_credit == DebitCredit::Debit) amounts.push_back(line.amount);
  }
  return Decimal::sum(amounts);
}

// The line of `side` with the largest amount among those whose base amount
// was computed here (the first of equals); none when the side has no such line.
std::optional<std::size_t> largest_computed_line(const Transaction& t,
                                                 const std::vector<bool>& computed,
                                                 DebitCredit side) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < t.lines.size(); ++i) {
    if (!computed[i] || t.lines[i].debit_credit != side) continue;
    if (!best || t.lines[i].amount > t.lines[*best].amount) best = i;
  }
  return best;
}

struct BaseSideTotals {
  Decimal amount;
  Decimal base;
  std::size_t computed = 0;
  std::size_t given = 0;
};

std::optional<BaseSideTotals> base_side_totals(const Transaction& t,
                                               const std::vector<bool>& computed,
                                               DebitCredit side) {
  BaseSideTotals totals;
  for (std::size_t i = 0; i < t.lines.size(); ++i) {
    const auto& line = t.lines[i];
    if (line.debit_credit != side) continue;
    auto amount = totals.amount.checked_add(line.amount);
    auto base = totals.base.checked_add(line.base_amount.value_or(Decimal()));
    if (!amount || !base) return std::nullopt;
    totals.amount = *amount;
    totals.base = *base;
    ++(computed[i] ? totals.computed : totals.given);
  }
  return totals;
}

// Moves the side's base total to `target` on its largest computed line, when
// the gap is no more than the rounding of its computed lines can make (a cent
// per line); a larger gap is left for validation to refuse.
void bring_side_to(Transaction& t, const std::vector<bool>& computed, DebitCredit side,
                   const BaseSideTotals& totals, const Decimal& target) {
  auto gap = target.checked_sub(totals.base);
  if (!gap || gap->is_zero()) return;
  const auto line = largest_computed_line(t, computed, side);
  if (!line) return;
  if (gap->abs() > Decimal::from_int(static_cast<std::int64_t>(totals.computed))
                       .checked_mul(*Decimal::parse("0.01"))
                       .value_or(Decimal())) {
    return;
  }
  auto adjusted = t.lines[*line].base_amount->checked_add(*gap);
  if (!adjusted || adjusted->is_negative()) return;
  t.lines[*line].base_amount = *adjusted;
}

// Each line's base amount is rounded on its own, so the sides of a booking
// split over several lines can end a cent apart. The rule: when every base
// amount was computed, each side is brought to the booking's total at the rate
// rounded to cents; when one side's base amounts were all given, the other
// side is brought to that side's total. The difference goes to the side's
// largest computed line (the first of equals). A booking unbalanced in its own
// currency is left as it is: validation refuses it.
void settle_base_rounding(Transaction& t, const std::vector<bool>& computed, const Decimal& rate) {
  auto debit = base_side_totals(t, computed, DebitCredit::Debit);
  auto credit = base_side_totals(t, computed, DebitCredit::Credit);
  if (!debit || !credit || debit->amount != credit->amount) return;
  if (debit->given == 0 && credit->given == 0) {
    auto total = debit->amount.checked_mul(rate);
    if (!total) return;
    const Decimal target = total->round_dp(2);
    bring_side_to(t, computed, DebitCredit::Debit, *debit, target);
    bring_side_to(t, computed, DebitCredit::Credit, *credit, target);
    return;
  }
  if (debit->computed == 0 && credit->given == 0) {
    bring_side_to(t, computed, DebitCredit::Credit, *credit, debit->base);
  } else if (credit->computed == 0 && debit->given == 0) {
    bring_side_to(t, computed, DebitCredit::Debit, *debit, credit->base);
  }
}

}  // namespace

storage::Result<void> convert_to_base_currency(storage::Connection& conn, Transaction& t) {
  const std::string base = storage::base_currency(conn, t.company_id);
  if (!t.currency || t.currency->empty() || *t.currency == base) {
    t.currency.reset();
    t.exchange_rate.reset();
    for (auto& line : t.lines) line.base_amount.reset();
    return {};
  }
  const std::string currency = *t.currency;
  const std::string date = t.date.to_string();
  Decimal rate;
  if (t.exchange_rate) {
    rate = *t.exchange_rate;
  } else {
    auto direct = conn.query_one(kLatestExchangeRateSql, {currency, base, date});
    if (!direct) return std::unexpected(std::move(direct.error()));
    if (*direct) {
      auto parsed = Decimal::parse((*direct)->str(0));
      if (!parsed) return storage::fail(rate_not_found(currency, date));
      rate = *parsed;
    } else {
      auto opposite = conn.query_one(kLatestExchangeRateSql, {base, currency, date});
      if (!opposite) return std::unexpected(std::move(opposite.error()));
      if (!*opposite) return storage::fail(rate_not_found(currency, date));
      // A rate of 0 or one that does not read cannot be inverted; booking at
      // 1 would state every amount in the wrong currency.
      auto inverse = Decimal::parse((*opposite)->str(0));
      if (!inverse || inverse->is_zero()) return storage::fail(rate_not_found(currency, date));
      auto quotient = Decimal::from_int(1).checked_div(*inverse);
      if (!quotient) return storage::fail(rate_not_found(currency, date));
      rate = quotient->round_dp(8);
    }
  }
  std::vector<std::optional<Decimal>> bases;
  bases.reserve(t.lines.size());
  for (const auto& line : t.lines) {
    if (line.base_amount) {
      bases.push_back(line.base_amount);
      continue;
    }
    auto product = line.amount.checked_mul(rate);
    if (!product) {
      return storage::fail(DomainError::validation("error.currency.amount_out_of_range"));
    }
    bases.push_back(product->round_dp(2));
  }
  std::vector<bool> computed;
  computed.reserve(t.lines.size());
  for (const auto& line : t.lines) computed.push_back(!line.base_amount.has_value());
  t.currency = currency;
  t.exchange_rate = rate;
  for (std::size_t i = 0; i < t.lines.size(); ++i) t.lines[i].base_amount = bases[i];
  settle_base_rounding(t, computed, rate);
  return {};
}

void to_json(nlohmann::ordered_json& j, const DuplicateCandidate& c) {
  j = nlohmann::ordered_json::object();
  j["id"] = c.id;
  j["date"] = c.date;
  j["description"] = c.description;
  j["journal_id"] = c.journal_id;
  j["amount"] = c.amount;
}

storage::Result<std::vector<DuplicateCandidate>> find_duplicate_candidates(
    storage::Connection& conn, std::string_view company_id, const Transaction& t) {
  std::vector<DuplicateCandidate> out;
  const auto total = booking_debit_total(t);
  if (t.lines.empty() || !total || total->is_zero()) return out;
  const storage::TransactionLine* reference = nullptr;
  for (const auto& line : t.lines) {
    if (line.debit_credit != DebitCredit::Debit) continue;
    if (reference == nullptr || line.amount >= reference->amount) reference = &line;
  }
  if (reference == nullptr) return out;
  const auto from = t.date.add_days(-3);
  const auto to = t.date.add_days(3);
  // At the ends of the date range the window is cut to what exists.
  const std::string from_text = from ? from->to_string() : "0001-01-01";
  const std::string to_text = to ? to->to_string() : "9999-12-31";
  // The ten latest candidates with all their debit lines, in one query.
  auto rows = conn.query(R"(
      SELECT c.id, c.date, c.description, c.journal_id, d.amount
        FROM (SELECT DISTINCT t.id, t.date, t.description, t.journal_id
                FROM transactions t
                JOIN transaction_lines l ON t.company_id = l.company_id AND t.id = l.transaction_id
               WHERE t.company_id = ?1 AND t.date BETWEEN ?2 AND ?3 AND l.account_id = ?4
                 AND l.amount = ?5 AND l.debit_credit = 'Debit'
               ORDER BY t.date DESC, t.id DESC LIMIT 10) c
        JOIN transaction_lines d ON d.company_id = ?1 AND d.transaction_id = c.id
                                AND d.debit_credit = 'Debit'
       ORDER BY c.date DESC, c.id DESC)",
                         {std::string(company_id), from_text, to_text, reference->account_id,
                          reference->amount.to_string()});
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::string total_text = total->to_string();
  // A candidate counts when its debit lines add up to the booking's debit total.
  std::size_t i = 0;
  while (i < rows->size() && out.size() < 3) {
    const storage::Row& first = (*rows)[i];
    const std::int64_t id = first.int64(0);
    std::vector<Decimal> values;
    for (; i < rows->size() && (*rows)[i].int64(0) == id; ++i) {
      if (auto d = Decimal::parse((*rows)[i].str(4))) values.push_back(*d);
    }
    const auto sum = Decimal::sum(values);
    if (!sum || *sum != *total) continue;
    out.push_back({id, first.str(1), first.str(2), first.str(3), total_text});
  }
  return out;
}

std::optional<std::pair<Decimal, Decimal>> split_vat_inclusive(const Decimal& gross,
                                                               std::uint8_t rate) {
  if (rate == 0) return std::pair{Decimal(), gross};
  if (rate > kMaxVatRate) return std::nullopt;
  auto product = gross.checked_mul(Decimal::from_int(rate));
  if (!product) return std::nullopt;
  auto quotient = product->checked_div(Decimal::from_int(100 + rate));
  if (!quotient) return std::nullopt;
  const Decimal vat = quotient->round_dp(2);
  auto net = gross.checked_sub(vat);
  if (!net) return std::nullopt;
  return std::pair{vat, net->round_dp(2)};
}

}  // namespace tallvane::journal
