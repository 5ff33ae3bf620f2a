// core::Decimal — exact decimal money and quantities; every component may use it.
// Thread-safety: a plain value type; const methods may be called from many
// threads.
//
// A value is sign * coefficient / 10^scale with a 96-bit unsigned coefficient
// and a scale of 0 to 28. The scale is part of the value's text: "100.00" and
// "100" compare equal but print differently. Never use a double for money.
//
// This header documents the type's rules; the rest of the code relies on it
// and never re-implements rounding. The rules, with examples:
//
// Range. The coefficient is at most 2^96 - 1, so the largest magnitude is
// 79228162514264337593543950335 (`max()`), the smallest step 0.0000000000000000000000000001.
//
// Text (`to_string`). An optional "-", the integer digits (at least one), and
// when the scale is above 0 a "." followed by exactly `scale` digits. No
// exponent, no grouping, trailing zeros kept: 12.50 prints "12.50", 121 prints
// "121", 0.005 prints "0.005". Zero never carries a sign: -0.00 prints "0.00".
//
// Reading (`parse`). Accepted: an optional "+" or "-", then digits with at most
// one "." anywhere among them ("12", "-12.50", "+3", ".5" and "5." read as 12,
// -12.50, 3, 0.5 and 5). "_" may separate digits once a digit has been seen
// ("1_000.00" reads as 1000.00). Nothing else: no white space, no exponent, no
// comma. The scale is the number of fraction digits written ("1.10" has scale
// 2). Fraction digits beyond what the type holds (scale 28, or a coefficient
// that no longer fits 96 bits) are rounded off half-even, so the text reads as
// the nearest representable value. Failures, first offending character first:
//   ""                                   "Invalid decimal: empty"
//   "-", ".", "+."                       "Invalid decimal: no digits found"
//   "12,50", " 12", "1e5", "abc", "--1"  "Invalid decimal: unknown character"
//   "1.2.3"                              "Invalid decimal: two decimal points"
//   "_1", "-_1", "._5"                   "Invalid decimal: must start lead with a number"
//   "79228162514264337593543950336"      "Invalid decimal: overflow from too many digits"
//   "79228162514264337593543950335.5"    "Invalid decimal: overflow from mantissa after rounding"
// `parse_scientific` reads the exponent form ("1.5e3" is 1500, "1E-2" is 0.01)
// for readers that accept it after plain notation fails.
//
// Sums and differences (`checked_add`, `checked_sub`) are exact and take the
// larger scale: 100.00 + 50.5 = 150.50, 10.00 - 10 = 0.00. Only when the exact
// result needs more than 96 bits at that scale are its last decimals rounded
// off half-even; when even the integer part does not fit, the result is nullopt.
//
// Products (`checked_mul`) carry the sum of the scales: 100.00 * 0.9200 =
// 92.000000, 1.5 * 1.4826 = 2.22390. A zero factor gives plain 0 (scale 0).
// When the exact product has more than 28 decimals or does not fit 96 bits, its
// last decimals are rounded off half-even until it fits; nullopt when the
// integer part alone does not fit (max * 2).
//
// Quotients (`checked_div`). The preferred scale is the dividend's scale minus
// the divisor's, at least 0. A quotient that comes out even at that scale, or at
// any larger scale the type can hold, is exact and stops there: 10 / 4 = 2.5,
// 1 / 8 = 0.125, 1000000.00 / 20000.00 = 50, 1000000.00 / 20000 = 50.00,
// 25 / 2 = 12.5, 0.00 / 3 = 0.00. One that does not come out even is carried
// to the full precision of the type (as many digits as fit, at most 28
// decimals), rounded half-even in the last digit, and stripped of trailing
// zeros: 1 / 3 = 0.3333333333333333333333333333, 2 / 3 =
// 0.6666666666666666666666666667, 10 / 3 = 3.3333333333333333333333333333.
// Division by zero and a quotient whose integer part does not fit are nullopt.
//
// Rounding to n decimals (`round_dp`) is half to even and never pads: a value
// with n decimals or fewer is returned unchanged, its scale included (10 stays
// "10", 1.5 stays "1.5"); otherwise it gets exactly n decimals. A dropped part
// of exactly one half goes to the even last digit, more than a half away from
// zero, less toward zero, whatever the sign: 2.345 -> 2.34, 2.355 -> 2.36,
// 2.3451 -> 2.35, -2.345 -> -2.34, 0.105 -> 0.10, 17.3553... -> 17.36.
// `trunc_dp` cuts toward zero the same way: 12.349 -> 12.34, -12.349 -> -12.34.
//
// Equality and ordering are by value, whatever the scales: 10.5 == 10.50,
// -0.00 == 0, 2.50 < 2.501.
//
// Overflow. The checked_* functions return nullopt and never have undefined
// behaviour; callers that sum or multiply untrusted data use them. The
// operators + - * / call the same functions and throw `DecimalOverflow` on
// overflow or division by zero, for code whose inputs are already bounded.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tallvane::core {

