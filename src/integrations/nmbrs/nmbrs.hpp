// integrations/nmbrs — the connector to the Nmbrs payroll service, spoken in
// SOAP 1.1: every request is an envelope posted to "<base>/CompanyService.asmx"
// with the user name and token in its header. The test asks
// `Company_GetCurrent`; a sync asks `Journal_GetByYearMonth` for one ended
// month of the configured company and proposes the month's payroll journal
// from the totals in the answer.
//
// The answer is decoded from the character set its Content-Type names (ICU),
// then read once by the pull reader: elements by local name, the predefined
// entities and character references only. A document type declaration has no
// place in a SOAP message and is refused, so no declared entity is ever
// expanded. A journal of several entries is the sum of its entries.
// Thread-safety: stateless after construction; calls may run concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "integrations/payroll/payroll_booking.hpp"
#include "integrations/provider.hpp"
#include "integrations/provider_client.hpp"

namespace tallvane::integrations {

// The default namespace of `AuthHeader` and of the operation element, and the
// start of the SOAPAction; it does not follow `mock_base_url`.
inline constexpr std::string_view kNmbrsServiceNamespace = "https://api.nmbrs.nl";

struct NmbrsCredentials {
  std::string username;
  std::string token;
};

// `username`, then `token`, each a non-empty JSON string; else
// InvalidCredentials "username missing" / "token missing".
IntegrationResult<NmbrsCredentials> read_nmbrs_credentials(const core::json::Json& credentials);

// "&" first, then "<", ">", the double quote and the apostrophe as the five
// predefined entities.
std::string xml_escape(std::string_view text);

// The twelve lines of the envelope, joined by "\n" without a final one; the
// user name and token escaped, the operation and its inner XML as given.
std::string build_soap_envelope(std::string_view username, std::string_view token,
                                std::string_view operation, std::string_view inner_xml);

// The body's bytes as UTF-8, decoded from the `charset` parameter of
// `content_type` (UTF-8 when none is named). Provider "read body: <reason>"
// for an unknown character set or bytes that are not of it.
IntegrationResult<std::string> decode_nmbrs_body(std::string_view content_type,
                                                 std::string_view body);

struct NmbrsJournal {
  bool has_journal = false;  // a `Journal` or `JournalEntry` element was opened
  PayrollTotals totals;      // year and month left to the caller
};

// One pass over the answer. Each `JournalEntry` holds its own figures (the
// last element of a name within it); the month is their sum. Without entries,
// the last element of each name anywhere counts. A figure that does not read
// is 0. Provider "parse XML: <reason>" for markup that is not well formed or
// a document type declaration, "XML unescape: <reason>" for a reference that
// does not resolve.
IntegrationResult<NmbrsJournal> read_nmbrs_journal(std::string_view xml);

class NmbrsProvider final : public IntegrationProvider {
 public:
  explicit NmbrsProvider(ProviderClientFactory clients = {},
                         const core::Clock& clock = core::system_clock())
      : clients_(std::move(clients)), clock_(&clock) {}

  std::string_view id() const override { return "nmbrs"; }
  std::string_view api_version() const override { return "v3"; }
  std::string_view docs_url() const override {
    return "https://support.nmbrs.com/hc/en-us/articles/360013506599";
  }
  std::vector<FieldDescriptor> credential_fields() const override;
  std::vector<FieldDescriptor> config_fields() const override;
  bool supports_sandbox() const override { return false; }
  IntegrationResult<void> test_connection(const ProviderContext& ctx) const override;
  IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override;

 private:
  ProviderClientFactory clients_;
  const core::Clock* clock_;
};

}  // namespace tallvane::integrations
