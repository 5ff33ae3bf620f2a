/*
 * Builds the quarterly statement of supplies to customers in other EU member states as JSON, and
 * turns that JSON into a CSV file. compute_icp_statement reads the account settings and the posted
 * lines, then hands them to build_icp_statement, which needs no database. That one signs the
 * lines, leaves out those without a usable customer, sums goods and services per relation and
 * prints the amounts. The CSV functions work from the finished JSON alone, so its key names and
 * its amounts as text are a contract between them and the builder.
 */
#include "vat/icp.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>
#include <utility>

#include "core/csv_cell.hpp"
#include "core/decimal_sum.hpp"
#include "storage/domain_error.hpp"
#include "storage/settings.hpp"
#include "vat/return_status.hpp"

namespace tallvane::vat {

namespace {

using core::Decimal;
using core::json::Json;

// The member states other than the Netherlands.
constexpr std::array<std::string_view, 26> kEuCountries = {
    "AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "GR", "HU",
    "IE", "IT", "LV", "LT", "LU", "MT", "PL", "PT", "RO", "SK", "SI", "ES", "SE"};

// Compares exactly, so the caller passes the code trimmed and in upper case. "NL" gives false like
// any code outside the list.
bool is_foreign_eu(std::string_view code) {
  return std::find(kEuCountries.begin(), kEuCountries.end(), code) != kEuCountries.end();
}

// The cast is needed because std::isspace is undefined for a negative char, which a byte of a
// UTF-8 text can be.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool two_letters(std::string_view code) {
  return code.size() == 2 && std::isalpha(static_cast<unsigned char>(code[0])) &&
         std::isalpha(static_cast<unsigned char>(code[1]));
}

// A text that does not parse gives the default Decimal instead of an error.
Decimal read_amount(std::string_view text) {
  auto d = Decimal::parse(text);
  return d ? *d : Decimal();
}

struct Accumulator {
  std::string relation_id;
  std::string country;
  std::string vat_number;
  std::string name;
  Decimal goods;
  Decimal services;
};

Json relation_warning(const std::string& relation_id, std::string_view issue) {
  Json w = Json::object();
  w["relation_id"] = relation_id;
  w["issue"] = issue;
  return w;
}

// A missing key and a value that is not a string both give an empty text, so the CSV can be
// written from an incomplete statement.
std::string text_of(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Writes the decimal comma: "1234.50" becomes "1234,50", and an absent amount "0,00".
std::string csv_amount(const Json& object, std::string_view key) {
  std::string text = text_of(object, key);
  if (text.empty()) return "0,00";
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

std::string text_cell(const Json& object, std::string_view key, bool force_quotes = false) {
  return core::csv_cell(text_of(object, key), force_quotes);
}

}  // namespace

// Splits at commas, trims the pieces and drops empty ones: " 80003, ,80010" gives "80003" and
// "80010", and an empty setting gives an empty list. Duplicates are kept.
std::vector<std::string> split_account_list(std::string_view setting) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = setting.find(',', start);
    std::string piece = trim(setting.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Cuts to cents without rounding up, then pads to two decimals: 12.349 gives "12.34" and 12 gives
// "12.00".
std::string icp_amount_text(const Decimal& value) {
  const Decimal cut = value.trunc_dp(2);
  auto two = cut.rescale(2);
  return (two ? *two : cut).to_string();
}

// Needs a quarter from 1 to 4, since it indexes kLastDay; compute_icp_statement checks that before
// it calls. A line is counted, left out with a warning, or left out silently as domestic or
// export. Warnings are made per line, so a relation with several faulty lines appears several
// times.
Json build_icp_statement(std::int32_t year, std::uint8_t quarter,
                         const std::vector<std::string>& goods_accounts,
                         const std::vector<std::string>& services_accounts,
                         const std::vector<IcpLine>& lines) {
  static constexpr std::array<int, 4> kLastDay = {31, 30, 30, 31};
  // Quarter 2 runs from month 4 to month 6, so 2024 gives 2024-04-01 to 2024-06-30. No quarter
  // ends in February, so leap years play no part.
  const int first = 3 * quarter - 2;
  const int last = 3 * quarter;
  Json out = Json::object();
  out["year"] = year;
  out["quarter"] = quarter;
  out["period_from"] = fmt::format("{}-{:02}-01", year, first);
  out["period_to"] = fmt::format("{}-{:02}-{}", year, last, kLastDay[quarter - 1]);
  (void)services_accounts;  // lines not on a goods account are services

  Json warnings = Json::array();
  std::unordered_map<std::string, Accumulator> by_relation;
  // The map has no order of its own; this list keeps the relations in the order of their first
  // counted line.
  std::vector<std::string> seen_order;
  for (const IcpLine& line : lines) {
    Decimal amount = read_amount(line.amount);
    // Revenue is booked on the credit side, so a debit line lowers it: 100 credit and 20 debit
    // leave 80.
    if (line.debit_credit != "Credit") amount = -amount;
    // Without a relation there is no customer to name, so this warning carries the account
    // instead.
    if (!line.relation_id) {
      Json w = Json::object();
      w["account_id"] = line.account_id;
      w["issue"] = "no_relation";
      warnings.push_back(std::move(w));
      continue;
    }
    const std::string& relation_id = *line.relation_id;
    // Stray blanks or lower case in the stored code do not hide a customer.
    const std::string country = upper(trim(line.country.value_or("")));
    if (country.empty()) {
      warnings.push_back(relation_warning(relation_id, "missing_country"));
      continue;
    }
    if (!is_foreign_eu(country)) {
      // Domestic and export customers are not part of the statement; a code
      // that is no country code at all ("EL", "B", "BEL") may hide an EU
      // customer and is shown to the user.
      if (country == "EL" || !two_letters(country)) {
        Json w = relation_warning(relation_id, "unrecognised_country");
        w["got"] = country;
        warnings.push_back(std::move(w));
      }
      continue;
    }
    // Greek VAT numbers start with EL while the country code is GR.
    const std::string prefix = country == "GR" ? "EL" : country;
    std::string vat_number;
    // Spaces are dropped before the prefix test: "de 123 456 789" becomes "DE123456789".
    for (char c : line.tax_ident.value_or("")) {
      if (c != ' ') vat_number += c;
    }
    vat_number = upper(std::move(vat_number));
    if (vat_number.empty()) {
      warnings.push_back(relation_warning(relation_id, "missing_vat_number"));
      continue;
    }
    // A wrong prefix is reported but, unlike the cases above, the line still counts.
    if (!vat_number.starts_with(prefix)) {
      Json w = relation_warning(relation_id, "vat_prefix_mismatch");
      w["expected"] = prefix;
      w["got"] = vat_number;
      warnings.push_back(std::move(w));
    }
    // try_emplace makes the entry on the relation's first counted line and finds it again on later
    // ones, so `inserted` keeps `seen_order` free of duplicates.
    auto [it, inserted] = by_relation.try_emplace(relation_id);
    Accumulator& acc = it->second;
    if (inserted) {
      acc.relation_id = relation_id;
      seen_order.push_back(relation_id);
    }
    // These are set again on every line, so the last line's values stand; a relation without a
    // name is shown by its id.
    acc.country = country;
    acc.vat_number = vat_number;
    acc.name = line.relation_name.value_or(relation_id);
    // The goods list is tested first and alone, so an account in both lists counts as goods.
    const bool goods = std::find(goods_accounts.begin(), goods_accounts.end(), line.account_id) !=
                       goods_accounts.end();
    (goods ? acc.goods : acc.services) += amount;
  }

  // The pointers refer into `by_relation`, which must not change from here on.
  std::vector<const Accumulator*> listed;
  for (const std::string& id : seen_order) {
    const Accumulator& acc = by_relation.at(id);
    // Tested on the uncut sums, and on both: goods of 100 against services of -100 total zero but
    // are still listed.
    if (acc.goods.is_zero() && acc.services.is_zero()) continue;
    listed.push_back(&acc);
  }
  // Stable, so relations with the same country and name keep the order of their first line.
  std::stable_sort(listed.begin(), listed.end(), [](const Accumulator* a, const Accumulator* b) {
    if (a->country != b->country) return a->country < b->country;
    return a->name < b->name;
  });

  Json items = Json::array();
  std::vector<std::string> goods_texts;
  std::vector<std::string> services_texts;
  for (const Accumulator* acc : listed) {
    const std::string goods = icp_amount_text(acc->goods);
    const std::string services = icp_amount_text(acc->services);
    // The printed figures add up: the total is the sum of the printed parts,
    // and so are the statement's totals.
    const Decimal printed_goods = read_amount(goods);
    const Decimal printed_services = read_amount(services);
    Json item = Json::object();
    item["relation_id"] = acc->relation_id;
    item["relation_name"] = acc->name;
    item["country_code"] = acc->country;
    item["vat_number"] = acc->vat_number;
    item["amount_goods"] = goods;
    item["amount_services"] = services;
    // Goods of 10.009 and services of 5.009 print as 10.00 and 5.00, so the total is 15.00;
    // cutting the raw sum of 15.018 would print 15.01.
    item["total"] = icp_amount_text(printed_goods + printed_services);
    items.push_back(std::move(item));
    goods_texts.push_back(goods);
    services_texts.push_back(services);
  }
  // The totals are the sums of the printed item amounts, exact or not at all.
  const auto summed_goods = core::sum_decimal_texts(std::move(goods_texts));
  const auto summed_services = core::sum_decimal_texts(std::move(services_texts));
  // This overflow leaves as an exception, not through the Result, and compute_icp_statement does
  // not catch it.
  if (!summed_goods || !summed_services) {
    throw core::DecimalOverflow("decimal overflow in the ICP totals");
  }
  const Decimal total_goods = *summed_goods;
  const Decimal total_services = *summed_services;
  out["items"] = std::move(items);
  out["warnings"] = std::move(warnings);
  out["total_goods"] = icp_amount_text(total_goods);
  out["total_services"] = icp_amount_text(total_services);
  out["grand_total"] = icp_amount_text(total_goods + total_services);
  return out;
}

storage::Result<Json> compute_icp_statement(storage::Pool& pool, std::string_view company_id,
                                            std::int32_t year, std::uint8_t quarter) {
  // Checked before a connection is taken, and it guards the table lookup in build_icp_statement.
  if (quarter < 1 || quarter > 4) {
    return storage::fail(
        storage::DomainError::validation(fmt::format("error.invalid_quarter|quarter={}", quarter)));
  }
  auto conn = pool.acquire();
  if (!conn) return storage::fail(std::move(conn.error()));
  // The two settings have different fallbacks: goods fall back to account 80003, services to no
  // account at all.
  const auto goods =
      split_account_list(storage::setting_get(**conn, company_id, "icp_goods_accounts", "80003"));
  const auto services =
      split_account_list(storage::setting_get(**conn, company_id, "icp_services_accounts", ""));
  std::vector<IcpLine> lines;
  // With no accounts the query is skipped, as its IN list would be empty; the statement is then
  // built from no lines.
  if (!goods.empty() || !services.empty()) {
    // Each account once: an account in both lists must not read its lines twice.
    std::vector<std::string> accounts;
    for (const auto* list : {&goods, &services}) {
      for (const std::string& a : *list) {
        if (std::find(accounts.begin(), accounts.end(), a) == accounts.end()) accounts.push_back(a);
      }
    }
    std::string params;
    // The tax office asks for the calendar quarter the statement prints,
    // whatever the fiscal year: the lines go by their booking date.
    const ReturnPeriodDays days = return_period_days({year, "quarter", quarter});
    // The order fixes the placeholders: ?1 is the company, ?2 and ?3 the first and last day.
    std::vector<storage::Value> values = {std::string(company_id), days.first_day,
                                          days.last_day};
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (i > 0) params += ", ";
      // Accounts start at ?4 after the three values above, so two accounts give "?4, ?5". Only
      // placeholder numbers enter the SQL text; the account ids themselves are bound.
      params += fmt::format("?{}", i + 4);
      values.emplace_back(accounts[i]);
    }
    // The LEFT JOIN keeps lines without a relation, which the builder must see to warn about them.
    // The base amount goes before the line's own amount when there is one. Ordering by transaction
    // and row keeps the warnings and the relations' first appearance in a fixed order.
    const std::string sql = fmt::format(
        "SELECT tl.account_id, tl.relation_id, tl.debit_credit, "
        "COALESCE(tl.base_amount, tl.amount) AS amount, r.name AS relation_name, "
        "r.tax_registration_country, r.tax_ident FROM transaction_lines tl "
        "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
        "LEFT JOIN relations r ON r.company_id = tl.company_id AND r.id = tl.relation_id "
        "WHERE tl.company_id = ?1 AND t.date BETWEEN ?2 AND ?3 AND t.is_posted = 1 "
        "AND tl.account_id IN ({}) ORDER BY t.id, tl.rowid",
        params);
    auto rows = (*conn)->query(sql, values);
    if (!rows) return storage::fail(std::move(rows.error()));
    lines.reserve(rows->size());
    for (const storage::Row& row : *rows) {
      IcpLine line;
      line.account_id = row.str("account_id");
      // Read as optional, because a line may lack a relation and the LEFT JOIN then leaves the
      // relation's columns null.
      line.relation_id = row.text("relation_id");
      line.debit_credit = row.str("debit_credit");
      line.amount = row.str("amount");
      line.relation_name = row.text("relation_name");
      line.country = row.text("tax_registration_country");
      line.tax_ident = row.text("tax_ident");
      lines.push_back(std::move(line));
    }
  }
  return build_icp_statement(year, quarter, goods, services, lines);
}

// Writes a header, one row per item and a closing total row. Without an `items` array the header
// and total row remain.
std::string icp_csv(const Json& statement) {
  std::string out = "Land;BTW-nummer;Relatie;Leveringen (EUR);Diensten (EUR);Totaal (EUR)\n";
  if (auto it = statement.find("items"); it != statement.end() && it->is_array()) {
    for (const Json& item : *it) {
      std::string name = text_of(item, "relation_name");
      // A semicolon separates the columns, so one inside a name becomes a comma; the name is also
      // always quoted.
      std::replace(name.begin(), name.end(), ';', ',');
      out += text_cell(item, "country_code") + ";" + text_cell(item, "vat_number") + ";" +
             core::csv_cell(name, true) + ";" + csv_amount(item, "amount_goods") + ";" +
             csv_amount(item, "amount_services") + ";" + csv_amount(item, "total") + "\n";
    }
  }
  // The three semicolons leave the VAT number and name columns empty, so the totals stand under
  // the amount columns.
  out += "TOTAAL;;;" + csv_amount(statement, "total_goods") + ";" +
         csv_amount(statement, "total_services") + ";" + csv_amount(statement, "grand_total") +
         "\n";
  return out;
}

std::string icp_csv_file_name(const Json& statement) {
  // A missing or non-integer value becomes 0; a statement for quarter 2 of 2024 gives
  // "icp-2024-Q2.csv".
  auto number = [&](std::string_view key) -> std::int64_t {
    auto it = statement.find(key);
    return it != statement.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  return fmt::format("icp-{}-Q{}.csv", number("year"), number("quarter"));
}

}  // namespace tallvane::vat
