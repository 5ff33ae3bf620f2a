/*
 * Binds the two members of the delete body in array order, so the trailing company can be omitted.
 */
#include "api/records/id_payload.hpp"

namespace tallvane::api {

core::json::Result<IdPayload> read_IdPayload(core::json::Value v) {
  IdPayload r;
  core::json::RecordReader reader("IdPayload");
  reader.required("id", r.id);
  reader.optional("company_id", r.company_id).has_default();
  return reader.read(v, r);
}

}  // namespace tallvane::api
