// The lexical layer of the JSON reader and the parser that builds the tree.
// Fault positions and wording follow one rule: where a single pass over the
// text would stop, and what it would say there.
#include <charconv>
#include <cmath>

#include "core/json_tree.hpp"
#include "core/text.hpp"

namespace tallvane::core::json::detail {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hexadecimal digits starting at i, so "00e9" gives 233. There is no bounds check here:
// callers must first make sure that i + 4 is within s.
std::optional<std::uint32_t> hex4(std::string_view s, std::size_t i) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int h = hex_value(s[i + k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(h);
  }
  return v;
}

// nullopt when the value is too large for a binary float.
std::optional<double> number_to_double(std::string_view text) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc()) return std::isinf(d) ? std::nullopt : std::optional<double>(d);
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: decide between overflow and underflow from the decimal
  // exponent of the first significant digit.
  const bool negative = !text.empty() && text[0] == '-';
  std::size_t p = negative ? 1 : 0;
  std::int64_t point = 0;  // digits before the point
  // Stays -1 when every digit is zero; such a number is zero whatever its exponent says.
  std::int64_t first_significant = -1;
  std::int64_t digit_index = 0;
  for (; p < text.size() && (is_digit(text[p]) || text[p] == '.'); ++p) {
    if (text[p] == '.') {
      point = digit_index;
      continue;
    }
    if (text[p] != '0' && first_significant < 0) first_significant = digit_index;
    ++digit_index;
  }
  if (text.find('.') == std::string_view::npos) point = digit_index;
  std::int64_t exponent = 0;
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) exp_negative = text[p++] == '-';
    for (; p < text.size(); ++p) {
      // The cap keeps an exponent of many digits from overflowing the 64-bit integer.
      exponent = std::min<std::int64_t>(exponent * 10 + (text[p] - '0'), 1'000'000'000);
    }
    if (exp_negative) exponent = -exponent;
  }
  if (first_significant < 0) return negative ? -0.0 : 0.0;
  // The power of ten just above the leading digit. For "1e400" it is 1 - 0 + 400 = 401, an
  // overflow, so nullopt. For "0.001e-400" it is 1 - 3 - 400 = -402, an underflow, which becomes a
  // zero that keeps its sign.
  const std::int64_t magnitude = point - first_significant + exponent;
  if (magnitude > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

// Characters the reader shows escaped when it quotes a string in a message.
bool shown_escaped(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x300 && cp <= 0x36F) ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

}  // namespace

std::string_view code_text(Code c) {
  switch (c) {
    case Code::EofWhileParsingList:
      return "EOF while parsing a list";
    case Code::EofWhileParsingObject:
      return "EOF while parsing an object";
    case Code::EofWhileParsingString:
      return "EOF while parsing a string";
    case Code::EofWhileParsingValue:
      return "EOF while parsing a value";
    case Code::ExpectedColon:
      return "expected `:`";
    case Code::ExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Code::ExpectedSomeIdent:
      return "expected ident";
    case Code::ExpectedSomeValue:
      return "expected value";
    case Code::InvalidEscape:
      return "invalid escape";
    case Code::InvalidNumber:
      return "invalid number";
    case Code::NumberOutOfRange:
      return "number out of range";
    case Code::InvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString:
      return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case Code::TrailingComma:
      return "trailing comma";
    case Code::TrailingCharacters:
      return "trailing characters";
    case Code::UnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded:
      return "recursion limit exceeded";
    case Code::InputTooLarge:
      return "input too large";
  }
  return "invalid JSON";
}

// Only the four Eof codes count as cut-off input. UnexpectedEndOfHexEscape is a syntax fault
// despite its name, since it is raised when a different byte stands where the second half of a
// surrogate pair should begin.
Error::Category code_category(Code c) {
  switch (c) {
    case Code::EofWhileParsingList:
    case Code::EofWhileParsingObject:
    case Code::EofWhileParsingString:
    case Code::EofWhileParsingValue:
      return Error::Category::Eof;
    default:
      return Error::Category::Syntax;
  }
}

