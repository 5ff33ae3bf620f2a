// The annual-report set-up of one company as one JSON document: its
// sections, account-to-section mappings, texts, stakeholders, profit shares,
// fixed assets and account rules. The export writes it; the import writes it
// into a company (restoring a saved set-up, or copying one to another
// company), merging with what is there or replacing it, in one transaction.
//
// What the import holds the document to (it comes from a file a user hands
// in): an account keeps one section per company; a fixed asset whose id
// another company uses gets a new id, one the company has already is left
// alone, and a row the table refuses fails the import; a profit share names a
// stakeholder of the target company only, and a stakeholder's name is not
// blank; company rules are deduplicated
// like global ones; rules pass the rules' own checks, decimals must read as
// decimals and dates as zero-padded "YYYY-MM-DD", else the import fails
// naming the item ("fixed_assets[2]: ...").
// Thread-safety: stateless functions; the connection is the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_write.hpp"
#include "core/timestamp.hpp"
#include "storage/db.hpp"

namespace tallvane::annual_report {

// The document of `company`: the company's own rules, with every global rule
// when `include_global_rules`. Eight reads, no transaction.
storage::Result<core::json::Json> export_annual_report_config(storage::Connection& conn,
                                                              std::string_view company,
                                                              bool include_global_rules,
                                                              const core::Timestamp& now);

// The company an import writes into: the body's company when given, else
// the document's `source_company_id` when it is a string, else "default".
std::string config_import_target(const std::optional<std::string>& body_company,
                                 const core::json::Json& data);

// Whether the document would write a global rule (such a rule applies to
// every company of the installation).
bool config_holds_global_rule(const core::json::Json& data);

// Writes `data` into `company` in one transaction: with `replace` the
// company's annual-report rows and own rules are deleted first. Any refusal
// rolls the whole import back.
storage::Result<void> import_annual_report_config(storage::Connection& conn,
                                                  std::string_view company, bool replace,
                                                  const core::json::Json& data);

}  // namespace tallvane::annual_report
