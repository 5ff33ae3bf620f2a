// The request records of the annual-report module: the sections, the texts,
// the set-up export and import and the multi-year sums; the account-to-section
// mappings and the template, the stakeholders and profit shares, the
// capital-mutation corrections, the fixed-asset register and its depreciation
// and investment deduction, and the report itself.
//
// Bodies are read by the frame's JSON record reader (names exact, unknown
// members skipped, a member twice refused, null only for optional fields,
// integers only as JSON integers in range, amounts and percentages only as
// JSON strings whose decimal check is the handler's); queries by the query
// reader. `company_id` carries no default here: the request context turns
// none into "default". Defaults that belong to a field's meaning (a role of
// "partner", five depreciation years, ...) are the handler's, except where a
// record says otherwise.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "annual_report/sections.hpp"
#include "api/records/bulk_items.hpp"
#include "api/records/query_records.hpp"
#include "core/json_reader.hpp"
#include "core/query_reader.hpp"

namespace tallvane::api::routes::annual_report {

// ---------------------------------------------------------------------------
// Sections, texts, the set-up and the multi-year sums.

// GET /sections.
struct SectionListQuery {
  std::optional<std::string> company_id{};
  std::optional<std::string> parent{};
};

// DELETE /sections/delete.
struct SectionDeleteQuery {
  std::int64_t id = 0;
  std::optional<std::string> company_id{};
};

// POST /sections. The handler stores 0, shown in detail, not calculated and
// no formula for fields left out.
struct CreateSectionBody {
  std::optional<std::string> company_id{};
  std::string parent{};
  std::string label{};
  std::optional<std::int64_t> sort_order{};
  std::optional<bool> show_detail{};
  std::optional<bool> calculated{};
  std::optional<std::string> calculated_formula{};
};

// PUT /sections/update: a field left out keeps what is stored.
struct UpdateSectionBody {
  std::int64_t id = 0;
  std::optional<std::string> company_id{};
  ::tallvane::annual_report::SectionChanges changes;
};

// POST /sections/reorder; an empty `items` is read.
struct ReorderBody {
  std::optional<std::string> company_id{};
  std::vector<::tallvane::annual_report::SectionOrder> items{};
};

// POST /texts.
struct UpsertTextBody {
  std::optional<std::string> company_id{};
  std::string key{};
  std::string value{};
};

// GET /config/export: `include_global_rules` exactly "true" or "false",
// false when left out.
struct ConfigExportQuery {
  std::optional<std::string> company_id{};
  bool include_global_rules = false;
};

// POST /config/import. `mode` is "merge" when left out; null is no text and
// is refused. `data` is any JSON value, kept as its text for the import to
// judge.
struct ConfigImportBody {
  std::optional<std::string> company_id{};
  std::string mode = "merge";
  std::string data{};
};

// GET /multi-year.
struct MultiYearQuery {
  std::optional<std::string> company_id{};
  std::optional<std::int32_t> fiscal_year{};
  std::optional<std::int32_t> years{};
};

// ---------------------------------------------------------------------------
// Account-to-section mappings and the template.

// POST /sections/accounts. Every position of the array form is needed.
struct AddSectionAccountBody {
  std::optional<std::string> company_id{};
  std::int64_t section_id = 0;
  std::string account_id{};
  std::optional<std::string> sub_label{};
  std::optional<std::int64_t> sort_order{};

  friend bool operator==(const AddSectionAccountBody&, const AddSectionAccountBody&) = default;
};

// POST /sections/accounts/bulk; an empty `mappings` is read. A refusal inside
// an element names its position.
using records::BulkMappingItem;
struct BulkMappingBody {
  std::optional<std::string> company_id{};
  std::vector<BulkMappingItem> mappings{};

  friend bool operator==(const BulkMappingBody&, const BulkMappingBody&) = default;
};

// POST /auto-assign-mappings: the company only.
using records::AutoAssignBody;

// GET /sections/accounts.
struct SectionAccountListQuery {
  std::int64_t section_id = 0;
  std::optional<std::string> company_id{};
};

// DELETE /sections/accounts/delete.
struct SectionAccountDeleteQuery {
  std::int64_t section_id = 0;
  std::string account_id{};
  std::optional<std::string> company_id{};
};

// POST /apply-template (query, no body).
struct ApplyTemplateQuery {
  std::string legal_form{};
  std::optional<std::string> company_id{};
};

// The queries of a company and an optional fiscal year: GET
// /reclassify-suggestions and GET /profit-shares.
struct CompanyFiscalYearQuery {
  std::optional<std::string> company_id{};
  std::optional<std::int32_t> fiscal_year{};
};
using ReclassifyQuery = CompanyFiscalYearQuery;
using ProfitShareListQuery = CompanyFiscalYearQuery;

// ---------------------------------------------------------------------------
// Stakeholders and profit shares.

// GET /stakeholders.
using StakeholderListQuery = api::CompanyQuery;
// DELETE /stakeholders/delete: a text id.
using DeleteStakeholderQuery = records::IdCompanyQuery<std::string>;

// POST /stakeholders. The percentages are decimal texts.
struct CreateStakeholderBody {
  std::optional<std::string> company_id{};
  std::string name{};
  std::optional<std::string> role{};
  std::optional<std::string> share_pct{};
  std::optional<std::string> capital_account_id{};
  std::optional<std::string> current_account_id{};
  std::optional<std::string> interest_rate_pct{};
  std::optional<std::int64_t> sort_order{};

