/*
 * Looks for signs of private spending in two places: the booking's own description and the
 * descriptions of the ledger accounts its lines use. Both go through the same word search on
 * lower-cased text. Only the account lookup needs the database, so the description is still judged
 * when no connection is available or the query fails. The marker found first also decides at the
 * end whether the spending keywords are tried.
 */
#include "checks/private_account.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/text.hpp"

namespace tallvane::checks {

namespace {

// In the order they are tested; the first that matches is reported.
constexpr std::array<std::string_view, 4> kPrivateMarkers = {"privé", "prive", "personal",
                                                             "private"};
// Entries must be lower case, because the text searched has been lower-cased. Their order decides
// which category is reported.
constexpr std::array<std::string_view, 14> kPrivateSpendingKeywords = {
    "boodschappen", "supermarkt", "albert heijn", "jumbo",    "lidl",  "aldi",       "kleding",
    "schoenen",     "h&m",        "zara",         "vakantie", "hotel", "restaurant", "diner"};

// The order of the list wins, not the position in the text: "diner in hotel" gives "hotel". The
// view returned points into the word list, so it outlives the lowered text.
template <std::size_t N>
std::optional<std::string_view> first_private_word(std::string_view lowered,
                                                   const std::array<std::string_view, N>& words) {
  for (std::string_view word : words) {
    if (lowered.find(word) != std::string_view::npos) return word;
  }
  return std::nullopt;
}

// The ledger accounts of the lines whose description names them private, in
// the order the database returns them; none when the query fails.
std::vector<journal::CheckWarning> private_account_warnings(storage::Connection& conn,
                                                            const journal::CheckContext& input,
                                                            std::string_view check_name) {
  std::vector<journal::CheckWarning> warnings;
  // The ids go in as bound parameters; only the placeholders are generated.
  std::string sql = "SELECT id, description FROM ledger_accounts WHERE company_id = ?1 AND id IN (";
  // The company id takes ?1, so the next placeholder is always size + 1. Two lines give "?2,?3":
  // the first finds size 1 and adds no comma, the second finds size 2 and does.
  std::vector<storage::Value> params{input.company_id};
  for (const storage::TransactionLine& line : input.transaction.lines) {
    if (params.size() > 1) sql += ',';
    sql += '?' + std::to_string(params.size() + 1);
    // Added after its placeholder is written, since the number comes from the size before it. An
    // account used on two lines is bound twice, but IN still returns its row once.
    params.emplace_back(line.account_id);
  }
  sql += ')';
  auto rows = conn.query(sql, params);
  if (!rows) return warnings;
  for (const storage::Row& row : *rows) {
    // A NULL description becomes empty text, which holds no marker. The original spelling is kept
    // for the warning; only the comparison uses a lowered copy.
    std::string description = row.text(1).value_or("");
    if (!first_private_word(core::to_lowercase(description), kPrivateMarkers)) continue;
    journal::CheckWarning w{std::string(check_name), std::string(kSeverityInfo),
                            "check.private_account.account_named_private"};
    w.params["account_id"] = row.text(0).value_or("");
    w.params["account_description"] = std::move(description);
    warnings.push_back(std::move(w));
  }
  return warnings;
}

}  // namespace

std::vector<journal::CheckWarning> PrivateAccountCheck::run(
    const journal::CheckContext& input) const {
  std::vector<journal::CheckWarning> warnings;
  const std::string description = core::to_lowercase(input.transaction.description);
  const auto marker = first_private_word(description, kPrivateMarkers);
  if (marker) {
    journal::CheckWarning w{std::string(name()), std::string(kSeverityCritical),
                            "check.private_account.explicit"};
    w.params["keyword"] = std::string(*marker);
    warnings.push_back(std::move(w));
  }
  // Keeps the id list in the query from being empty, and opens no reader for a booking without
  // lines.
  if (!input.transaction.lines.empty()) {
    CheckReader conn(input);
    if (conn.get() != nullptr) {
      for (journal::CheckWarning& w : private_account_warnings(*conn.get(), input, name())) {
        warnings.push_back(std::move(w));
      }
    }
  }
  // A booking that says it is private needs no guess at why.
  if (!marker) {
    // At most one category is reported, even when the description holds several keywords.
    if (const auto keyword = first_private_word(description, kPrivateSpendingKeywords)) {
      journal::CheckWarning w{std::string(name()), std::string(kSeverityWarning),
                              "check.private_account.suspicious_category"};
      w.params["category"] = std::string(*keyword);
      warnings.push_back(std::move(w));
    }
  }
  return warnings;
}

}  // namespace tallvane::checks
