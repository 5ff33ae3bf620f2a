#include "core/query_reader.hpp"

#include "core/encoding.hpp"

#include "core/text.hpp"

namespace tallvane::core::query {

namespace {

Error error(std::string_view message) { return Error{std::string(message)}; }

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

}  // namespace

std::string_view query_of(std::string_view target) {
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string decode_component(std::string_view text, bool plus_is_blank) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_blank) {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && core::hex_digit_value(text[i + 1]) >= 0 &&
               core::hex_digit_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(core::hex_digit_value(text[i + 1]) * 16 +
                                        core::hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy(bytes);
}

namespace {

// Name and undecoded value of each piece, in order.
std::vector<std::pair<std::string, std::string_view>> split(std::string_view query) {
  std::vector<std::pair<std::string, std::string_view>> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(decode_component(piece.substr(0, eq)), value);
  }
  return out;
}

}  // namespace

Pairs parse_pairs(std::string_view query) {
  Pairs pairs;
  for (auto& [name, raw] : split(query)) pairs.emplace_back(std::move(name), decode_component(raw));
  return pairs;
}

namespace detail {

// Digits are taken left to right; a digit that does not fit is reported before
// any later character is looked at.
Result<std::int64_t> parse_signed(std::string_view text, std::int64_t min, std::int64_t max) {
  if (text.empty()) return std::unexpected(error(kEmpty));
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    if (text.size() == 1) return std::unexpected(error(kInvalidDigit));
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(error(kInvalidDigit));
    const std::int64_t d = c - '0';
    if (negative) {
      if (v < (min + d) / 10) {
        return std::unexpected(error(kTooSmall));
      }
      v = v * 10 - d;
    } else {
      if (v > (max - d) / 10) return std::unexpected(error(kTooLarge));
      v = v * 10 + d;
    }
  }
  return v;
}

Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(error(kEmpty));
  if (text[0] == '+' || text[0] == '-') {
    if (text.size() == 1) return std::unexpected(error(kInvalidDigit));
    if (text[0] == '+') text.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(error(kInvalidDigit));
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::unexpected(error(kTooLarge));
    v = v * 10 + d;
  }
  return v;
}

}  // namespace detail

Result<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected(error("provided string was not `true` or `false`"));
}

RecordReader::RecordReader() = default;
RecordReader::~RecordReader() = default;

void RecordReader::add(std::string_view name, void* out, ReadField read, AbsentField absent,
                       const void* extra, bool plus_is_sign) {
  fields_.push_back(Field{std::string(name), read, absent, out, extra, plus_is_sign});
}

Result<void> RecordReader::read(std::string_view raw_query) {
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& [name, raw] : split(raw_query)) {
    std::size_t index = 0;
    while (index < fields_.size() && fields_[index].name != name) ++index;
    if (index == fields_.size()) continue;
    if (seen[index]) return std::unexpected(Error{"duplicate field `" + name + "`"});
    auto r = fields_[index].read(fields_[index].out,
                                 decode_component(raw, !fields_[index].plus_is_sign));
    if (!r) return r;
    seen[index] = true;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (seen[i]) continue;
    if (!fields_[i].absent)
      return std::unexpected(Error{"missing field `" + fields_[i].name + "`"});
    fields_[i].absent(fields_[i].out, fields_[i].extra);
  }
  return {};
}

Rejection rejection(const Error& error) {
  return Rejection{400, "Failed to deserialize query string: " + error.message};
}

}  // namespace tallvane::core::query

template class std::expected<void, tallvane::core::query::Error>;
template class std::expected<std::string, tallvane::core::query::Error>;
template class std::expected<std::int64_t, tallvane::core::query::Error>;
template class std::expected<int, tallvane::core::query::Error>;
