/*
 * Turns a shop's settings into an API address and its order pages into stored order events. A run
 * resolves the token and the address first, before any request is sent, then loops: ask a page,
 * check the answer, store its orders, take the next position from the Link header. The position,
 * the filter, the latest cursor and the start time travel together, so a run cut short by the cap
 * or by a failing page can be continued by the next one. The helpers for the link and the order
 * work on their arguments alone; the run state lives in local variables of the sync.
 */
#include "integrations/shopify/shopify_provider.hpp"

#include <set>
#include <utility>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "http_client/client.hpp"
#include "http_client/headers.hpp"
#include "integrations/base_url.hpp"
#include "integrations/resume_cursor.hpp"

namespace tallvane::integrations {

namespace {

// The same text as ShopifyProvider::id(); it selects the base address setting and is passed along
// with each stored order.
constexpr std::string_view kShopifyId = "shopify";

// Settings that do not read give a default ShopifyConfig instead of an error, so callers have to
// check the fields they need.
ShopifyConfig shopify_config(const core::json::Json& config) {
  const core::json::Document doc = core::json::Document::parse(config.dump());
  auto read = read_ShopifyConfig(doc.root());
  return read ? std::move(*read) : ShopifyConfig{};
}

// DNS labels joined by single dots.
bool shopify_is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // At the last label `dot` is npos; the length `dot - start` is then larger than what is left,
  // and substr cuts it to the end of the host.
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    if (!http::is_dns_label(host.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A missing, non-text or empty token ends the run here, before an address is looked up or a
// request is made.
IntegrationResult<std::string> shopify_token(const ProviderContext& ctx) {
  const auto& creds = ctx.credentials;
  if (creds.is_object()) {
    auto it = creds.find("access_token");
    if (it != creds.end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::unexpected(IntegrationError::invalid_credentials("access_token missing"));
}

// The borrowed connection is held only while the address is worked out, not during the requests
// that follow.
IntegrationResult<std::string> shopify_base_for(const ProviderContext& ctx) {
  auto conn = ctx.pool.acquire();
  if (!conn) return std::unexpected(IntegrationError::storage(conn.error().display()));
  return shopify_base_url(**conn, ctx.config);
}

// `path` is relative, such as "shop.json": the client was built with the shop's base address. The
// token goes in a header, so it does not appear in the URL.
http::ClientResult shopify_get(const http::Client& client, std::string path,
                               const std::string& token) {
  http::ClientRequest request;
  request.url = std::move(path);
  request.headers.set("X-Shopify-Access-Token", token);
  return client.send(std::move(request));
}

// Printable ASCII (the blank included) and tabs only.
bool shopify_printable(std::string_view value) {
  // The cast keeps bytes from 0x80 up from comparing as negative numbers where char is signed.
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return false;
  }
  return true;
}

}  // namespace

IntegrationResult<std::string> shopify_base_url(storage::Connection& conn,
                                                const core::json::Json& config) {
  const ShopifyConfig read = shopify_config(config);
  // A mock address wins outright: `shop_domain` is then neither required nor checked.
  if (read.mock_base_url && !read.mock_base_url->empty()) {
    return provider_base_url(conn, kShopifyId, read.mock_base_url);
  }
  if (!read.shop_domain || read.shop_domain->empty()) {
    return std::unexpected(IntegrationError::config("shop_domain missing"));
  }
  std::string_view domain = *read.shop_domain;
  while (domain.starts_with("https://")) domain.remove_prefix(8);
  while (domain.starts_with("http://")) domain.remove_prefix(7);
  while (domain.ends_with('/')) domain.remove_suffix(1);

  // The provider's shop-hosting domain is the installation's, not the user's.
  auto hosting = provider_base_url(conn, kShopifyId, std::nullopt);
  if (!hosting) return std::unexpected(std::move(hosting.error()));
  const std::string hosting_host = http::url_host(*hosting);
  const std::string host = core::ascii_lowercase(domain);
  // The leading dot in the suffix makes the match end at a label border: under "myshopify.com",
  // "shop1.myshopify.com" passes and "notmyshopify.com" does not. The length test asks for
  // something before that dot: the hosting host has 13 characters, so 14 or fewer are refused. An
  // empty hosting host is refused first, as it would leave only "." to match.
  if (hosting_host.empty() || !shopify_is_host_name(host) ||
      host.size() <= hosting_host.size() + 1 || !host.ends_with("." + hosting_host)) {
    return std::unexpected(
        address_refused_error("shop_domain refused: not a shop host under " + hosting_host));
  }
  std::string base = "https://" + host + "/admin/api/" + std::string(kShopifyApiVersion);
  // The finished address must also pass the general outbound check, though its host already passed
  // the shop check.
  if (auto allowed = http::check_outbound_url(base); !allowed) {
    return std::unexpected(address_refused_error("shop_domain refused: " + allowed.error()));
  }
  return base;
}

// Walks the comma-separated entries and reads only one marked next. From `<...?page_info=AAA>;
// rel="previous", <...?limit=100&page_info=BBB>; rel="next"` the first entry is passed over and
// the second gives "BBB".
std::optional<std::string> shopify_next_page_info(std::string_view link) {
  std::size_t start = 0;
  while (start <= link.size()) {
    std::size_t comma = link.find(',', start);
    if (comma == std::string_view::npos) comma = link.size();
    const std::string_view piece = http::trim_ows(link.substr(start, comma - start));
    // After the last entry `start` becomes size + 1, which ends the loop.
    start = comma + 1;
    if (piece.find("rel=\"next\"") == std::string_view::npos) continue;
    const std::size_t open = piece.find('<');
    const std::size_t close = piece.find('>');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
      return std::nullopt;
    }
    const std::string_view address = piece.substr(open + 1, close - open - 1);
    const std::size_t question = address.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = address.substr(question + 1);
    while (true) {
      const std::size_t amp = query.find('&');
      const std::string_view part = query.substr(0, amp);
      // Matching at the start of a parameter keeps a name that merely ends in "page_info" from
      // counting; 10 is the length of "page_info=".
      if (part.starts_with("page_info=")) return std::string(part.substr(10));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return std::nullopt;
}

std::optional<WebshopOrder> shopify_order(core::json::Value element) {
  auto id_value = core::json::member_at(element, {"id"});
  if (!id_value) return std::nullopt;
  auto id = webshop_integer_text(*id_value);
  if (!id) return std::nullopt;
  WebshopOrder order;
  order.external_id = *id;
  // The number shown falls back in steps: `name`, then `order_number` with "#" put before it (1001
  // gives "#1001"), then the id, so it is set even when the shop sends neither.
  if (auto name = core::json::string_at(element, {"name"})) {
    order.number = *name;
  } else if (auto number = core::json::member_at(element, {"order_number"});
             number && webshop_integer_text(*number)) {
    order.number = "#" + *webshop_integer_text(*number);
  } else {
    order.number = order.external_id;
  }
  order.date = core::json::string_at(element, {"created_at"}).value_or("");
  order.currency = core::json::string_at(element, {"currency"}).value_or("EUR");
  order.status = core::json::string_at(element, {"financial_status"}).value_or("");
  if (auto customer = core::json::member_at(element, {"customer"});
      customer && customer->is_object()) {
    // Trimming removes the joining blank when one of the names is missing; with both missing
    // nothing is left and `customer_name` stays unset.
    const std::string joined = core::json::string_at(*customer, {"first_name"}).value_or("") + " " +
                               core::json::string_at(*customer, {"last_name"}).value_or("");
    const std::string_view trimmed = core::trim(joined);
    if (!trimmed.empty()) order.customer_name = std::string(trimmed);
  }
  const WebshopAmount total = webshop_amount(element, "total_price");
  const WebshopAmount tax = webshop_amount(element, "total_tax");
  order.total = total.value;
  order.tax = tax.value;
  // The total has to be present as well as readable; for the tax only readability is asked.
  order.amounts_readable = total.present && total.readable && tax.readable;
  order.updated_at = core::json::string_at(element, {"updated_at"}).value_or("");
  return order;
}

std::vector<FieldDescriptor> ShopifyProvider::credential_fields() const {
  return {FieldDescriptor::password("access_token", "integrations.field.access_token")
              .with_placeholder("shpat_...")};
}

// `mock_base_url` is not offered as a field here, although shopify_base_url reads it from the same
// settings.
std::vector<FieldDescriptor> ShopifyProvider::config_fields() const {
  return {
      FieldDescriptor::text("shop_domain", "integrations.field.shop_domain")
          .with_help("integrations.help.shopify_shop_domain")
          .with_placeholder("mijnwinkel.myshopify.com"),
      FieldDescriptor::account("bank_webshop_account_id", "integrations.field.bank_webshop_account")
          .with_help("integrations.help.bank_webshop_account"),
      FieldDescriptor::account("default_revenue_account_id",
                               "integrations.field.default_revenue_account")
          .with_help("integrations.help.default_revenue_account"),
      FieldDescriptor::account("vat_account_id", "integrations.field.vat_account")
          .with_help("integrations.help.vat_account")};
}

// Takes the same token, address and client steps as a sync but stores nothing, so a wrong setting
// shows up here with the same error.
IntegrationResult<void> ShopifyProvider::test_connection(const ProviderContext& ctx) const {
  auto token = shopify_token(ctx);
  if (!token) return std::unexpected(std::move(token.error()));
  auto base = shopify_base_for(ctx);
  if (!base) return std::unexpected(std::move(base.error()));
  auto client = clients_.build(ProviderTimeoutGroup::Extended, *base);
  if (!client) return std::unexpected(std::move(client.error()));
  auto answer = webshop_check_response(shopify_get(*client, "shop.json", *token), "Shopify",
                                       "/shop.json", "Shopify wees het access-token af (401)");
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

IntegrationResult<SyncOutcome> ShopifyProvider::sync(const ProviderContext& ctx) const {
  auto token = shopify_token(ctx);
  if (!token) return std::unexpected(std::move(token.error()));
  auto base = shopify_base_for(ctx);
  if (!base) return std::unexpected(std::move(base.error()));
  const WebshopBookingConfig config = read_webshop_booking_config(ctx.config);
  const std::string currency = webshop_company_currency(ctx);

  // A run before this one stopped at the cap: this one goes on from there,
  // with the filter and the start of the read it continues.
  const std::optional<WebshopResume> resumed = read_webshop_resume(ctx.last_cursor);
  // The counts start at zero in a resumed run too, so each outcome reports that run's own events;
  // only the cursor is carried over.
  WebshopRunState run;
  std::optional<std::string> filter = ctx.last_cursor;
  // Taken before the first request. A resumed run replaces it with the start of the read it
  // continues, so one read keeps one start time over several runs.
  core::Timestamp started = core::system_clock().now();
  std::optional<std::string> page_info;
  if (resumed) {
    filter = resumed->filter;
    run.cursor = resumed->latest;
    started = resumed->started;
    page_info = resumed->position;
  } else {
    run.cursor = ctx.last_cursor;
  }
  std::set<std::string> seen_page_infos;
  bool restarted = false;
  // A page that fails: the next run asks that page again.
  const auto failed = [&](IntegrationError error) -> IntegrationResult<SyncOutcome> {
    // The captures are references, so this sees the values at the moment of failure. Without a
    // `page_info` the first page failed, and there is no position to keep.
    if (page_info) {
      keep_failed_run_position(ctx, webshop_resume_cursor({*page_info, filter, run.cursor, started}));
    }
    return std::unexpected(std::move(error));
  };
  for (std::size_t pages = 1;; ++pages) {
    // With a cap of 3, pages 1 to 3 are read and the fourth pass ends here, carrying the position
    // of the page not yet asked. Without a `page_info` the cap does not apply, so a fresh read
    // gets its first page.
    if (pages > page_cap_ && page_info) {
      SyncOutcome outcome;
      outcome.events_processed = run.events_processed;
      outcome.events_skipped = run.events_skipped;
      outcome.new_cursor = webshop_resume_cursor({*page_info, filter, run.cursor, started});
      outcome.note = std::string(kMoreToFetchNote);
      return outcome;
    }
    std::string path = "orders.json?limit=100";
    // Shopify accepts no other filters beside `page_info`, which already stands for the query it
    // came from; status and date therefore go only with the first page.
    if (page_info) {
      path += "&page_info=" + http::percent_encode_component(*page_info);
    } else {
      // Without this Shopify lists open orders only, and closed or cancelled ones would be missed.
      path += "&status=any";
      // The filter is the cursor the read started with, never the moving one.
      if (filter && !filter->empty()) {
        path += "&updated_at_min=" + http::percent_encode_component(*filter);
      }
    }
    auto client = clients_.build(ProviderTimeoutGroup::Extended, *base);
    if (!client) return std::unexpected(std::move(client.error()));
    auto sent = shopify_get(*client, std::move(path), *token);
    // Only the first request of a resumed run can restart the read, and only once; later on the
    // same answer is handled as an ordinary failure.
    if (resumed && !restarted && pages == 1 && position_unknown_answer(sent)) {
      // The shop no longer knows the stored page: the read starts again from
      // its first page (what was stored is skipped as stored).
      page_info.reset();
      restarted = true;
      // The loop's increment makes this 1 again, so the refused request does not count towards the
      // cap.
      pages = 0;
      continue;
    }
    auto answer = webshop_check_response(std::move(sent), "Shopify", "/orders.json", std::nullopt);
    if (!answer) return failed(std::move(answer.error()));
    std::optional<std::string> link;
    // A header with other characters is treated as absent, which makes this page the last one of
    // the read.
    if (auto header = answer->headers.get("link"); header && shopify_printable(*header)) {
      link = std::string(*header);
    }
    auto doc = webshop_parse_body(answer->body);
    if (!doc) return failed(std::move(doc.error()));
    const auto orders = core::json::member_at(doc->root(), {"orders"});
    if (!orders || !orders->is_array() || orders->size() == 0) break;
    for (core::json::Value element : orders->children()) {
      auto order = shopify_order(element);
      // An order without a usable id is passed over without failing the page or changing the
      // counts.
      if (!order) continue;
      auto stored = store_webshop_order(ctx, webshop_compact_json(element.raw()), *order, config,
                                        currency, kShopifyId, run);
      if (!stored) return failed(std::move(stored.error()));
    }
    // Moves on only after the whole page is stored. Until then `page_info` names the page in hand,
    // which is what `failed` relies on to have it asked again.
    page_info = link ? shopify_next_page_info(*link) : std::nullopt;
    if (!page_info) break;
    // A position seen before would send the read round in a circle until the cap. This error does
    // not go through `failed`, so no position is kept for it.
    if (!seen_page_infos.insert(*page_info).second) {
      return std::unexpected(
          IntegrationError::provider("Shopify /orders.json: a page_info came twice"));
    }
  }
  SyncOutcome outcome;
  outcome.events_processed = run.events_processed;
  outcome.events_skipped = run.events_skipped;
  outcome.new_cursor = webshop_next_cursor(run, started, WebshopTimeForm::Rfc3339);
  // The read that finishes a resumed one always replaces its cursor: the
  // empty cursor reads everything.
  if (resumed && !outcome.new_cursor) outcome.new_cursor = std::string();
  return outcome;
}

}  // namespace tallvane::integrations
