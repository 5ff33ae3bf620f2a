/*
 * Turns Stripe's JSON into the plain values the bookings use. Small readers fetch one member each
 * and answer with an empty or default value when it is missing or of another type, so odd input
 * does not throw. stripe_charge_facts and stripe_payout_facts combine them, taking the currency
 * first because it decides how the minor units are scaled.
 */
#include "integrations/stripe/stripe_objects.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "core/text.hpp"
#include "core/timestamp.hpp"

namespace tallvane::integrations::stripe {

namespace {

// The currencies Stripe counts in whole units.
constexpr std::array<std::string_view, 16> kZeroDecimalCurrencies = {
    "BIF", "CLP", "DJF", "GNF", "JPY", "KMF", "KRW", "MGA",
    "PYG", "RWF", "UGX", "VND", "VUV", "XAF", "XOF", "XPF"};

std::string stripe_member_string(const core::json::Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  // The type is tested before get, which would throw on a null or a number.
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string stripe_currency_of(const core::json::Json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("currency");
    if (it != payload.end() && it->is_string())
      return core::ascii_uppercase(it->get<std::string>());
  }
  // Reached when the member is absent or not text; an empty text is kept as it is.
  return "EUR";
}

}  // namespace

StripeListPage parse_stripe_list_page(const core::json::Json& answer) {
  StripeListPage page;
  if (!answer.is_object()) return page;
  if (auto data = answer.find("data"); data != answer.end()) {
    page.items = collect_provider_list_items(*data);
  }
  auto more = answer.find("has_more");
  // A position needs both has_more as a real boolean true and at least one item, because it is the
  // id of the last item. Without one, next_cursor stays empty.
  if (more != answer.end() && more->is_boolean() && more->get<bool>() && !page.items.empty()) {
    page.next_cursor = page.items.back().id;
  }
  return page;
}

core::Decimal stripe_amount_to_decimal(std::int64_t minor, std::string_view currency) {
  // The table holds upper-case codes, so "jpy" has to be raised before the search.
  const std::string upper = core::ascii_uppercase(currency);
  const bool whole = std::find(kZeroDecimalCurrencies.begin(), kZeroDecimalCurrencies.end(),
                               upper) != kZeroDecimalCurrencies.end();
  const bool negative = minor < 0;
  // The magnitude of INT64_MIN does not fit an int64: take it unsigned.
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(minor) + 1 : static_cast<std::uint64_t>(minor);
  // The second 0 or 2 is the number of decimals: -1999 in EUR has magnitude 1999 and gives -19.99,
  // while 500 in JPY stays 500.
  auto value = core::Decimal::from_parts(negative, core::uint128_t{magnitude}, whole ? 0 : 2);
  return value.value_or(core::Decimal());  // an int64 always fits 96 bits
}

std::optional<std::int64_t> stripe_integer_at(const core::json::Json& object,
                                              std::string_view pointer) {
  const core::json::Json* at = &object;
  std::size_t pos = 0;
  // Takes one "/name" per turn. For "/balance_transaction/net" the first turn finds the next "/"
  // at 20 and enters balance_transaction; the second finds none, reads net and stops. Only object
  // members are followed, not array positions.
  while (pos < pointer.size()) {
    if (pointer[pos] != '/') return std::nullopt;
    const std::size_t end = pointer.find('/', pos + 1);
    const std::string key(pointer.substr(
        pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1));
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
    if (end == std::string_view::npos) break;
    pos = end;
  }
  // is_number_integer is also true for unsigned numbers, and the parser stores non-negative
  // integers as unsigned. They are kept for the branch below, which checks the range before
  // converting.
  if (at->is_number_integer() && !at->is_number_unsigned()) return at->get<std::int64_t>();
  if (at->is_number_unsigned()) {
    const auto u = at->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::string stripe_time_text(const std::optional<std::int64_t>& seconds) {
  if (!seconds) return {};
  // For example, 1714521600 becomes "2024-05-01T00:00:00+00:00".
  auto t = core::Timestamp::from_unix(*seconds);
  if (!t) return {};
  return t->to_rfc3339();
}

StripeChargeFacts stripe_charge_facts(std::string id, const core::json::Json& payload) {
  StripeChargeFacts f;
  f.id = std::move(id);
  f.currency = stripe_currency_of(payload);
  f.description = stripe_member_string(payload, "description");
  f.amount =
      stripe_amount_to_decimal(stripe_integer_at(payload, "/amount").value_or(0), f.currency);
  // When balance_transaction is only an id text and not an object, the lookup finds nothing and
  // net_amount stays empty, which differs from a net of zero.
  if (auto net = stripe_integer_at(payload, "/balance_transaction/net")) {
    f.net_amount = stripe_amount_to_decimal(*net, f.currency);
  }
  f.created = stripe_time_text(stripe_integer_at(payload, "/created"));
  if (payload.is_object()) {
    if (auto it = payload.find("metadata"); it != payload.end()) f.metadata = *it;
  }
  return f;
}

StripePayoutFacts stripe_payout_facts(const core::json::Json& payload) {
  StripePayoutFacts f;
  f.reference = stripe_member_string(payload, "statement_descriptor");
  f.currency = stripe_currency_of(payload);
  f.amount =
      stripe_amount_to_decimal(stripe_integer_at(payload, "/amount").value_or(0), f.currency);
  f.arrival = stripe_time_text(stripe_integer_at(payload, "/arrival_date"));
  return f;
}

}  // namespace tallvane::integrations::stripe