// Finds the end of a string without building its value; open is the index of the opening quote,
// and r.end lands one past the closing one. Only the shape of escapes is checked: surrogate
// pairing and UTF-8 validity are left to decode_string, so a string that passes here can still
// fail there.
StringScan scan_string(std::string_view s, std::size_t open) {
  const std::size_t n = s.size();
  std::size_t i = open + 1;
  StringScan r;
  auto both = [&](Code c, std::size_t index) {
    r.typed = At{c, u32(index)};
    r.skip = r.typed;
    return r;
  };
  while (true) {
    while (i < n && s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) >= 0x20) ++i;
    if (i == n) return both(Code::EofWhileParsingString, n);
    const char c = s[i];
    if (c == '"') {
      r.end = i + 1;
      return r;
    }
    if (c == '\\') {
      ++i;
      if (i == n) return both(Code::EofWhileParsingString, n);
      const char e = s[i++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          if (i + 4 > n) return both(Code::EofWhileParsingString, n);
          // Moving past all four digits before testing them makes the fault index the same
          // whichever digit is bad.
          i += 4;
          if (!hex4(s, i - 4)) return both(Code::InvalidEscape, i);
          break;
        default:
          return both(Code::InvalidEscape, i);
      }
      continue;
    }
    // A reading pass steps over the control character before it reports it.
    r.typed = At{Code::ControlCharacterWhileParsingString, u32(i + 1)};
    // The only fault here whose two positions differ: the skip position is one less than the typed
    // one.
    r.skip = At{Code::ControlCharacterWhileParsingString, u32(i)};
    return r;
  }
}

// Builds the value of the string whose opening quote is at open. It must step through the text
// just as scan_string does, because typed_fault replaces the scan's fault with the one found here.
// Plain runs are copied in one piece, and escapes are handled one at a time.
std::expected<std::string, At> decode_string(std::string_view s, std::size_t open) {
  const std::size_t n = s.size();
  std::size_t i = open + 1;
  std::string out;
  auto fail = [](Code c, std::size_t index) { return std::unexpected(At{c, u32(index)}); };
  while (true) {
    std::size_t start = i;
    while (i < n && s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) >= 0x20) ++i;
    out.append(s.substr(start, i - start));
    if (i == n) return fail(Code::EofWhileParsingString, n);
    const char c = s[i];
    if (c == '"') {
      ++i;
      // UTF-8 is checked once, over the whole decoded text, so a bad byte is reported just past
      // the closing quote, not where it stands. Any other fault in the string is therefore
      // reported in preference to it.
      if (!is_valid_utf8(out)) return fail(Code::InvalidUnicodeCodePoint, i);
      return out;
    }
    if (c != '\\') return fail(Code::ControlCharacterWhileParsingString, i + 1);
    ++i;
    if (i == n) return fail(Code::EofWhileParsingString, n);
    const char e = s[i++];
    switch (e) {
      case '"':
        out.push_back('"');
        // continue resumes the outer loop; only the "u" case breaks out of the switch to reach the
        // code below it.
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case '/':
        out.push_back('/');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'u':
        break;
      default:
        return fail(Code::InvalidEscape, i);
    }
    if (i + 4 > n) return fail(Code::EofWhileParsingString, n);
    i += 4;
    auto first = hex4(s, i - 4);
    if (!first) return fail(Code::InvalidEscape, i);
    std::uint32_t cp = *first;
    // A low surrogate cannot come first. It gets the same code as a high surrogate followed by an
    // escape that is not a low one.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(Code::LoneLeadingSurrogateInHexEscape, i);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i == n) return fail(Code::EofWhileParsingString, n);
      if (s[i] != '\\') return fail(Code::UnexpectedEndOfHexEscape, i + 1);
      ++i;
      if (i == n) return fail(Code::EofWhileParsingString, n);
      if (s[i] != 'u') return fail(Code::UnexpectedEndOfHexEscape, i + 1);
      ++i;
      if (i + 4 > n) return fail(Code::EofWhileParsingString, n);
      i += 4;
      auto second = hex4(s, i - 4);
      if (!second) return fail(Code::InvalidEscape, i);
      if (*second < 0xDC00 || *second > 0xDFFF) {
        return fail(Code::LoneLeadingSurrogateInHexEscape, i);
      }
      // Joins the ten low bits of each half. For D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    core::append_utf8(out, cp);
  }
}

