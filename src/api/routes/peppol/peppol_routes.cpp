/*
 * Turns one uploaded UBL document into a JSON answer holding the extracted data, the supplier
 * match or proposal and a draft booking. The upload handler settles the company and key, then the
 * rate limit, then the multipart parts, and only then parses the text and prepares the draft,
 * returning at the first refusal. The functions around it turn domain values into JSON. Optional
 * values that go through the shared helpers come out as null when absent, while a few draft line
 * fields are left out instead, and amounts and dates travel as text.
 */
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/error_response.hpp"
#include "api/handler_support.hpp"
#include "api/module.hpp"
#include "api/admission/rate_limiter.hpp"
#include "api/request_context.hpp"
#include "api/request_reader.hpp"
#include "api/routes/peppol/peppol_router.hpp"
#include "core/text.hpp"
#include "einvoicing/peppol_draft.hpp"
#include "http/multipart.hpp"

namespace tallvane::api::routes::peppol {

namespace {

namespace domain = tallvane::einvoicing;
using core::json::Json;
using storage::DomainError;

constexpr std::string_view kPeppolUploadScope = "peppol_upload";
constexpr std::string_view kPeppolUploadKey = "mailbox.read";
constexpr std::string_view kPeppolFilePart = "file";

// `write` runs only when there is a value, so the lambdas passed in never meet an empty optional.
// Both branches name Json because the conditional operator needs one common type.
template <typename T, typename F>
Json peppol_optional(const std::optional<T>& value, F&& write) {
  return value ? Json(write(*value)) : Json(nullptr);
}

Json peppol_text(const std::optional<std::string>& value) {
  return peppol_optional(value, [](const std::string& s) { return s; });
}

Json peppol_date(const std::optional<core::Date>& value) {
  return peppol_optional(value, [](const core::Date& d) { return d.to_string(); });
}

// Text keeps every digit of the decimal. As a JSON number it would be read by many clients as
// binary floating point, where a value like 0.1 has no exact form.
Json peppol_decimal(const std::optional<core::Decimal>& value) {
  return peppol_optional(value, [](const core::Decimal& d) { return d.to_string(); });
}

// The kind decides which keys a line has beyond the common ones. An expense line always has
// `vat_percent`, null when unknown, a VAT line has no extras, and a creditor line has
// `relation_id`, null when unset. `base_amount` and `doc_ref` are omitted when absent, so a client
// has to tell a missing key from a null one.
Json draft_line_to_json(const domain::DraftLine& line) {
  Json j = Json::object();
  j["line_nr"] = line.line_nr;
  j["account_id"] = line.account_id;
  j["description"] = line.description;
  j["amount"] = line.amount.to_string();
  j["debit_credit"] = line.debit_credit;
  if (line.base_amount) j["base_amount"] = line.base_amount->to_string();
  // There is no default branch: a kind added to the enum would leave here with the common fields
  // alone until it gets a case of its own.
  switch (line.kind) {
    case domain::DraftLineKind::Expense:
      j["vat_percent"] = peppol_decimal(line.vat_percent);
      break;
    case domain::DraftLineKind::Vat:
      break;
    case domain::DraftLineKind::Creditor:
      j["relation_id"] = peppol_text(line.relation_id);
      j["invoice_ref"] = line.invoice_ref;
      if (line.doc_ref) j["doc_ref"] = *line.doc_ref;
      break;
  }
  return j;
}

// A file name from the upload or the document is the sender's text: shown as
// a client upload's name is, never as a path or with control characters.
Json peppol_file_name(const std::optional<std::string>& name) {
  return peppol_optional(name, [](const std::string& s) { return sanitize_upload_filename(s); });
}

// `matched_relation` and `new_relation_suggestion` are both present in every answer and exactly
// one of them is an object, the other null. A client can therefore branch on either key.
Json peppol_answer(const std::optional<std::string>& filename, const domain::PeppolUpload& upload,
                   const std::string& raw_xml) {
  const domain::UblDocument& doc = upload.document;
  Json j = Json::object();
  j["filename"] = peppol_file_name(filename);
  j["document_type"] = doc.is_credit_note ? "credit_note" : "invoice";
  j["extracted"] = ubl_document_to_json(doc);
  if (upload.matched_relation) {
    Json m = Json::object();
    m["id"] = upload.matched_relation->id;
    m["name"] = upload.matched_relation->name;
    j["matched_relation"] = std::move(m);
    j["new_relation_suggestion"] = nullptr;
  } else {
    j["matched_relation"] = nullptr;
    Json s = Json::object();
    s["name"] = doc.supplier_name;
    s["vat_number"] = peppol_text(doc.supplier_vat_id);
    s["coc_number"] = peppol_text(doc.supplier_reg_number);
    s["kind"] = "creditor";
    j["new_relation_suggestion"] = std::move(s);
  }
  Json attachments = Json::array();
  for (const domain::UblAttachment& a : doc.attachments) {
    attachments.push_back(ubl_attachment_to_json(a));
  }
  j["attachments"] = std::move(attachments);
  Json draft = Json::object();
  draft["journal_id_suggestion"] = upload.draft.journal_id_suggestion;
  draft["description"] = upload.draft.description;
  draft["date"] = peppol_date(upload.draft.date);
  draft["due_date"] = peppol_date(upload.draft.due_date);
  draft["currency"] = upload.draft.currency;
  draft["exchange_rate"] = peppol_decimal(upload.draft.exchange_rate);
  Json lines = Json::array();
  for (const domain::DraftLine& l : upload.draft.lines) lines.push_back(draft_line_to_json(l));
  draft["lines"] = std::move(lines);
  j["draft"] = std::move(draft);
  // This is the text after utf8_lossy, the same string the reader parsed, so it need not equal the
  // uploaded file byte for byte.
  j["raw_xml"] = raw_xml;
  return j;
}

}  // namespace

// A message `a=b` gives `error.peppol.parse|reason=a%3Db`; left bare, the second "=" could be
// taken for a separator.
std::string peppol_parse_error_text(std::string_view message) {
  return "error.peppol.parse|reason=" + core::coded_error_param(message);
}

Json ubl_line_to_json(const einvoicing::UblLine& line) {
  Json j = Json::object();
  j["line_id"] = line.line_id;
  j["description"] = line.description;
  j["quantity"] = line.quantity.to_string();
  j["net_amount"] = line.net_amount.to_string();
  j["vat_percent"] = peppol_decimal(line.vat_percent);
  return j;
}

// `content` goes out unchanged. Nothing is encoded here, so the key `data_base64` relies on the
// reader having kept the Base64 text.
Json ubl_attachment_to_json(const einvoicing::UblAttachment& attachment) {
  Json j = Json::object();
  j["filename"] = peppol_file_name(attachment.filename);
  j["mime_code"] = peppol_text(attachment.mime_code);
  j["data_base64"] = attachment.content;
  return j;
}

// Attachments are not part of this object; peppol_answer puts them beside it under their own key,
// so that their content is not sent twice.
Json ubl_document_to_json(const einvoicing::UblDocument& document) {
  Json j = Json::object();
  j["invoice_id"] = document.invoice_id;
  j["is_credit_note"] = document.is_credit_note;
  j["issue_date"] = peppol_date(document.issue_date);
  j["due_date"] = peppol_date(document.due_date);
  j["currency"] = document.currency;
  j["supplier_name"] = document.supplier_name;
  j["supplier_vat_id"] = peppol_text(document.supplier_vat_id);
  j["supplier_reg_number"] = peppol_text(document.supplier_reg_number);
  j["buyer_reference"] = peppol_text(document.buyer_reference);
  j["payable_amount"] = document.payable_amount.to_string();
  j["tax_exclusive_amount"] = document.tax_exclusive_amount.to_string();
  j["tax_amount"] = document.tax_amount.to_string();
  j["note"] = peppol_text(document.note);
  Json lines = Json::array();
  for (const einvoicing::UblLine& l : document.lines) lines.push_back(ubl_line_to_json(l));
  j["lines"] = std::move(lines);
  return j;
}

http::Response upload_peppol_document(const AppState& state, http::Request& request) {
  auto q = read_query_record(request, read_company_query);
  // The error of read_query_record is already a finished response and is returned as it is, while
  // that of authorise is a domain error which error_response must convert first.
  if (!q) return std::move(q.error());
  // Sessions and API keys alike: a key acts with its user's keys in its company.
  auto company = authorise(state, request, view_of(q->company_id), kPeppolUploadKey);
  if (!company) return error_response(std::move(company.error()));
  // Placed before the body is split and parsed, so a caller over the limit costs no multipart or
  // XML work. The result tests true when the upload is refused, and then carries the wait for the
  // retry text.
  if (auto refused = check_rate_limit(*state.action_limiter, client_identity_key(request),
                                      kPeppolUploadScope)) {
    return error_response(DomainError::rate_limited(
        with_retry_after("error.peppol.rate_limited", refused.retry_after)));
  }
  auto upload = read_upload_parts(request, "multipart");
  if (!upload) return std::move(upload.error());
  const http::MultipartPart* file = nullptr;
  // The loop does not stop at a match, so of two parts named `file` the later one is used. The
  // pointer refers into `upload->parts`, so `upload` must stay alive and unchanged until the
  // answer is built.
  for (const http::MultipartPart& part : upload->parts) {
    if (part.name == kPeppolFilePart) file = &part;
  }
  if (file == nullptr) return error_response(DomainError::validation("error.peppol.no_file"));
  std::string text = core::utf8_lossy(upload->data_of(*file));
  auto document = domain::read_ubl_document(text);
  if (!document) {
    return error_response(
        DomainError::validation(peppol_parse_error_text(document.error().message())));
  }
  // The parsed document is moved into the result here; read it through `prepared.document` from
  // now on. `text` was not moved, as the answer still needs it.
  const domain::PeppolUpload prepared =
      domain::prepare_peppol_draft(*state.db, *company, std::move(*document));
  return json_answer(peppol_answer(file->file_name, prepared, text));
}

http::Router build_peppol_router(const SharedState& state) {
  http::Router r;
  r.post("/upload", with_state(state, upload_peppol_document));
  return r;
}

}  // namespace tallvane::api::routes::peppol
