#include "core/decimal.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <ostream>

namespace tallvane::core {
namespace {

constexpr uint128_t kMax = Decimal::kMaxCoefficient;

constexpr std::array<uint128_t, 39> make_pow10() {
  std::array<uint128_t, 39> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}
// 10^0 .. 10^38; 10^38 is the largest power of ten in 128 bits.
constexpr std::array<uint128_t, 39> kPow10 = make_pow10();

// Division by a power of ten, with the 64-bit instruction when the value
// allows it (the common case for amounts) instead of the 128-bit routine.
struct DivMod {
  uint128_t quot;
  uint128_t rem;
};
DivMod divmod_pow10(uint128_t v, std::uint32_t k) {
  if ((v >> 64) == 0 && k <= 19) {
    const auto a = static_cast<std::uint64_t>(v);
    const auto d = static_cast<std::uint64_t>(kPow10[k]);
    return {a / d, a % d};
  }
  return {v / kPow10[k], v % kPow10[k]};
}

// Half-to-even decision for a quotient q whose dropped remainder is `rem` out
// of `divisor`.
bool round_up_half_even(uint128_t q, uint128_t rem, uint128_t divisor) {
  const uint128_t half = divisor / 2;
  if (divisor % 2 != 0) return rem > half;  // no exact half exists
  if (rem != half) return rem > half;
  return (q & 1) != 0;
}

// An unsigned 192-bit integer, enough for a 96-bit by 96-bit product and for a
// 96-bit coefficient scaled by 10^28. Only the slow paths use it.
struct U192 {
  std::uint64_t w[3] = {0, 0, 0};  // little-endian limbs

  static U192 from(uint128_t v) {
    U192 r;
    r.w[0] = static_cast<std::uint64_t>(v);
    r.w[1] = static_cast<std::uint64_t>(v >> 64);
    return r;
  }
  // REQUIRES: a, b < 2^96, so the product is below 2^192.
  static U192 mul(uint128_t a, uint128_t b) {
    const auto a0 = static_cast<std::uint64_t>(a), a1 = static_cast<std::uint64_t>(a >> 64);
    const auto b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
    const uint128_t p00 = static_cast<uint128_t>(a0) * b0;
    const uint128_t p01 = static_cast<uint128_t>(a0) * b1;  // < 2^96
    const uint128_t p10 = static_cast<uint128_t>(a1) * b0;  // < 2^96
    const uint128_t p11 = static_cast<uint128_t>(a1) * b1;  // < 2^64
    U192 r;
    r.w[0] = static_cast<std::uint64_t>(p00);
    const uint128_t mid =
        (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);  // < 2^66
    r.w[1] = static_cast<std::uint64_t>(mid);
    r.w[2] = static_cast<std::uint64_t>((mid >> 64) + (p01 >> 64) + (p10 >> 64) + p11);
    return r;
  }
  // The top 128 bits shifted down by 96: the value divided by 2^96.
  uint128_t shr96() const { return (static_cast<uint128_t>(w[2]) << 32) | (w[1] >> 32); }
  bool fits96() const { return w[2] == 0 && (w[1] >> 32) == 0; }
  uint128_t low128() const { return (static_cast<uint128_t>(w[1]) << 64) | w[0]; }

  friend std::strong_ordering operator<=>(const U192& a, const U192& b) {
    for (int i = 2; i >= 0; --i) {
      if (a.w[i] != b.w[i]) return a.w[i] <=> b.w[i];
    }
    return std::strong_ordering::equal;
  }
  friend bool operator==(const U192& a, const U192& b) = default;

