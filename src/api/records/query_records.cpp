/*
 * Reads two optional query parameters into one record, where an absent company or status leaves
 * its field empty.
 */
#include "api/records/query_records.hpp"

namespace tallvane::api::records {

core::query::Result<CompanyStatusQuery> read_CompanyStatusQuery(std::string_view raw_query) {
  CompanyStatusQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("status", q.status);
  return r.read(raw_query, q);
}

}  // namespace tallvane::api::records