// Expects text that already has the JSON number form, as Parser::number leaves it: text[0] is read
// without an emptiness check, and digits are not verified. Integers that fit become Unsigned or
// Signed, everything else becomes a float, and nullopt means too large even for that.
std::optional<Number> parse_number(std::string_view text) {
  Number num;
  const bool negative = text[0] == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  const bool integer = digits.find_first_of(".eE") == std::string_view::npos;
  if (integer) {
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : digits) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so v never wraps. With v = 1844674407370955161, a next digit 5
      // gives exactly the 64-bit maximum and passes; a 6 lowers the bound to ...160 and counts as
      // overflow, which sends the number to the float path.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        num.type = Number::Type::Unsigned;
        num.u = v;
        return num;
      }
      // -0 and anything below the signed range become floats, as in the reader.
      if (v != 0 && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        num.type = Number::Type::Signed;
        // The lowest value needs its own case: its magnitude, 9223372036854775808, does not fit in
        // int64_t, so it cannot be converted and then negated.
        num.i = v == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                    ? std::numeric_limits<std::int64_t>::min()
                    : -static_cast<std::int64_t>(v);
        return num;
      }
    }
  }
  auto d = number_to_double(text);
  if (!d) return std::nullopt;
  num.type = Number::Type::Float;
  num.f = *d;
  return num;
}

