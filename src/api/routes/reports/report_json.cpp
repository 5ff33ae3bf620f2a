/*
 * Turns finished report records into JSON objects and computes nothing: totals, balances and
 * differences are copied as the report builders left them. Each public `to_json` builds its array
 * of lines first, then moves it into the outer object beside the labels and totals. Small helpers
 * shared by the reports write amounts, statement lines and aging buckets, so a change in one of
 * them shows in several answers. Members are added in the order in which they are to appear.
 */
#include "api/routes/reports/report_json.hpp"

#include <utility>
#include <vector>

namespace tallvane::api::routes::reports {

namespace {

namespace rep = tallvane::reports;
using core::json::Json;

// Text keeps the decimal exact. Many clients read a JSON number as a binary double, which cannot
// hold 0.1 exactly.
Json amount(const core::Decimal& d) { return d.to_string(); }

// Serves both assets and liabilities; an empty list gives an empty array, not null.
Json lines_to_json(const std::vector<rep::BalanceSheetLine>& lines) {
  Json out = Json::array();
  for (const rep::BalanceSheetLine& l : lines) {
    Json j = Json::object();
    j["account_id"] = l.account_id;
    j["description"] = l.description;
    j["amount"] = amount(l.amount);
    out.push_back(std::move(j));
  }
  return out;
}

Json lines_to_json(const std::vector<rep::ProfitLossLine>& lines) {
  Json out = Json::array();
  for (const rep::ProfitLossLine& l : lines) {
    Json j = Json::object();
    j["account_id"] = l.account_id;
    j["description"] = l.description;
    j["amount"] = amount(l.amount);
    // The key is written also without a category, as null, so clients find the same members on
    // each line.
    j["category"] = l.category ? Json(*l.category) : Json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

// Adds the buckets to the caller's object behind whatever it already holds and returns a copy of
// it. The aging report uses this for its items, which start with the relation, and for its totals,
// which start empty.
Json to_json_fields(Json& j, const rep::AgingBuckets& b) {
  j["bucket_0_30"] = amount(b.bucket_0_30);
  j["bucket_31_60"] = amount(b.bucket_31_60);
  j["bucket_61_90"] = amount(b.bucket_61_90);
  j["bucket_90_plus"] = amount(b.bucket_90_plus);
  j["total"] = amount(b.total);
  return j;
}

}  // namespace

Json to_json(const rep::TrialBalance& tb) {
  Json lines = Json::array();
  for (const rep::TrialBalanceLine& l : tb.lines) {
    Json j = Json::object();
    j["account_id"] = l.account_id;
    j["description"] = l.description;
    j["account_type"] = l.account_type;
    j["debit"] = amount(l.debit);
    j["credit"] = amount(l.credit);
    j["balance"] = amount(l.balance);
    lines.push_back(std::move(j));
  }
  Json out = Json::object();
  out["company_id"] = tb.company_id;
  out["date"] = tb.date.to_string();
  out["lines"] = std::move(lines);
  out["total_debit"] = amount(tb.total_debit);
  out["total_credit"] = amount(tb.total_credit);
  return out;
}

// Lines without a category, unlike the profit and loss. The two totals are not summed from the
// lines here, so a difference between them would have to come from the builder.
Json to_json(const rep::BalanceSheet& bs) {
  Json out = Json::object();
  out["company_id"] = bs.company_id;
  out["date"] = bs.date.to_string();
  out["assets"] = lines_to_json(bs.assets);
  out["liabilities"] = lines_to_json(bs.liabilities);
  out["total_assets"] = amount(bs.total_assets);
  out["total_liabilities"] = amount(bs.total_liabilities);
  return out;
}

Json to_json(const rep::ProfitLoss& pl) {
  Json out = Json::object();
  out["company_id"] = pl.company_id;
  out["from_date"] = pl.from_date.to_string();
  out["to_date"] = pl.to_date.to_string();
  out["revenue"] = lines_to_json(pl.revenue);
  out["expenses"] = lines_to_json(pl.expenses);
  out["total_revenue"] = amount(pl.total_revenue);
  out["total_expenses"] = amount(pl.total_expenses);
  // Taken from the record, not worked out from the two totals above.
  out["net_result"] = amount(pl.net_result);
  return out;
}

Json to_json(const rep::OpenRelations& open) {
  Json items = Json::array();
  for (const rep::OpenRelation& r : open.items) {
    Json j = Json::object();
    j["relation_id"] = r.relation_id;
    // A relation without a name keeps the key with null; the id still identifies it.
    j["relation_name"] = r.relation_name ? Json(*r.relation_name) : Json(nullptr);
    j["debit"] = amount(r.debit);
    j["credit"] = amount(r.credit);
    j["balance"] = amount(r.balance);
    items.push_back(std::move(j));
  }
  Json out = Json::object();
  // The side becomes the word clients see: `Debtors` gives "debtors", and the other side
  // "creditors".
  out["type"] = open.side == rep::OpenSide::Debtors ? "debtors" : "creditors";
  out["fiscal_year"] = open.fiscal_year;
  out["items"] = std::move(items);
  out["total_open"] = amount(open.total_open);
  return out;
}

// The type is copied from the record as text, whereas open relations derive theirs from the side.
Json to_json(const rep::Aging& aging) {
  Json items = Json::array();
  for (const rep::AgingItem& item : aging.items) {
    Json j = Json::object();
    j["relation_id"] = item.relation_id;
    j["relation_name"] = item.relation_name ? Json(*item.relation_name) : Json(nullptr);
    // The relation's two members are already in `j`, so the buckets follow them in the same flat
    // object.
    items.push_back(to_json_fields(j, item.buckets));
  }
  Json totals = Json::object();
  Json out = Json::object();
  out["type"] = aging.type;
  out["fiscal_year"] = aging.fiscal_year;
  out["date"] = aging.date.to_string();
  out["items"] = std::move(items);
  out["totals"] = to_json_fields(totals, aging.totals);
  return out;
}

Json to_json(const rep::Comparison& comparison) {
  Json lines = Json::array();
  for (const rep::ComparisonLine& l : comparison.lines) {
    Json j = Json::object();
    j["account_id"] = l.account_id;
    j["description"] = l.description;
    j["account_type"] = l.account_type;
    j["year1_debit"] = amount(l.year1_debit);
    j["year1_credit"] = amount(l.year1_credit);
    j["year1_balance"] = amount(l.year1_balance);
    j["year2_debit"] = amount(l.year2_debit);
    j["year2_credit"] = amount(l.year2_credit);
    j["year2_balance"] = amount(l.year2_balance);
    j["difference"] = amount(l.difference);
    // Passed on in the record's own type, not through `amount` like the figures around it.
    j["percentage_change"] = l.percentage_change;
    lines.push_back(std::move(j));
  }
  // Only debit and credit are totalled per year; balance and difference exist on the lines alone.
  Json totals = Json::object();
  totals["year1_debit"] = amount(comparison.totals.year1_debit);
  totals["year1_credit"] = amount(comparison.totals.year1_credit);
  totals["year2_debit"] = amount(comparison.totals.year2_debit);
  totals["year2_credit"] = amount(comparison.totals.year2_credit);
  Json out = Json::object();
  out["type"] = "comparison";
  out["year1"] = comparison.year1;
  out["year2"] = comparison.year2;
  out["lines"] = std::move(lines);
  out["totals"] = std::move(totals);
  return out;
}

}  // namespace tallvane::api::routes::reports
