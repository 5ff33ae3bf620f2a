/*
 * Keeps the dated rates of VAT codes and answers which rate holds on a given day. add_rate_period
 * guards the rule that effective_vat_rate builds on: with one period per code and start day, the
 * latest start is a unique choice. Periods may otherwise overlap, and removing one with
 * delete_rate_period lets an earlier period, or the code's own rate, apply again. Days are stored
 * and compared as year-month-day text, whose alphabetical order is the calendar order.
 */
#include "vat/rate_periods.hpp"

#include <utility>

#include "storage/domain_error.hpp"
#include "storage/records/columns.hpp"
#include "storage/records/vat_code.hpp"
#include "storage/vat_codes_repo.hpp"
#include "storage/write_scope.hpp"

namespace tallvane::vat {

namespace {

// Columns are read by name, so the SELECT * in list_rate_periods does not depend on their order in
// the table. valid_to and description are read as optionals because both may be absent.
RatePeriod rate_period_of(const storage::Row& row) {
  return RatePeriod{row.int64("id"),        row.str("company_id"), row.str("vat_code_id"),
                    row.str("rate"),        row.str("valid_from"), row.text("valid_to"),
                    row.text("description")};
}

}  // namespace

storage::Result<std::vector<RatePeriod>> list_rate_periods(
    storage::Connection& conn, std::string_view company_id,
    const std::optional<std::string>& vat_code_id) {
  // ?2 switches the filter: 0 makes the first half of the OR true for each row, 1 leaves the
  // comparison with ?3 to decide. The empty text bound to ?3 without a code is therefore not used
  // to select anything.
  auto rows = conn.query(
      "SELECT * FROM vat_rate_periods WHERE company_id = ?1 AND (?2 = 0 OR vat_code_id = ?3) "
      "ORDER BY vat_code_id, valid_from DESC, id",
      {std::string(company_id), std::int64_t{vat_code_id ? 1 : 0}, vat_code_id.value_or("")});
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<RatePeriod> periods;
  periods.reserve(rows->size());
  for (const storage::Row& row : *rows) periods.push_back(rate_period_of(row));
  return periods;
}

storage::Result<void> add_rate_period(storage::Connection& conn, std::string_view company_id,
                                      const NewRatePeriod& period) {
  // A period that ends before it starts could never give a rate.
  if (period.valid_to && *period.valid_to < period.valid_from) {
    return storage::fail(storage::DomainError::validation("error.invalid_date_range"));
  }
  const std::string company(company_id);
  const std::string from = period.valid_from.to_string();
  // Opened before the lookup, so that the check for an equal start and the insert belong to the
  // same write. The early returns below leave without a commit.
  auto scope = storage::WriteScope::begin(conn);
  if (!scope) return storage::fail(std::move(scope.error()));
  // Two periods of one code starting on the same day leave the rate of that
  // day undecided; a later start overrides an earlier period from its start.
  auto same_start = scope->conn().query_one(
      "SELECT id FROM vat_rate_periods WHERE company_id = ?1 AND vat_code_id = ?2 "
      "AND valid_from = ?3",
      {company, period.vat_code_id, from});
  if (!same_start) return storage::fail(std::move(same_start.error()));
  if (*same_start) {
    return storage::fail(
        storage::DomainError::validation("error.rate_period_exists|valid_from=" + from));
  }
  // An absent end stays absent in the row; effective_vat_rate reads a NULL valid_to as open-ended.
  std::optional<std::string> to;
  if (period.valid_to) to = period.valid_to->to_string();
  if (auto r = scope->conn().execute(
          "INSERT INTO vat_rate_periods (company_id, vat_code_id, rate, valid_from, valid_to, "
          "description) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {company, period.vat_code_id, period.rate.to_string(), from,
           storage::columns::optional_value(to),
           storage::columns::optional_value(period.description)});
      !r) {
    return storage::fail(std::move(r.error()));
  }
  return scope->commit();
}

storage::Result<void> delete_rate_period(storage::Connection& conn, std::string_view company_id,
                                         std::int64_t id) {
  // The company is part of the condition, so the id of another company's period removes nothing
  // and is answered as not found.
  auto deleted = conn.execute("DELETE FROM vat_rate_periods WHERE id = ?1 AND company_id = ?2",
                              {id, std::string(company_id)});
  if (!deleted) return storage::fail(std::move(deleted.error()));
  // A delete that removed nothing must not be reported as done.
  if (*deleted == 0) {
    return storage::fail(storage::DomainError::not_found("VatRatePeriod", std::to_string(id)));
  }
  return {};
}

storage::Result<EffectiveRate> effective_vat_rate(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  std::string_view vat_code_id,
                                                  std::string_view date) {
  // Both end days count as inside the period. Take an open period from 1 January and a second one
  // from 1 March to 31 March: 15 March matches both and gets the second by its later start, while
  // 1 April is past the second's end and returns to the first.
  auto period = conn.query_one(
      "SELECT rate, valid_from, valid_to FROM vat_rate_periods WHERE company_id = ?1 AND "
      "vat_code_id = ?2 AND valid_from <= ?3 AND (valid_to IS NULL OR valid_to >= ?3) "
      "ORDER BY valid_from DESC LIMIT 1",
      {std::string(company_id), std::string(vat_code_id), std::string(date)});
  if (!period) return storage::fail(std::move(period.error()));
  if (*period) {
    return EffectiveRate{(*period)->str("rate"), (*period)->str("valid_from"),
                         (*period)->text("valid_to"), false};
  }
  // Reached when no period covers the day, which includes days before the first period and gaps
  // between periods.
  auto code = storage::get_vat_code(conn, company_id, vat_code_id);
  if (!code) return storage::fail(std::move(code.error()));
  if (!*code) {
    return storage::fail(storage::DomainError::not_found("VatCode", std::string(vat_code_id)));
  }
  // valid_from holds a word here and not a day, so check the last field, `fallback`, before
  // treating it as a date.
  return EffectiveRate{(*code)->rate.to_string(), "fallback", std::nullopt, true};
}

}  // namespace tallvane::vat
