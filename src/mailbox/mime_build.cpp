/*
 * Parses one mailbox string into a name and an address, and assembles a whole mail message as one
 * string. parse_mailbox cuts the text in two and hands the pieces to the display name and address
 * checks. build_mail validates its input first, then picks the body's transfer encoding, writes
 * the headers and, when there are attachments, the multipart parts. The header, date and
 * quoted-printable formatters refuse nothing themselves, so those checks have to run before them.
 * No state survives a call, and failures travel as short reason strings in std::expected.
 */
#include "mailbox/mime_build.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <array>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"

namespace tallvane::mailbox {

namespace {

// The dot is not in the set: is_mail_local_part treats it separately, and format_mailbox therefore
// quotes a name such as "Sales Dept.". Bytes above 0x7f fail too.
bool is_mail_atext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// pass for a control character.
bool is_mail_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Only narrows the view, so the result still points into the caller's text.
std::string_view trim_mail_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Runs of atext joined by single dots, 1 to 64 bytes: "a.b" passes, while ".a", "a." and "a..b" do
// not. A quoted local part fails because the quote is no atext character.
bool is_mail_local_part(std::string_view local) {
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.') {
    return false;
  }
  char previous = 0;
  for (char c : local) {
    if (c == '.' && previous == '.') return false;
    if (c != '.' && !is_mail_atext(c)) return false;
    previous = c;
  }
  return true;
}

// Each round eats one number and the dot after it. "1.2.3." fails because the round after the last
// dot finds no digit, and "1.2.3.4.5" fails because five parts were counted when the text ran out.
bool is_mail_ipv4_literal(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      // The fourth digit ends the check, so value cannot pass 9999 and never overflows, however
      // long the input is.
      if (++digits > 3) return false;
    }
    if (digits == 0 || value > 255) return false;
    ++parts;
    text.remove_prefix(digits);
    if (text.empty()) return parts == 4;
    if (text.front() != '.') return false;
    text.remove_prefix(1);
  }
}

bool is_mail_domain(std::string_view domain) {
  // Brackets admit an IPv4 address only; other literals, IPv6 included, are refused by the digit
  // check.
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    return is_mail_ipv4_literal(domain.substr(1, domain.size() - 2));
  }
  if (domain.empty() || domain.size() > 253) return false;
  std::size_t start = 0;
  // The bound is <= so that a trailing dot is seen: in "a.b." start lands on the end of the text,
  // the label there is empty and the domain is refused. After a proper last label start is size +
  // 1 and the loop ends. A single label without a dot passes.
  while (start <= domain.size()) {
    const std::size_t dot = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

std::expected<std::string, std::string> check_mail_address(std::string_view address) {
  if (address.empty()) return std::unexpected(std::string("Invalid input"));
  for (char c : address) {
    if (c == ' ' || c == '\t' || c == '<' || c == '>' || c == ',' || c == '"') {
      return std::unexpected(std::string("Invalid input"));
    }
  }
  // Splits at the last "@". Any earlier one stays in the local part, where it is no atext
  // character, so "a@b@c" reports a bad user and not a bad domain.
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::unexpected(std::string("Invalid input"));
  if (!is_mail_local_part(address.substr(0, at))) {
    return std::unexpected(std::string("Invalid email user"));
  }
  if (!is_mail_domain(address.substr(at + 1))) {
    return std::unexpected(std::string("Invalid email domain"));
  }
  return std::string(address);
}

// The display name before "<address>": a quoted string, or words without the
// characters that would make it several addresses or a route.
std::expected<std::string, std::string> read_mail_display_name(std::string_view text) {
  text = trim_mail_blanks(text);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    std::string name;
    // Runs between the outer quotes and drops one level of backslash escapes.
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      char c = text[i];
      if (c == '\\') {
        // The backslash would escape the closing quote. In the four characters "a\" it sits at
        // index 2, and 2 + 2 reaches the size, so the string counts as unterminated.
        if (i + 2 >= text.size()) return std::unexpected(std::string("Invalid input"));
        c = text[++i];
      } else if (c == '"') {
        return std::unexpected(std::string("Invalid input"));
      }
      name.push_back(c);
    }
    return name;
  }
  // Empty text passes this loop, so "<x@y>" is accepted with an empty display name.
  for (char c : text) {
    if (std::string_view("<>@,;:\"[]\\").find(c) != std::string_view::npos) {
      return std::unexpected(std::string("Invalid input"));
    }
  }
  return std::string(text);
}

