/*
 * Reduces the stored state of a master-data record to a short text that can be compared later. The
 * entity type picks the loader, the loaded record is written out as JSON, and the hash of that
 * JSON becomes the fingerprint. The record id is settled beforehand by change_record_id, which
 * looks only at the change and reads no table. Because the hash covers the JSON text itself, a
 * changed field name or format alters the fingerprint even when the stored data is the same.
 */
#include "approvals/fingerprint.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json_reader.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "storage/journals_repo.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/records/columns.hpp"
#include "storage/relations_repo.hpp"

namespace tallvane::approvals {

namespace {

// The company row as the company routes read and write it.
storage::Result<std::optional<core::json::Json>> company_record_json(storage::Connection& conn,
                                                                     std::string_view id) {
  auto row = conn.query_one(R"(
      SELECT id, name, tax_ident, tax_registration_country, street, city, postal_code, country
        FROM companies WHERE id = ?1)",
                            {std::string(id)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<core::json::Json>();
  const storage::Row& r = **row;
  core::json::Json j = core::json::Json::object();
  // Values are read by position, so this list must keep the order of the SELECT: names[4],
  // "street", takes column 4.
  const char* names[] = {"id",     "name", "tax_ident",   "tax_registration_country",
                         "street", "city", "postal_code", "country"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    core::json::set_or_null(j, names[i], storage::columns::string_at(r, i));
  }
  // This number lives in settings, not in companies. Including it means that a change to it alone
  // also alters the fingerprint.
  auto kvk =
      conn.query_one("SELECT value FROM settings WHERE company_id = ?1 AND key = 'company_kvk'",
                     {std::string(id)});
  if (!kvk) return std::unexpected(std::move(kvk.error()));
  core::json::set_or_null(j, "kvk_number",
                          *kvk ? storage::columns::string_at(**kvk, 0) : std::nullopt);
  return std::optional<core::json::Json>(std::move(j));
}

// The record type selects the to_json overload. An empty optional stays empty, which
// record_fingerprint later turns into kAbsentRecord.
template <class Record>
std::optional<core::json::Json> record_json_of(const std::optional<Record>& record) {
  if (!record) return std::nullopt;
  core::json::Json j;
  storage::to_json(j, *record);
  return j;
}

storage::Result<std::optional<core::json::Json>> stored_record_json(storage::Connection& conn,
                                                                    std::string_view company_id,
                                                                    std::string_view entity_type,
                                                                    std::string_view id) {
  if (entity_type == "ledger_account") {
    auto account = storage::load_ledger_account(conn, company_id, id);
    if (!account) return std::unexpected(std::move(account.error()));
    return record_json_of(*account);
  }
  if (entity_type == "relation") {
    auto relation = storage::get_relation(conn, company_id, id);
    if (!relation) return std::unexpected(std::move(relation.error()));
    return record_json_of(*relation);
  }
  if (entity_type == "journal") {
    auto journal = storage::get_journal(conn, company_id, id);
    if (!journal) return std::unexpected(std::move(journal.error()));
    return record_json_of(*journal);
  }
  if (entity_type == "company") return company_record_json(conn, id);
  return std::unexpected(
      storage::DomainError::validation("unknown entity type: " + std::string(entity_type)));
}

}  // namespace

// An entity id wins and is returned untouched, without parsing the payload. Otherwise a payload id
// of " c1 " gives "c1" for a company but keeps its spaces for other types. Invalid JSON, a
// non-object or a non-string id gives none.
std::optional<std::string> change_record_id(std::string_view entity_type,
                                            const std::optional<std::string>& entity_id,
                                            std::string_view payload_json) {
  if (entity_id) return entity_id;
  auto payload = core::json::read_text_as<core::json::Json>(payload_json);
  if (!payload || !payload->is_object()) return std::nullopt;
  auto id = payload->find("id");
  if (id == payload->end() || !id->is_string()) return std::nullopt;
  std::string text = id->get<std::string>();
  if (entity_type == "company") text = std::string(core::trim(text));
  return text;
}

storage::Result<std::string> record_fingerprint(storage::Connection& conn,
                                                std::string_view company_id,
                                                std::string_view entity_type,
                                                std::string_view record_id) {
  auto record = stored_record_json(conn, company_id, entity_type, record_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // A missing record is a normal result, not an error. The marker lacks the "sha256:" prefix, so
  // it can't equal the digest of an existing record, and a record created in the meantime is
  // noticed.
  if (!*record) return std::string(kAbsentRecord);
  const core::Sha256Digest digest = core::sha256(core::json::dump(**record));
  return "sha256:" + core::hex_encode(digest);
}

}  // namespace tallvane::approvals