// Takes the shortest digits that read back as the same double from std::to_chars, then lays them
// out again. The result has a ".0", a decimal point or an exponent, so a finite float is never
// shown as a plain integer.
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars does not accept a leading "+", and to_chars writes one for non-negative
  // exponents.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // For 12.5 the scientific form is 1.25e+01, so digits is "125", length 3, k = 1 - 2 = -1 and kk
  // = 2: two digits go before the point.
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 16) {
    // 1500 has digits "15" and k = 2, which gives "1500.0". 1e16 has kk = 17 and falls through to
    // the exponent form "1e16".
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has digits "12" and kk = -3, so three zeros follow the point. One decimal place
    // further down, 0.000012 has kk = -4 and still lands here; 0.0000012 has kk = -5 and is
    // written "1.2e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Walks the text by code point, taking each length from the lead byte alone. Continuation bytes
// are not verified, and a sequence cut off by the end of the text is handled one byte at a time,
// so the loop never reads past the end.
std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = b0;
    std::size_t len = 1;
    if (b0 >= 0xF0 && i + 3 < text.size()) {
      cp = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
      len = 4;
    } else if (b0 >= 0xE0 && i + 2 < text.size()) {
      cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      len = 3;
    } else if (b0 >= 0xC0 && i + 1 < text.size()) {
      cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      len = 2;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (shown_escaped(cp)) {
          char hex[16];
          auto r = std::to_chars(hex, hex + sizeof hex, cp, 16);
          out += "\\u{";
          out.append(hex, r.ptr);
          out += "}";
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

// One name gives `a`, two give `a` or `b`, and three give one of `a`, `b`, `c`.
std::string one_of(std::initializer_list<std::string_view> names) {
  std::vector<std::string_view> v(names);
  if (v.size() == 1) return "`" + std::string(v[0]) + "`";
  if (v.size() == 2) return "`" + std::string(v[0]) + "` or `" + std::string(v[1]) + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(v[i]) + "`";
  }
  return out;
}

// Key "items", index 2 and key "name" give items[2].name. An index never takes a dot before it,
// and the first segment takes none either. An empty path, or one made only of unknown segments,
// gives an empty string.
std::string format_path(const std::vector<Segment>& segments) {
  const bool only_unknown = std::all_of(segments.begin(), segments.end(), [](const Segment& s) {
    return s.type == Segment::Type::Unknown;
  });
  if (only_unknown) return {};
  std::string out;
  bool first = true;
  for (const Segment& s : segments) {
    if (s.type != Segment::Type::Index && !first) out.push_back('.');
    switch (s.type) {
      case Segment::Type::Key:
        out += s.key;
        break;
      case Segment::Type::Index:
        out += "[" + std::to_string(s.index) + "]";
        break;
      case Segment::Type::Unknown:
        out.push_back('?');
        break;
    }
    first = false;
  }
  return out;
}

std::pair<std::size_t, std::size_t> Tree::position(std::size_t index) const {
  auto it = std::upper_bound(line_starts.begin(), line_starts.end(), index);
  const std::size_t line = static_cast<std::size_t>(it - line_starts.begin());
  return {line, index - *(it - 1)};
}

// Climbs from node i to the root through the parent links, collecting segments innermost first,
// and reverses them at the end. The root adds no segment, so its own path is empty.
std::vector<Segment> Tree::segments(std::uint32_t i) const {
  std::vector<Segment> out;
  while (nodes[i].parent != kNone) {
    const std::uint32_t p = nodes[i].parent;
    if (nodes[p].kind == Kind::Object) {
      auto key = decode_string(text, nodes[i].key_begin);
      // The scan accepts keys that do not decode, such as one with a lone surrogate. Those are
      // shown as their raw text between the quotes, hence the + 1 and - 2.
      out.push_back(
          Segment{Segment::Type::Key,
                  key ? *key
                      : utf8_lossy(std::string_view(text).substr(
                            nodes[i].key_begin + 1, nodes[i].key_end - nodes[i].key_begin - 2)),
                  0});
    } else {
      std::size_t index = 0;
      // Nodes are stored in the order they are met, so a container's first child sits right after
      // it at p + 1. Later siblings may lie far apart and are reached only through next, which
      // makes the cost grow with the index.
      for (std::uint32_t c = p + 1; c != i; c = nodes[c].next) ++index;
      out.push_back(Segment{Segment::Type::Index, {}, index});
    }
    i = p;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Error Tree::make(Error::Category category, std::string message, std::size_t index,
                 std::vector<Segment> path) const {
  Error e;
  e.category = category;
  e.message = std::move(message);
  auto [line, column] = position(index);
  e.line = line;
  e.column = column;
  e.path = format_path(path);
  return e;
}

Error Tree::syntax(At at, std::vector<Segment> path) const {
  return make(code_category(at.code), std::string(code_text(at.code)), at.index, std::move(path));
}

Error Tree::data(std::uint32_t i, std::string message, std::size_t index) const {
  return make(Error::Category::Data, std::move(message), index, segments(i));
}

// The path the document's fault is reported with by a reading pass.
std::vector<Segment> Tree::fault_path() const {
  // Requires a recorded fault. For Slot and Open faults, the node itself already names the place.
  std::vector<Segment> path = segments(fault->node);
  if (fault->site == Site::Container) {
    const Node& c = nodes[fault->node];
    if (c.kind == Kind::Array) {
      // The count of finished elements is also the index the next one would have had: a fault
      // after two elements is reported at [2].
      path.push_back(Segment{Segment::Type::Index, {}, c.count});
    } else {
      path.push_back(Segment{Segment::Type::Unknown, {}, 0});
    }
  }
  return path;
}

// The document's fault as a reading pass meets it. A broken string is read
// again as a reading pass reads it: a bad surrogate escape may come first.
Error Tree::typed_fault() const {
  At at = fault->typed;
  if (fault->site == Site::Slot) {
    const Node& n = nodes[fault->node];
    // The two excluded codes come from member(), where the node begins after the key instead of at
    // a value. In {"a" "b"} that byte is a quote too, and decoding "b" must not replace the
    // missing colon.
    if (n.begin < text.size() && text[n.begin] == '"' && at.code != Code::ExpectedColon &&
        at.code != Code::EofWhileParsingObject) {
      auto decoded = decode_string(text, n.begin);
      if (!decoded) at = decoded.error();
    }
  }
  return syntax(at, fault_path());
}

namespace {

// Builds the tree in one forward pass and stops at the first fault. Open containers are kept in
// stack_ instead of on the call stack, so deep nesting does not deepen recursion. The methods that
// parse return false once a fault is recorded, and callers must then stop at once.
class Parser {
 public:
  Parser(Tree& tree, const ParseOptions& options) : t_(tree), s_(tree.text), options_(options) {}

  void run() {
    skip_blank();
    if (!value()) return;
    // Each step either closes the innermost container or adds at most one child to it. A scalar at
    // the top level leaves the stack empty, so the loop is skipped.
    while (!stack_.empty()) {
      if (!step()) return;
    }
    if (!options_.allow_trailing) {
      skip_blank();
      // Kept apart from fault: the value before the extra text is complete, and its nodes are not
      // marked broken.
      if (i_ < s_.size()) t_.trailing = At{Code::TrailingCharacters, peek_index()};
    }
  }

 private:
  void skip_blank() {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }
  // Position of a fault found by looking at the next byte without taking it.
  std::uint32_t peek_index() const { return u32(std::min(s_.size(), i_ + 1)); }

  // Appends a node and links it into the innermost open container, either as that container's
  // first child or behind its previous one. Parents are thus always stored before their children,
  // which Tree::segments relies on. Node references must not be held across a call, since
  // push_back may move the vector.
  std::uint32_t add(Kind kind, std::size_t begin) {
    const std::uint32_t index = u32(t_.nodes.size());
    Node n;
    n.kind = kind;
    n.begin = u32(begin);
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      n.parent = f.node;
      if (f.last_child != kNone) t_.nodes[f.last_child].next = index;
      f.last_child = index;
      ++t_.nodes[f.node].count;
      if (pending_key_) {
        n.has_key = true;
        n.key_begin = pending_key_->begin;
        n.key_end = pending_key_->end;
        n.after_key = pending_key_->after;
        // The key belongs to exactly one node; left in place, it would also be given to the next
        // node added.
        pending_key_.reset();
      }
    }
    t_.nodes.push_back(n);
    return index;
  }

  // Records the fault and marks the failed node and every container still open as broken, while
  // siblings finished earlier stay unmarked. It always returns false so that callers can return
  // its result directly.
  bool fail(At typed, At skip, std::uint32_t node, Site site) {
    t_.fault = Fault{typed, skip, node, site};
    for (const Frame& f : stack_) t_.nodes[f.node].broken = true;
    t_.nodes[node].broken = true;
    return false;
  }
  // For a value that should have started at i_. The Invalid node holds its place in the tree, so
  // the error path can include the array index or the key.
  bool fail_slot(Code code, std::uint32_t index) {
    const std::uint32_t n = add(Kind::Invalid, i_);
    return fail(At{code, index}, At{code, index}, n, Site::Slot);
  }
  // For a fault between children, where no node is added. The stack must not be empty.
  bool fail_container(Code typed, Code skip, std::uint32_t index) {
    return fail(At{typed, index}, At{skip, index}, stack_.back().node, Site::Container);
  }

  bool literal(std::string_view rest, Kind kind, bool truth) {
    const std::size_t begin = i_++;
    for (char expected : rest) {
      if (i_ == s_.size()) {
        // Moves back so that the Invalid node begins at the first letter of the word; the fault
        // position is worked out separately. For "nulx" at the start of the text, the node begins
        // at 0 and the fault is at 4.
        i_ = begin;
        return fail_slot(Code::EofWhileParsingValue, u32(s_.size()));
      }
      if (s_[i_++] != expected) {
        const std::uint32_t at = u32(i_);
        i_ = begin;
        return fail_slot(Code::ExpectedSomeIdent, at);
      }
    }
    const std::uint32_t n = add(kind, begin);
    t_.nodes[n].truth = truth;
    t_.nodes[n].end = u32(i_);
    return true;
  }

  // Checks only the form and records the span, without computing a value, so 1e999 passes here. It
  // stops at the first byte that cannot continue the number: "12x" yields the number 12, and the
  // "x" is refused by whatever reads next.
  bool number() {
    const std::size_t begin = i_;
    const std::size_t n = s_.size();
    // Works on a copy, so i_ stays at the start of the number until the whole of it is accepted.
    std::size_t i = i_;
    auto fail_number = [&](Code typed, std::uint32_t typed_at, Code skip, std::uint32_t skip_at) {
      const std::uint32_t node = add(Kind::Invalid, begin);
      return fail(At{typed, typed_at}, At{skip, skip_at}, node, Site::Slot);
    };
    if (s_[i] == '-') ++i;
    // Where the text ends inside a number, the typed fault says end of input while the skip fault
    // says invalid number.
    if (i == n) return fail_number(Code::EofWhileParsingValue, u32(n), Code::InvalidNumber, u32(n));
    if (s_[i] == '0') {
      ++i;
      if (i < n && is_digit(s_[i])) {
        // A zero may not be followed by another digit: "01" fails at index 2, just past the second
        // digit.
        return fail_number(Code::InvalidNumber, u32(i + 1), Code::InvalidNumber, u32(i + 1));
      }
    } else if (is_digit(s_[i])) {
      while (i < n && is_digit(s_[i])) ++i;
    } else {
      return fail_number(Code::InvalidNumber, u32(i + 1), Code::InvalidNumber, u32(i + 1));
    }
    if (i < n && s_[i] == '.') {
      ++i;
      if (i == n || !is_digit(s_[i])) {
        const std::uint32_t at = u32(std::min(n, i + 1));
        return fail_number(i == n ? Code::EofWhileParsingValue : Code::InvalidNumber, at,
                           Code::InvalidNumber, at);
      }
      while (i < n && is_digit(s_[i])) ++i;
    }
    if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      if (i < n && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (i == n) {
        return fail_number(Code::EofWhileParsingValue, u32(n), Code::InvalidNumber, u32(n));
      }
      if (!is_digit(s_[i])) {
        return fail_number(Code::InvalidNumber, u32(i + 1), Code::InvalidNumber, u32(i + 1));
      }
      while (i < n && is_digit(s_[i])) ++i;
    }
    const std::uint32_t node = add(Kind::Number, begin);
    t_.nodes[node].end = u32(i);
    i_ = i;
    return true;
  }

  bool string() {
    StringScan scan = scan_string(s_, i_);
    if (scan.typed) {
      // The node begins at the opening quote, which is what lets typed_fault recognise a broken
      // string and decode it again.
      const std::uint32_t node = add(Kind::Invalid, i_);
      return fail(*scan.typed, *scan.skip, node, Site::Slot);
    }
    const std::uint32_t node = add(Kind::String, i_);
    t_.nodes[node].end = u32(scan.end);
    i_ = scan.end;
    return true;
  }

  bool open(Kind kind) {
    const std::uint32_t node = add(kind, i_);
    // The container about to open counts as well: with max_depth 3, two can be open and the third
    // is refused. The refused node keeps its own kind, and Site::Open makes the reported path end
    // at it.
    if (stack_.size() + 1 >= options_.max_depth) {
      const At at{Code::RecursionLimitExceeded, peek_index()};
      return fail(at, at, node, Site::Open);
    }
    ++i_;
    stack_.push_back(Frame{node, kNone});
    return true;
  }

  void close() {
    // The increment both consumes the closing bracket and makes end one past it.
    t_.nodes[stack_.back().node].end = u32(++i_);
    stack_.pop_back();
  }

  // One value at i_ (after blanks). Scalars are taken whole; a container is
  // opened and filled by step().
  bool value() {
    if (i_ == s_.size()) return fail_slot(Code::EofWhileParsingValue, peek_index());
    switch (s_[i_]) {
      case 'n':
        return literal("ull", Kind::Null, false);
      case 't':
        return literal("rue", Kind::Bool, true);
      case 'f':
        return literal("alse", Kind::Bool, false);
      case '"':
        return string();
      case '[':
        return open(Kind::Array);
      case '{':
        return open(Kind::Object);
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) return number();
        return fail_slot(Code::ExpectedSomeValue, peek_index());
    }
  }

  // Reads a key, the colon and the start of the value. A broken key has no usable name, so it is
  // reported against the object, and its path ends in "?".
  bool member() {
    const std::size_t key_begin = i_;
    StringScan scan = scan_string(s_, i_);
    if (scan.typed) return fail(*scan.typed, *scan.skip, stack_.back().node, Site::Container);
    i_ = scan.end;
    skip_blank();
    // Set before the colon is checked, so that a missing colon or value is reported under this
    // key. Each way through value() and fail_slot adds a node, which takes the key and clears it.
    pending_key_ = PendingKey{u32(key_begin), u32(scan.end), u32(i_)};
    if (i_ == s_.size()) return fail_slot(Code::EofWhileParsingObject, peek_index());
    if (s_[i_] != ':') return fail_slot(Code::ExpectedColon, peek_index());
    ++i_;
    skip_blank();
    return value();
  }

  // Continues the innermost open container after its last child (or its
  // opening bracket).
  bool step() {
    const Kind kind = t_.nodes[stack_.back().node].kind;
    // Tells "[" from "[1": before the first child no comma is expected, and after it one is
    // required.
    const bool first = t_.nodes[stack_.back().node].count == 0;
    skip_blank();
    const std::size_t n = s_.size();
    if (kind == Kind::Array) {
      if (i_ == n) {
        return fail_container(Code::EofWhileParsingList, Code::EofWhileParsingList, peek_index());
      }
      if (s_[i_] == ']') {
        close();
        return true;
      }
      if (first) return value();
      if (s_[i_] != ',') {
        return fail_container(Code::ExpectedListCommaOrEnd, Code::ExpectedListCommaOrEnd,
                              peek_index());
      }
      ++i_;
      skip_blank();
      if (i_ == n) {
        return fail_container(Code::EofWhileParsingValue, Code::EofWhileParsingValue, peek_index());
      }
      if (s_[i_] == ']') {
        // For "[1,]" the two passes differ in wording only: a trailing comma for the typed fault,
        // a missing value for the skip fault. The position, just past the bracket, is the same.
        return fail_container(Code::TrailingComma, Code::ExpectedSomeValue, peek_index());
      }
      return value();
    }
    if (i_ == n) {
      return fail_container(Code::EofWhileParsingObject, Code::EofWhileParsingObject, peek_index());
    }
    if (s_[i_] == '}') {
      close();
      return true;
    }
    if (!first) {
      if (s_[i_] != ',') {
        return fail_container(Code::ExpectedObjectCommaOrEnd, Code::ExpectedObjectCommaOrEnd,
                              peek_index());
      }
      ++i_;
      skip_blank();
      if (i_ == n) {
        return fail_container(Code::EofWhileParsingValue, Code::EofWhileParsingObject,
                              peek_index());
      }
      if (s_[i_] == '}') {
        return fail_container(Code::TrailingComma, Code::KeyMustBeAString, peek_index());
      }
    }
    // Also catches a comma right after the opening brace, since the comma check above is skipped
    // for the first member.
    if (s_[i_] != '"') {
      return fail_container(Code::KeyMustBeAString, Code::KeyMustBeAString, peek_index());
    }
    return member();
  }

  // One open container: its node index, and its latest child so that the next one can be linked
  // without walking the list.
  struct Frame {
    std::uint32_t node;
    std::uint32_t last_child;
  };
  struct PendingKey {
    // begin is at the opening quote, end one past the closing quote, and after is the first
    // non-blank byte beyond it, where the colon belongs.
    std::uint32_t begin, end, after;
  };

  Tree& t_;
  // Refers to the tree's own text, which must not change while the parser runs.
  const std::string& s_;
  const ParseOptions& options_;
  std::size_t i_ = 0;
  std::vector<Frame> stack_;
  std::optional<PendingKey> pending_key_;
};

}  // namespace

void parse_tree(Tree& tree, const ParseOptions& options) { Parser(tree, options).run(); }

}  // namespace tallvane::core::json::detail
