/*
 * Turns one server response into text plus literals, and that text into a tree of items.
 * read_imap_response joins the lines of a response and swaps each literal for an index marker, so
 * the parser below works on one flat string and never touches mail bytes. read_imap_fetch then
 * picks the UID and body out of that string, leaving the body of a literal as an index into the
 * same response's `literals`. The parsing functions share a cursor, `pos`, which each one moves
 * past what it has read.
 */
#include "mailbox/imap_response.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/text.hpp"
#include "mailbox/imap_transport.hpp"

namespace tallvane::mailbox {

namespace {

// These three bound what a server can make the client hold or do: memory for text, the number of
// literals, and the recursion of nested lists.
constexpr std::size_t kImapMaxLineBytes = 4 * 1024 * 1024;
constexpr std::size_t kImapMaxLiterals = 10'000;
constexpr int kImapMaxListDepth = 32;

// The announced size of a literal that ends `line` ("… {123}" or "{123+}").
std::optional<std::pair<std::size_t, std::size_t>> imap_trailing_literal(std::string_view line) {
  // The pair is the offset of '{' and the size. For "BODY[] {123}" that is 7 and 123, so the
  // caller can cut the line at 7. An empty "{}", a non-digit or a size above half of size_t yields
  // nullopt, and the line then counts as the end of the response.
  if (line.empty() || line.back() != '}') return std::nullopt;
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t size = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (size > std::numeric_limits<std::size_t>::max() / 2) return std::nullopt;
  return std::pair{open, static_cast<std::size_t>(size)};
}

// '\x01' is excluded so that an atom stops in front of a literal marker instead of swallowing it.
bool imap_atom_char(char c) {
  return c != ' ' && c != '(' && c != ')' && c != '"' && c != '\x01' &&
         static_cast<unsigned char>(c) > 0x1f;
}

std::expected<ImapItem, std::string> parse_imap_item(std::string_view text, std::size_t& pos,
                                                     int depth);

std::expected<ImapItem, std::string> parse_imap_list_at(std::string_view text, std::size_t& pos,
                                                        int depth) {
  // The outermost list has depth 0, so 33 nested lists are accepted and the 34th fails. The check
  // comes before any recursion, which keeps the stack bounded.
  if (depth > kImapMaxListDepth) return std::unexpected(std::string("parse: lists too deep"));
  ImapItem list;
  list.kind = ImapItem::Kind::list;
  ++pos;  // '('
  for (;;) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    // Running out of text is tested before text[pos] is read, here and for parse_imap_item, which
    // relies on pos being inside the text.
    if (pos >= text.size()) return std::unexpected(std::string("parse: unclosed list"));
    if (text[pos] == ')') {
      ++pos;
      return list;
    }
    auto item = parse_imap_item(text, pos, depth + 1);
    if (!item) return std::unexpected(item.error());
    list.children.push_back(std::move(*item));
  }
}

std::expected<ImapItem, std::string> parse_imap_item(std::string_view text, std::size_t& pos,
                                                     int depth) {
  ImapItem item;
  const char c = text[pos];
  if (c == '(') return parse_imap_list_at(text, pos, depth);
  if (c == '"') {
    item.kind = ImapItem::Kind::string;
    ++pos;
    while (pos < text.size() && text[pos] != '"') {
      // A backslash is dropped and the character after it taken as it is, so an escaped quote does
      // not end the string.
      if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
      item.text.push_back(text[pos++]);
    }
    if (pos >= text.size()) return std::unexpected(std::string("parse: unclosed string"));
    ++pos;
    return item;
  }
  if (c == '\x01') {
    // The marker written by read_imap_response: "\x012\x01" becomes a literal item with index 2.
    // The index is not compared with the number of literals here, as this function sees only the
    // text; whoever uses it must do that.
    const std::size_t close = text.find('\x01', pos + 1);
    if (close == std::string_view::npos) return std::unexpected(std::string("parse: bad literal"));
    std::size_t index = 0;
    const std::string_view digits = text.substr(pos + 1, close - pos - 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (error != std::errc() || end != digits.data() + digits.size()) {
      return std::unexpected(std::string("parse: bad literal"));
    }
    item.kind = ImapItem::Kind::literal;
    item.literal_index = index;
    pos = close + 1;
    return item;
  }
  // An atom; a section such as BODY[HEADER.FIELDS (FROM)] keeps its brackets.
  const std::size_t start = pos;
  // Inside brackets spaces and parentheses belong to the atom; outside they end it. An unclosed
  // '[' runs on to the end of the text, where the enclosing list fails as unclosed.
  int brackets = 0;
  while (pos < text.size()) {
    const char d = text[pos];
    if (d == '[') ++brackets;
    if (d == ']' && brackets > 0) --brackets;
    if (brackets == 0 && !imap_atom_char(d)) break;
    if (brackets > 0 && (d == '\x01' || static_cast<unsigned char>(d) < 0x20)) break;
    ++pos;
  }
  // Without this failure a stray control character would leave pos where it was, and the loop in
  // parse_imap_list_at would never advance.
  if (pos == start) return std::unexpected(std::string("parse: unexpected character"));
  item.text = std::string(text.substr(start, pos - start));
  // Only a bare NIL gets here; a quoted "NIL" has already been returned as a string.
  if (core::equals_ignore_ascii_case(item.text, "NIL")) item.kind = ImapItem::Kind::nil;
  return item;
}

}  // namespace

// The whole input must be digits that fit 32 bits: "12a", "-1", an empty string and "4294967296"
// all give nullopt.
std::optional<std::uint32_t> parse_imap_uint32(std::string_view digits) {
  std::uint32_t value = 0;
  if (digits.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Reads lines until one does not end in a literal announcement. The line "* 1 FETCH (UID 7 BODY[]
// {5}", five bytes and the line ")" become the text "* 1 FETCH (UID 7 BODY[] \x010\x01)" with one
// literal. After a failure the stream may stand in the middle of a response, so the next line read
// need not be the start of one.
std::expected<ImapResponse, std::string> read_imap_response(ImapTransport& transport,
                                                            std::size_t literal_cap) {
  ImapResponse response;
  std::size_t kept_bytes = 0;
  for (;;) {
    auto line = transport.read_line(kImapMaxLineBytes);
    if (!line) return std::unexpected(line.error());
    const auto literal = imap_trailing_literal(*line);
    if (!literal) {
      response.text += *line;
      return response;
    }
    if (response.literals.size() >= kImapMaxLiterals) {
      return std::unexpected(std::string("parse: too many literals"));
    }
    if (response.text.size() + line->size() > kImapMaxLineBytes) {
      return std::unexpected(std::string("parse: response too long"));
    }
    response.text.append(*line, 0, literal->first);
    response.text += '\x01' + std::to_string(response.literals.size()) + '\x01';
    // However many literals one response holds, together they keep no more
    // than one capped literal plus the room of a response line.
    if (kept_bytes >= literal_cap + kImapMaxLineBytes) {
      return std::unexpected(std::string("parse: response too large"));
    }
    auto bytes = transport.read_exact(
        literal->second, std::min(literal_cap, literal_cap + kImapMaxLineBytes - kept_bytes));
    if (!bytes) return std::unexpected(bytes.error());
    kept_bytes += bytes->size();
    response.literals.push_back(std::move(*bytes));
    // The announced size is stored beside the kept bytes, since comparing the two is how a cut
    // literal can be recognised.
    response.literal_sizes.push_back(literal->second);
  }
}

std::expected<ImapItem, std::string> parse_imap_list(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '(') {
    return std::unexpected(std::string("parse: expected a list"));
  }
  return parse_imap_list_at(text, pos, 0);
}

// Has three outcomes: an error for a malformed FETCH, an empty optional for some other response,
// which a caller can skip, and otherwise the item. The message number after "* " is checked but
// not returned.
std::expected<std::optional<ImapFetchItem>, std::string> read_imap_fetch(
    const ImapResponse& response) {
  std::string_view text = response.text;
  if (!text.starts_with("* ")) return std::optional<ImapFetchItem>();
  text.remove_prefix(2);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos || !parse_imap_uint32(text.substr(0, space))) {
    return std::optional<ImapFetchItem>();
  }
  text.remove_prefix(space + 1);
  if (text.size() < 6 || !core::equals_ignore_ascii_case(text.substr(0, 6), "FETCH ")) {
    return std::optional<ImapFetchItem>();
  }
  text.remove_prefix(6);
  std::size_t pos = 0;
  auto list = parse_imap_list(text, pos);
  if (!list) return std::unexpected(list.error());
  ImapFetchItem fetched;
  const std::vector<ImapItem>& pairs = list->children;
  // Items come as name and value in turn; a name left without a value at the end is ignored, and
  // so are names not handled below.
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (pairs[i].kind != ImapItem::Kind::atom) return std::unexpected("parse: bad FETCH item");
    const std::string key = core::ascii_uppercase(pairs[i].text);
    const ImapItem& value = pairs[i + 1];
    if (key == "UID") {
      if (value.kind != ImapItem::Kind::atom) return std::unexpected("parse: bad UID");
      fetched.uid = parse_imap_uint32(value.text);
      if (!fetched.uid) return std::unexpected("parse: bad UID");
    } else if (key == "BODY[]" || key.starts_with("BODY[]<")) {
      if (value.kind == ImapItem::Kind::literal &&
          value.literal_index >= response.literals.size()) {
        return std::unexpected("parse: bad literal");
      }
      // A NIL body leaves `body` unset, so a caller has to handle a FETCH that has a UID and no
      // content.
      if (value.kind == ImapItem::Kind::literal || value.kind == ImapItem::Kind::string) {
        fetched.body = value;
      }
    }
  }
  return std::optional<ImapFetchItem>(std::move(fetched));
}

}  // namespace tallvane::mailbox