// 128-bit helper type; __extension__ keeps -Wpedantic quiet about it.
__extension__ typedef unsigned __int128 uint128_t;

// Thrown only by the Decimal operators + - * /; the checked_* functions never throw.
class DecimalOverflow : public std::overflow_error {
 public:
  using std::overflow_error::overflow_error;
};

class Decimal {
 public:
  static constexpr std::uint32_t kMaxScale = 28;
  // 2^96 - 1, the largest coefficient.
  static constexpr uint128_t kMaxCoefficient = (uint128_t{1} << 96) - 1;

  // Zero with scale 0.
  constexpr Decimal() = default;

  static Decimal from_int(std::int64_t v);
  // coefficient * 10^-scale with a sign; nullopt when scale > 28 or the
  // coefficient does not fit 96 bits.
  static std::optional<Decimal> from_parts(bool negative, uint128_t coefficient,
                                           std::uint32_t scale);
  // The largest value: 79228162514264337593543950335.
  static Decimal max();
  static Decimal min();

  // Reads decimal text. Failure texts are the reader's "Invalid decimal: …" messages.
  static std::expected<Decimal, std::string> parse(std::string_view text);
  // Reads the exponent form: a plain decimal as `parse` reads it, then "e" or
  // "E", an optional sign and digits. The scale is the fraction digits minus
  // the exponent, at least 0 ("1.50e1" is 15.0, "1.5e3" is 1500, "125e-2" is
  // 1.25); more than 28 decimals are rounded off half-even. nullopt when the
  // text is not of that form or the value does not fit.
  static std::optional<Decimal> parse_scientific(std::string_view text);
  // Plain notation, else the exponent form: how request bodies read decimals.
  static std::optional<Decimal> parse_plain_or_scientific(std::string_view text);

  // Canonical text: optional "-", digits, and exactly `scale` decimals; no exponent.
  std::string to_string() const;

  std::uint32_t scale() const { return scale_; }
  bool is_zero() const { return lo_ == 0 && hi_ == 0; }
  bool is_negative() const { return negative_ && !is_zero(); }
  bool is_positive() const { return !negative_ && !is_zero(); }
  uint128_t coefficient() const;

  Decimal operator-() const;
  Decimal abs() const;

  // The sum of all values: exact, at the largest scale among them ("0" for
  // none); where that does not fit it rounds or fails as checked_add does. A
  // partial sum outside the range that later values bring back is no overflow.
  // Use it to total a column: it is several times faster than a checked_add loop.
  static std::optional<Decimal> sum(std::span<const Decimal> values);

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

  // The whole part, cut toward zero; nullopt outside the int64 range.
  std::optional<std::int64_t> to_i64() const;
  // Nearest double, for charts and statistics only. Not for money: the result
  // is inexact, and nothing computed from it may be booked or stored as an amount.
  double to_double() const;

  // Comparison by value: 10.5 == 10.50.
  friend bool operator==(const Decimal& a, const Decimal& b);
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

