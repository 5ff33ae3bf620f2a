/*
 * Binds the JSON member names of the two company bodies to record fields, then lets the shared
 * reader produce the record or an error.
 */
#include "companies/company_records.hpp"

namespace tallvane::companies {

core::json::Result<CreateCompanyBody> read_CreateCompanyBody(core::json::Value v) {
  CreateCompanyBody b;
  core::json::RecordReader r("CreateCompanyBody");
  r.required("id", b.id);
  r.required("name", b.name);
  return r.read(v, b);
}

core::json::Result<UpdateCompanyBody> read_UpdateCompanyBody(core::json::Value v) {
  UpdateCompanyBody b;
  // Members are optional here so that a later update can tell a field not sent from one sent
  // blank.
  core::json::RecordReader r("UpdateCompanyBody");
  r.optional("name", b.name);
  r.optional("tax_ident", b.tax_ident);
  r.optional("tax_registration_country", b.tax_registration_country);
  r.optional("street", b.street);
  r.optional("city", b.city);
  r.optional("postal_code", b.postal_code);
  r.optional("country", b.country);
  r.optional("kvk_number", b.kvk_number);
  return r.read(v, b);
}

}  // namespace tallvane::companies