  // REQUIRES: the sum fits 192 bits.
  U192 operator+(const U192& o) const {
    U192 r;
    uint128_t carry = 0;
    for (int i = 0; i < 3; ++i) {
      const uint128_t s = static_cast<uint128_t>(w[i]) + o.w[i] + carry;
      r.w[i] = static_cast<std::uint64_t>(s);
      carry = s >> 64;
    }
    return r;
  }
  // REQUIRES: *this >= o.
  U192 operator-(const U192& o) const {
    U192 r;
    std::uint64_t borrow = 0;
    for (int i = 0; i < 3; ++i) {
      const std::uint64_t x = w[i], y = o.w[i];
      r.w[i] = x - y - borrow;
      borrow = (x < y || (x == y && borrow != 0)) ? 1 : 0;
    }
    return r;
  }
  // Divides in place by d (d > 0) and returns the remainder.
  std::uint64_t divmod_small(std::uint64_t d) {
    uint128_t rem = 0;
    for (int i = 2; i >= 0; --i) {
      const uint128_t cur = (rem << 64) | w[i];
      w[i] = static_cast<std::uint64_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<std::uint64_t>(rem);
  }
};

// Rounds a magnitude `m` at `scale` half-even until it fits: at most 28
// decimals and a 96-bit coefficient. nullopt when the integer part does not fit.
std::optional<Decimal> fit(const U192& m, std::uint32_t scale, bool negative) {
  std::uint32_t k = scale > Decimal::kMaxScale ? scale - Decimal::kMaxScale : 0;
  // m / 10^k fits 96 bits exactly when m / 2^96 < 10^k.
  const uint128_t top = m.shr96();
  while (k < 29 && top >= kPow10[k]) ++k;
  if (k > scale) return std::nullopt;
  if (k == 0) return Decimal::from_parts(negative, m.low128(), scale);

  // Divide by 10^k in two 64-bit steps (10^k may exceed 64 bits), keeping the
  // whole remainder for the half-even decision.
  U192 q = m;
  const std::uint32_t k1 = k > 19 ? 19 : k;
  const std::uint32_t k2 = k - k1;
  const uint128_t r1 = q.divmod_small(static_cast<std::uint64_t>(kPow10[k1]));
  const uint128_t r2 = k2 > 0 ? q.divmod_small(static_cast<std::uint64_t>(kPow10[k2])) : 0;
  const uint128_t rem = r2 * kPow10[k1] + r1;
  uint128_t coefficient = q.low128();  // fits: m / 10^k < 2^96
  std::uint32_t result_scale = scale - k;
  if (round_up_half_even(coefficient, rem, kPow10[k])) {
    ++coefficient;
    if (coefficient > kMax) {
      // Only reachable from kMax, whose last digit is 5 with a non-zero dropped
      // part: one more digit off always rounds up.
      if (result_scale == 0) return std::nullopt;
      coefficient = kMax / 10 + 1;
      --result_scale;
    }
  }
  return Decimal::from_parts(negative, coefficient, result_scale);
}

// The general plain-notation reader; `parse` tries a short fast path first.
std::expected<Decimal, std::string> parse_general(std::string_view text) {
  if (text.empty()) return std::unexpected("Invalid decimal: empty");
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  uint128_t coefficient = 0;
  std::uint32_t scale = 0;
  bool seen_point = false;
  bool seen_digit = false;
  bool dropping = false;  // fraction digits beyond the type's precision
  int first_dropped = 0;
  bool sticky = false;  // a non-zero digit after the first dropped one
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      const int d = c - '0';
      seen_digit = true;
      if (dropping) {
        sticky = sticky || d != 0;
      } else if (!seen_point) {
        coefficient = coefficient * 10 + d;
        if (coefficient > kMax) {
          return std::unexpected("Invalid decimal: overflow from too many digits");
        }
      } else if (scale == Decimal::kMaxScale || coefficient * 10 + d > kMax) {
        dropping = true;
        first_dropped = d;
      } else {
        coefficient = coefficient * 10 + d;
        ++scale;
      }
    } else if (c == '.') {
      if (seen_point) return std::unexpected("Invalid decimal: two decimal points");
      seen_point = true;
    } else if (c == '_') {
      if (!seen_digit) return std::unexpected("Invalid decimal: must start lead with a number");
    } else {
      return std::unexpected("Invalid decimal: unknown character");
    }
  }
  if (!seen_digit) return std::unexpected("Invalid decimal: no digits found");
  if (dropping) {
    const bool up = first_dropped > 5 || (first_dropped == 5 && (sticky || (coefficient & 1) != 0));
    if (up) {
      ++coefficient;
      if (coefficient > kMax) {
        if (scale == 0) {
          return std::unexpected("Invalid decimal: overflow from mantissa after rounding");
        }
        // See fit(): from kMax one digit less always rounds up.
        coefficient = kMax / 10 + 1;
        --scale;
      }
    }
  }
  return *Decimal::from_parts(negative, coefficient, scale);
}

// Writes the digits of v into the end of buf and returns the start.
char* write_digits(uint128_t v, char* end) {
  char* p = end;
  while ((v >> 64) != 0) {
    // Peel off 19 digits at a time with one 128-bit division.
    const DivMod qr = divmod_pow10(v, 19);
    auto low = static_cast<std::uint64_t>(qr.rem);
    for (int i = 0; i < 19; ++i) {
      *--p = static_cast<char>('0' + low % 10);
      low /= 10;
    }
    v = qr.quot;
  }
  auto small = static_cast<std::uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + small % 10);
    small /= 10;
  } while (small != 0);
  return p;
}

}  // namespace

