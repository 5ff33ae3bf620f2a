/*
 * Reads a company's booking lines, has them checked by `find_journal_anomalies`, and turns the
 * findings into one entry per booking with JSON records for display. In `detect_anomalies` the
 * data passes in one direction: lines, findings, removal of dismissed ones, grouping by booking,
 * booking texts, sorting. All its reads run in one transaction, and the first storage error ends
 * the call. `dismiss_anomaly` is the only writer; it stores the same type texts that the next
 * detection compares against, so the text functions link the two.
 */
#include "checks/anomaly_detection.hpp"

#include <algorithm>
#include <set>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "storage/vat_codes_repo.hpp"
#include "vat/return_status.hpp"

namespace tallvane::checks {

namespace {

using core::json::Json;

// Bookings older than this many years before the local year are not read.
constexpr std::int32_t kAnomalyWindowYears = 4;

// The booking lines of the window, without reversals and the bookings they
// reverse. No ORDER BY: the finder takes the lines in the order they come.
constexpr std::string_view kAnomalyLinesSql =
    "SELECT tl.transaction_id, tl.account_id, tl.relation_id, tl.invoice_ref, "
    "COALESCE(tl.base_amount, tl.amount) AS amount, t.date, t.description, t.journal_id, "
    "t.fiscal_year, t.period_number, la.account_type, la.description AS account_description, "
    "r.name AS relation_name, tl.debit_credit FROM transaction_lines tl "
    "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "LEFT JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
    "LEFT JOIN relations r ON r.company_id = tl.company_id AND r.id = tl.relation_id "
    "WHERE tl.company_id = ?1 AND t.fiscal_year >= ?2 AND t.reverses_id IS NULL "
    "AND t.id NOT IN (SELECT reverses_id FROM transactions WHERE company_id = ?1 "
    "AND reverses_id IS NOT NULL)";

// The texts of the flagged bookings, read once the findings are known: only
// those are held.
constexpr std::string_view kAnomalyFactsSql =
    "SELECT id, date, description, journal_id FROM transactions "
    "WHERE company_id = ?1 AND fiscal_year >= ?2";

// What the line read gives the finder and the records.
struct AnomalyInput {
  // Needed only until the finder has run; `detect_anomalies` empties it then, while the two name
  // maps must last until the final record is built.
  AnomalyLines lines;
  AccountDescriptions descriptions;
  RelationNames relation_names;
};

// Cut to two decimals toward zero, at least 0, always two decimals shown.
std::string anomaly_money(const core::Decimal& value) {
  // 12.349 becomes 12.34, and -5.00 becomes zero.
  core::Decimal shown = value.is_negative() ? core::Decimal() : value.trunc_dp(2);
  // Pads short values: 7 shows as 7.00 and 12.5 as 12.50. If the rescale gives nothing, the cut
  // value is shown as it is.
  return shown.rescale(2).value_or(shown).to_string();
}

Json anomaly_vat_labels(const std::vector<std::string>& accounts,
                        const AccountDescriptions& descriptions) {
  // Created as an array up front, so a booking without VAT accounts gives an empty list instead of
  // a missing value.
  Json labels = Json::array();
  for (const std::string& account : accounts) {
    labels.push_back(label_vat_account(account, descriptions));
  }
  return labels;
}

std::string anomaly_lookup(const std::unordered_map<std::string, std::string>& map,
                           const std::string& key) {
  auto it = map.find(key);
  // An unknown id gives an empty text, so the record still has its description or name key.
  return it == map.end() ? std::string() : it->second;
}

storage::Result<AnomalyInput> read_anomaly_input(storage::Connection& conn,
                                                 std::string_view company_id,
                                                 std::int32_t first_year) {
  // Must be complete before the line scan, because each line's kind is decided as it is read. An
  // account used for both paying and claiming goes in once.
  std::unordered_set<std::string> vat_accounts;
  auto codes = storage::list_vat_codes(conn, company_id);
  if (!codes) return storage::fail(std::move(codes.error()));
  for (const storage::VatCode& code : *codes) {
    if (code.to_pay_account_id) vat_accounts.insert(*code.to_pay_account_id);
    if (code.to_claim_account_id) vat_accounts.insert(*code.to_claim_account_id);
  }
  auto filed = vat::load_filed_months(conn, company_id);
  if (!filed) return storage::fail(std::move(filed.error()));

  AnomalyInput in;
  auto read =
      conn.scan(kAnomalyLinesSql, {std::string(company_id), std::int64_t{first_year}},
                [&](const storage::Cursor& c) {
                  const std::int64_t transaction_id = c.int64(0);
                  const std::string_view account_id = c.text(1);
                  std::optional<std::string_view> relation_id;
                  if (!c.is_null(2)) relation_id = c.text(2);
                  std::optional<std::string_view> invoice_ref;
                  if (!c.is_null(3)) invoice_ref = c.text(3);
                  // Any text other than exactly "Credit" counts as debit. The side matters when
                  // duplicate invoices are grouped: an invoice and its payment on the same account
                  // then fall in different groups.
                  const LineSide side = c.text(13) == "Credit" ? LineSide::Credit : LineSide::Debit;
                  // An amount that does not read counts as 0, a date as 1970-01-01:
                  // one bad row must not hide the whole list.
                  core::Decimal amount;
                  if (auto parsed = core::Decimal::parse(c.text(4))) amount = *parsed;
                  const core::Date date = core::Date::parse(c.text(5)).value_or(core::Date());
                  LineKind kind = LineKind::Other;
                  // The VAT test comes first, so a VAT account that the ledger types as ProfitLoss
                  // still counts as VAT and stays out of the amount bounds. Lines of kind Other
                  // are kept too, since the duplicate invoice check looks at every kind.
                  if (vat_accounts.contains(std::string(account_id))) {
                    kind = LineKind::VatAccount;
                  } else if (!c.is_null(10) && c.text(10) == "ProfitLoss") {
                    kind = LineKind::ProfitLoss;
                  }
                  // A filing covers the calendar months of the booking dates in it, by
                  // month or by quarter, whatever the fiscal year; closing entries
                  // (beyond period 12) belong to no filing.
                  const bool open = c.int64(9) > 12 || !filed->date_filed(date);
                  if (!c.is_null(11) && !in.descriptions.contains(std::string(account_id))) {
                    in.descriptions.emplace(std::string(account_id), std::string(c.text(11)));
                  }
                  if (!c.is_null(12) && relation_id &&
                      !in.relation_names.contains(std::string(*relation_id))) {
                    in.relation_names.emplace(std::string(*relation_id), std::string(c.text(12)));
                  }
                  // The finder takes a booking's open state from a single line of it. That works
                  // because date and period come from the joined transactions row and are
                  // therefore equal for all lines of one booking.
                  in.lines.add(transaction_id, account_id, relation_id, invoice_ref, amount, date,
                               kind, side, open);
                  return true;
                });
  if (!read) return storage::fail(std::move(read.error()));
  return in;
}

storage::Result<std::set<std::pair<std::int64_t, std::string>>> read_anomaly_dismissals(
    storage::Connection& conn, std::string_view company_id) {
  auto rows = conn.query(
      "SELECT transaction_id, anomaly_type FROM anomaly_dismissals WHERE company_id = ?1",
      {std::string(company_id)});
  if (!rows) return storage::fail(std::move(rows.error()));
  // Keyed by the stored text, not the enum, so a row with an unknown type matches no finding and
  // has no effect.
  std::set<std::pair<std::int64_t, std::string>> dismissed;
  for (const storage::Row& row : *rows) dismissed.emplace(row.int64(0), row.str(1));
  return dismissed;
}

}  // namespace

std::string_view anomaly_type_text(AnomalyType type) {
  switch (type) {
    case AnomalyType::AmountOutlier:
      return "amount_outlier";
    case AnomalyType::AccountVatCombo:
      return "account_vat_combo";
    case AnomalyType::DuplicateInvoice:
      return "duplicate_invoice";
    case AnomalyType::PossibleDuplicate:
      return "possible_duplicate";
  }
  // Reached only by a value outside the four enumerators. The switch has no default, which lets a
  // compiler warn when a new enumerator is not handled.
  return "amount_outlier";
}

std::optional<AnomalyType> parse_anomaly_type(std::string_view text) {
  // A new type must be added to this list as well, otherwise its own text does not parse back.
  for (AnomalyType type : {AnomalyType::AmountOutlier, AnomalyType::AccountVatCombo,
                           AnomalyType::DuplicateInvoice, AnomalyType::PossibleDuplicate}) {
    if (anomaly_type_text(type) == text) return type;
  }
  return std::nullopt;
}

AnomalyType anomaly_type_of(const AnomalyFinding& finding) {
  // Relies on the enum and the variant listing the types in the same order: index 2 becomes
  // DuplicateInvoice. Reordering only one of them would mislabel records and apply dismissals to
  // the wrong type.
  return static_cast<AnomalyType>(finding.index());
}

std::string label_vat_account(std::string_view account_id,
                              const AccountDescriptions& descriptions) {
  std::string label(account_id);
  auto it = descriptions.find(label);
  if (it != descriptions.end() && !it->second.empty()) label += " \u2014 " + it->second;
  return label;
}

Json build_anomaly_record(const AnomalyFinding& finding, const AccountDescriptions& descriptions,
                          const RelationNames& relation_names) {
  Json record = Json::object();
  record["type"] = std::string(anomaly_type_text(anomaly_type_of(finding)));
  std::visit(
      [&](const auto& f) {
        using Finding = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<Finding, AmountOutlier>) {
          record["account_id"] = f.account_id;
          record["account_description"] = anomaly_lookup(descriptions, f.account_id);
          record["amount"] = anomaly_money(f.amount);
          record["typical_low"] = anomaly_money(f.typical_low);
          record["typical_high"] = anomaly_money(f.typical_high);
        } else if constexpr (std::is_same_v<Finding, AccountVatCombo>) {
          record["account_id"] = f.account_id;
          record["account_description"] = anomaly_lookup(descriptions, f.account_id);
          record["vat_accounts"] = anomaly_vat_labels(f.vat_accounts, descriptions);
          // The set seen most often with this account in the filed history. It can be empty,
          // meaning the account is usually booked without VAT.
          record["usual_vat_accounts"] = anomaly_vat_labels(f.usual_vat_accounts, descriptions);
        } else if constexpr (std::is_same_v<Finding, DuplicateInvoice>) {
          record["relation_id"] = f.relation_id;
          record["relation_name"] = anomaly_lookup(relation_names, f.relation_id);
          record["invoice_ref"] = f.invoice_ref;
          // The lowest booking number of the group, or the second lowest for the lowest itself:
          // among 5, 8 and 9, booking 9 names 5 and booking 5 names 8.
          record["other_transaction_id"] = f.other_transaction_id;
        } else {
          // Every alternative not named above lands here, so a new finding type needs its own
          // branch before this one.
          record["relation_id"] = f.relation_id;
          record["relation_name"] = anomaly_lookup(relation_names, f.relation_id);
          record["amount"] = anomaly_money(f.amount);
          record["other_transaction_id"] = f.other_transaction_id;
          // Between 0 and 10, since the finder pairs no totals further apart.
          record["days_apart"] = f.days_apart;
        }
      },
      finding);
  return record;
}