  friend bool operator==(const CreateStakeholderBody&, const CreateStakeholderBody&) = default;
};

// PUT /stakeholders/update: `id`, then the create's fields, every one
// optional (a field left out keeps what is stored).
struct UpdateStakeholderBody {
  std::string id{};
  std::optional<std::string> company_id{};
  std::optional<std::string> name{};
  std::optional<std::string> role{};
  std::optional<std::string> share_pct{};
  std::optional<std::string> capital_account_id{};
  std::optional<std::string> current_account_id{};
  std::optional<std::string> interest_rate_pct{};
  std::optional<std::int64_t> sort_order{};

  friend bool operator==(const UpdateStakeholderBody&, const UpdateStakeholderBody&) = default;
};

// POST /profit-shares. `id` is accepted and ignored; `fixed_interest_amount`
// is "0" when left out (null is refused, as for `share_pct`).
struct ProfitShareRow {
  std::optional<std::int64_t> id{};
  std::optional<std::string> company_id{};
  std::string stakeholder_id{};
  std::int32_t fiscal_year = 0;
  std::string share_pct{};
  std::string fixed_interest_amount = "0";
  std::optional<std::string> notes{};

  friend bool operator==(const ProfitShareRow&, const ProfitShareRow&) = default;
};

// DELETE /profit-shares/delete: an integer id.
using ProfitShareDeleteQuery = records::IdCompanyQuery<std::int64_t>;

// ---------------------------------------------------------------------------
// Capital mutations.

// GET /capital-mutations: the fiscal year is required.
struct CapitalMutationsQuery {
  std::optional<std::string> company_id{};
  std::int32_t fiscal_year = 0;
};

// POST /capital-mutations/book-correction. The array form may end before
// `description` and `journal_id`.
struct BookCorrectionBody {
  std::optional<std::string> company_id{};
  std::int32_t fiscal_year = 0;
  std::string stakeholder_id{};
  std::string target_opening_balance{};
  std::optional<std::string> target_account_id{};
  std::string offset_account_id{};
  std::optional<std::string> description{};
  std::optional<std::string> journal_id{};

  friend bool operator==(const BookCorrectionBody&, const BookCorrectionBody&) = default;
};

// POST /capital-mutations/book-voorraadmutation. Neither amount is required
// here (the handler decides); the array form may end after the two accounts.
struct BookVoorraadMutationBody {
  std::optional<std::string> company_id{};
  std::int32_t fiscal_year = 0;
  std::string voorraad_account_id{};
  std::string kostprijs_account_id{};
  std::optional<std::string> target_closing_balance{};
  std::optional<std::string> mutation_amount{};
  std::optional<std::uint8_t> period_number{};
  std::optional<std::string> journal_id{};
  std::optional<std::string> description{};

  friend bool operator==(const BookVoorraadMutationBody&,
                         const BookVoorraadMutationBody&) = default;
};

// ---------------------------------------------------------------------------
// Fixed assets.

// GET /fixed-assets.
struct FixedAssetListQuery {
  std::optional<std::string> company_id{};
  std::optional<std::string> category{};
  std::optional<std::int32_t> year{};
};

// DELETE /fixed-assets/delete: a text id.
using FixedAssetDeleteQuery = records::IdCompanyQuery<std::string>;

// POST /fixed-assets/calculate-depreciation, POST
// /fixed-assets/post-depreciation and GET /fixed-assets/kia: a required
// signed 32-bit `year` ("+2024" reads 2024).
using DepreciationQuery = records::CompanyYearQuery<std::int32_t>;
using PostDepreciationQuery = DepreciationQuery;
using KiaQuery = DepreciationQuery;

// POST /fixed-assets. The array form needs all 13 values. Absent fields are
// left empty: the handler fills "linear", 5 years and residual "0".
struct CreateFixedAssetBody {
  std::optional<std::string> company_id{};
  std::string description{};
  std::optional<std::string> category{};
  std::string purchase_date{};
  std::string purchase_price{};
  std::optional<std::string> depreciation_method{};
  std::optional<std::int64_t> depreciation_years{};
  std::optional<std::string> asset_account_id{};
  std::optional<std::string> accumulated_depreciation_account_id{};
  std::optional<std::string> expense_account_id{};
  std::optional<std::string> disposed_date{};
  std::optional<std::string> residual_value{};
  std::optional<std::string> notes{};

