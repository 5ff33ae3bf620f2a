/*
 * Writes one company's record, tables and documents into a ZIP archive. Both build_full_export
 * overloads create the writer, let fill_full_export add the entries and close the archive in
 * finish_full_export; the pool overload gives its connection back in between. fill_full_export
 * reads everything in one transaction and adds the manifest after the tables and documents,
 * because it reports the counts and the missing documents gathered on the way. The first error
 * ends the export, except for single documents that cannot be included, which are recorded
 * instead.
 */
#include "exports/full_export.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/json.hpp"
#include "core/version.hpp"
#include "documents/document_store.hpp"
#include "storage/long_write.hpp"
#include "storage/master_key.hpp"
#include "storage/secret_settings.hpp"
#include "storage/sql_identifier.hpp"

namespace tallvane::exports {

namespace {

using storage::DomainError;
using OrderedJson = nlohmann::ordered_json;

// The documents store's text for a stored file it will not or cannot read.
constexpr std::string_view kUnreadableDocumentFile = "Failed to read document file: ";

// The replace handler turns invalid UTF-8 into the replacement character, where the default would
// throw and one bad byte in a name would cost the whole export. Exceptions that still occur become
// a storage error.
storage::Result<std::string> full_export_json(const OrderedJson& value) {
  try {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return storage::fail(DomainError::storage(std::string("json: ") + e.what()));
  }
}

// Anything but text becomes JSON null, so the key is present in the output either way.
OrderedJson full_export_optional(const storage::Row& row, std::size_t i) {
  if (const auto* s = std::get_if<std::string>(&row.at(i))) return *s;
  return nullptr;
}

storage::Result<OrderedJson> full_export_company(storage::Connection& conn,
                                                 std::string_view company) {
  auto row = conn.query_one(
      "SELECT id, name, tax_ident, tax_registration_country, street, city, postal_code, "
      "country, created_at FROM companies WHERE id = ?1",
      {std::string(company)});
  if (!row) return storage::fail(DomainError::storage("companies: " + row.error().message));
  OrderedJson out = OrderedJson::object();
  // An unknown company is no error here: its record is just the id that was asked for.
  if (!*row) {
    out["id"] = std::string(company);
    return out;
  }
  const storage::Row& r = **row;
  auto text_or_empty = [&](std::size_t i) -> std::string {
    const auto* s = std::get_if<std::string>(&r.at(i));
    return s ? *s : std::string();
  };
  out["id"] = text_or_empty(0);
  out["name"] = text_or_empty(1);
  static constexpr std::array<std::string_view, 7> kOptional = {
      "tax_ident", "tax_registration_country", "street", "city", "postal_code", "country",
      "created_at"};
  for (std::size_t i = 0; i < kOptional.size(); ++i) {
    // Columns 0 and 1 are id and name, hence the shift by 2: "tax_ident" (i = 0) is read from
    // column 2 and "created_at" (i = 6) from column 8. The names must keep the order of the
    // SELECT.
    out[std::string(kOptional[i])] = full_export_optional(r, i + 2);
  }
  return out;
}

// The settings rows of the company that stay out of the export: the sealed
// secrets (by the key list the secret store keeps), the old master-key row,
// and any value that has the sealed form.
storage::Result<std::string> full_export_withheld_settings(storage::Connection& conn,
                                                           std::string_view company) {
  auto rows =
      conn.query("SELECT key, value FROM settings WHERE company_id = ?1", {std::string(company)});
  if (!rows) return storage::fail(DomainError::storage("dump settings: " + rows.error().message));
  nlohmann::json keys = nlohmann::json::array();
  for (const storage::Row& r : *rows) {
    const std::string key = r.str(0);
    if (storage::is_sealed_setting(key) || key == storage::kLegacyMasterKeySetting ||
        storage::is_sealed_text(r.str(1))) {
      keys.push_back(key);
    }
  }
  // The keys leave as one JSON text, so that a list of any length can be bound as a single
  // parameter. With nothing to withhold it is "[]", and NOT IN over an empty list keeps every row.
  return keys.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes `table`'s rows of the company to the archive's entry "<table>.json"
// row by row (a JSON array of one object per row), so that a table of a
// million lines is never whole in memory: the rows written.
storage::Result<std::int64_t> full_export_table(storage::Connection& conn, std::string_view table,
                                                std::string_view company, ZipWriter& zip) {
  const std::string entry = std::string(table) + ".json";
  auto columns = conn.query("SELECT name, type FROM pragma_table_info(?1)", {std::string(table)});
  if (!columns) {
    return storage::fail(
        DomainError::storage(fmt::format("pragma {}: {}", table, columns.error().message)));
  }
  std::vector<std::string> exported;
  for (const storage::Row& c : *columns) {
    std::string type = c.str(1);
    // Declared types keep the case of the schema, so "BLOB" and "blob" must compare equal. The
    // unsigned char matters because tolower is undefined for negative values.
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // SQLite's json_object raises an error on a BLOB value, so one such column in the list could
    // fail the whole table.
    if (type != "blob") exported.push_back(c.str(0));
  }
  // Without company_id there is no way to tell whose rows these are. The entry is still written,
  // as an empty array with a count of 0, so each listed table has its file.
  if (std::find(exported.begin(), exported.end(), "company_id") == exported.end()) {
    if (auto ok = zip.add(entry, "[]"); !ok) return storage::fail(std::move(ok.error()));
    return 0;
  }
  std::string members;
  for (const std::string& name : exported) {
    if (!members.empty()) members += ", ";
    // json_object takes name and value in turn: each column goes in first as a string literal for
    // the key, then as an identifier for its value.
    members += storage::quote_literal(name) + ", " + storage::quote_identifier(name);
  }
  std::string sql = fmt::format("SELECT json_object({}) FROM {} WHERE company_id = ?1", members,
                                storage::quote_identifier(table));
  std::vector<storage::Value> params{std::string(company)};
  if (table == "settings") {
    // Runs on the same connection, so the withheld keys come from the same snapshot as the rows
    // they filter.
    auto withheld = full_export_withheld_settings(conn, company);
    if (!withheld) return storage::fail(std::move(withheld.error()));
    // json_each unpacks the bound key list into rows. It is ?2 because the company was put into
    // `params` first.
    sql += " AND key NOT IN (SELECT value FROM json_each(?2))";
    params.emplace_back(std::move(*withheld));
  }
  // Rows gather in a buffer of this size before they are written: a write
  // per row would be a system call per row.
  constexpr std::size_t kFlushBytes = 1024 * 1024;
  std::int64_t rows = 0;
  auto written =
      zip.add_written(entry, [&](const ZipWriter::EntrySink& sink) -> storage::Result<void> {
        // Reset here, so the count covers one run of this callback even if it were called again.
        rows = 0;
        std::string pending = "[";
        // The size is tested after a row is appended, so the buffer can pass 1 MiB by one row. The
        // extra 64 KiB usually spares a reallocation for it.
        pending.reserve(kFlushBytes + 64 * 1024);
        bool kept = true;
        auto read = conn.scan(sql, params, [&](const storage::Cursor& row) {
          // The old count is tested, so the first row gets no comma and each later one gets it in
          // front.
          if (rows++ > 0) pending += ',';
          pending += row.text(0);
          if (pending.size() >= kFlushBytes) {
            // Kept outside the row callback, because a refused write has to be known after the
            // scan as well.
            kept = sink(pending);
            pending.clear();
          }
          return kept;
        });
        if (!read) {
          return storage::fail(
              DomainError::storage(fmt::format("dump {}: {}", table, read.error().message)));
        }
        // Closes the array on whatever is still unwritten. With no rows the buffer holds just "["
        // here, so the entry becomes "[]".
        pending += ']';
        // `kept` is tested first, so nothing more is written after a refused write.
        if (!kept || !sink(pending)) {
          return storage::fail(DomainError::storage(fmt::format("zip write: {}.json", table)));
        }
        return {};
      });
  if (!written) return storage::fail(std::move(written.error()));
  return rows;
}

// "/" and "\" become "_", so a name is one part of the entry's path.
std::string full_export_clean_name(std::string_view filename) {
  // "a/b\c.pdf" becomes "a_b_c.pdf".
  std::string out(filename);
  std::replace(out.begin(), out.end(), '/', '_');
  std::replace(out.begin(), out.end(), '\\', '_');
  return out;
}

// What the manifest needs to know of the documents: the bytes of those that were added, before
// compression, and an object with id, filename and reason for each that was not.
struct DocumentsWritten {
  std::uint64_t total_bytes = 0;
  OrderedJson missing = OrderedJson::array();
};

storage::Result<DocumentsWritten> full_export_documents(storage::Connection& conn,
                                                        std::string_view company, ZipWriter& zip) {
  auto listed = documents::list_documents(conn, company, std::nullopt);
  if (!listed) {
    return storage::fail(DomainError::storage("documents bytes: " + listed.error().message));
  }
  // Oldest first; the list comes newest first.
  std::vector<documents::DocumentEntry> entries = std::move(*listed);
  // Stable, so documents with the same upload time keep the order in which the list gave them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.uploaded_at < b.uploaded_at; });
  DocumentsWritten out;
  auto missing = [&](const documents::DocumentEntry& e, std::string_view reason) {
    OrderedJson m = OrderedJson::object();
    m["id"] = e.id;
    m["filename"] = e.filename;
    m["reason"] = reason;
    out.missing.push_back(std::move(m));
  };
  for (const documents::DocumentEntry& e : entries) {
    // One document in memory at a time.
    auto document = documents::read_document(conn, e.id, company);
    if (!document) {
      const DomainError& error = document.error();
      // A document that was listed but is no longer found is recorded, and the export goes on.
      if (error.kind == DomainError::Kind::NotFound) {
        missing(e, "removed during the export");
        continue;
      }
      // The kind alone is not enough, because other storage errors have to end the export. The
      // test rests on the message's opening words: they must stay equal to the documents store's
      // text, or one unreadable file would stop everything.
      if (error.kind == DomainError::Kind::Storage &&
          error.message.starts_with(kUnreadableDocumentFile)) {
        // Cuts off the opening words, so the manifest's reason holds only what follows them.
        missing(e, std::string_view(error.message).substr(kUnreadableDocumentFile.size()));
        continue;
      }
      return storage::fail(DomainError::storage("documents bytes: " + error.message));
    }
    // The id in front keeps documents with equal file names apart: ids 7 and 8, both "bon.pdf",
    // give "documents/7__bon.pdf" and "documents/8__bon.pdf".
    const std::string name = "documents/" + e.id + "__" + full_export_clean_name(e.filename);
    if (auto added = zip.add(name, document->content); !added) {
      // Only the archive's refusal of this one entry (its name) is the
      // document's; a failing archive ends the export.
      if (!added.error().message.starts_with("zip: "))
        return storage::fail(std::move(added.error()));
      missing(e, added.error().message);
      continue;
    }
    // Reached only after the entry was added, so skipped documents do not count.
    out.total_bytes += document->content.size();
  }
  return out;
}

std::string full_export_readme(std::string_view company, const core::CivilTime& local) {
  std::string out = "Tallvane volledige administratie-export\n";
  out += std::string(40, '=') + "\n\n";
  out += fmt::format("Bedrijf:    {}\n", company);
  out += fmt::format("Versie:     Tallvane {}\n", core::kProgramVersion);
  out += fmt::format("Datum:      {}\n\n", core::format_civil(local, "%Y-%m-%d %H:%M"));
  out +=
      "Deze ZIP bevat alle gegevens van dit bedrijf in JSON-formaat,\n"
      "rechtstreeks gedumpt uit de database. Per tabel één bestand.\n"
      "Dit is de anti-vendor-lock-in export: combineer met de XAF voor\n"
      "een complete migratie naar een ander pakket.\n\n"
      "Inhoud\n"
      "------\n"
      "- company.json       Bedrijfsgegevens\n"
      "- manifest.json      Metadata + record-counts\n";
  // Listed from the same array that drives the export, so the README names exactly the tables
  // written.
  for (std::string_view table : kFullExportTables) out += fmt::format("- {}.json\n", table);
  return out;
}

}  // namespace

namespace {

// Every entry of the archive, read in one snapshot on `conn`; not compressed yet.
storage::Result<void> fill_full_export(storage::Connection& conn, const FullExportRequest& request,
                                       ZipWriter& zip_writer) {
  ZipWriter* const zip = &zip_writer;
  const std::string& company = request.company;
  const core::CivilTime local = request.now.to_civil(request.local_offset);
  // One read snapshot for every table: a booking made meanwhile is in all
  // entries or in none, and the counts agree with the lines. Nothing is
  // written; the destructor ends it.
  auto snapshot = storage::Tx::begin(conn, storage::Tx::Mode::Deferred);
  if (!snapshot)
    return storage::fail(DomainError::storage("companies: " + snapshot.error().message));
  // A long write of the company shows part of itself until it ends.
  if (auto quiet = storage::refuse_while_long_write(conn, company); !quiet) {
    return storage::fail(std::move(quiet.error()));
  }
  auto company_json = full_export_company(conn, company);
  if (!company_json) return storage::fail(std::move(company_json.error()));
  auto company_text = full_export_json(*company_json);
  if (!company_text) return storage::fail(std::move(company_text.error()));

  if (auto ok = zip->add("company.json", *company_text); !ok)
    return storage::fail(std::move(ok.error()));

  // Ordered JSON keeps the order of insertion, so the counts appear in the order of
  // kFullExportTables.
  OrderedJson row_counts = OrderedJson::object();
  for (std::string_view table : kFullExportTables) {
    auto rows = full_export_table(conn, table, company, *zip);
    if (!rows) return storage::fail(std::move(rows.error()));
    row_counts[std::string(table)] = *rows;
  }

  // Has to come before the manifest, which takes its byte total and its list of missing documents
  // from here.
  auto documents = full_export_documents(conn, company, *zip);
  if (!documents) return storage::fail(std::move(documents.error()));

  OrderedJson manifest = OrderedJson::object();
  manifest["format"] = "tallvane-full-export";
  manifest["format_version"] = 2;
  manifest["exported_at"] = request.now.to_rfc3339();
  manifest["company_id"] = company;
  manifest["tallvane_version"] = core::kProgramVersion;
  manifest["row_counts"] = std::move(row_counts);
  // Describes the entry names that full_export_documents builds; a change there has to be made
  // here too.
  manifest["attachments_layout"] = "documents/<id>__<filename>";
  manifest["attachments_total_bytes"] = documents->total_bytes;
  manifest["missing_documents"] = std::move(documents->missing);
  auto manifest_text = full_export_json(manifest);
  if (!manifest_text) return storage::fail(std::move(manifest_text.error()));
  if (auto ok = zip->add("manifest.json", *manifest_text); !ok)
    return storage::fail(std::move(ok.error()));
  if (auto ok = zip->add("README.txt", full_export_readme(company, local)); !ok) {
    return storage::fail(std::move(ok.error()));
  }
  return {};
}

// The date in the name is local. With `now` at 23:30 UTC and an offset of one hour ahead, the file
// carries the next day's date while the manifest's exported_at keeps the UTC one.
storage::Result<FullExport> finish_full_export(const FullExportRequest& request, ZipWriter& zip) {
  auto archive = zip.finish();
  if (!archive) return storage::fail(std::move(archive.error()));
  const core::CivilTime local = request.now.to_civil(request.local_offset);
  return FullExport{fmt::format("tallvane-full-{}-{}.zip", request.company,
                                core::format_civil(local, "%Y-%m-%d")),
                    std::move(*archive)};
}

}  // namespace

// The caller's connection is held throughout, but the read transaction has already ended when the
// archive is finished.
storage::Result<FullExport> build_full_export(storage::Connection& conn,
                                              const FullExportRequest& request) {
  auto zip = ZipWriter::create(request.temp_parent);
  if (!zip) return storage::fail(std::move(zip.error()));
  // Set before the first entry, so the meter can follow the whole build.
  if (request.on_disk) zip->set_disk_meter(request.on_disk);
  if (auto ok = fill_full_export(conn, request, *zip); !ok)
    return storage::fail(std::move(ok.error()));
  return finish_full_export(request, *zip);
}

storage::Result<FullExport> build_full_export(storage::Pool& pool,
                                              const FullExportRequest& request) {
  // Created before a connection is taken, so a failure here does not occupy the pool.
  auto zip = ZipWriter::create(request.temp_parent);
  if (!zip) return storage::fail(std::move(zip.error()));
  if (request.on_disk) zip->set_disk_meter(request.on_disk);
  {
    // The block ends the loan before finish_full_export, so the slow compression does not keep a
    // connection from other work. The snapshot lives inside fill_full_export and is gone by the
    // time the connection returns to the pool.
    auto conn = pool.acquire();
    if (!conn) return storage::fail(std::move(conn.error()));
    if (auto ok = fill_full_export(**conn, request, *zip); !ok) {
      return storage::fail(std::move(ok.error()));
    }
  }
  return finish_full_export(request, *zip);
}

}  // namespace tallvane::exports
