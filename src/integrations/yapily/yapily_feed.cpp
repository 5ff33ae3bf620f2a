/*
 * Turns the bank transactions in Yapily's answers into the common feed records and supplies what
 * psd2::import_feed needs to fetch them. sync reads the credentials once and passes two callbacks:
 * one builds the request for an account and an optional cursor, the other parses a page into
 * transactions and the next cursor. test_connection uses the same credentials and header for a
 * single request and stores nothing.
 */
#include "integrations/yapily/yapily_feed.hpp"

#include <utility>

#include "core/logging.hpp"
#include "http_client/client.hpp"
#include "integrations/yapily/yapily_auth.hpp"

namespace tallvane::integrations::yapily {

namespace {

using core::json::Value;

// The first of two members that is present decides: its text when it is a
// string, else the empty text; none when neither is present.
std::optional<std::string> first_present(Value v, std::initializer_list<std::string_view> first,
                                         std::initializer_list<std::string_view> second) {
  // A member of the wrong type still ends the search: description 5 with reference "rent" gives
  // the empty text, not "rent".
  for (const auto& path : {first, second}) {
    auto member = core::json::member_at(v, path);
    if (!member) continue;
    if (!member->is_string()) return std::string();
    auto text = member->string();
    return text ? std::move(*text) : std::string();
  }
  return std::nullopt;
}

// The connection is needed only to resolve the base address and is given back on return, before a
// request goes out.
IntegrationResult<YapilyCredentials> yapily_credentials_of(const ProviderContext& ctx) {
  auto conn = ctx.pool.acquire();
  if (!conn) return std::unexpected(IntegrationError::storage(conn.error().display()));
  return read_yapily_credentials(**conn, ctx.credentials, ctx.config);
}

}  // namespace

// A transaction needs a text id and a readable amount; without either it is dropped. The other
// fields may be missing and get an empty text, no value or a default.
std::optional<psd2::BankFeedTransaction> parse_yapily_transaction(Value transaction) {
  psd2::BankFeedTransaction out;
  auto id = core::json::string_at(transaction, {"id"});
  if (!id) return std::nullopt;
  out.external_id = std::move(*id);
  // The amount as written: a number under "transactionAmount" (or the
  // member "amount"), else the member "amount" as a text in number notation.
  std::optional<Value> taken = core::json::member_at(transaction, {"transactionAmount", "amount"});
  if (!taken) taken = core::json::member_at(transaction, {"amount"});
  std::optional<core::Decimal> amount;
  // The top-level "amount" may be a number or a text, so -12.50 and "-12.50" give the same result.
  // A number under "transactionAmount" wins over both.
  if (taken && taken->is_number()) {
    amount = psd2::read_json_amount(*taken);
  } else if (auto member = core::json::member_at(transaction, {"amount"});
             member && member->is_string()) {
    amount = psd2::read_json_amount(*member);
  }
  if (!amount) return std::nullopt;
  out.amount = *amount;
  out.description = first_present(transaction, {"description"}, {"reference"}).value_or("");
  // The value is kept as sent, so it can be a plain date or a date with a time.
  out.booking_date = first_present(transaction, {"date"}, {"bookingDateTime"}).value_or("");
  // The other party: who was paid for money out, who paid for money in (the
  // other member names the account holder). The first present decides.
  const bool paid_out = out.amount.is_negative();
  const std::string_view first = paid_out ? "payeeDetails" : "payerDetails";
  const std::string_view second = paid_out ? "payerDetails" : "payeeDetails";
  // A name that is present but not text leaves the counterparty unset. Going on to the second
  // member could put the account holder's own name there.
  if (core::json::member_at(transaction, {first, "name"})) {
    out.counterparty_name = core::json::string_at(transaction, {first, "name"});
  } else if (core::json::member_at(transaction, {second, "name"})) {
    out.counterparty_name = core::json::string_at(transaction, {second, "name"});
  }
  // Here an unreadable value does not end the search: the currency beside the amount is tried
  // first, then the top-level one, then EUR.
  std::optional<std::string> currency =
      core::json::string_at(transaction, {"transactionAmount", "currency"});
  if (!currency) currency = core::json::string_at(transaction, {"currency"});
  out.currency = psd2::feed_currency(currency.value_or("EUR"));
  return out;
}

// An element that does not parse is left out without failing the page. The next cursor is read
// separately, so a page without usable transactions can still lead to a following one.
psd2::FeedPage parse_yapily_transactions_page(Value page) {
  psd2::FeedPage out;
  if (auto list = core::json::member_at(page, {"data"}); list && list->is_array()) {
    for (Value element : list->children()) {
      if (auto transaction = parse_yapily_transaction(element)) {
        out.transactions.push_back(std::move(*transaction));
      }
    }
  }
  // An empty text counts as no further page.
  if (auto next = core::json::string_at(page, {"meta", "pagination", "next"});
      next && !next->empty()) {
    out.next = std::move(*next);
  }
  return out;
}

std::vector<FieldDescriptor> YapilyProvider::credential_fields() const {
  return {FieldDescriptor::text("application_id", "integrations.field.application_id"),
          FieldDescriptor::password("application_secret", "integrations.field.application_secret")};
}

IntegrationResult<void> YapilyProvider::test_connection(const ProviderContext& ctx) const {
  auto credentials = yapily_credentials_of(ctx);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  const http::Client client(settings_.options);
  http::Headers headers;
  headers.set("Authorization", yapily_basic_auth_header(*credentials));
  auto answer = client.get(credentials->base_url + "/me", std::move(headers));
  if (!answer) return std::unexpected(IntegrationError::network(answer.error().message));
  if (answer->ok()) return {};
  // A 401 means that the application id or secret was refused, so it is reported as
  // InvalidCredentials; other failing statuses become a status error.
  if (answer->status == 401) {
    return std::unexpected(
        IntegrationError::invalid_credentials("Yapily wees de application credentials af (401)"));
  }
  const std::string_view secrets[] = {credentials->application_secret};
  return std::unexpected(psd2::psd2_status_error("Yapily /me", *answer, secrets));
}

IntegrationResult<SyncOutcome> YapilyProvider::sync(const ProviderContext& ctx) const {
  auto credentials = yapily_credentials_of(ctx);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  // The request callback holds this by reference, so credentials must live until import_feed
  // returns. A source kept beyond sync would point at a destroyed object.
  const YapilyCredentials& app = *credentials;
  psd2::FeedSource source{
      "yapily", "Yapily",
      [&app](const psd2::ActiveConsent& active, const std::optional<std::string>& cursor) {
        // The account id is encoded as one path segment: "a/b" becomes "a%2Fb" and cannot change
        // the path.
        psd2::FeedRequest request{app.base_url + "/accounts/" +
                                      http::percent_encode_component(active.bank_id) +
                                      "/transactions?limit=100",
                                  {}};
        // Joined with "&" because the address already has its query from "?limit=100"; without a
        // cursor the request asks for the first page.
        if (cursor) request.url += "&cursor=" + http::percent_encode_component(*cursor);
        request.headers.set("Authorization", yapily_basic_auth_header(app));
        // Each request carries two proofs: the Basic header identifies the application, and this
        // one carries the access token of the active consent.
        request.headers.set("consent", active.access_token);
        request.secrets.push_back(app.application_secret);
        return request;
      },
      &parse_yapily_transactions_page};
  return psd2::import_feed(ctx, settings_, source);
}

}  // namespace tallvane::integrations::yapily
