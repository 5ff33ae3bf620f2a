/*
 * Reads a shop's orders page by page and hands each to store_webshop_order as an event row. Both
 * test_connection and sync read the credentials first, then resolve the base address, and only
 * then build a client, so a faulty setup fails before a request is sent. In sync,
 * woocommerce_order turns each array element into a record, while one WebshopRunState gathers the
 * counters and the latest update time across pages. A run ends with a resume cursor at the page
 * cap or with a plain time cursor when the orders run out; a page that fails after page 1 leaves a
 * resume position behind.
 */
#include "integrations/woocommerce/woocommerce_provider.hpp"

#include <charconv>
#include <utility>

#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "http_client/client.hpp"
#include "integrations/base_url.hpp"

namespace tallvane::integrations {

namespace {

constexpr std::string_view kWooId = "woocommerce";
// Must equal the per_page in sync's path, because a page with fewer elements ends the read. Raised
// here alone to 200, a full page of 100 would look like the last one and the read would stop
// there.
constexpr std::size_t kWooPageSize = 100;

// Goes through text because read_WooConfig takes a value of a parsed Document, not a Json. A
// configuration that does not read becomes a default WooConfig, not an error.
WooConfig woo_config(const core::json::Json& config) {
  const core::json::Document doc = core::json::Document::parse(config.dump());
  auto read = read_WooConfig(doc.root());
  return read ? std::move(*read) : WooConfig{};
}

// An empty text counts as absent, so a field saved blank is reported as missing and never becomes
// half of a Basic pair.
std::optional<std::string> woo_credential(const core::json::Json& credentials, const char* key) {
  auto value = core::json::string_member(credentials, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The pooled connection lives only as long as this call, so sync does not hold it while it waits
// for the shop.
IntegrationResult<std::string> woo_base_for(const ProviderContext& ctx) {
  auto conn = ctx.pool.acquire();
  if (!conn) return std::unexpected(IntegrationError::storage(conn.error().display()));
  return woocommerce_base_url(**conn, ctx.config);
}

// The path is relative to the base the client was built with, so callers pass it without a leading
// slash. Key and secret go in the header and stay out of the address.
http::ClientResult woo_get(const http::Client& client, std::string path,
                           const WooCommerceCredentials& creds) {
  http::ClientRequest request;
  request.url = std::move(path);
  request.headers.set("Authorization",
                      woocommerce_basic_auth(creds.consumer_key, creds.consumer_secret));
  return client.send(std::move(request));
}

std::optional<std::size_t> woo_total_pages(const http::ClientResponse& response) {
  auto header = response.headers.get("X-WP-TotalPages");
  if (!header) return std::nullopt;
  const std::string_view text = core::trim(*header);
  std::size_t pages = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pages);
  // The whole trimmed text has to be digits: "12" gives 12, while "12 pages", "-1", an empty text
  // or a number too large for size_t gives none. The caller then relies on a short page to end the
  // read.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pages;
}

}  // namespace

IntegrationResult<WooCommerceCredentials> read_woocommerce_credentials(
    const core::json::Json& credentials) {
  auto key = woo_credential(credentials, "consumer_key");
  if (!key) return std::unexpected(IntegrationError::invalid_credentials("consumer_key missing"));
  auto secret = woo_credential(credentials, "consumer_secret");
  if (!secret) {
    return std::unexpected(IntegrationError::invalid_credentials("consumer_secret missing"));
  }
  return WooCommerceCredentials{std::move(*key), std::move(*secret)};
}

bool woocommerce_plain_shop_url(std::string_view url) {
  if (url.find_first_of("?#") != std::string_view::npos) return false;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return true;  // the outbound rule refuses it
  std::string_view rest = url.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  return authority.find('@') == std::string_view::npos;
}

IntegrationResult<std::string> woocommerce_base_url(storage::Connection& conn,
                                                    const core::json::Json& config) {
  const WooConfig read = woo_config(config);
  if (read.mock_base_url && !read.mock_base_url->empty()) {
    return provider_base_url(conn, kWooId, read.mock_base_url);
  }
  if (!read.shop_url || read.shop_url->empty()) {
    return std::unexpected(IntegrationError::config("shop_url missing"));
  }
  std::string base = *read.shop_url;
  // This check lets an address without "://" through, so check_outbound_url has to follow it to
  // refuse that one.
  if (!woocommerce_plain_shop_url(base)) {
    return std::unexpected(
        address_refused_error("shop_url refused: user info, query or fragment"));
  }
  if (auto allowed = http::check_outbound_url(base); !allowed) {
    return std::unexpected(address_refused_error("shop_url refused: " + allowed.error()));
  }
  while (base.ends_with('/')) base.pop_back();
  return base + "/wp-json/wc/v3";
}

std::string woocommerce_basic_auth(std::string_view key, std::string_view secret) {
  const std::string pair = std::string(key) + ":" + std::string(secret);
  return "Basic " + core::base64_encode(core::as_bytes(pair));
}

// Only an unusable id rejects an element. Every other field has a fallback, so an order with gaps
// still becomes a record and can be stored.
std::optional<WebshopOrder> woocommerce_order(core::json::Value element) {
  auto id_value = core::json::member_at(element, {"id"});
  if (!id_value) return std::nullopt;
  WebshopOrder order;
  if (auto id = webshop_integer_text(*id_value)) {
    order.external_id = *id;
  } else if (auto text = core::json::string_at(element, {"id"})) {
    order.external_id = *text;
  } else {
    return std::nullopt;
  }
  order.number = core::json::string_at(element, {"number"}).value_or(order.external_id);
  // The presence of the GMT member decides, not its content: if it is there but is no text, the
  // date stays empty and the shop's local date_created is not used.
  if (core::json::member_at(element, {"date_created_gmt"})) {
    order.date = core::json::string_at(element, {"date_created_gmt"}).value_or("");
  } else {
    order.date = core::json::string_at(element, {"date_created"}).value_or("");
  }
  order.currency = core::json::string_at(element, {"currency"}).value_or("EUR");
  order.status = core::json::string_at(element, {"status"}).value_or("");
  // The name stays unset when both parts are empty; the trim drops the joining blank when only one
  // is filled.
  if (auto billing = core::json::member_at(element, {"billing"})) {
    const std::string first = core::json::string_at(*billing, {"first_name"}).value_or("");
    const std::string last = core::json::string_at(*billing, {"last_name"}).value_or("");
    if (!first.empty() || !last.empty()) {
      order.customer_name = std::string(core::trim(first + " " + last));
    }
  }
  const WebshopAmount total = webshop_amount(element, "total");
  const WebshopAmount tax = webshop_amount(element, "total_tax");
  order.total = total.value;
  order.tax = tax.value;
  // The total must be there, the tax need not be: total "12.10" without total_tax is readable, but
  // with total_tax "abc" it is not.
  order.amounts_readable = total.present && total.readable && tax.readable;
  // The GMT time goes first because the cursor made from it is sent back with dates_are_gmt=true.
  // Unlike the creation date, this falls back to date_modified whenever the GMT member gives no
  // text.
  if (auto modified = core::json::string_at(element, {"date_modified_gmt"})) {
    order.updated_at = *modified;
  } else {
    order.updated_at = core::json::string_at(element, {"date_modified"}).value_or("");
  }
  return order;
}

std::vector<FieldDescriptor> WooCommerceProvider::credential_fields() const {
  return {FieldDescriptor::password("consumer_key", "integrations.field.consumer_key")
              .with_placeholder("ck_..."),
          FieldDescriptor::password("consumer_secret", "integrations.field.consumer_secret")
              .with_placeholder("cs_...")};
}

// woocommerce_base_url also reads mock_base_url, which is not offered as a field here.
std::vector<FieldDescriptor> WooCommerceProvider::config_fields() const {
  return {
      FieldDescriptor::url("shop_url", "integrations.field.shop_url")
          .with_placeholder("https://winkel.example.nl"),
      FieldDescriptor::account("bank_webshop_account_id", "integrations.field.bank_webshop_account")
          .with_help("integrations.help.bank_webshop_account"),
      FieldDescriptor::account("default_revenue_account_id",
                               "integrations.field.default_revenue_account")
          .with_help("integrations.help.default_revenue_account"),
      FieldDescriptor::account("vat_account_id", "integrations.field.vat_account")
          .with_help("integrations.help.vat_account")};
}

IntegrationResult<void> WooCommerceProvider::test_connection(const ProviderContext& ctx) const {
  auto creds = read_woocommerce_credentials(ctx.credentials);
  if (!creds) return std::unexpected(std::move(creds.error()));
  auto base = woo_base_for(ctx);
  if (!base) return std::unexpected(std::move(base.error()));
  auto client = clients_.build(ProviderTimeoutGroup::Extended, *base);
  if (!client) return std::unexpected(std::move(client.error()));
  // The refusal message turns a 401 into an answer about the key and secret. sync passes none, so
  // there a 401 is reported like other failing statuses.
  auto answer =
      webshop_check_response(woo_get(*client, "system_status", *creds), "WooCommerce",
                             "/system_status", "WooCommerce wees de consumer key/secret af (401)");
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

IntegrationResult<SyncOutcome> WooCommerceProvider::sync(const ProviderContext& ctx) const {
  auto creds = read_woocommerce_credentials(ctx.credentials);
  if (!creds) return std::unexpected(std::move(creds.error()));
  auto base = woo_base_for(ctx);
  if (!base) return std::unexpected(std::move(base.error()));
  const WebshopBookingConfig config = read_webshop_booking_config(ctx.config);
  const std::string currency = webshop_company_currency(ctx);

  // A run before this one stopped at the cap: this one goes on from the next
  // page, with the filter and the start of the read it continues.
  const std::optional<WebshopResume> resumed = read_webshop_resume(ctx.last_cursor);
  WebshopRunState run;
  std::optional<std::string> since = ctx.last_cursor;
  // Taken before the first request, because it bounds the final cursor. A resumed read puts the
  // first run's start back, so an order changed between the two runs, after its page was read, is
  // not passed over.
  core::Timestamp started = core::system_clock().now();
  std::size_t first_page = 1;
  if (resumed) {
    since = resumed->filter;
    run.cursor = resumed->latest;
    started = resumed->started;
    std::size_t number = 0;
    const std::string& text = resumed->position;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Position "7" goes on at page 7. A text such as "0" or "7x" leaves first_page at 1, which
    // reads everything under the kept filter again.
    if (ec == std::errc() && end == text.data() + text.size() && number > 0) first_page = number;
  } else {
    // Starting from the old cursor means that a run that finds no orders still has a time to hand
    // on.
    run.cursor = ctx.last_cursor;
  }
  // Every page carries the cursor the read started with, never the moving one.
  std::string filter;
  // A filter that moved along with run.cursor would change which orders match, and page 2 of the
  // new set would skip its first 100. An empty cursor sets no filter and reads all orders.
  if (since && !since->empty()) {
    // Encoding matters for a time with an offset: a bare "+" in a query would be read as a blank.
    filter = "&modified_after=" + http::percent_encode_component(*since) + "&dates_are_gmt=true";
  }
  std::vector<std::string> previous_ids;
  // A page that fails: the next run asks that page again.
  const auto failed = [&](std::size_t page,
                          IntegrationError error) -> IntegrationResult<SyncOutcome> {
    // Page 1 needs no position, since a run without one starts there anyway. A failure on page 7
    // keeps "7" with the filter, the latest time and the start of the read.
    if (page > 1) {
      keep_failed_run_position(
          ctx, webshop_resume_cursor({std::to_string(page), since, run.cursor, started}));
    }
    return std::unexpected(std::move(error));
  };
  for (std::size_t page = first_page;; ++page) {
    // The cap counts the pages of this run, not of the whole read: with a cap of 5000, a run
    // resumed at page 5001 reads up to 10000 and leaves 10001 as the position. The test comes
    // before the request, so the position is always a page not yet asked for.
    if (page - first_page >= page_cap_) {
      SyncOutcome outcome;
      outcome.events_processed = run.events_processed;
      outcome.events_skipped = run.events_skipped;
      outcome.new_cursor = webshop_resume_cursor({std::to_string(page), since, run.cursor, started});
      outcome.note = std::string(kMoreToFetchNote);
      return outcome;
    }
    auto client = clients_.build(ProviderTimeoutGroup::Extended, *base);
    if (!client) return std::unexpected(std::move(client.error()));
    // Ascending by creation date puts orders placed during the read at the end, where they do not
    // shift the pages already read.
    const std::string path =
        "orders?per_page=100&page=" + std::to_string(page) + "&orderby=date&order=asc" + filter;
    auto answer = webshop_check_response(woo_get(*client, path, *creds), "WooCommerce", "/orders",
                                         std::nullopt);
    if (!answer) return failed(page, std::move(answer.error()));
    auto doc = webshop_parse_body(answer->body);
    if (!doc) return failed(page, std::move(doc.error()));
    const core::json::Value orders = doc->root();
    if (!orders.is_array()) break;

    std::vector<std::string> ids;
    // The page is converted in full before its first order is stored, so the repeat check below
    // can still stop it without a write. doc has to stay alive until the store loop is done, since
    // that loop reads each element's raw text.
    std::vector<std::pair<core::json::Value, WebshopOrder>> page_orders;
    for (core::json::Value element : orders.children()) {
      auto order = woocommerce_order(element);
      if (!order) continue;
      ids.push_back(order->external_id);
      page_orders.emplace_back(element, std::move(*order));
    }
    // A shop that ignores the page number answers the same page for ever.
    if (page > first_page && !ids.empty() && ids == previous_ids) {
      return std::unexpected(IntegrationError::provider(
          "WooCommerce /orders: page " + std::to_string(page) + " repeats the page before it"));
    }
    for (const auto& [element, order] : page_orders) {
      auto stored = store_webshop_order(ctx, webshop_compact_json(element.raw()), order, config,
                                        currency, kWooId, run);
      // Orders stored before the failure stay stored. The next run reads the page again and meets
      // them by their unique event keys.
      if (!stored) return failed(page, std::move(stored.error()));
    }
    // Counts the elements received, not the orders converted: a full page with one unusable id
    // still has 100 and the read goes on.
    if (orders.size() < kWooPageSize) break;
    // Saves a request when the last page is full: with 200 orders and a header of 2 the read stops
    // after page 2. Without the header, page 3 comes back empty and ends it.
    if (auto total = woo_total_pages(*answer); total && page >= *total) break;
    previous_ids = std::move(ids);
  }
  SyncOutcome outcome;
  outcome.events_processed = run.events_processed;
  outcome.events_skipped = run.events_skipped;
  // The start less the overlap is the upper limit: for a read begun at 12:00:00, an order updated
  // at 12:03:00 still gives a cursor of 11:55:00.
  outcome.new_cursor = webshop_next_cursor(run, started, WebshopTimeForm::GmtWithoutOffset);
  // The read that finishes a resumed one always replaces its cursor: the
  // empty cursor reads everything.
  if (resumed && !outcome.new_cursor) outcome.new_cursor = std::string();
  return outcome;
}

}  // namespace tallvane::integrations