Decimal Decimal::from_int(std::int64_t v) {
  const bool negative = v < 0;
  // Negate in unsigned arithmetic so that INT64_MIN works.
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  return make(magnitude, 0, negative);
}

std::optional<Decimal> Decimal::from_parts(bool negative, uint128_t coefficient,
                                           std::uint32_t scale) {
  if (scale > kMaxScale || coefficient > kMax) return std::nullopt;
  return make(coefficient, scale, negative);
}

Decimal Decimal::max() { return make(kMax, 0, false); }
Decimal Decimal::min() { return make(kMax, 0, true); }

std::expected<Decimal, std::string> Decimal::parse(std::string_view text) {
  // Fast path for the usual amount text: an optional "-", up to 18 digits and
  // at most one point. Anything else goes to the general reader.
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  std::size_t point = std::string_view::npos;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const auto d = static_cast<unsigned>(c - '0');
    if (d < 10) {
      value = value * 10 + d;
      ++digits;
    } else if (c == '.' && point == std::string_view::npos) {
      point = i;
    } else {
      return parse_general(text);
    }
  }
  if (digits == 0 || digits > 18) return parse_general(text);
  const auto scale =
      point == std::string_view::npos ? 0u : static_cast<std::uint32_t>(text.size() - point - 1);
  return make(value, scale, negative);
}

std::optional<Decimal> Decimal::parse_scientific(std::string_view text) {
  const std::size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return std::nullopt;
  const auto mantissa = parse(text.substr(0, e));
  if (!mantissa) return std::nullopt;
  std::string_view exp_text = text.substr(e + 1);
  bool exp_negative = false;
  if (!exp_text.empty() && (exp_text[0] == '+' || exp_text[0] == '-')) {
    exp_negative = exp_text[0] == '-';
    exp_text.remove_prefix(1);
  }
  if (exp_text.empty()) return std::nullopt;
  std::int64_t exponent = 0;
  for (const char c : exp_text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Exponents this large can only overflow or round to zero; cap the count.
    if (exponent < 1000) exponent = exponent * 10 + (c - '0');
  }
  if (exp_negative) exponent = -exponent;

  const bool negative = mantissa->is_negative();
  const uint128_t coefficient = mantissa->coefficient();
  const std::int64_t scale = static_cast<std::int64_t>(mantissa->scale()) - exponent;
  if (coefficient == 0) {
    const std::int64_t zero_scale = scale < 0 ? 0 : (scale > kMaxScale ? kMaxScale : scale);
    return make(0, static_cast<std::uint32_t>(zero_scale), false);
  }
  if (scale < 0) {
    if (-scale > 28) return std::nullopt;
    const U192 scaled = U192::mul(coefficient, kPow10[-scale]);
    if (!scaled.fits96()) return std::nullopt;
    return make(scaled.low128(), 0, negative);
  }
  if (scale > 57) {
    // Below half the smallest step (a coefficient is under 10^29): zero at scale 28.
    return make(0, kMaxScale, false);
  }
  return fit(U192::from(coefficient), static_cast<std::uint32_t>(scale), negative);
}

