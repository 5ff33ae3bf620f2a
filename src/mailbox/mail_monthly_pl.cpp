#include "mailbox/mail_monthly_pl.hpp"

#include <algorithm>
#include <map>

#include "core/text.hpp"
#include "mailbox/figures_mail.hpp"
#include "mailbox/mail_sender.hpp"
#include "storage/domain_error.hpp"
#include "storage/settings.hpp"

namespace tallvane::mailbox {

namespace {

constexpr std::string_view kMonthlyPlQuery =
    "SELECT la.id as account_id, la.description, tl.debit_credit, "
    "COALESCE(tl.base_amount, tl.amount) AS amount FROM transaction_lines tl "
    "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
    "LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id "
    "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.period_number = ?3 "
    "AND la.account_type = 'ProfitLoss' AND (j.journal_type IS NULL OR j.journal_type <> "
    "'Opening')";

std::string pad_mail_column_right(std::string text, std::size_t width) {
  const std::size_t n = core::char_count(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

std::string pad_mail_column_left(const std::string& text, std::size_t width) {
  const std::size_t n = core::char_count(text);
  return n < width ? std::string(width - n, ' ') + text : text;
}

std::string cut_pl_description(const std::string& description) {
  if (core::char_count(description) <= 40) return description;
  return std::string(core::truncate_chars(description, 39)) + "\u2026";
}

core::Decimal read_pl_amount_text(const std::string& text) {
  auto parsed = core::Decimal::parse(core::trim(text));
  return parsed ? *parsed : core::Decimal();
}

}  // namespace

std::string format_dutch_amount(const core::Decimal& amount) {
  const bool negative = amount.is_negative();
  // Cut to two decimals, then write the digits with exactly two of them.
  const core::Decimal cut = amount.abs().trunc_dp(2);
  std::string plain = cut.to_string();
  if (!plain.empty() && plain.front() == '-') plain.erase(0, 1);
  std::string integer = plain;
  std::string decimals;
  if (const auto dot = plain.find('.'); dot != std::string::npos) {
    integer = plain.substr(0, dot);
    decimals = plain.substr(dot + 1);
  }
  if (integer.empty()) integer = "0";
  decimals.resize(2, '0');
  std::string grouped;
  const std::size_t len = integer.size();
  for (std::size_t i = 0; i < len; ++i) {
    if (i > 0 && (len - i) % 3 == 0) grouped.push_back('.');
    grouped.push_back(integer[i]);
  }
  return (negative ? "-" : "") + grouped + "," + decimals;
}

std::string_view dutch_month_name(unsigned month) {
  static constexpr std::string_view kNames[] = {"januari",   "februari", "maart",    "april",
                                                "mei",       "juni",     "juli",     "augustus",
                                                "september", "oktober",  "november", "december"};
  return month >= 1 && month <= 12 ? kNames[month - 1] : std::string_view("?");
}

MailText monthly_pl_body(std::string_view company_name, const MonthlyPlReport& report) {
  const std::string month_name(dutch_month_name(report.month));
  const std::string year = std::to_string(report.year);
  MailText text;
  text.subject =
      "Winst & Verlies " + month_name + " " + year + " \u2014 " + std::string(company_name);

  auto account_line = [](const MonthlyPlLine& line) {
    return "  " + pad_mail_column_right(line.account_id, 8) + "  " +
           pad_mail_column_right(cut_pl_description(line.description), 40) + "  \u20ac " +
           pad_mail_column_left(format_dutch_amount(line.amount), 12) + "\n";
  };
  auto total_line = [](std::string_view label, const core::Decimal& total) {
    return "  " + pad_mail_column_right(std::string(label), 50) + "  \u20ac " +
           pad_mail_column_left(format_dutch_amount(total), 12) + "\n";
  };

  std::string& b = text.body;
  b += "Beste,\n\n";
  b += "Hierbij de Winst & Verliesrekening voor " + month_name + " " + year + ".\n\n";
  b += "OPBRENGSTEN\n-----------\n";
  for (const MonthlyPlLine& line : report.revenue_lines) b += account_line(line);
  b += total_line("Totaal opbrengsten", report.revenue);
  b += "\nKOSTEN\n------\n";
  for (const MonthlyPlLine& line : report.cost_lines) b += account_line(line);
  b += total_line("Totaal kosten", report.costs);
  b += "\nRESULTAAT " +
       pad_mail_column_right(report.result.is_negative() ? "(verlies)" : "(winst)", 40) +
       "  \u20ac " + pad_mail_column_left(format_dutch_amount(report.result), 12) + "\n";
  b += "\n\nAutomatisch verzonden door Tallvane.\n";
  return text;
}

storage::Result<MonthlyPlReport> compute_monthly_pl(storage::Connection& conn,
                                                    std::string_view company_id, std::int32_t year,
                                                    std::uint8_t month) {
  auto rows = conn.query(kMonthlyPlQuery,
                         {std::string(company_id), std::int64_t{year}, std::int64_t{month}});
  if (!rows) return std::unexpected(std::move(rows.error()));
  struct AccountSums {
    std::string description;
    core::Decimal debit;
    core::Decimal credit;
  };
  // std::map orders the ids byte by byte, a prefix first.
  std::map<std::string, AccountSums> accounts;
  for (const storage::Row& r : *rows) {
    const std::string id = r.text(0).value_or("");
    auto [it, fresh] = accounts.try_emplace(id);
    if (fresh) it->second.description = r.text(1).value_or("");
    const std::string side = r.text(2).value_or("");
    const core::Decimal amount = read_pl_amount_text(r.text(3).value_or(""));
    if (side == "Debit") it->second.debit = it->second.debit + amount;
    if (side == "Credit") it->second.credit = it->second.credit + amount;
  }
  MonthlyPlReport report;
  report.company_id = std::string(company_id);
  report.year = year;
  report.month = month;
  for (auto& [id, sums] : accounts) {
    const core::Decimal net = sums.credit - sums.debit;
    if (net.is_zero()) continue;
    if (net.is_positive()) {
      report.revenue = report.revenue + net;
      report.revenue_lines.push_back({id, sums.description, net});
    } else {
      report.costs = report.costs - net;
      report.cost_lines.push_back({id, sums.description, -net});
    }
  }
  report.result = report.revenue - report.costs;
  return report;
}

std::expected<std::string, MailFailure> send_monthly_pl_email(storage::Pool& pool,
                                                              std::string_view company_id,
                                                              std::int32_t year, std::uint8_t month,
                                                              std::optional<std::string_view> to) {
  // Every read for the mail, its recipient and name too, is of the figures it carries.
  FiguresMail figures(pool, company_id);
  std::string recipient;
  if (to && !to->empty()) {
    recipient = std::string(*to);
  } else {
    recipient = storage::company_setting_get(pool, company_id, "accountant_email", "");
    if (recipient.empty()) {
      return std::unexpected(figures.failure("accountant_email is not configured"));
    }
  }
  const std::string company_name =
      storage::company_setting_get(pool, company_id, "company_name", company_id);
  if (month < 1 || month > 12) {
    return std::unexpected(figures.failure(
        storage::DomainError::validation("error.invalid_month|month=" + std::to_string(month))
            .display()));
  }
  std::expected<MonthlyPlReport, std::string> report =
      [&]() -> std::expected<MonthlyPlReport, std::string> {
    // The connection goes back to the pool before the SMTP exchange.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().display());
    auto computed = compute_monthly_pl(**conn, company_id, year, month);
    if (!computed) return std::unexpected(computed.error().display());
    return std::move(*computed);
  }();
  if (!report) return std::unexpected(figures.failure(std::move(report.error())));
  MailText text = monthly_pl_body(company_name, *report);
  OutgoingMail mail;
  mail.to = recipient;
  mail.subject = std::move(text.subject);
  mail.body = std::move(text.body);
  if (auto sent = figures.send(mail); !sent) return std::unexpected(std::move(sent.error()));
  return recipient;
}

}  // namespace tallvane::mailbox
