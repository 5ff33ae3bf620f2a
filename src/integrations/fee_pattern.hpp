// integrations — how a payment draft books the payment provider's fee: inside
// the payment booking (the balance account gets the net amount, a fee line the
// fee) or not at all, leaving the fee to a booking of its own.
// Thread-safety: plain values and stateless functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json_reader.hpp"

namespace tallvane::integrations {

enum class FeePattern : std::uint8_t { InBooking, Separate };

// "in_booking", "separate".
std::string_view to_string(FeePattern pattern);

// The name as a string, or {"name": null}; names compared exactly. Anything
// else is refused.
core::json::Result<FeePattern> read_json(core::json::Value v, core::json::Tag<FeePattern>);
inline core::json::Result<FeePattern> deserialize_fee_pattern(core::json::Value v) {
  return read_json(v, core::json::Tag<FeePattern>{});
}

}  // namespace tallvane::integrations
