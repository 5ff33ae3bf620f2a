#include "journal/balances.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tallvane::journal {

using storage::DomainError;
using storage::fail;
using storage::Row;
using storage::Value;

namespace {

// `amt` as text: NULL, a missing column and non-text values give zero;
// integers and reals as SQLite would print them are read too.
core::Decimal amount_of(const Row& row) {
  const Value* v = row.find("amt");
  if (v == nullptr) return core::Decimal();
  if (const auto* s = std::get_if<std::string>(v)) return parse_decimal_or_zero(*s);
  if (std::holds_alternative<std::int64_t>(*v))
    return core::Decimal::from_int(std::get<std::int64_t>(*v));
  if (std::holds_alternative<double>(*v)) {
    auto text = row.text("amt");
    return text ? parse_decimal_or_zero(*text) : core::Decimal();
  }
  return core::Decimal();
}

core::Decimal signed_amount(std::string_view side, const core::Decimal& amount) {
  return side == "Debit" ? amount : -amount;
}

// Adds without throwing; an overflow (beyond 7.9e28) leaves the total as it was.
void accumulate(core::Decimal& total, const core::Decimal& amount) {
  if (auto sum = total.checked_add(amount)) total = *sum;
}

}  // namespace

core::Decimal parse_decimal_or_zero(std::string_view text) {
  if (text.empty()) return core::Decimal();
  auto d = core::Decimal::parse(core::trim(text));
  return d ? *d : core::Decimal();
}

std::size_t AccountYearHash::operator()(const AccountYear& k) const noexcept {
  const std::size_t h = std::hash<std::string>{}(k.account_id);
  return h ^
         (std::hash<std::int32_t>{}(k.fiscal_year) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void BalanceFold::add(std::string_view account_id, std::string_view debit_credit,
                      core::Decimal amount) {
  auto it = balances_.find(std::string(account_id));
  if (it == balances_.end()) it = balances_.emplace(std::string(account_id), core::Decimal()).first;
  accumulate(it->second, signed_amount(debit_credit, amount));
}

void BalanceFold::add(const Row& row) {
  add(row.str("account_id"), row.str("debit_credit"), amount_of(row));
}

AccountBalances fold_account_balances(const std::vector<Row>& rows) {
  BalanceFold fold;
  for (const Row& row : rows) fold.add(row);
  return fold.take();
}

AccountYearBalances fold_account_year_balances(const std::vector<Row>& rows) {
  AccountYearBalances out;
  for (const Row& row : rows) {
    AccountYear key{row.str("account_id"),
                    static_cast<std::int32_t>(row.integer("fiscal_year").value_or(0))};
    auto [it, inserted] = out.try_emplace(std::move(key), core::Decimal());
    accumulate(it->second, signed_amount(row.str("debit_credit"), amount_of(row)));
  }
  return out;
}

storage::Result<std::vector<TrialBalanceLine>> trial_balance(storage::Connection& conn,
                                                             std::string_view company_id,
                                                             std::int32_t fiscal_year) {
  struct Totals {
    core::Decimal debit;
    core::Decimal credit;
  };
  std::unordered_map<std::string, Totals> totals;
  std::optional<DomainError> bad;
  auto r = conn.for_each(
      R"sql(
    SELECT tl.account_id, tl.debit_credit, COALESCE(tl.base_amount, tl.amount)
    FROM transaction_lines tl
    JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id
    WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1
  )sql",
      {std::string(company_id), std::int64_t{fiscal_year}}, [&](const Row& row) {
        const Value& amount_value = row.at(2);
        const auto* amount_text = std::get_if<std::string>(&amount_value);
        auto amount =
            amount_text != nullptr
                ? core::Decimal::parse(*amount_text)
                : std::expected<core::Decimal, std::string>(std::unexpected("not a text"));
        if (!amount) {
          bad = DomainError::storage(fmt::format("Invalid amount in DB: {}", amount.error()));
          return false;
        }
        const auto* side = std::get_if<std::string>(&row.at(1));
        const auto* account = std::get_if<std::string>(&row.at(0));
        if (side == nullptr || (*side != "Debit" && *side != "Credit")) {
          bad = DomainError::storage(fmt::format("Invalid debit_credit: {}", row.str(1)));
          return false;
        }
        Totals& t = totals[account != nullptr ? *account : row.str(0)];
        core::Decimal& total = *side == "Debit" ? t.debit : t.credit;
        auto sum = total.checked_add(*amount);
        if (!sum) {
          bad = DomainError::storage("Trial balance totals exceed the decimal range");
          return false;
        }
        total = *sum;
        return true;
      });
  if (!r) return fail(r.error());
  if (bad) return fail(std::move(*bad));

  std::vector<TrialBalanceLine> out;
  out.reserve(totals.size());
  for (auto& [account, t] : totals) {
    auto balance = t.debit.checked_sub(t.credit);
    if (!balance)
      return fail(DomainError::storage("Trial balance totals exceed the decimal range"));
    out.push_back({account, t.debit, t.credit, *balance});
  }
  std::sort(out.begin(), out.end(), [](const TrialBalanceLine& a, const TrialBalanceLine& b) {
    return a.account_id < b.account_id;
  });
  return out;
}

}  // namespace tallvane::journal