std::optional<Decimal> Decimal::parse_plain_or_scientific(std::string_view text) {
  if (auto plain = parse(text)) return *plain;
  return parse_scientific(text);
}

std::string Decimal::to_string() const {
  char buf[48];
  char* const end = buf + sizeof buf;
  char* p = write_digits(coefficient(), end);
  if (scale_ == 0) {
    if (is_negative()) *--p = '-';
    return std::string(p, end);
  }
  // Pad with leading zeros so there is at least one integer digit.
  while (static_cast<std::uint32_t>(end - p) < scale_ + 1u) *--p = '0';
  std::string out;
  const std::size_t total = static_cast<std::size_t>(end - p);
  out.reserve(total + 2);
  if (is_negative()) out.push_back('-');
  out.append(p, total - scale_);
  out.push_back('.');
  out.append(end - scale_, scale_);
  return out;
}

Decimal Decimal::operator-() const { return Decimal(lo_, hi_, scale_, !negative_); }

Decimal Decimal::abs() const { return Decimal(lo_, hi_, scale_, false); }

std::optional<Decimal> Decimal::add_slow(const Decimal& o, bool negate_other) const {
  const bool o_negative = negate_other ? !o.negative_ : o.negative_;
  const std::uint32_t scale = scale_ > o.scale_ ? scale_ : o.scale_;
  const U192 a = U192::mul(coefficient(), kPow10[scale - scale_]);
  const U192 b = U192::mul(o.coefficient(), kPow10[scale - o.scale_]);
  if (negative_ == o_negative) return fit(a + b, scale, negative_);
  if (a >= b) return fit(a - b, scale, negative_);
  return fit(b - a, scale, o_negative);
}

namespace {
__extension__ typedef __int128 int128_t;
// A word that may alias the bytes of a Decimal.
typedef std::uint64_t __attribute__((__may_alias__)) AliasedWord;

// The magnitude of a 128-bit signed value, exact also for the most negative one.
uint128_t magnitude(int128_t v) {
  return v < 0 ? ~static_cast<uint128_t>(v) + 1 : static_cast<uint128_t>(v);
}
}  // namespace

std::optional<Decimal> Decimal::sum(std::span<const Decimal> values) {
  // The fast pass below relies on this layout of the two words of a value.
  static_assert(sizeof(Decimal) == 16 && std::endian::native == std::endian::little);
  static_assert(offsetof(Decimal, lo_) == 0 && offsetof(Decimal, hi_) == 8 &&
                offsetof(Decimal, scale_) == 12 && offsetof(Decimal, negative_) == 13);
  // The running total is `base` plus `acc` units of 10^-scale. `acc` takes
  // every term it can hold exactly; `base` takes only what would overflow it,
  // which needs values near the ends of the range.
  constexpr uint128_t kAccLimit = uint128_t{1} << 125;
  Decimal base;
  int128_t acc = 0;
  std::uint32_t scale = values.empty() ? 0 : values[0].scale_;
  auto flush = [&]() -> bool {
    const auto part = fit(U192::from(magnitude(acc)), scale, acc < 0);
    if (!part) return false;
    const auto next = base.checked_add(*part);
    if (!next) return false;
    base = *next;
    acc = 0;
    return true;
  };

  constexpr std::size_t kBlock = 1024;
  std::size_t i = 0;
  while (i < values.size()) {
    const std::size_t n = std::min(kBlock, values.size() - i);
    const Decimal* block = values.data() + i;
    // Fast pass: every value of the block at `scale` and below 2^53, so the
    // block's signed total cannot overflow 64 bits. It reads each value as two
    // words (coefficient low; high|scale|sign) and has no branches, so the
    // compiler vectorises it.
    const auto* words = reinterpret_cast<const AliasedWord*>(block);
    const std::uint64_t expect = std::uint64_t{scale} << 32;  // high bits 0, this scale
    // Unsigned arithmetic wraps without harm for a block that turns out to
    // misfit; for one that fits, the true total is below 2^63 in magnitude.
    std::uint64_t misfit = 0;
    std::uint64_t partial = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint64_t lo = words[2 * j];
      const std::uint64_t meta = words[2 * j + 1];
      misfit |= (lo >> 53) | ((meta & 0xFF'FFFF'FFFF) ^ expect);
      const std::uint64_t sign = 0 - ((meta >> 40) & 1);  // all ones when negative
      partial += (lo ^ sign) - sign;
    }
    if (misfit == 0 && magnitude(acc) < kAccLimit) {
      acc += static_cast<std::int64_t>(partial);
      i += n;
      continue;
    }
    // General pass over the same block, one value at a time.
    for (std::size_t j = 0; j < n; ++j) {
      const Decimal& d = block[j];
      if (d.scale_ > scale) {
        const std::uint32_t up = d.scale_ - scale;
        if (magnitude(acc) < kAccLimit / kPow10[up]) {
          acc *= static_cast<int128_t>(kPow10[up]);
        } else {
          if (!flush()) return std::nullopt;
        }
        scale = d.scale_;
      }
      const std::uint32_t up = scale - d.scale_;
      const U192 term = U192::mul(d.coefficient(), kPow10[up]);
      if (term.w[2] == 0 && term.low128() < kAccLimit && magnitude(acc) < kAccLimit) {
        const auto t = static_cast<int128_t>(term.low128());
        acc += d.negative_ ? -t : t;
      } else {
        const auto next = base.checked_add(d);
        if (!next) return std::nullopt;
        base = *next;
      }
    }
    i += n;
  }
  if (!flush()) return std::nullopt;
  return base;
}

