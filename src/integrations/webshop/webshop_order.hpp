// integrations — what the two web-shop connectors share: the order record
// they read from a shop's answer, the run state of a sync, and the storing of
// one order as an event row (a paid order with its draft).
//
// One draft per order: the event key holds the order's status, so an order
// seen as "pending" and later as "paid" is two rows, and one seen as
// "processing" and later "completed" too; the page writer checks and writes
// in one BEGIN IMMEDIATE, so only the first paid status of an order carries a
// draft. An order in another currency than the company's gets a draft with an
// issue and no lines: its amounts are never booked as the company's own.
// Amounts are read from the answer's text as exact decimals, never through a
// binary float, and the payload keeps every number as the shop wrote it.
// Thread-safety: stateless functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "core/json_value.hpp"
#include "core/timestamp.hpp"
#include "http_client/client.hpp"
#include "integrations/config_records.hpp"
#include "integrations/draft_builders.hpp"
#include "integrations/error.hpp"
#include "integrations/provider.hpp"

namespace tallvane::integrations {

// A paid order whose total (or a tax given) does not read as a decimal.
inline constexpr std::string_view kIssueAmountUnreadable =
    "integrations.draft.issue.amount_unreadable";

// Pages one run reads at most: a run that reaches the cap with more to read
// ends as a partial success (kMoreToFetchNote) with a resume cursor, and the
// next run goes on from the next page.
inline constexpr std::size_t kWebshopPageCap = 5000;

struct WebshopOrder {
  std::string external_id;
  std::string number;
  std::string date;  // creation time as sent; its first ten characters date the booking
  std::string currency;
  std::string status;
  std::optional<std::string> customer_name;
  core::Decimal total;
  core::Decimal tax;
  // When the order last changed, as sent: what the run's cursor follows, so
  // an order paid after it was first fetched comes back. Empty when absent.
  std::string updated_at;
  // False when the total is missing or not a decimal, or a tax is given that
  // is not one: a paid order then gets a draft with an issue, not a zero.
  bool amounts_readable = true;
};

// The counters and the cursor of one sync run.
struct WebshopRunState {
  std::uint64_t events_processed = 0;
  std::uint64_t events_skipped = 0;
  std::optional<std::string> cursor;
};

// The booking accounts from the integration's configuration; all absent when
// it does not read (the drafts then carry issues).
WebshopBookingConfig read_webshop_booking_config(const core::json::Json& config);

// An integer id that fits a signed 64-bit number, in decimal.
std::optional<std::string> webshop_integer_text(core::json::Value value);

struct WebshopAmount {
  core::Decimal value;
  bool readable = true;  // false: present but no decimal
  bool present = false;
};
// A decimal text, or a JSON number taken exactly as written.
WebshopAmount webshop_amount(core::json::Value object, std::string_view key);

// A value's text with the blanks between tokens dropped; strings and numbers
// stay byte for byte as received.
std::string webshop_compact_json(std::string_view raw);

// The company's base currency: the one the booking service books in
// (storage::base_currency).
std::string webshop_company_currency(const ProviderContext& ctx);

// The later of two update times; either may be absent or unreadable, in
// which case the readable one wins (two unreadable texts: byte order).
std::optional<std::string> webshop_later_time(const std::optional<std::string>& a,
                                              const std::string& b);

// How far before its start a run's cursor reaches back, for the shop's clock
// and this server's not quite agreeing.
inline constexpr std::int64_t kWebshopCursorOverlapSeconds = 300;

// How a shop writes the times it filters by: RFC 3339 with an offset
// (Shopify), or UTC without one (WooCommerce with dates_are_gmt).
enum class WebshopTimeForm { Rfc3339, GmtWithoutOffset };

// The cursor the next run filters from: the latest update time the run
// read, but never later than the run's start less the overlap. An order
// read on an early page and changed (paid) while the run read the later
// ones is then read again by the next run; the events' unique keys make the
// second reading harmless. None when the run read no time and had none.
std::optional<std::string> webshop_next_cursor(const WebshopRunState& run,
                                               const core::Timestamp& started,
                                               WebshopTimeForm form);

// A read of a shop's orders over more than one run: the page to go on from,
// the filter every page of it was asked with (the cursor the first run
// started with), the latest update time read so far and when the first run
// started, whose bound the finished read's cursor keeps (an order changed
// after that is read by the next read). Stored as "resume:" and the JSON
// array [position, filter, latest, started]; any other cursor is a plain one.
struct WebshopResume {
  std::string position;  // a page_info, or a page number
  std::optional<std::string> filter;
  std::optional<std::string> latest;
  core::Timestamp started;
};

// The resume cursor read back; none for a plain cursor (or one that does
// not read, which then counts as plain).
std::optional<WebshopResume> read_webshop_resume(const std::optional<std::string>& cursor);
std::string webshop_resume_cursor(const WebshopResume& resume);

// Stores one order: the row with its draft when paid, in one transaction
// with the check for an earlier draft of the same order; moves the counters
// and, for every order read, the cursor to the latest update time. Storage
// when the write fails.
IntegrationResult<void> store_webshop_order(const ProviderContext& ctx,
                                            std::string_view payload_json,
                                            const WebshopOrder& order,
                                            const WebshopBookingConfig& config,
                                            std::string_view company_currency,
                                            std::string_view provider, WebshopRunState& run);

// The request ladder of the 20-second group: no answer is Network with the
// client's text; 200-299 the response; a 401 on a test the refusal message;
// any other status Provider "<service> <path> returned <status>", the status
// alone (no body, no query).
IntegrationResult<http::ClientResponse> webshop_check_response(
    http::ClientResult result, std::string_view service, std::string_view path,
    std::optional<std::string_view> refused_key_message);

// A body read whole as JSON; Provider "parse JSON: <reason>" otherwise.
IntegrationResult<core::json::Document> webshop_parse_body(std::string_view body);

}  // namespace tallvane::integrations