bool is_plain_header_ascii(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) return false;
  }
  return true;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t utf8_sequence_length(unsigned char lead) {
  // Judged from the lead byte alone. The result is at least 1, so a caller that steps by it moves
  // forward even on malformed text.
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

constexpr std::string_view kMailHexDigits = "0123456789ABCDEF";

// High nibble first: 0xE9 becomes "=E9".
void append_qp_escape(std::string& out, unsigned char byte) {
  out.push_back('=');
  out.push_back(kMailHexDigits[byte >> 4]);
  out.push_back(kMailHexDigits[byte & 0x0f]);
}

// Splits on CR LF, a lone CR or a lone LF alike.
std::vector<std::string_view> split_mail_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      // Steps over the LF of a CR LF pair, which would otherwise add an empty line.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // The rest is pushed even when empty, so there is at least one line, and "a\r\n" gives "a" and
  // "". Joining the lines with CR LF thus restores a final line break.
  lines.push_back(text.substr(start));
  return lines;
}

// "type/subtype" of token characters, nothing more (no parameters).
bool is_mail_content_type(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Skips the first slash only. A second one is no token character, so "a/b/c" is refused.
    if (i == slash) continue;
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
    // Space, ";" and line breaks all fail here. build_mail relies on that, as it writes the type
    // into a header unescaped.
    if (!token) return false;
  }
  return true;
}

// `filename="…"` for plain ASCII names, else RFC 2231 `filename*=utf-8''…`.
std::string format_mail_file_name(std::string_view name) {
  bool plain = true;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // A quote or backslash would need escaping inside the quoted form, so such names take the
    // percent-encoded form as well.
    if (u < 0x20 || u > 0x7e || c == '"' || c == '\\') plain = false;
  }
  if (plain) return "filename=\"" + std::string(name) + "\"";
  std::string out = "filename*=utf-8''";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    // Works on bytes, not characters: "prijs €.pdf" becomes "prijs%20%E2%82%AC.pdf".
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kMailHexDigits[u >> 4]);
      out.push_back(kMailHexDigits[u & 0x0f]);
    }
  }
  return out;
}

}  // namespace

std::expected<Mailbox, std::string> parse_mailbox(std::string_view text) {
  for (char c : text) {
    // A tab is let through because blanks at the edges are trimmed next. Inside an address
    // check_mail_address still refuses it.
    if (is_mail_control(c) && c != '\t') return std::unexpected(std::string("Invalid input"));
  }
  text = trim_mail_blanks(text);
  if (text.empty()) return std::unexpected(std::string("Invalid input"));
  Mailbox mailbox;
  // A closing ">" selects the "Name <address>" form; everything else has to be a bare address.
  if (text.back() == '>') {
    // Searching from the end keeps a "<" inside a quoted name out of the way.
    const auto open = text.rfind('<');
    if (open == std::string_view::npos) return std::unexpected(std::string("Invalid input"));
    auto name = read_mail_display_name(text.substr(0, open));
    if (!name) return std::unexpected(name.error());
    // Takes what lies between the brackets. In "Shop <x@y>" the size is 10 and open is 5, so 10 -
    // 5 - 2 = 3 characters are read. The last character is ">", so open is at most size - 2 and
    // the length cannot wrap around.
    auto address = check_mail_address(text.substr(open + 1, text.size() - open - 2));
    if (!address) return std::unexpected(address.error());
    mailbox.display_name = std::move(*name);
    mailbox.address = std::move(*address);
    return mailbox;
  }
  auto address = check_mail_address(text);
  if (!address) return std::unexpected(address.error());
  mailbox.address = std::move(*address);
  return mailbox;
}

