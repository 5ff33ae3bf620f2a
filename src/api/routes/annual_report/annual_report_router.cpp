#include "api/routes/annual_report/annual_report_router.hpp"

#include "api/module.hpp"
#include "api/routes/annual_report/capital_routes.hpp"
#include "api/routes/annual_report/config_routes.hpp"
#include "api/routes/annual_report/depreciation_routes.hpp"
#include "api/routes/annual_report/fixed_asset_routes.hpp"
#include "api/routes/annual_report/mapping_routes.hpp"
#include "api/routes/annual_report/pdf_routes.hpp"
#include "api/routes/annual_report/profit_share_routes.hpp"
#include "api/routes/annual_report/report_routes.hpp"
#include "api/routes/annual_report/section_routes.hpp"
#include "api/routes/annual_report/stakeholder_routes.hpp"

namespace tallvane::api::routes::annual_report {

http::Router build_annual_report_router(const SharedState& state) {
  http::Router r;
  r.get("/sections", with_state(state, list_annual_report_sections));
  r.post("/sections", with_state(state, create_annual_report_section));
  r.put("/sections/update", with_state(state, update_annual_report_section));
  r.del("/sections/delete", with_state(state, delete_annual_report_section));
  r.post("/sections/reorder", with_state(state, reorder_annual_report_sections));
  r.get("/suggest-mappings", with_state(state, suggest_mappings));
  r.get("/generate", with_state(state, generate_annual_report));
  // Placing accounts in sections, the template, auto-assign, reclassification.
  add_annual_report_mapping_routes(r, state);
  // The texts, the set-up export and import and the multi-year sums.
  add_annual_report_config_routes(r, state);
  add_stakeholder_routes(r, state);
  add_profit_share_routes(r, state);
  // The partners' capital over a year and the corrections of capital and stock.
  add_capital_routes(r, state);
  add_annual_report_pdf_routes(r, state);
  // The fixed-asset register, its depreciation schedule and the investment deduction.
  add_fixed_asset_routes(r, state);
  // The depreciation posting.
  add_depreciation_routes(r, state);
  return r;
}

}  // namespace tallvane::api::routes::annual_report