std::optional<Decimal> Decimal::mul_slow(const Decimal& o) const {
  if (is_zero() || o.is_zero()) return Decimal();
  return fit(U192::mul(coefficient(), o.coefficient()), std::uint32_t{scale_} + o.scale_,
             negative_ != o.negative_);
}

std::optional<Decimal> Decimal::checked_div(const Decimal& o) const {
  if (o.is_zero()) return std::nullopt;
  const bool negative = negative_ != o.negative_;
  // The preferred scale; at least as many digits as that are always produced.
  const std::uint32_t preferred = scale_ > o.scale_ ? scale_ - o.scale_ : 0;
  // At scale s the quotient's coefficient is a * 10^(s - scale_ + o.scale_) / b.
  // Long division: start from a / b (scale scale_ - o.scale_), then one digit
  // per step.
  const uint128_t divisor = o.coefficient();
  uint128_t q = coefficient() / divisor;
  uint128_t rem = coefficient() % divisor;
  std::int64_t scale = static_cast<std::int64_t>(scale_) - o.scale_;
  while (scale < static_cast<std::int64_t>(preferred)) {
    // Mandatory digits: a quotient that does not fit here is an overflow.
    rem *= 10;
    q = q * 10 + rem / divisor;
    rem %= divisor;
    if (q > kMax) return std::nullopt;
    ++scale;
  }
  while (rem != 0 && scale < static_cast<std::int64_t>(kMaxScale)) {
    const uint128_t r10 = rem * 10;
    const uint128_t next = q * 10 + r10 / divisor;
    if (next > kMax) break;
    q = next;
    rem = r10 % divisor;
    ++scale;
  }
  auto s = static_cast<std::uint32_t>(scale);
  if (rem == 0) return make(q, s, negative);

  if (round_up_half_even(q, rem, divisor)) {
    ++q;
    if (q > kMax) {
      if (s == 0) return std::nullopt;
      q = kMax / 10 + 1;  // see fit()
      --s;
    }
  }
  // A quotient that did not come out even loses its trailing zeros.
  while (s > 0 && q % 10 == 0) {
    q /= 10;
    --s;
  }
  return make(q, s, negative);
}

Decimal Decimal::round_dp(std::uint32_t dp) const {
  if (scale_ <= dp) return *this;
  const std::uint32_t k = scale_ - dp;
  const DivMod qr = divmod_pow10(coefficient(), k);
  uint128_t q = qr.quot;
  // q + 1 fits: q < kMax / 10 because at least one digit was dropped.
  if (round_up_half_even(q, qr.rem, kPow10[k])) ++q;
  return make(q, dp, negative_);
}