std::string format_mail_date(const core::Timestamp& at) {
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                            "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The "+0000" in the format below is fixed text, so the civil time has to be taken in UTC.
  const core::CivilTime civil = at.to_civil(0);
  // The tables are indexed directly, which relies on weekday() counting from 0 at Monday and
  // month() from 1 at January.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[civil.date.weekday()],
                     civil.date.day(), kMonths[civil.date.month() - 1], civil.date.year(),
                     civil.hour, civil.minute, civil.second);
}

// ASCII text above the limit is encoded too, since encoded words give places to fold the line.
std::string encode_header_text(std::string_view text) {
  // Plain ASCII stays readable; 900 keeps the header line under SMTP's 998.
  if (is_plain_header_ascii(text) && text.size() <= 900) return std::string(text);
  // 39 bytes give 52 Base64 characters: "=?utf-8?b?" + 52 + "?=" = 64, which
  // leaves room for "Subject: " on the first line.
  constexpr std::size_t kWordBytes = 39;
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size()) {
      const std::size_t len =
          std::min(utf8_sequence_length(static_cast<unsigned char>(text[end])), text.size() - end);
      // Closes the word before a character that does not fit, so none is split between two words.
      // With 38 bytes taken, a two-byte character would make 40, and the word ends at 38.
      if (end + len - pos > kWordBytes) break;
      end += len;
    }
    // A sequence is at most 4 bytes and fits an empty word, so this is not reached with the
    // present limit. It keeps the outer loop advancing should kWordBytes drop below 4.
    if (end == pos) end = pos + 1;
    // Readers drop the white space between neighbouring encoded words, so the fold adds no space
    // to the decoded text.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?";
    out += core::base64_encode(core::as_bytes(text.substr(pos, end - pos)));
    out += "?=";
    pos = end;
  }
  return out;
}

std::string format_mailbox(const Mailbox& mailbox) {
  if (mailbox.display_name.empty()) return mailbox.address;
  std::string name;
  const std::string_view display = mailbox.display_name;
  // Encoded words are not recognised inside a quoted string, so this branch adds no quotes. A name
  // with a tab also lands here, because a tab is not printable ASCII.
  if (!is_plain_header_ascii(display)) {
    name = encode_header_text(display);
  } else {
    // Words of atext and spaces may stand bare: "Sales West" does, "Sales, West" gets quotes
    // because its comma would separate two addresses.
    bool plain_words = true;
    for (char c : display) {
      if (c != ' ' && !is_mail_atext(c)) plain_words = false;
    }
    if (plain_words) {
      name = std::string(display);
    } else {
      name = "\"";
      for (char c : display) {
        // Undoes what read_mail_display_name does: each quote or backslash regains its escape.
        if (c == '"' || c == '\\') name.push_back('\\');
        name.push_back(c);
      }
      name += "\"";
    }
  }
  return name + " <" + mailbox.address + ">";
}

std::string quoted_printable_encode(std::string_view text) {
  std::string out;
  // Line breaks are taken out before encoding and written back as CR LF, so they never turn into
  // "=0D=0A".
  const auto lines = split_mail_lines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto byte = static_cast<unsigned char>(line[i]);
      // A blank at the end of a line is escaped, as mail transport may strip trailing white space;
      // blanks elsewhere stay literal.
      const bool last = i + 1 == line.size();
      const bool literal =
          (byte >= 33 && byte <= 126 && byte != '=') || ((byte == ' ' || byte == '\t') && !last);
      const std::size_t need = literal ? 1 : 3;
      // A soft break ("=") must still fit within 76 characters.
      if (width + need > 75) {
        // The width is tested before a whole unit is written, so an escape is never cut in two. At
        // width 73 an escape would reach 76, so the line is closed at 73 plus "=", 74 in all.
        out += "=\r\n";
        width = 0;
      }
      if (literal) {
        out.push_back(static_cast<char>(byte));
      } else {
        append_qp_escape(out, byte);
      }
      width += need;
    }
    // No break follows the last line; build_mail adds its own after the body.
    if (n + 1 < lines.size()) out += "\r\n";
  }
  return out;
}

