// integrations::psd2 — what the bank-feed connectors (Tink, Yapily) share
// after the consent: the newest active consent of the integration (lapsed
// ones expire on the way), the import of one fetched transaction as a bank
// staging line through the banking component's writer, the reading of
// amounts and dates from the aggregators' JSON text, and the guard that ends
// a paged read at a repeated position or a page cap.
// Thread-safety: stateless functions; a BankFeedImport belongs to one sync.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "banking/staging_writer.hpp"
#include "core/clock.hpp"
#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json_value.hpp"
#include "integrations/error.hpp"
#include "integrations/provider.hpp"
#include "integrations/psd2/consents.hpp"
#include "integrations/psd2/psd2_http.hpp"

namespace tallvane::integrations::psd2 {

inline constexpr std::string_view kNoActiveConsentNote = "integrations.psd2.no_active_consent";
inline constexpr std::string_view kNoAccessTokenNote = "integrations.psd2.no_access_token";
inline constexpr std::string_view kConsentExpiredNote = "integrations.psd2.consent_expired";

// One bank transaction as a feed connector hands it to the import.
struct BankFeedTransaction {
  std::string external_id;
  std::string description;
  std::string booking_date;  // as the aggregator wrote it; read by feed_booking_date
  std::optional<std::string> counterparty_name;
  std::optional<std::string> counterparty_iban;
  core::Decimal amount;                 // signed: negative is money out
  std::optional<std::string> currency;  // three capitals; none when not given
};

// The consent a sync reads with, or the finished run when there is none to
// use: no active consent, one without credential, or the newest lapsed (the
// notes above). A credential that does not open is Crypto; a database failure
// Storage.
using ConsentForSync = std::variant<ActiveConsent, SyncOutcome>;
IntegrationResult<ConsentForSync> load_active_consent(const ProviderContext& ctx,
                                                      const core::Clock& clock);

// What one sync imports with: the matcher's data of the company, loaded once.
class BankFeedImport {
 public:
  static IntegrationResult<BankFeedImport> open(const ProviderContext& ctx);
  const banking::StagingMatcher& matcher() const { return matcher_; }

 private:
  explicit BankFeedImport(banking::StagingMatcher matcher) : matcher_(std::move(matcher)) {}
  banking::StagingMatcher matcher_;
};

enum class FeedStore { inserted, duplicate, unreadable };

// Stores the transaction as a staging line of the context's company on the
// consent's account `bank_id`, keyed by `provider` and its id: inserted, or
// duplicate when stored before. A transaction without a readable date is
// unreadable and stored nowhere (it cannot be booked). Storage on a database
// failure.
IntegrationResult<FeedStore> store_bank_feed_transaction(const ProviderContext& ctx,
                                                         const BankFeedImport& import,
                                                         std::string_view provider,
                                                         std::string_view bank_id,
                                                         const BankFeedTransaction& transaction);

// The booking date as "%Y-%m-%d": a date, or a date-time whose first ten
// characters are one ("2025-03-01T10:00:00Z"); none otherwise.
std::optional<core::Date> feed_booking_date(std::string_view text);

// An amount as written in the JSON text, never through a double: a JSON
// number from its digits, or a string in number notation (optional sign,
// digits with an optional point, optional exponent; no blanks, no decimal
// comma). None for anything else or a value outside the decimal range.
std::optional<core::Decimal> read_json_amount(core::json::Value value);

// The error with the consent's credential masked wherever an answer quoted
// it, so the detail can be logged (a credential of a few characters could
// stand anywhere in a text and is left alone).
IntegrationError without_credential(IntegrationError error, std::string_view credential);

// A currency code as stored: three letters, in capitals; none otherwise.
std::optional<std::string> feed_currency(std::optional<std::string> code);

// Ends a paged read that would not end: a position handed out twice is
// Provider "<what> repeated its page position"; after `max_pages` pages the
// run stops as a partial success (at_cap).
class FeedPaging {
 public:
  FeedPaging(std::string what, std::size_t max_pages)
      : what_(std::move(what)), max_pages_(max_pages) {}
  // Called before each page is asked for, with the position it is asked from.
  IntegrationResult<void> next_page(const std::optional<std::string>& position);
  // Whether the pages asked for so far reach the cap.
  bool at_cap() const;
  std::size_t pages() const { return pages_; }

 private:
  std::string what_;
  std::size_t max_pages_;
  std::size_t pages_ = 0;
  std::set<std::string> seen_;
};

inline constexpr std::size_t kMaxFeedPages = 1000;

// How a feed connector is made: the clock consents expire by, the client
// settings of its requests and its page cap. The product uses the defaults;
// tests set their own.
struct FeedConnectorSettings {
  const core::Clock* clock = &core::system_clock();
  http::ClientOptions options = psd2_client_options();
  std::size_t max_pages = kMaxFeedPages;
};

// One page of a feed: its transactions and the position of the next page
// (none on the last).
struct FeedPage {
  std::vector<BankFeedTransaction> transactions;
  std::optional<std::string> next;
};

// The GET a feed connector asks one page with.
struct FeedRequest {
  std::string url;
  http::Headers headers;
  // What the request carries beside the consent's token (an application
  // secret), masked with it in a quoted error body.
  std::vector<std::string> secrets{};
};

// What differs between the feeds: the service's name ("Tink"), how a page
// is asked for from a position (none: the first), and how its answer reads.
struct FeedSource {
  std::string_view provider;  // "tink": the staging lines' key
  std::string_view service;   // "Tink": its failure texts
  std::function<FeedRequest(const ActiveConsent&, const std::optional<std::string>&)> request;
  std::function<FeedPage(core::json::Value)> parse;
};

// A feed's sync after its credentials read: the active consent (its notes
// end the run), then page after page of the consented account until an
// empty page or no next position, each transaction stored once. A run that
// reads `max_pages` pages with more to come ends there as a partial success
// (note kMoreToFetchNote) with the next page's position as its cursor; the
// next run goes on from it (from the top when the service no longer knows
// it) and, read to the end, leaves the empty cursor. Inserted
// lines count as processed, duplicates and unreadable ones as skipped.
// Network, Provider "<service> /transactions returned …", "parse JSON: …",
// the paging guard's errors, with the consent's token masked in each;
// Storage on a database failure. Lines stored before a failure stay.
IntegrationResult<SyncOutcome> import_feed(const ProviderContext& ctx,
                                           const FeedConnectorSettings& settings,
                                           const FeedSource& source);

}  // namespace tallvane::integrations::psd2
