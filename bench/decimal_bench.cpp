// Decimal against plain int64 cents on the same one million amounts: parse,
// sum, multiply and format, each the best of several runs. Prints the ratio
// Decimal / int64 per operation and whether the sum meets its goal (within 3x).
//
// The int64 side does the same work a careful cents type would: it validates
// the text, and checks every add and multiply for overflow.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "core/decimal.hpp"

namespace {

using tallvane::core::Decimal;

constexpr std::size_t kCount = 1'000'000;
constexpr int kRuns = 5;
constexpr double kSumGoal = 3.0;

// "1234.56"-style texts, about one in ten negative, fixed seed.
std::vector<std::string> make_amounts() {
  std::mt19937_64 rng(20240501);
  std::vector<std::string> out;
  out.reserve(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::uint64_t cents = rng() % 10'000'000;  // up to 99999.99
    const bool negative = rng() % 10 == 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%llu.%02llu", negative ? "-" : "",
                  static_cast<unsigned long long>(cents / 100),
                  static_cast<unsigned long long>(cents % 100));
    out.emplace_back(buf);
  }
  return out;
}

// The baseline reader: optional "-", digits, ".", exactly two decimals.
std::optional<std::int64_t> parse_cents(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos || point == 0 || text.size() - point != 3) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == point) continue;
    const auto d = static_cast<unsigned>(text[i] - '0');
    if (d > 9) return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<std::int64_t>(d), &value)) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

std::string format_cents(std::int64_t cents) {
  char buf[32];
  char* p = buf;
  std::uint64_t magnitude = static_cast<std::uint64_t>(cents);
  if (cents < 0) {
    *p++ = '-';
    magnitude = ~magnitude + 1;
  }
  p = std::to_chars(p, buf + sizeof buf, magnitude / 100).ptr;
  const auto frac = static_cast<unsigned>(magnitude % 100);
  *p++ = '.';
  *p++ = static_cast<char>('0' + frac / 10);
  *p++ = static_cast<char>('0' + frac % 10);
  return std::string(buf, p);
}

// Best time of kRuns runs of `body`, in nanoseconds per amount.
template <class Body>
double best_ns_per_op(Body&& body) {
  double best = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto stop = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(stop - start).count();
    best = std::min(best, ns / static_cast<double>(kCount));
  }
  return best;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "decimal_bench: %s\n", what);
  std::exit(1);
}

void report(const char* name, double decimal_ns, double int_ns) {
  std::printf("%-9s Decimal %7.2f ns/op   int64 cents %7.2f ns/op   ratio Decimal/int64 %5.2f\n",
              name, decimal_ns, int_ns, decimal_ns / int_ns);
}

}  // namespace

int main() {
  const std::vector<std::string> texts = make_amounts();
  std::vector<Decimal> decimals(kCount);
  std::vector<std::int64_t> cents(kCount);

  // Parse.
  const double parse_dec = best_ns_per_op([&] {
    for (std::size_t i = 0; i < kCount; ++i) {
      auto d = Decimal::parse(texts[i]);
      if (!d) fail("a generated amount did not parse as Decimal");
      decimals[i] = *d;
    }
    benchmark::ClobberMemory();
  });
  const double parse_int = best_ns_per_op([&] {
    for (std::size_t i = 0; i < kCount; ++i) {
      auto c = parse_cents(texts[i]);
      if (!c) fail("a generated amount did not parse as cents");
      cents[i] = *c;
    }
    benchmark::ClobberMemory();
  });

  // Sum, checked for overflow on both sides: Decimal::sum is how a column is
  // totalled; the checked_add loop is shown beside it.
  Decimal dec_total;
  const double sum_dec = best_ns_per_op([&] {
    auto total = Decimal::sum(decimals);
    if (!total) fail("Decimal sum overflowed");
    benchmark::DoNotOptimize(*total);
    dec_total = *total;
  });
  Decimal loop_total;
  const double add_loop_dec = best_ns_per_op([&] {
    Decimal total;
    for (const Decimal& d : decimals) {
      auto next = total.checked_add(d);
      if (!next) fail("Decimal sum overflowed");
      total = *next;
    }
    benchmark::DoNotOptimize(total);
    loop_total = total;
  });
  std::int64_t int_total = 0;
  const double sum_int = best_ns_per_op([&] {
    std::int64_t total = 0;
    for (const std::int64_t c : cents) {
      if (__builtin_add_overflow(total, c, &total)) fail("int64 sum overflowed");
    }
    benchmark::DoNotOptimize(total);
    int_total = total;
  });
  if (dec_total.to_string() != format_cents(int_total) ||
      loop_total.to_string() != dec_total.to_string()) {
    fail("the sums differ");
  }

  // Multiply by a rate of 1.21 (the int64 side keeps 4 decimals: cents * 121).
  const Decimal rate = *Decimal::parse("1.21");
  std::vector<Decimal> dec_products(kCount);
  std::vector<std::int64_t> int_products(kCount);
  const double mul_dec = best_ns_per_op([&] {
    for (std::size_t i = 0; i < kCount; ++i) {
      auto p = decimals[i].checked_mul(rate);
      if (!p) fail("Decimal product overflowed");
      dec_products[i] = *p;
    }
    benchmark::ClobberMemory();
  });
  const double mul_int = best_ns_per_op([&] {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (__builtin_mul_overflow(cents[i], std::int64_t{121}, &int_products[i])) {
        fail("int64 product overflowed");
      }
    }
    benchmark::ClobberMemory();
  });

  // Format back to text.
  std::size_t dec_chars = 0;
  const double fmt_dec = best_ns_per_op([&] {
    std::size_t chars = 0;
    for (const Decimal& d : decimals) chars += d.to_string().size();
    benchmark::DoNotOptimize(chars);
    dec_chars = chars;
  });
  std::size_t int_chars = 0;
  const double fmt_int = best_ns_per_op([&] {
    std::size_t chars = 0;
    for (const std::int64_t c : cents) chars += format_cents(c).size();
    benchmark::DoNotOptimize(chars);
    int_chars = chars;
  });
  if (dec_chars != int_chars) fail("the two formats differ in length");

  std::printf("decimal_bench: %zu amounts like \"1234.56\", best of %d runs\n", kCount, kRuns);
  report("parse", parse_dec, parse_int);
  report("sum", sum_dec, sum_int);
  report("add loop", add_loop_dec, sum_int);
  report("multiply", mul_dec, mul_int);
  report("format", fmt_dec, fmt_int);
  const double sum_ratio = sum_dec / sum_int;
  tallvane::bench::goal_at_most("Decimal::sum / int64 cents", sum_ratio, kSumGoal, 2, "x");
  return tallvane::bench::goals_exit_status();
}