Decimal Decimal::trunc_dp(std::uint32_t dp) const {
  if (scale_ <= dp) return *this;
  return make(divmod_pow10(coefficient(), scale_ - dp).quot, dp, negative_);
}

Decimal Decimal::normalize() const {
  uint128_t c = coefficient();
  std::uint32_t s = scale_;
  if (c == 0) return Decimal();
  while (s > 0) {
    const DivMod qr = divmod_pow10(c, 1);
    if (qr.rem != 0) break;
    c = qr.quot;
    --s;
  }
  return make(c, s, negative_);
}

std::optional<Decimal> Decimal::rescale(std::uint32_t scale) const {
  if (scale > kMaxScale) return std::nullopt;
  if (scale <= scale_) return round_dp(scale);
  const U192 scaled = U192::mul(coefficient(), kPow10[scale - scale_]);
  if (!scaled.fits96()) return std::nullopt;
  return make(scaled.low128(), scale, negative_);
}

std::optional<std::int64_t> Decimal::to_i64() const {
  const uint128_t whole = divmod_pow10(coefficient(), scale_).quot;
  constexpr uint128_t kLimit = uint128_t{1} << 63;  // |INT64_MIN|
  if (is_negative()) {
    if (whole > kLimit) return std::nullopt;
    // Negate in unsigned arithmetic so that INT64_MIN works.
    return static_cast<std::int64_t>(~static_cast<std::uint64_t>(whole) + 1);
  }
  if (whole >= kLimit) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

double Decimal::to_double() const {
  // Through the text so the result is the correctly rounded nearest double.
  const std::string text = to_string();
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

std::strong_ordering Decimal::compare_slow(const Decimal& a, const Decimal& b) {
  const bool a_neg = a.is_negative();
  const bool b_neg = b.is_negative();
  if (a_neg != b_neg) {
    // Zero is neither: compare signs as -1, 0, +1.
    const int sa = a_neg ? -1 : (a.is_zero() ? 0 : 1);
    const int sb = b_neg ? -1 : (b.is_zero() ? 0 : 1);
    return sa <=> sb;
  }
  const std::uint32_t scale = a.scale_ > b.scale_ ? a.scale_ : b.scale_;
  const U192 ma = U192::mul(a.coefficient(), kPow10[scale - a.scale_]);
  const U192 mb = U192::mul(b.coefficient(), kPow10[scale - b.scale_]);
  const std::strong_ordering magnitude = ma <=> mb;
  if (!a_neg) return magnitude;
  return 0 <=> magnitude;  // both negative: the larger magnitude is smaller
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  if (a.scale_ == b.scale_ && a.negative_ == b.negative_) {
    const std::strong_ordering magnitude = a.coefficient() <=> b.coefficient();
    return a.negative_ ? 0 <=> magnitude : magnitude;
  }
  return Decimal::compare_slow(a, b);
}

namespace {
Decimal or_throw(std::optional<Decimal> r, const char* what) {
  if (!r) throw DecimalOverflow(what);
  return *r;
}
}  // namespace

Decimal operator+(const Decimal& a, const Decimal& b) {
  return or_throw(a.checked_add(b), "decimal overflow in addition");
}
Decimal operator-(const Decimal& a, const Decimal& b) {
  return or_throw(a.checked_sub(b), "decimal overflow in subtraction");
}
Decimal operator*(const Decimal& a, const Decimal& b) {
  return or_throw(a.checked_mul(b), "decimal overflow in multiplication");
}
Decimal operator/(const Decimal& a, const Decimal& b) {
  if (b.is_zero()) throw DecimalOverflow("decimal division by zero");
  return or_throw(a.checked_div(b), "decimal overflow in division");
}
Decimal& operator+=(Decimal& a, const Decimal& b) { return a = a + b; }
Decimal& operator-=(Decimal& a, const Decimal& b) { return a = a - b; }

std::ostream& operator<<(std::ostream& out, const Decimal& d) { return out << d.to_string(); }

}  // namespace tallvane::core
