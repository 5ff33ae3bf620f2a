// ICP statement (ICP-opgave): per quarter, every customer registered for VAT
// in another EU member state with the net goods and services supplied to it,
// from the posted lines on the accounts of the settings `icp_goods_accounts`
// and `icp_services_accounts`. Item amounts are cut to two decimals; the
// totals are the sums of the printed item amounts, so the file adds up.
// Lines that need attention become warnings, never silently dropped rows.
// Thread-safety: stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/json_write.hpp"
#include "storage/db.hpp"

namespace tallvane::vat {

// One booking line on an ICP account, with what its relation says.
struct IcpLine {
  std::string account_id;
  std::optional<std::string> relation_id;
  std::string debit_credit;
  std::string amount;  // base amount when the line has one
  std::optional<std::string> relation_name;
  std::optional<std::string> country;  // none when the relation row is missing
  std::optional<std::string> tax_ident;
};

// "a,b ,,c" -> {"a","b","c"}: pieces trimmed, empty pieces dropped, order kept.
std::vector<std::string> split_account_list(std::string_view setting);

// Two decimals cut toward zero; zero never carries a sign ("0.00").
std::string icp_amount_text(const core::Decimal& value);

// The statement object from the lines; quarter must be 1 to 4.
core::json::Json build_icp_statement(std::int32_t year, std::uint8_t quarter,
                                     const std::vector<std::string>& goods_accounts,
                                     const std::vector<std::string>& services_accounts,
                                     const std::vector<IcpLine>& lines);

// Loads the settings and lines of the company and quarter and builds the
// statement. Refusal: Validation "error.invalid_quarter|quarter=n".
storage::Result<core::json::Json> compute_icp_statement(storage::Pool& pool,
                                                        std::string_view company_id,
                                                        std::int32_t year, std::uint8_t quarter);

// The semicolon CSV of a statement (RFC 4180 quoting, text cells guarded
// against formulas); the file name "icp-{year}-Q{quarter}.csv".
std::string icp_csv(const core::json::Json& statement);
std::string icp_csv_file_name(const core::json::Json& statement);

}  // namespace tallvane::vat