  friend bool operator==(const CreateFixedAssetBody&, const CreateFixedAssetBody&) = default;
};

// PUT /fixed-assets/update: `id`, then every field optional; absent and null
// both keep the stored value. The array form needs all 14 values.
struct UpdateFixedAssetBody {
  std::string id{};
  std::optional<std::string> company_id{};
  std::optional<std::string> description{};
  std::optional<std::string> category{};
  std::optional<std::string> purchase_date{};
  std::optional<std::string> purchase_price{};
  std::optional<std::string> depreciation_method{};
  std::optional<std::int64_t> depreciation_years{};
  std::optional<std::string> asset_account_id{};
  std::optional<std::string> accumulated_depreciation_account_id{};
  std::optional<std::string> expense_account_id{};
  std::optional<std::string> disposed_date{};
  std::optional<std::string> residual_value{};
  std::optional<std::string> notes{};

  friend bool operator==(const UpdateFixedAssetBody&, const UpdateFixedAssetBody&) = default;
};

// ---------------------------------------------------------------------------
// The report.

// GET /generate and GET /pdf. The flags take exactly "true" or "false" and
// are false when left out.
struct AnnualReportQuery {
  std::optional<std::string> company_id{};
  std::int32_t fiscal_year = 0;
  bool post_result_destination = false;
  bool exclude_result_accounts = false;
};

// ---------------------------------------------------------------------------
// Readers ("struct {Name}" and "struct {Name} with N elements" in refusals).

core::json::Result<CreateSectionBody> read_CreateSectionBody(core::json::Value v);
core::json::Result<UpdateSectionBody> read_UpdateSectionBody(core::json::Value v);
core::json::Result<ReorderBody> read_ReorderBody(core::json::Value v);
core::json::Result<UpsertTextBody> read_UpsertTextBody(core::json::Value v);
core::json::Result<ConfigImportBody> read_ConfigImportBody(core::json::Value v);
core::json::Result<AddSectionAccountBody> read_AddSectionAccountBody(core::json::Value v);
core::json::Result<BulkMappingBody> read_BulkMappingBody(core::json::Value v);
core::json::Result<CreateStakeholderBody> read_CreateStakeholderBody(core::json::Value v);
core::json::Result<UpdateStakeholderBody> read_UpdateStakeholderBody(core::json::Value v);
core::json::Result<ProfitShareRow> read_ProfitShareRow(core::json::Value v);
core::json::Result<BookCorrectionBody> read_BookCorrectionBody(core::json::Value v);
core::json::Result<BookVoorraadMutationBody> read_BookVoorraadMutationBody(core::json::Value v);
core::json::Result<CreateFixedAssetBody> read_CreateFixedAssetBody(core::json::Value v);
core::json::Result<UpdateFixedAssetBody> read_UpdateFixedAssetBody(core::json::Value v);

core::query::Result<SectionListQuery> read_SectionListQuery(std::string_view raw);
core::query::Result<SectionDeleteQuery> read_SectionDeleteQuery(std::string_view raw);
core::query::Result<ConfigExportQuery> read_ConfigExportQuery(std::string_view raw);
core::query::Result<MultiYearQuery> read_MultiYearQuery(std::string_view raw);
core::query::Result<SectionAccountListQuery> read_SectionAccountListQuery(std::string_view raw);
core::query::Result<SectionAccountDeleteQuery> read_SectionAccountDeleteQuery(std::string_view raw);
core::query::Result<ApplyTemplateQuery> read_ApplyTemplateQuery(std::string_view raw);
core::query::Result<CompanyFiscalYearQuery> read_CompanyFiscalYearQuery(std::string_view raw);
inline core::query::Result<ReclassifyQuery> read_ReclassifyQuery(std::string_view raw) {
  return read_CompanyFiscalYearQuery(raw);
}
inline core::query::Result<ProfitShareListQuery> read_ProfitShareListQuery(std::string_view raw) {
  return read_CompanyFiscalYearQuery(raw);
}
inline core::query::Result<StakeholderListQuery> read_StakeholderListQuery(std::string_view raw) {
  return api::read_company_query(raw);
}
inline core::query::Result<DeleteStakeholderQuery> read_DeleteStakeholderQuery(
    std::string_view raw) {
  return records::read_IdCompanyQuery<std::string>(raw);
}
inline core::query::Result<ProfitShareDeleteQuery> read_ProfitShareDeleteQuery(
    std::string_view raw) {
  return records::read_IdCompanyQuery<std::int64_t>(raw);
}
core::query::Result<CapitalMutationsQuery> read_CapitalMutationsQuery(std::string_view raw);
core::query::Result<FixedAssetListQuery> read_FixedAssetListQuery(std::string_view raw);
inline core::query::Result<FixedAssetDeleteQuery> read_FixedAssetDeleteQuery(std::string_view raw) {
  return records::read_IdCompanyQuery<std::string>(raw);
}
inline core::query::Result<DepreciationQuery> read_DepreciationQuery(std::string_view raw) {
  return records::read_CompanyYearQuery<std::int32_t>(raw);
}
inline core::query::Result<PostDepreciationQuery> read_PostDepreciationQuery(std::string_view raw) {
  return read_DepreciationQuery(raw);
}
inline core::query::Result<KiaQuery> read_KiaQuery(std::string_view raw) {
  return read_DepreciationQuery(raw);
}
core::query::Result<AnnualReportQuery> read_AnnualReportQuery(std::string_view raw);

}  // namespace tallvane::api::routes::annual_report
