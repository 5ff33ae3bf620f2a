/*
 * Builds SOAP requests for the payroll service, sends them through the shared payroll helpers and
 * turns the XML answer into month totals and a draft booking. A sync settles credentials,
 * settings, base address, accounts and period before it sends the request; after that the body is
 * decoded to UTF-8, read into figures, stamped with the period and stored. Every step hands back
 * an IntegrationResult, and the first error ends the run. The provider holds only a client factory
 * and a clock, so nothing is carried from one call to the next except the cursor in the context.
 */
#include "integrations/nmbrs/nmbrs.hpp"

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <array>
#include <charconv>
#include <limits>
#include <memory>

#include "core/json.hpp"
#include "core/xml_reader.hpp"
#include "http_client/client.hpp"
#include "http_client/headers.hpp"
#include "integrations/config_records.hpp"
#include "integrations/payroll/payroll_sync.hpp"

namespace tallvane::integrations {

IntegrationResult<NmbrsCredentials> read_nmbrs_credentials(const core::json::Json& credentials) {
  auto username = payroll_credential(credentials, "username");
  if (!username) return std::unexpected(username.error());
  auto token = payroll_credential(credentials, "token");
  if (!token) return std::unexpected(token.error());
  return NmbrsCredentials{std::move(*username), std::move(*token)};
}

std::string xml_escape(std::string_view text) {
  std::string out;
  // The input length is only a lower bound: "a&b" grows from 3 to 7 bytes.
  out.reserve(text.size());
  // One pass replacing each character is the same as the five replacements in
  // turn with "&" first: no entity made is touched again.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // The five characters are ASCII, so a byte of a multi-byte UTF-8 sequence never matches a
        // case above and is copied as it is.
        out += c;
    }
  }
  return out;
}

std::string build_soap_envelope(std::string_view username, std::string_view token,
                                std::string_view operation, std::string_view inner_xml) {
  // The arguments are numbered because the namespace and the operation each appear twice. The
  // inner XML goes in as markup, so a caller must escape the text values inside it first, as sync
  // does with the company; escaping it here would turn its tags into text.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n"
      "  <soap:Header>\n"
      "    <AuthHeader xmlns=\"{0}\">\n"
      "      <Username>{1}</Username>\n"
      "      <Token>{2}</Token>\n"
      "    </AuthHeader>\n"
      "  </soap:Header>\n"
      "  <soap:Body>\n"
      "    <{3} xmlns=\"{0}\">{4}</{3}>\n"
      "  </soap:Body>\n"
      "</soap:Envelope>",
      kNmbrsServiceNamespace, xml_escape(username), xml_escape(token), operation, inner_xml);
}

