/*
 * Turns raw queries and JSON bodies into the typed records of the margin routes. A reader first
 * declares its members as required or optional, then one read call takes the input and yields the
 * filled record or an error. Dates and prices are kept as the text that was sent; no reader here
 * checks their form.
 */
#include "api/routes/margin/margin_records.hpp"

namespace tallvane::api::routes::margin {

core::query::Result<MarginGoodsQuery> read_MarginGoodsQuery(std::string_view raw) {
  MarginGoodsQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("status", q.status);
  r.optional("category", q.category);
  r.optional("date_from", q.date_from);
  r.optional("date_to", q.date_to);
  return r.read(raw, q);
}

// The good is named by a query parameter, not by the path, so `id` is required here.
core::query::Result<MarginIdQuery> read_MarginIdQuery(std::string_view raw) {
  MarginIdQuery q;
  core::query::RecordReader r;
  r.required("id", q.id);
  r.optional("company_id", q.company_id);
  return r.read(raw, q);
}

core::query::Result<MarginReportQuery> read_MarginReportQuery(std::string_view raw) {
  MarginReportQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  // Required, so the struct's initial 0 is never a year the caller left out.
  r.required("fiscal_year", q.fiscal_year);
  // Stays empty when not sent, which lets the report tell "no quarter" from a number.
  r.optional("quarter", q.quarter);
  return r.read(raw, q);
}

core::query::Result<MarginPeriodTotalsQuery> read_MarginPeriodTotalsQuery(std::string_view raw) {
  MarginPeriodTotalsQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("fiscal_year", q.fiscal_year);
  return r.read(raw, q);
}

core::json::Result<CreateGoodBody> read_CreateGoodBody(core::json::Value v) {
  CreateGoodBody b;
  core::json::RecordReader r("CreateGoodBody");
  r.optional("company_id", b.company_id);
  r.required("description", b.description);
  r.required("purchase_date", b.purchase_date);
  r.required("purchase_price", b.purchase_price);
  r.optional("purchase_relation_id", b.purchase_relation_id);
  r.optional("category", b.category);
  // Left optional here; the create handler turns an absent value into false.
  r.optional("auto_book", b.auto_book);
  r.optional("payment_account", b.payment_account);
  r.optional("journal_id", b.journal_id);
  return r.read(v, b);
}

core::json::Result<SellGoodBody> read_SellGoodBody(core::json::Value v) {
  SellGoodBody b;
  core::json::RecordReader r("SellGoodBody");
  r.optional("company_id", b.company_id);
  r.required("good_id", b.good_id);
  r.required("sale_date", b.sale_date);
  r.required("sale_price", b.sale_price);
  r.optional("sale_relation_id", b.sale_relation_id);
  r.optional("payment_account", b.payment_account);
  r.optional("journal_id", b.journal_id);
  return r.read(v, b);
}

core::json::Result<WriteOffBody> read_WriteOffBody(core::json::Value v) {
  WriteOffBody b;
  core::json::RecordReader r("WriteOffBody");
  r.optional("company_id", b.company_id);
  // Sale and write-off name their good in the body.
  r.required("good_id", b.good_id);
  r.optional("reason", b.reason);
  return r.read(v, b);
}

}  // namespace tallvane::api::routes::margin
