/*
 * Turns budget requests into typed records and budget results into JSON. Each reader binds wire
 * names to the members of a fresh record, marks them required, optional or defaulted, and only
 * then runs the read, which yields the filled record or an error. Queries go through the query
 * reader and POST bodies through the JSON reader. The three writers go the other way, building an
 * answer from component results. Nothing is shared between calls, so a record belongs wholly to
 * the handler that asked for it.
 */
#include "api/routes/budgets/budgets_records.hpp"

namespace tallvane::api::routes::budgets {

namespace bg = tallvane::budgets;

core::query::Result<BudgetListQuery> read_BudgetListQuery(std::string_view raw_query) {
  BudgetListQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("year", q.year);
  return r.read(raw_query, q);
}

// Year, account and month are all required, so a request that leaves one out fails here instead of
// widening the deletion.
core::query::Result<BudgetDeleteQuery> read_BudgetDeleteQuery(std::string_view raw_query) {
  BudgetDeleteQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("fiscal_year", q.fiscal_year);
  r.required("account_id", q.account_id);
  r.required("month", q.month);
  return r.read(raw_query, q);
}

core::query::Result<VarianceQuery> read_VarianceQuery(std::string_view raw_query) {
  VarianceQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("year", q.year);
  r.optional("account_id", q.account_id);
  return r.read(raw_query, q);
}

core::json::Result<UpsertBody> read_UpsertBody(core::json::Value v) {
  UpsertBody b;
  core::json::RecordReader r("UpsertBody");
  // Bodies may also be arrays in member order, so keep these calls in step with the order of the
  // fields when adding one.
  r.optional("company_id", b.company_id);
  r.required("fiscal_year", b.fiscal_year);
  // The wire body is flat while the record nests: `account_id`, `month`, `amount` and `note` sit
  // beside `fiscal_year` in the JSON but land in `cell`, ready to be handed on as one value.
  r.required("account_id", b.cell.account_id);
  r.required("month", b.cell.month);
  r.required("amount", b.cell.amount);
  r.optional("note", b.cell.note).has_default();
  return r.read(v, b);
}

// One element of the bulk `items` list. It carries no company or year, because those stand once in
// the enclosing body and hold for the whole grid.
core::json::Result<bg::BudgetCell> read_BudgetBulkItem(core::json::Value v) {
  bg::BudgetCell item;
  core::json::RecordReader r("BulkItem");
  r.required("account_id", item.account_id);
  r.required("month", item.month);
  r.required("amount", item.amount);
  r.optional("note", item.note).has_default();
  return r.read(v, item);
}

core::json::Result<BulkBody> read_BulkBody(core::json::Value v) {
  BulkBody b;
  core::json::RecordReader r("BulkBody");
  r.optional("company_id", b.company_id);
  r.required("fiscal_year", b.fiscal_year);
  // `list_of` applies the item reader to the elements, so a grid row has the same cell fields as a
  // single upsert.
  r.required("items", b.items, core::json::list_of(read_BudgetBulkItem));
  return r.read(v, b);
}

core::json::Result<CopyFromBody> read_CopyFromBody(core::json::Value v) {
  CopyFromBody b;
  core::json::RecordReader r("CopyFromBody");
  r.optional("company_id", b.company_id);
  r.required("source_year", b.source_year);
  r.required("target_year", b.target_year);
  r.optional("multiplier", b.multiplier).has_default();
  // A body without `overwrite` gives false, so overwriting has to be asked for.
  r.with_default("overwrite", b.overwrite, false);
  return r.read(v, b);
}

core::json::Result<AlertParams> read_AlertParams(core::json::Value v) {
  AlertParams b;
  core::json::RecordReader r("AlertParams");
  r.optional("company_id", b.company_id);
  r.required("year", b.year);
  r.optional("through_month", b.through_month).has_default();
  r.optional("to", b.to).has_default();
  r.with_default("dry_run", b.dry_run, false);
  return r.read(v, b);
}

// The year is passed in and not taken from the lines, so a year without lines still answers with
// its number and an empty `items` array.
core::json::Json budget_lines_to_json(std::int32_t year, const std::vector<bg::BudgetLine>& lines) {
  core::json::Json items = core::json::Json::array();
  for (const bg::BudgetLine& line : lines) {
    core::json::Json j = core::json::Json::object();
    j["account_id"] = line.account_id;
    j["month"] = line.month;
    j["amount"] = line.amount;
    // The key is written even without a note, as null, so the items keep one shape.
    core::json::set_or_null(j, "note", line.note);
    items.push_back(std::move(j));
  }
  core::json::Json out = core::json::Json::object();
  out["year"] = year;
  out["items"] = std::move(items);
  return out;
}

// Builds from the inside out: the months of an account, then the account with its totals, then the
// report. The totals are copied from the report, not summed from the months here.
core::json::Json budget_variance_to_json(const bg::BudgetVariance& report) {
  core::json::Json items = core::json::Json::array();
  for (const bg::VarianceItem& item : report.items) {
    core::json::Json months = core::json::Json::array();
    for (const bg::VarianceMonth& m : item.months) {
      core::json::Json j = core::json::Json::object();
      j["month"] = m.month;
      // Decimals go out as text, so their digits don't pass through a floating-point number.
      j["budget"] = m.budget.to_string();
      j["actual"] = m.actual.to_string();
      j["variance"] = m.variance.to_string();
      months.push_back(std::move(j));
    }
    core::json::Json j = core::json::Json::object();
    j["account_id"] = item.account_id;
    j["description"] = item.description;
    j["months"] = std::move(months);
    j["budget_total"] = item.budget_total.to_string();
    j["actual_total"] = item.actual_total.to_string();
    j["variance_total"] = item.variance_total.to_string();
    items.push_back(std::move(j));
  }
  core::json::Json out = core::json::Json::object();
  out["year"] = report.year;
  out["items"] = std::move(items);
  return out;
}

// Returns a bare array, not an object: the alert handler puts it under `items` in both its preview
// and its sent answer.
core::json::Json budget_overruns_to_json(const std::vector<bg::BudgetOverrun>& overruns) {
  core::json::Json items = core::json::Json::array();
  for (const bg::BudgetOverrun& o : overruns) {
    core::json::Json j = core::json::Json::object();
    j["account_id"] = o.account_id;
    j["description"] = o.description;
    j["budget"] = o.budget.to_string();
    j["actual"] = o.actual.to_string();
    j["pct_used"] = o.pct_used.to_string();
    items.push_back(std::move(j));
  }
  return items;
}

}  // namespace tallvane::api::routes::budgets
