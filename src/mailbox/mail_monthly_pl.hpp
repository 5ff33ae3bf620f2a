// The monthly profit-and-loss mail to a company's accountant: the revenue and
// cost accounts of one period of a fiscal year with their totals and the
// result, in Dutch plain text. Sent on request and after a period close;
// nothing about a send is stored.
// Thread-safety: stateless; each send reads afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "mailbox/figures_mail.hpp"
#include "storage/db.hpp"

namespace tallvane::mailbox {

struct MonthlyPlLine {
  std::string account_id;
  std::string description;
  core::Decimal amount;  // always above zero
};

struct MonthlyPlReport {
  std::string company_id;
  std::vector<MonthlyPlLine> revenue_lines;  // closing on the credit side, by account id
  std::vector<MonthlyPlLine> cost_lines;     // closing on the debit side, by account id
  core::Decimal revenue;
  core::Decimal costs;
  core::Decimal result;
  std::int32_t year = 0;
  std::uint8_t month = 0;
};

// Two decimals cut (not rounded), "." between thousands, "," before the
// decimals: 1234567.891 -> "1.234.567,89", -0.004 -> "-0,00".
std::string format_dutch_amount(const core::Decimal& amount);

// The lower-case Dutch month name; "?" outside 1..12.
std::string_view dutch_month_name(unsigned month);

struct MailText {
  std::string subject;
  std::string body;
};

MailText monthly_pl_body(std::string_view company_name, const MonthlyPlReport& report);

// The month's figures: profit-and-loss lines of the period, opening journals
// left out, folded per account and divided by the side the month closes on.
storage::Result<MonthlyPlReport> compute_monthly_pl(storage::Connection& conn,
                                                    std::string_view company_id, std::int32_t year,
                                                    std::uint8_t month);

// Chooses the recipient (`to` when not empty, else the company's own
// `accountant_email`), computes the month and sends the mail with the
// installation's SMTP settings, through FiguresMail: reads that met a long
// write of the company send nothing and give that write's refusal. The
// address used, or the failure.
std::expected<std::string, MailFailure> send_monthly_pl_email(storage::Pool& pool,
                                                              std::string_view company_id,
                                                              std::int32_t year, std::uint8_t month,
                                                              std::optional<std::string_view> to);

}  // namespace tallvane::mailbox
