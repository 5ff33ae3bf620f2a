/*
 * Fills a company with demo data on request: the single handler reads the body, checks the
 * permission, resolves the company, loads the fixture and answers with the number of records per
 * kind.
 */
#include "api/routes/demo/demo_router.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/permissions/check.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "companies/demo_fixture.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"

namespace tallvane::api::routes::demo {

namespace {

using core::json::Json;

struct SeedBody {
  std::optional<std::string> company_id;
  // Wiping has to be asked for: a body without this member leaves the existing books in place.
  bool wipe_existing = false;
};

core::json::Result<SeedBody> read_SeedBody(core::json::Value v) {
  SeedBody b;
  core::json::RecordReader r("SeedBody");
  r.optional("company_id", b.company_id);
  r.with_default("wipe_existing", b.wipe_existing, false);
  return r.read(v, b);
}

http::Response seed_demo(const AppState& state, http::Request& request) {
  auto body = read_json_body(request, read_SeedBody);
  if (!body) return std::move(body.error());
  // The permission is settled before the company is resolved, so a caller without it gets the same
  // refusal whatever company the body names.
  if (auto ok = permissions::require_session_permission(state, request, "admin.settings"); !ok) {
    return error_response(std::move(ok.error()));
  }
  auto company = resolve_request_context(state, request, view_of(body->company_id));
  if (!company) return error_response(std::move(company.error()));
  // Declared outside the block so that it outlives the connection, which is given up at the
  // closing brace, before the answer is built.
  storage::Result<tallvane::companies::DemoSeedSummary> summary;
  {
    auto conn = connection(state);
    if (!conn) return std::move(conn.error());
    summary =
        tallvane::companies::load_demo_fixture(**conn, *company, body->wipe_existing, *state.clock);
  }
  if (!summary) return error_response(std::move(summary.error()));
  Json out = Json::object();
  out["status"] = "seeded";
  // The resolved company is reported, since the body may have named none.
  out["company_id"] = *company;
  out["accounts"] = summary->accounts;
  out["journals"] = summary->journals;
  out["relations"] = summary->relations;
  out["transactions"] = summary->transactions;
  out["templates"] = summary->templates;
  return json_answer(out);
}

}  // namespace

http::Router build_demo_router(const SharedState& state) {
  http::Router r;
  r.post("/seed", with_state(state, seed_demo));
  return r;
}

}  // namespace tallvane::api::routes::demo
