/*
 * Turns raw query text or a JSON value into typed request records. Each reader creates a record
 * with its initial values, binds outside names to its fields through a local RecordReader, and
 * ends with a read call that returns the filled record or a refusal. The input is first seen in
 * that last call, so the binding lines only describe the expected shape. The route handlers pass
 * these functions to read_query_record and read_json_body, and no state is kept between calls.
 * Amounts, dates and percentages are bound as plain text, with no check of their content here.
 */
#include "api/routes/annual_report/request_records.hpp"

namespace tallvane::api::routes::annual_report {

// Neither field is required, so an empty query still gives a record. The handler passes an absent
// parent on to list_sections as an empty optional.
core::query::Result<SectionListQuery> read_SectionListQuery(std::string_view raw) {
  SectionListQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("parent", q.parent);
  return r.read(raw, q);
}

core::query::Result<SectionDeleteQuery> read_SectionDeleteQuery(std::string_view raw) {
  SectionDeleteQuery q;
  core::query::RecordReader r;
  // Required because the record starts with id 0: if a missing id were let through, that 0 would
  // go to delete_section as if the caller had sent it.
  r.required("id", q.id);
  r.optional("company_id", q.company_id);
  return r.read(raw, q);
}

// The optional fields stay empty when left out. create_annual_report_section fills in their
// defaults, so a changed default belongs there and not in these bindings.
core::json::Result<CreateSectionBody> read_CreateSectionBody(core::json::Value v) {
  CreateSectionBody b;
  core::json::RecordReader r("CreateSectionBody");
  r.optional("company_id", b.company_id);
  r.required("parent", b.parent);
  r.required("label", b.label);
  r.optional("sort_order", b.sort_order);
  r.optional("show_detail", b.show_detail);
  r.optional("calculated", b.calculated);
  r.optional("calculated_formula", b.calculated_formula);
  return r.read(v, b);
}

// The JSON is flat but the record is nested: id and company_id land on the body itself, the other
// fields in its changes member. The handler can then pass changes to update_section as one
// argument. For example, {"id": 7, "label": "Stock"} gives id 7 and a changes value in which just
// the label was set.
core::json::Result<UpdateSectionBody> read_UpdateSectionBody(core::json::Value v) {
  UpdateSectionBody b;
  core::json::RecordReader r("UpdateSectionBody");
  r.required("id", b.id);
  r.optional("company_id", b.company_id);
  r.optional("parent", b.changes.parent);
  r.optional("label", b.changes.label);
  r.optional("sort_order", b.changes.sort_order);
  r.optional("show_detail", b.changes.show_detail);
  r.optional("calculated", b.changes.calculated);
  r.optional("calculated_formula", b.changes.calculated_formula);
  return r.read(v, b);
}

namespace {

// Reads one element of the reorder list straight into the component's own SectionOrder, so the
// handler can pass the list on without converting it. Both fields are required, since an id
// without a position, or a position without an id, says nothing about the order.
core::json::Result<::tallvane::annual_report::SectionOrder> read_reorder_item_of_body(
    core::json::Value v) {
  ::tallvane::annual_report::SectionOrder item;
  core::json::RecordReader r("ReorderItem");
  r.required("id", item.id);
  r.required("sort_order", item.sort_order);
  return r.read(v, item);
}

}  // namespace

core::json::Result<ReorderBody> read_ReorderBody(core::json::Value v) {
  ReorderBody b;
  core::json::RecordReader r("ReorderBody");
  r.optional("company_id", b.company_id);
  // list_of turns the reader for one element into a reader for the array, so the elements are
  // checked before reorder_sections sees the list.
  r.required("items", b.items, core::json::list_of(read_reorder_item_of_body));
  return r.read(v, b);
}

// Both key and value must be present, so a request that names a key but gives no value is refused
// here.
core::json::Result<UpsertTextBody> read_UpsertTextBody(core::json::Value v) {
  UpsertTextBody b;
  core::json::RecordReader r("UpsertTextBody");
  r.optional("company_id", b.company_id);
  r.required("key", b.key);
  r.required("value", b.value);
  return r.read(v, b);
}

core::query::Result<ConfigExportQuery> read_ConfigExportQuery(std::string_view raw) {
  ConfigExportQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  // The default makes this a plain bool, so the handler cannot tell a flag left out from one sent
  // as false.
  r.with_default("include_global_rules", q.include_global_rules, false);
  return r.read(raw, q);
}

core::json::Result<ConfigImportBody> read_ConfigImportBody(core::json::Value v) {
  ConfigImportBody b;
  core::json::RecordReader r("ConfigImportBody");
  r.optional("company_id", b.company_id).has_default();
  // Other texts than "merge" pass this reader too, as only the type is checked here. The same
  // default stands in the struct, so change both together.
  r.with_default("mode", b.mode, "merge");
  // Copies the raw JSON text of the member into a string that the body owns, and refuses nothing
  // itself. For example, "data": {"a": 1} is stored as the text {"a": 1}, not as a parsed object.
  r.required("data", b.data, [](core::json::Value d) -> core::json::Result<std::string> {
    return std::string(d.raw());
  });
  return r.read(v, b);
}

// All three fields may be missing, and the numbers stay optional so that a value left out is not
// confused with a sent 0.
core::query::Result<MultiYearQuery> read_MultiYearQuery(std::string_view raw) {
  MultiYearQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("fiscal_year", q.fiscal_year);
  r.optional("years", q.years);
  return r.read(raw, q);
}

// The section and the account together name the mapping, so both are required; the label and the
// sort order may be left empty.
core::json::Result<AddSectionAccountBody> read_AddSectionAccountBody(core::json::Value v) {
  AddSectionAccountBody b;
  core::json::RecordReader r("AddSectionAccountBody");
  r.optional("company_id", b.company_id);
  r.required("section_id", b.section_id);
  r.required("account_id", b.account_id);
  r.optional("sub_label", b.sub_label);
  r.optional("sort_order", b.sort_order);
  return r.read(v, b);
}

core::json::Result<BulkMappingBody> read_BulkMappingBody(core::json::Value v) {
  BulkMappingBody b;
  core::json::RecordReader r("BulkMappingBody");
  r.optional("company_id", b.company_id);
  // The element reader comes from the shared records, so a change to it affects its other users as
  // well.
  r.required("mappings", b.mappings, core::json::list_of(records::read_BulkMappingItem));
  return r.read(v, b);
}

// The name is the one required field. A role or percentage left out stays empty instead of getting
// a default here.
core::json::Result<CreateStakeholderBody> read_CreateStakeholderBody(core::json::Value v) {
  CreateStakeholderBody b;
  core::json::RecordReader r("CreateStakeholderBody");
  r.optional("company_id", b.company_id);
  r.required("name", b.name);
  r.optional("role", b.role);
  r.optional("share_pct", b.share_pct);
  r.optional("capital_account_id", b.capital_account_id);
  r.optional("current_account_id", b.current_account_id);
  r.optional("interest_rate_pct", b.interest_rate_pct);
  r.optional("sort_order", b.sort_order);
  return r.read(v, b);
}

// Unlike in the create body, the name is optional. For example, {"id": "s1", "share_pct": "25"}
// fills these two fields and leaves the others empty, which marks them as not to be changed.
core::json::Result<UpdateStakeholderBody> read_UpdateStakeholderBody(core::json::Value v) {
  UpdateStakeholderBody b;
  core::json::RecordReader r("UpdateStakeholderBody");
  r.required("id", b.id);
  r.optional("company_id", b.company_id);
  r.optional("name", b.name);
  r.optional("role", b.role);
  r.optional("share_pct", b.share_pct);
  r.optional("capital_account_id", b.capital_account_id);
  r.optional("current_account_id", b.current_account_id);
  r.optional("interest_rate_pct", b.interest_rate_pct);
  r.optional("sort_order", b.sort_order);
  return r.read(v, b);
}

core::json::Result<ProfitShareRow> read_ProfitShareRow(core::json::Value v) {
  ProfitShareRow b;
  core::json::RecordReader r("ProfitShareRow");
  // Although the value is not used, binding it still has an effect: an unknown member would be
  // skipped, but a bound one has its type checked, so a text id is refused.
  r.optional("id", b.id);
  r.optional("company_id", b.company_id);
  r.required("stakeholder_id", b.stakeholder_id);
  r.required("fiscal_year", b.fiscal_year);
  r.required("share_pct", b.share_pct);
  // The default is the text "0" because the field is a string; a bare JSON number 0 is refused.
  r.with_default("fixed_interest_amount", b.fixed_interest_amount, "0");
  r.optional("notes", b.notes);
  return r.read(v, b);
}

// has_default marks the fields that the array form may leave off at its end. target_account_id
// carries the mark too, but the required offset_account_id follows it, so a shorter array can stop
// no earlier than before description.
core::json::Result<BookCorrectionBody> read_BookCorrectionBody(core::json::Value v) {
  BookCorrectionBody b;
  core::json::RecordReader r("BookCorrectionBody");
  r.optional("company_id", b.company_id).has_default();
  r.required("fiscal_year", b.fiscal_year);
  r.required("stakeholder_id", b.stakeholder_id);
  r.required("target_opening_balance", b.target_opening_balance);
  r.optional("target_account_id", b.target_account_id).has_default();
  r.required("offset_account_id", b.offset_account_id);
  r.optional("description", b.description).has_default();
  r.optional("journal_id", b.journal_id).has_default();
  return r.read(v, b);
}

core::json::Result<BookVoorraadMutationBody> read_BookVoorraadMutationBody(core::json::Value v) {
  BookVoorraadMutationBody b;
  core::json::RecordReader r("BookVoorraadMutationBody");
  r.optional("company_id", b.company_id).has_default();
  r.required("fiscal_year", b.fiscal_year);
  r.required("voorraad_account_id", b.voorraad_account_id);
  r.required("kostprijs_account_id", b.kostprijs_account_id);
  r.optional("target_closing_balance", b.target_closing_balance).has_default();
  // This amount and target_closing_balance are independent here: a body with both, or with
  // neither, is read, and the handler has to deal with each case.
  r.optional("mutation_amount", b.mutation_amount).has_default();
  // The field is an unsigned 8-bit integer, so 256 and -1 are refused as out of range, while 0 and
  // 255 are read. Whether the period exists is not checked here.
  r.optional("period_number", b.period_number).has_default();
  r.optional("journal_id", b.journal_id).has_default();
  r.optional("description", b.description).has_default();
  return r.read(v, b);
}

// No binding carries has_default, unlike in the booking bodies, so the array form cannot stop
// early. Keep the bindings in the order of the struct's fields, since an array has only positions
// to go by.
core::json::Result<CreateFixedAssetBody> read_CreateFixedAssetBody(core::json::Value v) {
  CreateFixedAssetBody b;
  core::json::RecordReader r("CreateFixedAssetBody");
  r.optional("company_id", b.company_id);
  r.required("description", b.description);
  r.optional("category", b.category);
  r.required("purchase_date", b.purchase_date);
  r.required("purchase_price", b.purchase_price);
  r.optional("depreciation_method", b.depreciation_method);
  r.optional("depreciation_years", b.depreciation_years);
  r.optional("asset_account_id", b.asset_account_id);
  r.optional("accumulated_depreciation_account_id", b.accumulated_depreciation_account_id);
  r.optional("expense_account_id", b.expense_account_id);
  r.optional("disposed_date", b.disposed_date);
  r.optional("residual_value", b.residual_value);
  r.optional("notes", b.notes);
  return r.read(v, b);
}

// Binds the create fields again behind a leading id, with none of them required. A field added to
// one of the two bodies usually needs adding to the other.
core::json::Result<UpdateFixedAssetBody> read_UpdateFixedAssetBody(core::json::Value v) {
  UpdateFixedAssetBody b;
  core::json::RecordReader r("UpdateFixedAssetBody");
  r.required("id", b.id);
  r.optional("company_id", b.company_id);
  r.optional("description", b.description);
  r.optional("category", b.category);
  r.optional("purchase_date", b.purchase_date);
  r.optional("purchase_price", b.purchase_price);
  r.optional("depreciation_method", b.depreciation_method);
  r.optional("depreciation_years", b.depreciation_years);
  r.optional("asset_account_id", b.asset_account_id);
  r.optional("accumulated_depreciation_account_id", b.accumulated_depreciation_account_id);
  r.optional("expense_account_id", b.expense_account_id);
  r.optional("disposed_date", b.disposed_date);
  r.optional("residual_value", b.residual_value);
  r.optional("notes", b.notes);
  return r.read(v, b);
}

core::query::Result<SectionAccountListQuery> read_SectionAccountListQuery(std::string_view raw) {
  SectionAccountListQuery q;
  core::query::RecordReader r;
  r.required("section_id", q.section_id);
  r.optional("company_id", q.company_id);
  return r.read(raw, q);
}

// Needs the account as well as the section, where the list query takes the section alone; without
// it the request would not say which mapping to remove.
core::query::Result<SectionAccountDeleteQuery> read_SectionAccountDeleteQuery(
    std::string_view raw) {
  SectionAccountDeleteQuery q;
  core::query::RecordReader r;
  r.required("section_id", q.section_id);
  r.required("account_id", q.account_id);
  r.optional("company_id", q.company_id);
  return r.read(raw, q);
}

core::query::Result<ApplyTemplateQuery> read_ApplyTemplateQuery(std::string_view raw) {
  ApplyTemplateQuery q;
  core::query::RecordReader r;
  // Required, but read as free text: an unknown legal form is not refused at this point.
  r.required("legal_form", q.legal_form);
  r.optional("company_id", q.company_id);
  return r.read(raw, q);
}

// read_ReclassifyQuery and read_ProfitShareListQuery both call this reader, so making the year
// required or adding a field changes both requests.
core::query::Result<CompanyFiscalYearQuery> read_CompanyFiscalYearQuery(std::string_view raw) {
  CompanyFiscalYearQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("fiscal_year", q.fiscal_year);
  return r.read(raw, q);
}

core::query::Result<CapitalMutationsQuery> read_CapitalMutationsQuery(std::string_view raw) {
  CapitalMutationsQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  // Required here, so the record holds a plain integer and the handler has no missing year to deal
  // with.
  r.required("fiscal_year", q.fiscal_year);
  return r.read(raw, q);
}

// With no field required, an empty query is valid and leaves both filters unset.
core::query::Result<FixedAssetListQuery> read_FixedAssetListQuery(std::string_view raw) {
  FixedAssetListQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("category", q.category);
  r.optional("year", q.year);
  return r.read(raw, q);
}

// For example, fiscal_year=2024&exclude_result_accounts=true gives the year 2024,
// post_result_destination false and exclude_result_accounts true. Without fiscal_year the query is
// refused, so the initial 0 does not reach the report.
core::query::Result<AnnualReportQuery> read_AnnualReportQuery(std::string_view raw) {
  AnnualReportQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("fiscal_year", q.fiscal_year);
  r.with_default("post_result_destination", q.post_result_destination, false);
  r.with_default("exclude_result_accounts", q.exclude_result_accounts, false);
  return r.read(raw, q);
}

}  // namespace tallvane::api::routes::annual_report