namespace {

// The `charset` parameter of a Content-Type value, unquoted; empty when none.
std::string nmbrs_charset_of(std::string_view content_type) {
  // The search starts at the first semicolon, which skips the media type. For 'text/xml;
  // charset="iso-8859-1"' the one parameter splits at its "=" and gives iso-8859-1. The first
  // charset parameter found is the one used.
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = http::trim_ows(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos &&
        http::iequals(http::trim_ows(param.substr(0, eq)), "charset")) {
      std::string_view value = http::trim_ows(param.substr(eq + 1));
      // The length test keeps a lone quote, which is both front and back, from making size() - 2
      // wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    // next counts from the start of rest, which is one past at. In "a;b;c" at is 1 and next is 1,
    // so the search goes on from index 3, the second semicolon.
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return {};
}

// Lets unique_ptr close the ICU converter on each return path of decode_nmbrs_body. unique_ptr
// skips its deleter for a null pointer, so a failed open closes nothing.
struct NmbrsConverterClose {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

}  // namespace

// Converts in two steps, from the named character set to UTF-16 and from there to UTF-8. Both
// buffers are sized up front, so each conversion runs once without a first call to ask for the
// length. An empty body gives an empty string.
IntegrationResult<std::string> decode_nmbrs_body(std::string_view content_type,
                                                 std::string_view body) {
  std::string charset = nmbrs_charset_of(content_type);
  if (charset.empty()) charset = "UTF-8";
  const auto fail = [](std::string reason) {
    return std::unexpected(IntegrationError::provider("read body: " + std::move(reason)));
  };
  // ICU takes lengths as int32_t. A body of at most 1073741823 bytes keeps both its own length and
  // the size of the UTF-16 buffer, one more, within the casts given to ucnv_toUChars.
  if (body.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2)) {
    return fail("body too large");
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, NmbrsConverterClose> converter(ucnv_open(charset.c_str(), &status));
  // U_FAILURE is false for ICU's warnings, such as an ambiguous alias, so those do not stop the
  // read.
  if (U_FAILURE(status) || !converter) {
    return fail("unknown charset " + core::xml::message_excerpt(charset));
  }
  // Bytes that are not of the character set end the read; nothing is replaced.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  // Room for one UTF-16 unit per byte and a terminator. Should a character set need more, ICU
  // reports a buffer overflow, which ends in the error below and not in a shortened text.
  std::u16string wide(body.size() + 1, u'\0');
  const auto length =
      ucnv_toUChars(converter.get(), wide.data(), static_cast<std::int32_t>(wide.size()),
                    body.data(), static_cast<std::int32_t>(body.size()), &status);
  // ICU functions do nothing when handed a status that has already failed, so this one check
  // covers both setting the callback and converting.
  if (U_FAILURE(status)) {
    return fail(
        fmt::format("not {} text ({})", core::xml::message_excerpt(charset), u_errorName(status)));
  }
  // A UTF-16 unit takes at most three bytes in UTF-8: the euro sign is one unit and three bytes,
  // while a surrogate pair is two units and four bytes. The extra byte is for the terminator.
  std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
  std::int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &written, wide.data(), length,
              &status);
  if (U_FAILURE(status)) return fail(u_errorName(status));
  // Cuts off the unused part of the worst-case buffer; written does not count the terminator.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

namespace {

// Index into NmbrsFigures::amounts and kNmbrsAmountNames alike. The last enumerator is the number
// of amounts, so a new one belongs before it.
enum NmbrsField : std::size_t {
  kGrossWages,
  kEmployerSocSec,
  kEmployerPension,
  kHolidayAllowance,
  kWageTax,
  kPensionTotal,
  kNetWages,
  kNmbrsAmountFields,
};

// Position i names the element read into amounts[i]: "WageTax" stands at 4, the value of kWageTax.
// A list that is too short still compiles and leaves empty names at its end, so change it together
// with the enum.
constexpr std::array<std::string_view, kNmbrsAmountFields> kNmbrsAmountNames = {
    "GrossWages", "EmployerSocSec", "EmployerPension", "HolidayAllowance",
    "WageTax",    "PensionTotal",   "NetWages"};

// The figures of one journal entry, or of the answer as a whole.
struct NmbrsFigures {
  std::array<core::Decimal, kNmbrsAmountFields> amounts{};
  // Wider than the 32 bits one count may have, so a sum that passes the limit can be seen by
  // add_entry before it wraps.
  std::uint64_t employees = 0;
};

// std::from_chars accepts no leading plus, so one is taken off first. The whole text must then be
// digits that fit 32 bits: "+12" gives 12, while "12a", "++5", "-3" and "4294967296" all give 0.
std::uint64_t nmbrs_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  if (text.empty() || text.front() == '+' || text.front() == '-') return 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// A figure into the group that holds it; text of any other element is ignored.
void nmbrs_take(NmbrsFigures& group, std::string_view name, std::string_view text) {
  if (name == "EmployeeCount") {
    group.employees = nmbrs_count(text);
    return;
  }
  for (std::size_t i = 0; i < kNmbrsAmountFields; ++i) {
    if (name != kNmbrsAmountNames[i]) continue;
    auto parsed = core::Decimal::parse(text);
    // A text that does not parse writes zero over an earlier value of the same name; the last
    // element counts whether it reads or not.
    group.amounts[i] = parsed ? *parsed : core::Decimal();
    return;
  }
}

// Tells a bad reference from other faults by how the reader's message begins. The match is on
// wording, so a reworded reader message would be reported as "parse XML" instead of "XML
// unescape".
bool nmbrs_is_reference_fault(std::string_view message) {
  return message.starts_with("at ") || message.starts_with("Error while escaping") ||
         message.starts_with("invalid character reference");
}

}  // namespace

// Keeps a stack of open entries and adds each one to the sum when its end tag comes. Two entries
// with GrossWages 1000.00 and 500.00 give a gross salary of 1500.00. An entry nested in another is
// added on its own and its figures do not go into the outer one.
IntegrationResult<NmbrsJournal> read_nmbrs_journal(std::string_view xml) {
  core::xml::ReaderOptions options;
  options.empty_elements = core::xml::EmptyElements::OwnEvent;  // self-closing: ignored
  options.text_trim = core::xml::TextTrim::BothEnds;
  options.utf8 = core::xml::Utf8Handling::Checked;
  core::xml::Reader reader(xml, options);

  NmbrsJournal journal;
  NmbrsFigures loose;  // figures outside any entry
  NmbrsFigures sum;
  std::size_t entries = 0;
  // Open entries with the depth of their start tag: figures go to the innermost.
  std::vector<std::pair<std::size_t, NmbrsFigures>> open;
  std::string held;
  // True from a start tag to the next end tag. In "<A>1<B>2</B>3</A>" the 3 is dropped, because
  // the end of B cleared the flag while held still names B.
  bool holding = false;

  const auto fault = [](const std::string& message) {
    const std::string excerpt = core::xml::message_excerpt(message);
    return std::unexpected(IntegrationError::provider(
        nmbrs_is_reference_fault(message) ? "XML unescape: " + excerpt : "parse XML: " + excerpt));
  };
  // On false the sum may be partly updated; the caller then returns an error and drops it.
  const auto add_entry = [&](const NmbrsFigures& entry) -> bool {
    for (std::size_t i = 0; i < kNmbrsAmountFields; ++i) {
      auto total = sum.amounts[i].checked_add(entry.amounts[i]);
      if (!total) return false;
      sum.amounts[i] = *total;
    }
    sum.employees += entry.employees;
    ++entries;
    return sum.employees <= std::numeric_limits<std::uint32_t>::max();
  };

  for (;;) {
    const core::xml::Event* e = reader.next();
    if (!e) return fault(reader.error());
    using core::xml::EventKind;
    if (e->kind == EventKind::EndOfInput) break;
    switch (e->kind) {
      case EventKind::Doctype:
        // A SOAP message carries none; one could declare entities to expand.
        return std::unexpected(IntegrationError::provider(
            "parse XML: a document type declaration is not allowed in a SOAP answer"));
      case EventKind::StartElement:
        held.assign(e->local_name);
        holding = true;
        // A self-closing "<Journal/>" arrives as a different event and does not set the flag, so
        // sync treats the month as not available. "<Journal></Journal>" does set it and yields
        // zero totals.
        if (held == "Journal" || held == "JournalEntry") journal.has_journal = true;
        if (held == "JournalEntry") open.emplace_back(reader.depth(), NmbrsFigures{});
        break;
      case EventKind::EndElement:
        holding = false;
        // An entry recorded at depth 5 stays open while the depth is 5 or more; the first end tag
        // that leaves it at 4 closes the entry.
        if (!open.empty() && reader.depth() < open.back().first) {
          if (!add_entry(open.back().second)) {
            return std::unexpected(IntegrationError::provider("Nmbrs journal totals overflow"));
          }
          open.pop_back();
        }
        break;
      case EventKind::Text:
        if (holding) nmbrs_take(open.empty() ? loose : open.back().second, held, e->text);
        break;
      default:
        break;  // comments, instructions, CDATA, the declaration, empty elements
    }
  }
  // Once one entry has been closed, figures found outside entries are left out, so a total printed
  // beside the entries is not counted on top of them.
  const NmbrsFigures& figures = entries > 0 ? sum : loose;
  PayrollTotals& t = journal.totals;
  t.gross_salary = figures.amounts[kGrossWages];
  t.employer_social_contributions = figures.amounts[kEmployerSocSec];
  t.employer_pension_contribution = figures.amounts[kEmployerPension];
  t.holiday_allowance_accrual = figures.amounts[kHolidayAllowance];
  t.wage_tax = figures.amounts[kWageTax];
  t.total_pension_contribution = figures.amounts[kPensionTotal];
  t.net_salary = figures.amounts[kNetWages];
  // The cast loses nothing: nmbrs_count returns at most 32 bits and add_entry refuses a larger
  // sum.
  t.employee_count = static_cast<std::uint32_t>(figures.employees);
  return journal;
}

// The field ids must stay equal to the keys that read_nmbrs_credentials looks up.
std::vector<FieldDescriptor> NmbrsProvider::credential_fields() const {
  return {FieldDescriptor::email("username", "integrations.field.username")
              .with_help("integrations.help.nmbrs_username")
              .with_placeholder("salarisadministratie@bedrijf.nl"),
          FieldDescriptor::password("token", "integrations.field.token")
              .with_help("integrations.help.nmbrs_token")};
}

std::vector<FieldDescriptor> NmbrsProvider::config_fields() const {
  std::vector<FieldDescriptor> fields{
      FieldDescriptor::text("company_id", "integrations.nmbrs.field.company_id")
          .with_help("integrations.nmbrs.help.company_id")};
  // The temporary vector lives until the loop ends, so its elements can be moved out.
  for (auto& f : payroll_account_fields(false)) fields.push_back(std::move(f));
  return fields;
}

namespace {

http::ClientRequest nmbrs_request(const NmbrsCredentials& creds, std::string_view operation,
                                  std::string_view inner_xml) {
  http::ClientRequest request;
  request.method = "POST";
  // Only the path; payroll_send puts the base address in front of it.
  request.url = "/CompanyService.asmx";
  // SOAP 1.1 wants the action in double quotes, so they are part of the header value.
  request.headers.set("SOAPAction", fmt::format("\"{}/{}\"", kNmbrsServiceNamespace, operation));
  // The charset named here and the encoding in the envelope's XML declaration describe the same
  // bytes and must change together.
  request.body =
      http::RawBody{build_soap_envelope(creds.username, creds.token, operation, inner_xml),
                    "text/xml; charset=utf-8"};
  return request;
}

}  // namespace

// Sends an operation without arguments and judges by the status alone. 401 is told apart so that
// the user is pointed to the credentials and not to the service.
IntegrationResult<void> NmbrsProvider::test_connection(const ProviderContext& ctx) const {
  auto creds = read_nmbrs_credentials(ctx.credentials);
  if (!creds) return std::unexpected(creds.error());
  const auto config = payroll_connection_config(ctx, &read_NmbrsConfig);
  auto base = payroll_base_url(ctx, id(), config.mock_base_url);
  if (!base) return std::unexpected(base.error());
  auto answer = payroll_send(clients_, ProviderTimeoutGroup::Soap, *base,
                             nmbrs_request(*creds, "Company_GetCurrent", ""));
  if (!answer) return std::unexpected(answer.error());
  if (answer->ok()) return {};
  if (answer->status == 401) {
    return std::unexpected(
        IntegrationError::invalid_credentials("Nmbrs username/token afgewezen (401)"));
  }
  return std::unexpected(payroll_status_error("Nmbrs Company_GetCurrent", answer->status));
}

IntegrationResult<SyncOutcome> NmbrsProvider::sync(const ProviderContext& ctx) const {
  auto creds = read_nmbrs_credentials(ctx.credentials);
  if (!creds) return std::unexpected(creds.error());
  const auto config = payroll_connection_config(ctx, &read_NmbrsConfig);
  // The company goes into the request and into the stored row's id, so an unset and an empty value
  // are both refused.
  if (!config.company_id || config.company_id->empty()) {
    return std::unexpected(IntegrationError::config("company_id missing"));
  }
  const std::string& company = *config.company_id;
  auto base = payroll_base_url(ctx, id(), config.mock_base_url);
  if (!base) return std::unexpected(base.error());
  // Read before the request, so that unreadable account settings end the run without a call to the
  // service.
  auto accounts = payroll_booking_config(ctx);
  if (!accounts) return std::unexpected(accounts.error());

  // The clock is read once: choosing the period and testing it use the same date, even when
  // midnight passes in between.
  const core::Date today = clock_->now().utc_date();
  const PayrollPeriod period = payroll_period_from_cursor(ctx.last_cursor, today);
  // With cursor "2025-03" on 20 April 2025 the period is April, which has not ended: no request is
  // sent and the cursor stays. From 1 May on the same cursor leads to a request.
  if (!payroll_period_ended(period, today)) return payroll_period_not_available(ctx);

  const std::string inner = fmt::format("<CompanyId>{}</CompanyId><Year>{}</Year><Month>{}</Month>",
                                        xml_escape(company), period.year, period.month);
  auto answer = payroll_send(clients_, ProviderTimeoutGroup::Soap, *base,
                             nmbrs_request(*creds, "Journal_GetByYearMonth", inner));
  if (!answer) return std::unexpected(answer.error());
  if (!answer->ok()) {
    return std::unexpected(payroll_status_error("Nmbrs Journal_GetByYearMonth", answer->status));
  }
  auto text = decode_nmbrs_body(answer->headers.get("Content-Type").value_or(""), answer->body);
  if (!text) return std::unexpected(text.error());
  auto journal = read_nmbrs_journal(*text);
  if (!journal) return std::unexpected(journal.error());
  // The cursor stays where it was, so the next run asks for this month again.
  if (!journal->has_journal) return payroll_period_not_available(ctx);
  // The reader leaves year and month at their defaults. They must be set before
  // build_payroll_draft, which forms the date and the description from them.
  journal->totals.year = period.year;
  journal->totals.month = period.month;
  const SuggestedBooking draft = build_payroll_draft(journal->totals, *accounts, id());
  // The answer as a JSON string: the column holds JSON for every provider,
  // and the review screen shows the XML as text.
  return store_payroll_month(ctx, id(), company, period, core::json::Json(*text).dump(), draft);
}

}  // namespace tallvane::integrations
