#include "integrations/tink/tink_feed.hpp"

#include <charconv>
#include <cstdint>
#include <utility>

#include "core/logging.hpp"
#include "http_client/client.hpp"
#include "integrations/tink/tink_link.hpp"

namespace tallvane::integrations::tink {

namespace {

using core::json::Value;

// "+" or "-", then digits, nothing else, within 64 bits.
std::optional<std::int64_t> tink_unscaled(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (fault != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// "+" then digits, or digits, within 32 bits; 2 otherwise.
std::uint32_t tink_scale(const std::optional<std::string>& text) {
  if (!text) return 2;
  std::string_view digits = *text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return 2;
  std::uint32_t scale = 0;
  const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), scale);
  if (fault != std::errc() || end != digits.data() + digits.size()) return 2;
  return scale;
}

// The first text of `paths` that is present as a string.
std::optional<std::string> first_text(
    Value v, std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (const auto& path : paths) {
    if (auto text = core::json::string_at(v, path)) return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<psd2::BankFeedTransaction> parse_tink_transaction(Value transaction) {
  psd2::BankFeedTransaction out;
  auto id = core::json::string_at(transaction, {"id"});
  if (!id) return std::nullopt;
  out.external_id = std::move(*id);
  auto unscaled_text = core::json::string_at(transaction, {"amount", "value", "unscaledValue"});
  if (!unscaled_text) return std::nullopt;
  const auto unscaled = tink_unscaled(*unscaled_text);
  if (!unscaled) return std::nullopt;
  const std::uint32_t scale =
      tink_scale(core::json::string_at(transaction, {"amount", "value", "scale"}));
  // A scale beyond the decimal type's 28 places names no amount: skipped.
  const bool negative = *unscaled < 0;
  const auto magnitude =
      negative ? 0 - static_cast<std::uint64_t>(*unscaled) : static_cast<std::uint64_t>(*unscaled);
  auto amount = core::Decimal::from_parts(negative, magnitude, scale);
  if (!amount) return std::nullopt;
  out.amount = *amount;
  out.description =
      first_text(transaction, {{"descriptions", "display"}, {"description"}}).value_or("");
  out.booking_date = first_text(transaction, {{"dates", "booked"}, {"date"}}).value_or("");
  // The counterparty is a name (Tink's transaction identifier is none): who
  // was paid for money out, who paid for money in.
  out.counterparty_name = negative ? first_text(transaction, {{"counterparties", "payee", "name"},
                                                              {"counterparties", "payer", "name"}})
                                   : first_text(transaction, {{"counterparties", "payer", "name"},
                                                              {"counterparties", "payee", "name"}});
  out.currency =
      psd2::feed_currency(core::json::string_at(transaction, {"amount", "currencyCode"}));
  return out;
}

psd2::FeedPage parse_tink_transactions_page(Value page) {
  psd2::FeedPage out;
  if (auto list = core::json::member_at(page, {"transactions"}); list && list->is_array()) {
    for (Value element : list->children()) {
      if (auto transaction = parse_tink_transaction(element)) {
        out.transactions.push_back(std::move(*transaction));
      }
    }
  }
  if (auto token = core::json::string_at(page, {"nextPageToken"}); token && !token->empty()) {
    out.next = std::move(*token);
  }
  return out;
}

std::vector<FieldDescriptor> TinkProvider::credential_fields() const {
  return {FieldDescriptor::text("client_id", "integrations.field.client_id"),
          FieldDescriptor::password("client_secret", "integrations.field.client_secret")};
}

namespace {

IntegrationResult<TinkClient> tink_client_of(const ProviderContext& ctx) {
  auto conn = ctx.pool.acquire();
  if (!conn) return std::unexpected(IntegrationError::storage(conn.error().display()));
  return read_tink_credentials(**conn, ctx.credentials, ctx.config);
}

}  // namespace

IntegrationResult<void> TinkProvider::test_connection(const ProviderContext& ctx) const {
  auto client = tink_client_of(ctx);
  if (!client) return std::unexpected(std::move(client.error()));
  return {};
}

IntegrationResult<SyncOutcome> TinkProvider::sync(const ProviderContext& ctx) const {
  auto client = tink_client_of(ctx);
  if (!client) return std::unexpected(std::move(client.error()));
  const std::string api_base = client->api_base;
  psd2::FeedSource source{
      "tink", "Tink",
      [&api_base](const psd2::ActiveConsent& active, const std::optional<std::string>& token) {
        psd2::FeedRequest request{api_base + "/data/v2/transactions?accountIdIn=" +
                                      http::percent_encode_component(active.bank_id) +
                                      "&pageSize=100",
                                  {}};
        if (token) request.url += "&pageToken=" + http::percent_encode_component(*token);
        request.headers.set("Authorization", "Bearer " + active.access_token);
        return request;
      },
      &parse_tink_transactions_page};
  return psd2::import_feed(ctx, settings_, source);
}

}  // namespace tallvane::integrations::tink
