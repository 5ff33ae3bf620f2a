// A payment connector for tests, registered under a catalogue kind: it reads
// a FakeProvider feed of payments (GET /payments?limit=<page>&after=<cursor>,
// bearer `api_key`) through the product's client and response ladder, drafts
// each payment with the real payment builder and the integration's booking
// record, and stores each page with the page writer, its cursor with it.
// test_connection asks GET /methods. A fail point may be set: it is called
// inside a page's transaction after each row ("row", page, row) and after a
// page is stored ("page", page, 0), pages counted from 1 per sync.
// Header only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/json_write.hpp"
#include "http_client/client.hpp"
#include "integrations/base_url.hpp"
#include "integrations/booking_configs.hpp"
#include "integrations/draft_builders.hpp"
#include "integrations/event_writer.hpp"
#include "integrations/match_result.hpp"
#include "integrations/provider.hpp"
#include "integrations/provider_client.hpp"

namespace tallvane::testing {

// One payment item as the fake serves it.
inline core::json::Json fake_payment(const std::string& id, const std::string& amount,
                                     const std::string& net_amount, const std::string& paid_at,
                                     const std::string& description) {
  // Status is always "paid", so the connector's draft_row turns such an item into the event type
  // "payment.paid". Amounts stay text, because draft_row reads string values only.
  return {{"id", id},           {"status", "paid"},
          {"amount", amount},   {"net_amount", net_amount},
          {"paid_at", paid_at}, {"description", description}};
}

// sync and test_connection share client_for and authorised, so both reach the same base URL with
// the same key. The object itself holds no sync position: that arrives in ctx.last_cursor and
// leaves in the outcome's new_cursor, and one connector can run several syncs in turn.
class PagedPaymentConnector final : public integrations::IntegrationProvider {
 public:
  using FailPoint = std::function<void(std::string_view where, int page, std::size_t row)>;

  // The id is more than a label: client_for looks up the base URL with it, and sync hands it to
  // the page writer. page_size is sent as the feed's limit parameter.
  explicit PagedPaymentConnector(std::string id = "mollie",
                                 integrations::ProviderClientFactory clients = {},
                                 std::size_t page_size = 250)
      : id_(std::move(id)), clients_(std::move(clients)), page_size_(page_size) {}

  // Set this before sync starts, as nothing guards the member against a running sync. An empty
  // function switches the calls off again.
  void set_fail_point(FailPoint fail_point) { fail_point_ = std::move(fail_point); }

  // The view points into id_, so it must not outlive the connector.
  std::string_view id() const override { return id_; }
  std::string_view api_version() const override { return "v2"; }
  std::string_view docs_url() const override { return "https://payments.invalid/docs"; }
  std::vector<integrations::FieldDescriptor> credential_fields() const override { return {}; }
  bool supports_sandbox() const override { return false; }

  integrations::IntegrationResult<void> test_connection(
      const integrations::ProviderContext& ctx) const override {
    auto client = client_for(ctx);
    if (!client) return std::unexpected(client.error());
    const integrations::ProviderCall call{"Payments", "/methods",
                                          "Betaaldienst wees de API-key af (401)"};
    auto answer =
        integrations::check_provider_response(client->send(authorised(ctx, "methods")), call);
    if (!answer) return std::unexpected(answer.error());
    return {};
  }