namespace {

// A set content_file wins over content, here and in append_mail_base64; the two have to agree or
// the size check would measure other bytes than those sent.
std::expected<std::size_t, std::string> mail_attachment_size(const MailAttachment& file) {
  if (file.content_file.empty()) return file.content.size();
  std::error_code ec;
  // The error_code overload reports a missing or unreadable file as a value instead of throwing.
  const std::uintmax_t size = std::filesystem::file_size(file.content_file, ec);
  if (ec) return std::unexpected("attachment unreadable: " + ec.message());
  return static_cast<std::size_t>(size);
}

// The attachment's bytes in base64, 76 characters a line: encoded a piece
// of whole lines at a time (57 bytes a line), so neither the bytes of a
// file attachment nor a second encoded copy are ever held whole.
std::expected<void, std::string> append_mail_base64(std::string& out, const MailAttachment& file) {
  constexpr std::size_t kLineBytes = 57;
  // Being a multiple of 57, a full piece encodes to whole 76-character lines (57 / 3 * 4) without
  // padding. Another size would leave short lines and "=" in the middle of the data.
  constexpr std::size_t kPieceBytes = kLineBytes * 1024;
  const auto append_piece = [&out](std::string_view piece) {
    const std::string encoded = core::base64_encode(core::as_bytes(piece));
    for (std::size_t pos = 0; pos < encoded.size(); pos += 76) {
      out.append(encoded, pos, 76);
      out += "\r\n";
    }
  };
  if (file.content_file.empty()) {
    const std::string_view content = file.content;
    for (std::size_t pos = 0; pos < content.size(); pos += kPieceBytes) {
      append_piece(content.substr(pos, kPieceBytes));
    }
    return {};
  }
  std::ifstream in(file.content_file, std::ios::binary);
  if (!in) return std::unexpected(std::string("attachment unreadable"));
  std::string piece(kPieceBytes, '\0');
  for (;;) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    // The last read normally falls short and sets the fail state, so the byte count and not the
    // stream state tells what arrived.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > 0) append_piece(std::string_view(piece.data(), got));
    // A file that is an exact multiple of the piece size takes one more read, which gets 0 bytes,
    // appends nothing and ends the loop.
    if (got < piece.size()) break;
  }
  // Reaching the end sets only eofbit and failbit; badbit marks a real read error. By then out may
  // hold part of the file, and build_mail returns the error instead of that text.
  if (in.bad()) return std::unexpected(std::string("attachment unreadable"));
  return {};
}

}  // namespace

