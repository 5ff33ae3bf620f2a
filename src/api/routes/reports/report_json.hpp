// report JSON — the answer objects of the financial reports, written from the
// report records with their members in record order, amounts as decimal text
// and dates as "%Y-%m-%d". The annual accounts nest these same values, so a
// nested report reads exactly as its own route answers.
// Thread-safety: pure functions.
#pragma once

#include "core/json_write.hpp"
#include "reports/comparison.hpp"
#include "reports/open_relations.hpp"
#include "reports/statements.hpp"

namespace tallvane::api::routes::reports {

core::json::Json to_json(const tallvane::reports::TrialBalance& tb);
core::json::Json to_json(const tallvane::reports::BalanceSheet& bs);
core::json::Json to_json(const tallvane::reports::ProfitLoss& pl);
core::json::Json to_json(const tallvane::reports::OpenRelations& open);
core::json::Json to_json(const tallvane::reports::Aging& aging);
core::json::Json to_json(const tallvane::reports::Comparison& comparison);

}  // namespace tallvane::api::routes::reports