  integrations::IntegrationResult<integrations::SyncOutcome> sync(
      const integrations::ProviderContext& ctx) const override {
    using integrations::IntegrationError;
    // Loaded ahead of the client, so an unusable booking config ends the sync before any request
    // goes out.
    auto config = integrations::load_mollie_booking_config(ctx.config.dump());
    if (!config) return std::unexpected(config.error());
    auto client = client_for(ctx);
    if (!client) return std::unexpected(client.error());

    integrations::SyncOutcome outcome;
    // Without a stored cursor the first request carries no after parameter and the feed answers
    // from its start.
    std::optional<std::string> after = ctx.last_cursor;
    for (int page_nr = 1;; ++page_nr) {
      std::string path = "payments?limit=" + std::to_string(page_size_);
      // A cursor is a payment id of any shape. Unencoded, an id such as "a&b" would end the
      // parameter at "a"; encoded it travels as "a%26b".
      if (after) path += "&after=" + http::percent_encode_component(*after);
      const integrations::ProviderCall call{"Payments", "/payments", std::nullopt};
      auto page = integrations::provider_json(client->send(authorised(ctx, path)), call);
      if (!page) return std::unexpected(page.error());
      // The object test comes first because looking up a key makes sense only on an object.
      if (!page->is_object() || !(*page)["items"].is_array()) {
        return std::unexpected(IntegrationError::provider("Payments /payments: no items"));
      }
      // The whole page is drafted before any of it is written. One unreadable payment on page 3
      // therefore ends the sync with nothing of page 3 stored, while pages 1 and 2 were already
      // written.
      std::vector<integrations::EventRow> rows;
      for (const auto& item : (*page)["items"]) {
        auto row = draft_row(item, *config);
        if (!row) return std::unexpected(row.error());
        rows.push_back(std::move(*row));
      }
      integrations::PageWriteOptions options;
      // The cursor is taken from the last row built, not from the feed's "next". An empty page
      // leaves it unset, so neither `after` nor new_cursor moves.
      if (!rows.empty()) options.cursor = rows.back().external_id;
      // The hook is installed only when there is something to call, since calling an empty
      // std::function throws. page_nr is captured by value and stays that of the page being
      // written.
      if (fail_point_) {
        options.after_row = [this, page_nr](std::size_t row) { fail_point_("row", page_nr, row); };
      }
      auto written = integrations::write_event_page(ctx, id_, rows, options);
      if (!written) return std::unexpected(written.error());
      // Runs once the write has succeeded. If the fail point throws here, the page is already
      // written but the caller gets no outcome, as if the program had stopped between two pages.
      if (fail_point_) fail_point_("page", page_nr, 0);
      outcome.events_processed += static_cast<std::uint64_t>(written->inserted);
      outcome.events_skipped += static_cast<std::uint64_t>(written->skipped);
      // Both cursors move together and only after a successful write. If the last row of page 1 is
      // "p250", the next request asks for after=p250, and new_cursor is "p250" should that page be
      // the last.
      if (options.cursor) outcome.new_cursor = after = options.cursor;
      // Tested after the write so that the last page is stored too. The value of "next" serves
      // only as a sign that more follows.
      if ((*page)["next"].is_null()) break;
    }
    return outcome;
  }

 private:
  // Builds a new client on each call. The pool handle is local to this function, so sync doesn't
  // keep it while it waits for the provider's answers.
  integrations::IntegrationResult<http::Client> client_for(
      const integrations::ProviderContext& ctx) const {
    std::optional<std::string> mock;
    // A mock_base_url that is not a string counts as absent and raises no error.
    if (ctx.config.is_object() && ctx.config.contains("mock_base_url") &&
        ctx.config["mock_base_url"].is_string()) {
      mock = ctx.config["mock_base_url"].get<std::string>();
    }
    auto conn = ctx.pool.acquire();
    if (!conn) {
      return std::unexpected(integrations::IntegrationError::storage(conn.error().display()));
    }
    auto base = integrations::provider_base_url(**conn, id_, mock);
    if (!base) return std::unexpected(base.error());
    return clients_.build(integrations::ProviderTimeoutGroup::Standard, *base);
  }

  // A missing or non-string api_key becomes an empty token and the request is still built, so it
  // is the server's answer, not this function, that reports the bad key.
  static http::ClientRequest authorised(const integrations::ProviderContext& ctx,
                                        std::string path) {
    http::ClientRequest request;
    request.url = std::move(path);
    const auto& creds = ctx.credentials;
    request.auth = http::BearerAuth{creds.is_object() && creds.contains("api_key") &&
                                            creds["api_key"].is_string()
                                        ? creds["api_key"].get<std::string>()
                                        : std::string()};
    return request;
  }

  // Turns one feed item into a row for the page writer, or into a provider error that makes sync
  // give up the page.
  static integrations::IntegrationResult<integrations::EventRow> draft_row(
      const core::json::Json& item, const integrations::MollieBookingConfig& config) {
    // Absent keys and values of another type both read as "". An amount sent as the JSON number
    // 12.5 thus reaches the decimal parser as an empty string, not as 12.5.
    const auto text = [&](const char* key) {
      return item.contains(key) && item[key].is_string() ? item[key].get<std::string>()
                                                         : std::string();
    };
    auto amount = core::Decimal::parse(text("amount"));
    auto net = core::Decimal::parse(text("net_amount"));
    // Only the id and the two amounts are required. A missing description or paid_at goes into the
    // draft source as an empty string.
    if (text("id").empty() || !amount || !net) {
      return std::unexpected(
          integrations::IntegrationError::provider("Payments: unreadable payment"));
    }
    const integrations::PaymentDraftSource source{text("id"), text("description"), text("paid_at"),
                                                  *amount, *net};
    // No matching is tried here. The same "no match" result goes to the draft builder and to the
    // event, which keeps the two in agreement.
    const auto match = integrations::no_match_result();
    // The item's full JSON goes along with the draft, including fields that draft_row doesn't
    // read.
    return integrations::draft_event(
        text("id"), "payment." + text("status"), item.dump(), match,
        integrations::build_mollie_payment_draft(source, match, config));
  }

  std::string id_;
  integrations::ProviderClientFactory clients_;
  std::size_t page_size_;
  FailPoint fail_point_;
};

}  // namespace tallvane::testing
