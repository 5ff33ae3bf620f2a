/*
 * Scores a receipt's supplier against a company's relations and picks the closest one. Names and
 * words are first reduced to lower-case letters and digits, then compared with Jaro-Winkler. One
 * path scores the parser's guess against each relation, the other scores words from the top of the
 * receipt. Both drop a best score under the same threshold, and the final step weighs their two
 * results. The spaced normal form built here takes no part in that scoring.
 */
#include "documents/supplier_match.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "core/text.hpp"

namespace tallvane::documents {

namespace {

// Inclusive, and tested on the final score with its prefix bonus: a plain Jaro of 0.72 fails
// alone, but two shared leading characters lift it to 0.72 + 0.2 * 0.28 = 0.776, which passes.
constexpr double kMatchThreshold = 0.75;
constexpr std::size_t kTextMatchLines = 20;

// Wider than ASCII: accented letters count, and so do number forms such as a superscript two.
bool is_supplier_alnum(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = static_cast<UCharCategory>(u_charType(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

std::u32string utf8_code_points(std::string_view text) {
  std::u32string out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT yields a negative value for ill-formed bytes. Each becomes one replacement
    // character, so lengths and positions below count characters, not bytes.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

bool has_letter(std::string_view text) {
  for (char32_t c : utf8_code_points(text)) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  }
  return false;
}

// Words split at Unicode white space.
std::vector<std::string_view> split_on_white_space(std::string_view text) {
  // The pieces are views into the argument, so its buffer must outlive them.
  std::vector<std::string_view> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  // -1 means no word is open; runs of white space therefore give no empty pieces.
  std::int32_t start = -1;
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    const bool space = c >= 0 && core::is_unicode_whitespace(static_cast<char32_t>(c));
    if (space) {
      if (start >= 0) out.push_back(text.substr(start, at - start));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.push_back(text.substr(start));
  return out;
}

}  // namespace

// "CAFÉ-Bar B.V." becomes "cafÉ bar b v". Text without letters or digits gives an empty string.
std::string normalize_supplier_text(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && is_supplier_alnum(c)) {
      if (c >= 'A' && c <= 'Z') {
        spaced += static_cast<char>(c - 'A' + 'a');
      } else {
        spaced.append(text.substr(start, i - start));
      }
    } else {
      spaced += ' ';
    }
  }
  std::string out;
  for (std::string_view piece : split_on_white_space(spaced)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

std::string compact_match_text(std::string_view text) {
  const std::string lower = core::to_lowercase(text);
  std::string out;
  out.reserve(lower.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(lower.data());
  const auto length = static_cast<std::int32_t>(lower.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // Offsets refer to the lowered copy, as lowering can change a character's byte length. With no
    // separator kept, "Bakkerij B.V." gives "bakkerijbv".
    if (c >= 0 && is_supplier_alnum(c)) out.append(lower, start, i - start);
  }
  return out;
}

// "martha" against "marhta": all 6 characters match within a window of 2, and two out of order
// make one transposition. Jaro is (1 + 1 + 5/6) / 3 = 0.944, and the shared "mar" raises it to
// 0.961.
double jaro_winkler_similarity(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = utf8_code_points(a_text);
  const std::u32string b = utf8_code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::ptrdiff_t longest = static_cast<std::ptrdiff_t>(std::max(a.size(), b.size()));
  // Clamped because a longest length of 1 would give -1, and two equal single characters would
  // then never match.
  const std::ptrdiff_t window = std::max<std::ptrdiff_t>(longest / 2 - 1, 0);
  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::size_t m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(i) - window);
    const std::ptrdiff_t hi = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(b.size()) - 1,
                                                       static_cast<std::ptrdiff_t>(i) + window);
    for (std::ptrdiff_t j = lo; j <= hi; ++j) {
      // A character of b can be claimed once, so repeated letters in a don't inflate the count.
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = true;
      b_matched[j] = true;
      ++m;
      break;
    }
  }
  if (m == 0) return 0.0;
  // Walks the matched characters of both texts in step. Both sides hold exactly m of them, so j
  // always finds its partner before the end of b.
  std::size_t k = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++k;
    ++j;
  }
  const double md = static_cast<double>(m);
  // Integer halving: 3 differing positions count as 1 transposition.
  const double t = static_cast<double>(k / 2);
  const double jaro =
      (md / static_cast<double>(a.size()) + md / static_cast<double>(b.size()) + (md - t) / md) /
      3.0;
  if (jaro <= 0.7) return jaro;
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  return jaro + 0.1 * static_cast<double>(prefix) * (1.0 - jaro);
}

// Expects the guess already compacted, but the name as written, since its white space is needed to
// find the words.
double score_relation_name(std::string_view compact_guess, std::string_view name) {
  const std::string n = compact_match_text(name);
  if (n.empty()) return 0.0;
  double best = jaro_winkler_similarity(compact_guess, n);
  for (std::string_view word : split_on_white_space(name)) {
    const std::string w = compact_match_text(word);
    // A single word can carry the match: "jansen" scores 1.0 against "Jansen Techniek". The
    // minimum is 3 bytes, which keeps "bv" out.
    if (w.size() >= 3) best = std::max(best, jaro_winkler_similarity(compact_guess, w));
  }
  return best;
}

std::optional<SupplierMatch> match_relation_by_guess(std::string_view guess,
                                                     const std::vector<RelationName>& relations) {
  const std::string g = compact_match_text(guess);
  if (g.empty() || relations.empty()) return std::nullopt;
  const RelationName* best = nullptr;
  double best_score = 0;
  for (const RelationName& r : relations) {
    const double s = score_relation_name(g, r.name);
    // The first relation is taken whatever its score, so best is set after the loop; on a tie the
    // earlier relation stays.
    if (!best || s > best_score) {
      best = &r;
      best_score = s;
    }
  }
  if (best_score < kMatchThreshold) return std::nullopt;
  return SupplierMatch{best->id, best->name, best_score};
}

std::optional<SupplierMatch> match_relation_in_text(std::string_view raw_text,
                                                    const std::vector<RelationName>& relations) {
  std::vector<std::string> tokens;
  std::string_view rest = raw_text;
  // Blank lines use up the limit too.
  for (std::size_t n = 0; n < kTextMatchLines && !rest.empty(); ++n) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (std::string_view word : split_on_white_space(line)) {
      std::string c = compact_match_text(word);
      // Tokens without a letter, such as amounts and years, are dropped.
      if (c.size() >= 3 && has_letter(c)) tokens.push_back(std::move(c));
    }
    // On the last line nl + 1 would wrap to 0, and the same line would be read again.
    if (nl == rest.npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (tokens.empty()) return std::nullopt;
  const RelationName* best = nullptr;
  double best_score = 0;
  for (const RelationName& r : relations) {
    std::vector<std::string> pieces;
    if (std::string whole = compact_match_text(r.name); whole.size() >= 3) {
      pieces.push_back(std::move(whole));
    }
    for (std::string_view word : split_on_white_space(r.name)) {
      if (std::string w = compact_match_text(word); w.size() >= 3) pieces.push_back(std::move(w));
    }
    // A relation with no usable piece is skipped, so best may still be null after the loop.
    if (pieces.empty()) continue;
    double score = 0;
    // The best single pair of token and piece decides the score; other words neither add nor
    // subtract.
    for (const std::string& t : tokens) {
      for (const std::string& p : pieces) score = std::max(score, jaro_winkler_similarity(t, p));
    }
    if (!best || score > best_score) {
      best = &r;
      best_score = score;
    }
  }
  if (!best || best_score < kMatchThreshold) return std::nullopt;
  return SupplierMatch{best->id, best->name, best_score};
}

std::optional<SupplierMatch> best_supplier_match(std::optional<std::string_view> guess,
                                                 std::string_view raw_text,
                                                 const std::vector<RelationName>& relations) {
  std::optional<SupplierMatch> by_guess;
  if (guess) by_guess = match_relation_by_guess(*guess, relations);
  // Runs even when the guess matched, since a closer name in the text can still replace it.
  std::optional<SupplierMatch> in_text = match_relation_in_text(raw_text, relations);
  if (by_guess && in_text) return in_text->score > by_guess->score ? in_text : by_guess;
  return by_guess ? by_guess : in_text;
}

}  // namespace tallvane::documents
