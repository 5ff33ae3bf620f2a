/*
 * Folds stored booking lines into exact decimal totals. The three row folds share one path:
 * add_row reads the amount through amount_of, finds or creates the total of the key, and
 * accumulate adds or subtracts by side. trial_balance stands apart: it runs its own query, reads
 * the columns by position and keeps debit and credit totals separate until the end. The first line
 * that cannot be read or added ends the work with a Storage error, so no partial result leaves a
 * fold function.
 */
#include "journal/balances.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "core/decimal_sum.hpp"
#include "core/text.hpp"

namespace tallvane::journal {

using storage::DomainError;
using storage::fail;
using storage::Row;
using storage::Value;

namespace {

// `amt` of a row: none for NULL (an account without lines), else the exact
// decimal; a value that does not read is a Storage error naming the account.
storage::Result<std::optional<core::Decimal>> amount_of(const Row& row) {
  const Value* v = row.find("amt");
  if (v != nullptr && std::holds_alternative<storage::Null>(*v)) {
    return std::optional<core::Decimal>();
  }
  // An integer column is converted directly, so it takes no way through text.
  if (v != nullptr && std::holds_alternative<std::int64_t>(*v)) {
    return std::optional<core::Decimal>(core::Decimal::from_int(std::get<std::int64_t>(*v)));
  }
  // Text, or a real as SQLite prints it; a blob or a missing column reads as nothing.
  const std::optional<std::string> text =
      v != nullptr && !std::holds_alternative<storage::Blob>(*v) ? row.text("amt") : std::nullopt;
  if (text) {
    if (auto d = core::Decimal::parse(core::trim(*text))) return std::optional<core::Decimal>(*d);
  }
  // A blob or a missing column has no text to show, so the message then ends in empty quotes.
  return fail(DomainError::storage(fmt::format("Invalid amount in DB for account {}: '{}'",
                                               row.str("account_id"), text.value_or(""))));
}

// Adds exactly; a total beyond the decimal range is refused rather than kept wrong.
storage::Result<void> accumulate(core::Decimal& total, std::string_view account_id,
                                 std::string_view side, const core::Decimal& amount) {
  // The result goes into a separate optional first, so a refused addition leaves `total` as it
  // was. From zero, a Debit of 100.00 and a Credit of 30.00 leave 70.00.
  std::optional<core::Decimal> sum;
  if (side == "Debit") {
    sum = core::exact_add(total, amount);
  } else if (side == "Credit") {
    sum = core::exact_sub(total, amount);
  } else {
    return fail(DomainError::storage(
        fmt::format("Invalid debit_credit for account {}: '{}'", account_id, side)));
  }
  if (!sum) {
    return fail(DomainError::storage(
        fmt::format("Balance of account {} exceeds the decimal range", account_id)));
  }
  total = *sum;
  return {};
}

// Adds one row to the total of its key, creating the total at zero.
template <class Map, class Key>
storage::Result<void> add_row(Map& totals, Key key, const Row& row) {
  // The amount is read before the key is looked up, so an unreadable amount creates no total.
  auto amount = amount_of(row);
  if (!amount) return fail(std::move(amount.error()));
  auto [it, inserted] = totals.try_emplace(std::move(key), core::Decimal());
  // A NULL amount leaves before the side is looked at, because a LEFT JOIN row without a line has
  // no side either; the account is already in the map at its present total.
  if (!*amount) return {};
  return accumulate(it->second, row.str("account_id"), row.str("debit_credit"), **amount);
}

}  // namespace

core::Decimal parse_decimal_or_zero(std::string_view text) {
  if (text.empty()) return core::Decimal();
  auto d = core::Decimal::parse(core::trim(text));
  return d ? *d : core::Decimal();
}

// Uses the same two fields that the equality of AccountYear compares, so equal keys hash equally.
// The shifts mix the year into the account's hash, which helps to spread the years of one account.
std::size_t AccountYearHash::operator()(const AccountYear& k) const noexcept {
  const std::size_t h = std::hash<std::string>{}(k.account_id);
  return h ^
         (std::hash<std::int32_t>{}(k.fiscal_year) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// The account is entered at zero before the side is checked, so a refused line can leave a new
// zero total behind.
storage::Result<void> BalanceFold::add(std::string_view account_id, std::string_view debit_credit,
                                       core::Decimal amount) {
  auto [it, inserted] = balances_.try_emplace(std::string(account_id), core::Decimal());
  return accumulate(it->second, account_id, debit_credit, amount);
}

storage::Result<void> BalanceFold::add(const Row& row) {
  return add_row(balances_, row.str("account_id"), row);
}

storage::Result<AccountBalances> fold_account_balances(const std::vector<Row>& rows) {
  BalanceFold fold;
  for (const Row& row : rows) {
    if (auto r = fold.add(row); !r) return fail(std::move(r.error()));
  }
  return fold.take();
}

storage::Result<AccountYearBalances> fold_account_year_balances(const std::vector<Row>& rows) {
  AccountYearBalances out;
  for (const Row& row : rows) {
    // A row that yields no integer for `fiscal_year` is totalled under year 0.
    AccountYear key{row.str("account_id"),
                    static_cast<std::int32_t>(row.integer("fiscal_year").value_or(0))};
    if (auto r = add_row(out, std::move(key), row); !r) return fail(std::move(r.error()));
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
  // The row callback can only answer whether to go on, so the reason for stopping is carried out
  // through this variable.
  std::optional<DomainError> bad;
  auto r = conn.for_each(
      R"sql(
    SELECT tl.account_id, tl.debit_credit, COALESCE(tl.base_amount, tl.amount)
    FROM transaction_lines tl
    JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id
    WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1
  )sql",
      {std::string(company_id), std::int64_t{fiscal_year}}, [&](const Row& row) {
        // Only a text amount is accepted here, and it is parsed without trimming; unlike in the
        // folds, an integer value is an error.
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
        // Both sides grow by addition: a debit of 100.00 and a credit of 30.00 stay visible as
        // such, with a balance of 70.00.
        core::Decimal& total = *side == "Debit" ? t.debit : t.credit;
        auto sum = core::exact_add(total, *amount);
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
    // Two totals that each fit can still have a difference that does not, for instance when one of
    // them is negative.
    auto balance = t.debit.checked_sub(t.credit);
    if (!balance)
      return fail(DomainError::storage("Trial balance totals exceed the decimal range"));
    out.push_back({account, t.debit, t.credit, *balance});
  }
  // The map has no defined order. Ids compare as text, so "1000" comes before "200".
  std::sort(out.begin(), out.end(), [](const TrialBalanceLine& a, const TrialBalanceLine& b) {
    return a.account_id < b.account_id;
  });
  return out;
}

}  // namespace tallvane::journal