std::expected<std::string, std::string> build_mail(const Mailbox& from, const Mailbox& to,
                                                   std::string_view subject, std::string_view body,
                                                   const std::vector<MailAttachment>& attachments,
                                                   const core::Timestamp& at) {
  // Covers each caller value that goes into From, To or Subject. It must come before formatting,
  // because format_mailbox copies the address unchanged.
  for (std::string_view value : {std::string_view(subject), std::string_view(from.display_name),
                                 std::string_view(from.address), std::string_view(to.display_name),
                                 std::string_view(to.address)}) {
    if (value.find_first_of("\r\n") != std::string_view::npos) {
      return std::unexpected(std::string("header value contains a line break"));
    }
    // encode_header_text trusts lead bytes to find character borders, which holds only for valid
    // UTF-8.
    if (!core::is_valid_utf8(value)) {
      return std::unexpected(std::string("header value is not valid UTF-8"));
    }
  }
  if (!core::is_valid_utf8(body)) return std::unexpected(std::string("body is not valid UTF-8"));
  std::size_t attached_bytes = 0;
  for (const auto& file : attachments) {
    // Control characters include CR and LF, so a file name cannot break out of its
    // Content-Disposition line.
    if (file.file_name.empty() || !core::is_valid_utf8(file.file_name) ||
        std::any_of(file.file_name.begin(), file.file_name.end(), is_mail_control)) {
      return std::unexpected(std::string("invalid attachment name"));
    }
    if (!is_mail_content_type(file.content_type)) {
      return std::unexpected(std::string("invalid attachment content type"));
    }
    auto size = mail_attachment_size(file);
    if (!size) return std::unexpected(size.error());
    attached_bytes += *size;
  }
  // The limit applies to the sum over all attachments, and a sum exactly at the limit passes.
  if (attached_bytes > kMaxMailAttachmentBytes) {
    return std::unexpected(std::string("attachments too large"));
  }

  // One long line, control character other than tab, or non-ASCII byte switches the whole body to
  // quoted-printable. Line breaks do not count, as the split has removed them.
  bool seven_bit = true;
  for (std::string_view line : split_mail_lines(body)) {
    if (line.size() > 76) seven_bit = false;
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (u > 0x7e || (u < 0x20 && c != '\t')) seven_bit = false;
    }
  }
  std::string encoded_body;
  if (seven_bit) {
    // Splitting and joining again turns lone CR or LF into CR LF.
    const auto lines = split_mail_lines(body);
    for (std::size_t n = 0; n < lines.size(); ++n) {
      encoded_body += lines[n];
      if (n + 1 < lines.size()) encoded_body += "\r\n";
    }
  } else {
    encoded_body = quoted_printable_encode(body);
  }
  // Used in the message header itself without attachments, or in the first part with them. The
  // blank line that ends a header block is added at each use.
  const std::string text_headers =
      std::string("Content-Type: text/plain; charset=utf-8\r\n") +
      "Content-Transfer-Encoding: " + (seven_bit ? "7bit" : "quoted-printable") + "\r\n";

  // The reserve below rounds up to whole lines of 76 characters plus CR LF: 58 attached bytes make
  // (58 + 56) / 57 = 2 lines, or 156 bytes.
  std::string out;
  // The attachments' encoded lines, so the text is not moved as it grows.
  out.reserve(encoded_body.size() + 1024 + (attached_bytes + 56) / 57 * 78);
  out += "From: " + format_mailbox(from) + "\r\n";
  out += "To: " + format_mailbox(to) + "\r\n";
  out += "Subject: " + encode_header_text(subject) + "\r\n";
  out += "Date: " + format_mail_date(at) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  // Returns before the random source is needed, so a mail without attachments cannot fail for lack
  // of one.
  if (attachments.empty()) {
    out += text_headers + "\r\n" + encoded_body + "\r\n";
    return out;
  }

  // "=_" cannot occur in quoted-printable or base64 text; the random part
  // keeps a 7bit body from holding it by chance.
  auto random = core::random_bytes(12);
  if (!random) return std::unexpected("no random source: " + random.error());
  const std::string boundary = "=_tallvane_" + core::hex_encode(*random);
  // Looks at the text part only, since base64 has no "_". A hit fails the call; no second boundary
  // is tried.
  if (encoded_body.find(boundary) != std::string::npos) {
    return std::unexpected(std::string("body holds the part boundary"));
  }
  // The quotes are required because "=" may not appear in a bare parameter value.
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  // The CR LF ahead of a delimiter belongs to the delimiter, so the one after encoded_body is not
  // part of the text.
  out += "--" + boundary + "\r\n" + text_headers + "\r\n" + encoded_body + "\r\n";
  for (const auto& file : attachments) {
    out += "--" + boundary + "\r\n";
    out += "Content-Type: " + file.content_type + "\r\n";
    out += "Content-Disposition: attachment; " + format_mail_file_name(file.file_name) + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    // The encoded lines end in CR LF, so the next delimiter starts on a line of its own.
    if (auto ok = append_mail_base64(out, file); !ok) return std::unexpected(ok.error());
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

std::expected<std::string, std::string> build_plain_text_mail(const Mailbox& from,
                                                              const Mailbox& to,
                                                              std::string_view subject,
                                                              std::string_view body,
                                                              const core::Timestamp& at) {
  // The empty attachment list selects the single-part form.
  return build_mail(from, to, subject, body, {}, at);
}

}  // namespace tallvane::mailbox
