// The statement upload: one statement file in, taken out of its multipart
// form, staged by the banking component, and answered as the parsed file with
// the matcher's proposals and the counts of lines stored, already present and
// refused.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/admission/heavy_reads.hpp"
#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/bank/bank_router.hpp"
#include "banking/statement_upload.hpp"
#include "core/json_write.hpp"
#include "http/body_file.hpp"
#include "http/multipart.hpp"
#include "storage/long_write_wait.hpp"

namespace tallvane::api::routes::bank {

namespace {

namespace ie = import_export::bank;
using storage::DomainError;

constexpr std::string_view kUploadPermission = "bank.import";

struct ParseQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> format;
  std::optional<std::string> account_iban;
};

core::query::Result<ParseQuery> read_parse_query(std::string_view raw_query) {
  ParseQuery q;
  core::query::RecordReader r;
  r.optional("company_id", q.company_id);
  r.optional("format", q.format);
  r.optional("account_iban", q.account_iban);
  return r.read(raw_query, q);
}

// The statement file of the form: the part that carries a file name, else the
// first part. Other parts (a form field beside the file) are not file content.
http::MultipartPart* statement_file_part(std::vector<http::MultipartPart>& parts) {
  for (http::MultipartPart& part : parts) {
    if (part.is_file()) return &part;
  }
  return parts.empty() ? nullptr : &parts.front();
}

// The answer: the parsed file with the proposals, then the counts, as
// bank_statement_file_to_json and the counts would give it; written entry by
// entry, each entry's memory let go once written, so a file of 50,000 lines
// is never held as a JSON tree beside its text.
std::string staged_answer_text(banking::StagedStatementFile staged) {
  std::string out = R"({"statements":[)";
  bool first_statement = true;
  for (ie::BankStatement& statement : staged.file.statements) {
    if (!first_statement) out += ',';
    first_statement = false;
    // The statement without its entries is its head; its check is of its lines.
    const ie::StatementCheck check = ie::check_statement(statement);
    std::vector<ie::BankEntry> entries = std::move(statement.entries);
    statement.entries.clear();
    std::string text = core::json::dump(ie::bank_statement_to_json(statement, &check));
    // The head ends with its empty entries and the closing brace: "[]}".
    text.resize(text.size() - 2);
    out += text;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ',';
      out += core::json::dump(ie::bank_entry_to_json(entries[i]));
    }
    std::vector<ie::BankEntry>().swap(entries);
    out += "]}";
  }
  out += R"(],"source_format":)";
  out += core::json::dump(
      core::json::Json(std::string(ie::source_format_name(staged.file.source_format))));
  out += R"(,"stored":)" + std::to_string(staged.counts.stored);
  out += R"(,"duplicates":)" + std::to_string(staged.counts.duplicates);
  out += R"(,"failed":)" + std::to_string(staged.counts.failed);
  out += '}';
  return out;
}

}  // namespace

http::Response parse_bank_statement_upload(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_parse_query);
  if (!q) return std::move(q.error());
  auto company = authorise(state, request, view_of(q->company_id), kUploadPermission);
  if (!company) return error_response(std::move(company.error()));

  // The body lies in a file the server spooled it to: the statement is read
  // where it lies, not copied.
  auto upload = read_upload_parts(request, "Upload error");
  if (!upload) return std::move(upload.error());
  http::MultipartPart* part = statement_file_part(upload->parts);
  const std::string_view data = part == nullptr ? std::string_view() : upload->data_of(*part);
  if (data.empty()) return error_response(DomainError::import("No file uploaded"));
  const banking::ReaderChoice choice =
      banking::choose_statement_reader(q->format, part->file_name.value_or(""), data);

  auto conn = connection(state);
  if (!conn) return std::move(conn.error());
  // The file's parse and match take their share of the server's memory
  // before they hold it: waiting within the heavy reads' bound (the
  // connection let go meanwhile), else refused 503 with retry-after. A
  // share is at most the caller's part of the budget, so that one client's
  // large statements, however many at once, wait for each other and never
  // take what another person's read needs.
  std::shared_ptr<void> share;
  banking::HoldStatementBytes hold_open_items;
  if (state.memory_budget) {
    auto estimate = banking::statement_upload_estimate(**conn, *company, choice, data);
    if (!estimate) return error_response(std::move(estimate.error()));
    const std::uint64_t bytes = std::min(*estimate, state.memory_budget->per_caller());
    auto taken = take_read_share(state, request, bytes,
                                 [&conn] { storage::PooledConnection gone = std::move(*conn); });
    if (!taken) return std::move(taken.error());
    share = std::move(*taken);
    if (conn->get() == nullptr) {
      conn = connection(state);
      if (!conn) return std::move(conn.error());
    }
    // The open items the lines can match are counted once the lines know
    // them, without waiting (the parsed file is held already, and a wait
    // would only hold it longer), as a share of the caller's own when it
    // fits his part; else they stay within the file's share. Counted
    // whether it fits or not, they filled the part every other person's
    // reads share, and another company's reads waited for this upload.
    hold_open_items = [budget = state.memory_budget,
                       caller = client_identity_key(request)](std::uint64_t bytes) {
      return budget->take(bytes, std::chrono::steady_clock::now(), caller).share;
    };
  }
  // Refused behind his company's other long writes, the uploader finds his
  // place in their line kept when he comes back as told.
  static_assert(std::chrono::seconds(kLongWriteRetryAfterSeconds) +
                    std::chrono::seconds(2) <= storage::kLongWriteLinePlaceKept);
  auto staged = banking::stage_statement_file(**conn, *company, choice, data, q->account_iban,
                                              hold_open_items, client_identity_key(request));
  if (!staged) return error_response(std::move(staged.error()));
  return http::Response::json_text(200, staged_answer_text(std::move(*staged)));
}

}  // namespace tallvane::api::routes::bank