 private:
  constexpr Decimal(std::uint64_t lo, std::uint32_t hi, std::uint32_t scale, bool negative)
      : lo_(lo),
        hi_(hi),
        scale_(static_cast<std::uint8_t>(scale)),
        negative_(negative && (lo != 0 || hi != 0)) {}
  // REQUIRES: coefficient <= kMaxCoefficient and scale <= kMaxScale.
  static constexpr Decimal make(uint128_t coefficient, std::uint32_t scale, bool negative) {
    return Decimal(static_cast<std::uint64_t>(coefficient),
                   static_cast<std::uint32_t>(coefficient >> 64), scale, negative);
  }
  // Any add or subtract the inline fast path does not settle; `negate_other`
  // turns it into a subtraction.
  std::optional<Decimal> add_slow(const Decimal& o, bool negate_other) const;
  std::optional<Decimal> mul_slow(const Decimal& o) const;
  static std::strong_ordering compare_slow(const Decimal& a, const Decimal& b);

  std::uint64_t lo_ = 0;      // low 64 bits of the coefficient
  std::uint32_t hi_ = 0;      // high 32 bits of the coefficient
  std::uint8_t scale_ = 0;    // 0..28
  bool negative_ = false;     // never set on zero
  std::uint16_t unused_ = 0;  // keeps every byte of a value defined (see sum())
};

// Throwing forms of the checked_* functions (see the header comment).
Decimal operator+(const Decimal& a, const Decimal& b);
Decimal operator-(const Decimal& a, const Decimal& b);
Decimal operator*(const Decimal& a, const Decimal& b);
Decimal operator/(const Decimal& a, const Decimal& b);
Decimal& operator+=(Decimal& a, const Decimal& b);
Decimal& operator-=(Decimal& a, const Decimal& b);

// Writes `to_string()`; lets test frameworks print values.
std::ostream& operator<<(std::ostream& out, const Decimal& d);

// The common cases of add, subtract and multiply are inline because loops over
// many rows are the hot case; everything else lives in decimal.cpp.

inline uint128_t Decimal::coefficient() const { return (static_cast<uint128_t>(hi_) << 64) | lo_; }

inline std::optional<Decimal> Decimal::checked_add(const Decimal& o) const {
  if (scale_ == o.scale_) {
    const uint128_t a = coefficient();
    const uint128_t b = o.coefficient();
    if (negative_ == o.negative_) {
      const uint128_t total = a + b;
      if (total <= kMaxCoefficient) return make(total, scale_, negative_);
    } else if (a >= b) {
      return make(a - b, scale_, negative_);
    } else {
      return make(b - a, scale_, o.negative_);
    }
  }
  return add_slow(o, false);
}

inline std::optional<Decimal> Decimal::checked_sub(const Decimal& o) const {
  if (scale_ == o.scale_) {
    const uint128_t a = coefficient();
    const uint128_t b = o.coefficient();
    const bool o_negative = !o.negative_ && !o.is_zero();
    if (negative_ == o_negative) {
      const uint128_t total = a + b;
      if (total <= kMaxCoefficient) return make(total, scale_, negative_);
    } else if (a >= b) {
      return make(a - b, scale_, negative_);
    } else {
      return make(b - a, scale_, o_negative);
    }
  }
  return add_slow(o, true);
}

inline std::optional<Decimal> Decimal::checked_mul(const Decimal& o) const {
  if (hi_ == 0 && o.hi_ == 0) {
    const uint128_t product = static_cast<uint128_t>(lo_) * o.lo_;
    const std::uint32_t scale = std::uint32_t{scale_} + o.scale_;
    if (product == 0) return Decimal();  // a zero factor gives plain 0
    if (product <= kMaxCoefficient && scale <= kMaxScale) {
      return make(product, scale, negative_ != o.negative_);
    }
  }
  return mul_slow(o);
}

inline bool operator==(const Decimal& a, const Decimal& b) {
  if (a.scale_ == b.scale_) {
    return a.lo_ == b.lo_ && a.hi_ == b.hi_ && a.negative_ == b.negative_;
  }
  return Decimal::compare_slow(a, b) == std::strong_ordering::equal;
}

}  // namespace tallvane::core
