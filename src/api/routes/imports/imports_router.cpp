/*
 * Takes CSV uploads of master data and passes the file's bytes to `master_import`. One handler
 * serves all the paths, and `import_route` fixes the kind of import for each when the router is
 * built. The kind decides which permission check applies and which company the import runs in.
 * That check comes before the multipart body is parsed, and the import starts only once a file
 * part has been found.
 */
#include "api/routes/imports/imports_router.hpp"

#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/currency/rate_routes.hpp"
#include "http/multipart.hpp"
#include "master_import/master_import.hpp"
#include "storage/settings.hpp"

namespace tallvane::api::routes::imports {

namespace {

using master_import::CsvImportKind;

// The key a company's own master data needs; none for the installation-wide
// tables, which the currency module's rule guards.
std::optional<std::string_view> company_import_key(CsvImportKind kind) {
  switch (kind) {
    case CsvImportKind::Relations:
      return "relations.manage";
    case CsvImportKind::VatCodes:
      return "ledger.manage";
    case CsvImportKind::ExchangeRates:
    case CsvImportKind::Currencies:
      return std::nullopt;
  }
  // Reached only by a value outside the cases above; the handler then applies the currency
  // module's rule to it.
  return std::nullopt;
}

http::Response import_csv_file(const AppState& state, http::Request& request, CsvImportKind kind) {
  auto q = read_query_record(request, read_import_query);
  if (!q) return std::move(q.error());
  // Stays the default company for exchange rates and currencies, even if the query names another:
  // `company_id=c1` matters to `/csv/relations` but not to `/csv/currencies`.
  std::string company(storage::kDefaultCompany);
  if (const auto key = company_import_key(kind)) {
    auto allowed = authorise(state, request, view_of(q->company_id), *key);
    if (!allowed) return error_response(std::move(allowed.error()));
    // Takes the company that `authorise` returned, so the import works on the one the key was
    // checked in.
    company = std::move(*allowed);
  } else if (auto refused = currency::refuse_unless_currency_admin(state, request)) {
    return std::move(*refused);
  }
  auto parts = http::read_multipart(request);
  if (!parts) {
    // An unusable boundary is answered as plain text with status 400; other multipart errors take
    // the usual validation form.
    if (parts.error().kind == http::MultipartErrorKind::invalid_boundary) {
      return http::Response::text(400, std::string(parts.error().message()));
    }
    return error_response(
        storage::DomainError::validation("multipart: " + std::string(parts.error().message())));
  }
  // The first part named exactly "file" is the upload.
  const http::MultipartPart* file = nullptr;
  for (const http::MultipartPart& part : *parts) {
    if (part.name == "file") {
      // Points into `parts`, which must therefore live until the import has read the data. Later
      // parts of the same name are ignored.
      file = &part;
      break;
    }
  }
  if (file == nullptr) {
    return error_response(storage::DomainError::validation("error.no_csv_uploaded"));
  }
  // A missing `dry_run` counts as false, so a trial run has to be asked for with `dry_run=true`.
  auto result = master_import::import_csv(
      *state.db, {kind, std::move(company), q->dry_run.value_or(false), current_user_id(request)},
      file->data);
  if (!result) return error_response(std::move(result.error()));
  return json_answer(master_import::import_result_json(*result));
}

StateHandler import_route(CsvImportKind kind) {
  // Captures `kind` by value, because the handler is called long after this function has returned.
  return [kind](const AppState& state, http::Request& request) {
    return import_csv_file(state, request, kind);
  };
}

}  // namespace

core::query::Result<ImportQuery> read_import_query(std::string_view raw) {
  ImportQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("dry_run", q.dry_run);
  return r.read(raw, q);
}

http::Router build_imports_router(const SharedState& state) {
  http::Router r;
  r.post("/csv/relations", with_state(state, import_route(CsvImportKind::Relations)));
  r.post("/csv/vat-codes", with_state(state, import_route(CsvImportKind::VatCodes)));
  r.post("/csv/exchange-rates", with_state(state, import_route(CsvImportKind::ExchangeRates)));
  r.post("/csv/currencies", with_state(state, import_route(CsvImportKind::Currencies)));
  return r;
}

}  // namespace tallvane::api::routes::imports
