// core::Decimal — exact decimal money and quantities.
//
// A value is sign * coefficient / 10^scale with a 96-bit unsigned coefficient
// and a scale of 0 to 28. The scale is part of the value's text: "100.00" and
// "100" compare equal but print differently. Never use a double for money.
//
// [Detailed rules and examples are documented with each operation below.]
//
// Thread-safety: a plain value type; const methods may be called from many
// threads.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tallvane::core {

// 128-bit helper type; __extension__ keeps -Wpedantic quiet about it.
__extension__ typedef unsigned __int128 uint128_t;

class Decimal {
 public:
  static constexpr std::uint32_t kMaxScale = 28;

  // Zero with scale 0.
  constexpr Decimal() = default;

  static Decimal from_int(std::int64_t v);
  // coefficient * 10^-scale with a sign; nullopt when scale > 28.
  static std::optional<Decimal> from_parts(bool negative, uint128_t coefficient,
                                           std::uint32_t scale);
  // The largest value: 79228162514264337593543950335.
  static Decimal max();
  static Decimal min();

  // Reads decimal text. Failure texts are the reader's "Invalid decimal: …" messages.
  static std::expected<Decimal, std::string> parse(std::string_view text);

  // Canonical text: optional "-", digits, and exactly `scale` decimals; no exponent.
  std::string to_string() const;

  std::uint32_t scale() const { return scale_; }
  bool is_zero() const { return lo_ == 0 && hi_ == 0; }
  bool is_negative() const { return negative_ && !is_zero(); }
  bool is_positive() const { return !negative_ && !is_zero(); }
  uint128_t coefficient() const;

  Decimal operator-() const;
  Decimal abs() const;

  // Exact arithmetic; nullopt on overflow, or on division by zero.
  std::optional<Decimal> checked_add(const Decimal& o) const;
  std::optional<Decimal> checked_sub(const Decimal& o) const;
  std::optional<Decimal> checked_mul(const Decimal& o) const;
  std::optional<Decimal> checked_div(const Decimal& o) const;

  // Rounds half to even to at most `dp` decimals; never pads ("1.5".round_dp(2) == "1.5").
  Decimal round_dp(std::uint32_t dp) const;
  // Cuts to at most `dp` decimals toward zero; never pads.
  Decimal trunc_dp(std::uint32_t dp) const;
  // Same value with trailing fractional zeros removed ("1.2300" -> "1.23").
  Decimal normalize() const;
  // Same value at exactly `scale` decimals when that is exact or pads; rounds
  // half-even when it shortens. nullopt when the result would overflow.
  std::optional<Decimal> rescale(std::uint32_t scale) const;

  // Comparison by value: 10.5 == 10.50.
  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

 private:
  std::uint64_t lo_ = 0;   // low 64 bits of the coefficient
  std::uint32_t hi_ = 0;   // high 32 bits of the coefficient
  std::uint32_t scale_ = 0;
  bool negative_ = false;
};

}  // namespace tallvane::core
