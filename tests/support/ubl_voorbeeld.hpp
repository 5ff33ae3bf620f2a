// Voorbeeld BV, the seller of the e-invoice tests: a Dutch company with
// everything its invoices need (KvK, VAT number, IBAN, address), two VAT
// rates, and customers at home, in the UK and in Germany; and the booking of
// its sales. Written through a caller's SQL runner, so the domain tests and
// the server tests set up the same books.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"
#include "storage/records/enums.hpp"

namespace tallvane::testing {

using UblSqlRunner =
    std::function<void(std::string_view sql, const std::vector<storage::Value>& params)>;

struct UblBookedLine {
  std::string account;
  std::string amount;
  storage::DebitCredit side;
  std::optional<std::string> relation = std::nullopt;
  std::optional<std::string> invoice_ref = std::nullopt;
  std::optional<std::string> base_amount = std::nullopt;
};

// Accounts 1300 (receivable), 1520/1521/1522 (VAT), 8000/8010/8100
// (revenue); journals VERK (sales) and MEM; VAT codes H 21% on 1520 (19%
// before 2012-10-01), L 9% on 1521, N 0%; relations K001 (NL), UK01, DE01.
void seed_voorbeeld_bv(const UblSqlRunner& run, std::string_view company);

// Books transaction `id` on `day` (period and year from the date).
void book_ubl_sale(const UblSqlRunner& run, std::string_view company, std::int64_t id,
                   std::string_view journal, std::string_view day, std::string_view description,
                   const std::vector<UblBookedLine>& lines, std::string_view currency = "EUR",
                   std::optional<std::int64_t> reverses = std::nullopt);

// The seven sales every e-invoice must carry through the rules, booked as
// ids first_id.. first_id+6: 21%, 9%, both in one sale, a 0% export to the UK
// customer, an intra-community sale to the German one, a credit note
// reversing the first, and a USD sale at 21%.
std::vector<std::int64_t> book_voorbeeld_sales(const UblSqlRunner& run, std::string_view company,
                                               std::int64_t first_id);

}  // namespace tallvane::testing
