// The accountant's corrections: a partner's opening capital brought to an
// established figure, and the stock account brought to the counted value (or
// moved by a given amount). Each is one two-line booking through
// journal::book_transaction, and the measurement that sets its amount, the
// creation of a journal the company lacks and the booking are that booking's
// one BEGIN IMMEDIATE transaction (its first step): a failure leaves no
// journal behind, nothing to correct writes nothing (not even the journal),
// and requests at the same time with a target book the difference once — the
// later one measures the first one's booking.
//
// Dates come from the company's fiscal calendar: the opening stands on the
// first day of the fiscal year in period 0; a stock correction in period P on
// the last day of fiscal period P (the year's first day for period 0, its last
// day beyond period 12). The booked accounts and the journal must be in the
// company's chart (the booking service's refusal names the id); the default
// journals, settings `opening_journal` ("BEGIN") and `memo_journal`
// ("MEMO"), fall back to company `default`.
//
// Thread-safety: stateless; each call takes its own connections from the pool,
// so the caller must hold none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "storage/db.hpp"

namespace tallvane::annual_report {

struct CapitalCorrectionRequest {
  std::int32_t fiscal_year = 0;
  std::string stakeholder_id{};
  std::string target_opening_balance{};            // decimal text as sent
  std::optional<std::string> target_account_id{};  // none: the partner's capital account
  std::string offset_account_id{};
  std::optional<std::string> description{};
  std::optional<std::string> journal_id{};  // none: setting opening_journal
};

struct CapitalCorrection {
  bool booked = false;  // false: nothing to correct, nothing written
  std::int64_t transaction_id = 0;
  core::Decimal current_opening_balance;  // measured before the booking
  core::Decimal target_opening_balance;
  core::Decimal correction;  // target - current
  std::string target_account_id;
  std::string offset_account_id;
};

// Measures the partner's opening (its capital and current accounts together,
// or the target account alone when it has neither) and books target minus
// it: Credit on the target account, Debit on the offset account for a rise,
// the other way round for a fall. Refusals, in order: a target that is no
// decimal, an unknown stakeholder (NotFound "Stakeholder"), no target account,
// target equal to offset account; then the booking service's.
storage::Result<CapitalCorrection> book_capital_correction(storage::Pool& pool,
                                                           std::string_view company_id,
                                                           const CapitalCorrectionRequest& request,
                                                           std::optional<std::string> requester);

struct StockCorrectionRequest {
  std::int32_t fiscal_year = 0;
  std::string voorraad_account_id{};
  std::string kostprijs_account_id{};
  std::optional<std::string> target_closing_balance{};  // decimal text as sent
  std::optional<std::string> mutation_amount{};  // decimal text as sent; wins over the target
  std::optional<std::uint8_t> period_number{};   // none: 12
  std::optional<std::string> journal_id{};       // none: setting memo_journal
  std::optional<std::string> description{};
};

struct StockCorrection {
  bool booked = false;  // false: nothing to correct, nothing written
  std::int64_t transaction_id = 0;
  // Both none when the mutation was given rather than measured.
  std::optional<core::Decimal> current_closing_balance;
  std::optional<core::Decimal> target_closing_balance;
  core::Decimal mutation;  // signed; positive raises the stock
  std::string voorraad_account_id;
  std::string kostprijs_account_id;
};

// Books the mutation (given, or target minus the stock account's balance over
// all posted lines of the year): Debit stock, Credit cost price for a rise,
// the other way round for a fall. Refusals, in order: the same account twice,
// an amount that is no decimal or none at all, on the target path a stock
// account outside the chart (NotFound "LedgerAccount"); then the booking
// service's.
storage::Result<StockCorrection> book_stock_correction(storage::Pool& pool,
                                                       std::string_view company_id,
                                                       const StockCorrectionRequest& request,
                                                       std::optional<std::string> requester);

}  // namespace tallvane::annual_report