storage::Result<std::vector<FlaggedTransaction>> detect_anomalies(storage::Connection& conn,
                                                                  std::string_view company_id,
                                                                  const core::Clock& clock) {
  // In local year 2025 this is 2021. There is no upper limit, so bookings in later fiscal years
  // are read too.
  const std::int32_t first_year = clock.local_today().year() - kAnomalyWindowYears;
  // One snapshot for the lines and the texts of the flagged bookings read after them.
  std::optional<storage::Tx> snapshot;
  // SQLite does not nest transactions, so a caller's open one is used as it stands. Nothing is
  // written here, hence no commit.
  if (!conn.in_transaction()) {
    auto begun = storage::Tx::begin(conn);
    if (!begun) return storage::fail(std::move(begun.error()));
    snapshot.emplace(std::move(*begun));
  }
  auto in = read_anomaly_input(conn, company_id, first_year);
  if (!in) return storage::fail(std::move(in.error()));
  const std::vector<AnomalyFinding> findings = find_journal_anomalies(in->lines);
  // Frees the lines before the remaining reads. The findings hold their own copies of the texts,
  // so they stay valid.
  in->lines = AnomalyLines();
  auto dismissed = read_anomaly_dismissals(conn, company_id);
  if (!dismissed) return storage::fail(std::move(dismissed.error()));

  std::vector<FlaggedTransaction> flagged;
  // Booking number to position in `flagged`. Positions survive the vector's growth, where pointers
  // to its elements would not.
  std::unordered_map<std::int64_t, std::size_t> slot;
  for (const AnomalyFinding& finding : findings) {
    const std::int64_t id = finding_transaction_id(finding);
    const std::string type(anomaly_type_text(anomaly_type_of(finding)));
    // Filtered after the finder has run, so a dismissed booking still counts in comparisons. If 5
    // and 8 are duplicates, dismissing the finding on 8 leaves the one on 5, which still names 8.
    // A dismissal covers every finding of that type on the booking.
    if (dismissed->contains({id, type})) continue;
    // The size is taken before the push below, so a new booking gets the index of the entry about
    // to be added; a known booking keeps its old one.
    auto [at, fresh] = slot.try_emplace(id, flagged.size());
    if (fresh) flagged.push_back(FlaggedTransaction{id, {}, {}, {}, {}});
    flagged[at->second].anomalies.push_back(
        build_anomaly_record(finding, in->descriptions, in->relation_names));
  }
  if (!flagged.empty()) {
    std::vector<bool> found(flagged.size(), false);
    auto facts = conn.scan(kAnomalyFactsSql, {std::string(company_id), std::int64_t{first_year}},
                           [&](const storage::Cursor& c) {
                             const auto it = slot.find(c.int64(0));
                             if (it == slot.end()) return true;
                             FlaggedTransaction& t = flagged[it->second];
                             t.date = std::string(c.text(1));
                             t.description = std::string(c.text(2));
                             t.journal_id = std::string(c.text(3));
                             found[it->second] = true;
                             return true;
                           });
    if (!facts) return storage::fail(std::move(facts.error()));
    // Findings name loaded bookings only; one that does not is left out.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < flagged.size(); ++i) {
      if (!found[i]) continue;
      // Closes gaps in place: with slots 0 and 2 found, 2 moves to 1 and the resize leaves two
      // entries. The test avoids moving an entry onto itself, which could empty its strings. After
      // this the positions in `slot` no longer apply.
      if (kept != i) flagged[kept] = std::move(flagged[i]);
      ++kept;
    }
    flagged.resize(kept);
  }
  std::sort(flagged.begin(), flagged.end(),
            [](const FlaggedTransaction& a, const FlaggedTransaction& b) {
              // Compares the stored text, which for fixed-width year-month-day dates is date
              // order. Booking numbers are unique in the list, so the order is fully determined.
              if (a.date != b.date) return a.date > b.date;
              return a.transaction_id > b.transaction_id;
            });
  return flagged;
}

storage::Result<void> dismiss_anomaly(storage::Connection& conn, std::string_view company_id,
                                      std::int64_t transaction_id, AnomalyType type,
                                      const std::optional<std::string>& dismissed_by) {
  // Stays NULL in the row when there is no user.
  storage::Value by = storage::Null{};
  if (dismissed_by) by = *dismissed_by;
  // A replacement row takes the new time and user, so nothing of the earlier dismissal remains.
  // SQLite's `datetime('now')` is in UTC, unlike the local day used for the window.
  auto written = conn.execute(
      "INSERT OR REPLACE INTO anomaly_dismissals (company_id, transaction_id, anomaly_type, "
      "dismissed_at, dismissed_by) VALUES (?1, ?2, ?3, datetime('now'), ?4)",
      {std::string(company_id), transaction_id, std::string(anomaly_type_text(type)),
       std::move(by)});
  if (!written) return storage::fail(std::move(written.error()));
  return {};
}

}  // namespace tallvane::checks
