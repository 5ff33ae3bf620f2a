/*
 * Binds the query strings and JSON bodies of the integrations routes to plain structs: each
 * function names its fields on a record reader, and one final read fills the struct or gives the
 * reader's error.
 */
#include "api/routes/integrations/integrations_records.hpp"

namespace tallvane::api::routes::integrations {

namespace ig = tallvane::integrations;

core::query::Result<IntegrationIdQuery> read_IntegrationIdQuery(std::string_view raw_query) {
  IntegrationIdQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.required("id", q.id);
  return r.read(raw_query, q);
}

core::json::Result<CreatePayload> read_CreatePayload(core::json::Value v) {
  CreatePayload b;
  // An alias into b: the flat JSON members land in the nested struct, while the reader still
  // returns b as a whole. `c.company_id` is not bound here; the create route sets it after
  // authorisation.
  ig::IntegrationCreate& c = b.integration;
  core::json::RecordReader r("CreatePayload");
  r.optional("company_id", b.company_id);
  r.required("provider", c.provider);
  r.required("name", c.name);
  r.with_default("sandbox", c.sandbox, false);
  r.required("credentials", c.credentials);
  r.with_default("config", c.config, core::json::Json::object());
  r.optional("sync_journal_id", c.sync_journal_id);
  // A body without this field asks for a sync interval of 15 minutes.
  r.with_default("sync_interval_minutes", c.sync_interval_minutes, std::int64_t{15});
  return r.read(v, b);
}

core::json::Result<ig::IntegrationChanges> read_IntegrationUpdate(core::json::Value v) {
  ig::IntegrationChanges b;
  core::json::RecordReader r("IntegrationUpdate");
  r.optional("name", b.name);
  r.optional("enabled", b.enabled);
  r.optional("sandbox", b.sandbox);
  r.optional("config", b.config);
  r.optional("credentials", b.credentials);
  r.optional("sync_journal_id", b.sync_journal_id);
  r.optional("sync_interval_minutes", b.sync_interval_minutes);
  return r.read(v, b);
}

}  // namespace tallvane::api::routes::integrations
