// Helpers of the mail tests: a fixed moment, mails, and readers of the
// encoded words, quoted-printable text, headers and attachments of a message.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "core/timestamp.hpp"
#include "mailbox/mail_sender.hpp"

namespace tallvane::mailbox {

// 2026-03-02 (a Monday) 09:05:07 UTC.
inline core::Timestamp smtp_test_moment() { return *core::Timestamp::from_unix(1772442307); }

// Takes the address as raw text without checking it, so tests can hand the sender malformed
// addresses and line breaks. The From address is not set here; it comes from the config.
inline OutgoingMail smtp_test_mail(std::string to, std::string subject, std::string body) {
  OutgoingMail mail;
  mail.to = std::move(to);
  mail.subject = std::move(subject);
  mail.body = std::move(body);
  return mail;
}

// Decodes "=?utf-8?b?…?=" words (folded with CR LF and a space) back to text.
inline std::string decode_smtp_test_words(std::string_view value) {
  std::string out;
  std::size_t pos = 0;
  // Copies nothing but the decoded words, so the folds between them vanish and a value without any
  // encoded word gives an empty string.
  while ((pos = value.find("=?utf-8?b?", pos)) != std::string_view::npos) {
    pos += 10;
    // Base64 has no question mark, so the first "?=" is the end of the word, also right after
    // padding.
    const auto end = value.find("?=", pos);
    auto bytes = core::base64_decode(value.substr(pos, end - pos));
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void.
    EXPECT_TRUE(bytes.has_value());
    if (bytes) out += core::to_string(*bytes);
    pos = end + 2;
  }
  return out;
}

inline std::string decode_smtp_test_qp(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Soft line breaks go first: "=" before CR LF adds nothing to the text. In the hex branch the
    // CR LF would make std::stoi throw.
    if (text[i] == '=' && i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
      i += 2;
    } else if (text[i] == '=' && i + 2 < text.size()) {
      // Two hex digits become one byte, so "=E2=82=AC" gives the three bytes of the euro sign.
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      // An "=" with fewer than two characters behind it also lands here and is kept as it is.
      out.push_back(text[i]);
    }
  }
  return out;
}

// Checks both directions, so "\r\r\n" counts as bare because of its first CR. An LF at the very
// start and a CR at the very end count too.
inline bool has_bare_line_feed_or_cr(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return true;
  }
  return false;
}

inline std::string smtp_test_header(std::string_view message, std::string_view name) {
  // The leading CR LF ties the name to the start of a line, so "Date" does not match inside
  // "X-Date". The search is case-sensitive and takes the first match.
  const std::string key = "\r\n" + std::string(name) + ": ";
  // Gives the very first header a line break in front as well, so it can be found like the others.
  const std::string text = "\r\n" + std::string(message);
  const auto start = text.find(key);
  // A missing header and an empty one both give an empty string.
  if (start == std::string::npos) return {};
  auto end = start + key.size();
  // Folded lines continue with a space.
  while (true) {
    end = text.find("\r\n", end);
    if (end == std::string::npos || end + 2 >= text.size() || text[end + 2] != ' ') break;
    end += 2;
  }
  // Folds stay in the value as CR LF and a space. If no line end was found, end is npos and substr
  // stops at the end of the text.
  return text.substr(start + key.size(), end - start - key.size());
}

// The decoded text part of a recorded single-part message (everything after
// the headers), without the line end the message builder puts after the last line.
inline std::string smtp_test_text_body(const std::string& message) {
  const auto split = message.find("\r\n\r\n");
  if (split == std::string::npos) return {};
  std::string body = message.substr(split + 4);
  // Any other transfer encoding is returned as it was received.
  if (smtp_test_header(message, "Content-Transfer-Encoding") == "quoted-printable") {
    body = decode_smtp_test_qp(body);
  }
  if (body.ends_with("\r\n")) body.resize(body.size() - 2);
  return body;
}

inline const std::string kSmtpTestDutchSubject =
    "Winst- en verliesrekening maart 2026 — omzet € 12.345,67";
// Holds euro signs, bare LF line ends and a line that starts with a dot, so one mail exercises the
// encoding, the line ends and the dot stuffing.
inline const std::string kSmtpTestDutchBody =
    "Beste accountant,\n\nDe omzet over maart bedraagt € 12.345,67 en de kosten € 8.001,00.\n"
    ".Een regel die met een punt begint.\nMet vriendelijke groet,\nBakkerij Verhoeven";

// The decoded files of a multipart message, in order.
inline std::vector<std::string> smtp_test_attachments(const std::string& message) {
  const std::string type = smtp_test_header(message, "Content-Type");
  const auto b = type.find("boundary=\"");
  EXPECT_NE(b, std::string::npos) << type;
  if (b == std::string::npos) return {};
  const std::string boundary = type.substr(b + 10, type.find('"', b + 10) - b - 10);
  std::vector<std::string> files;
  std::size_t pos = message.find("\r\n--" + boundary + "\r\n");
  while (pos != std::string::npos) {
    // A delimiter line is CR LF, two dashes, the boundary and CR LF: six characters more than the
    // boundary.
    const auto start = pos + boundary.size() + 6;
    const auto next = message.find("\r\n--" + boundary, start);
    const std::string part = message.substr(start, next - start);
    if (part.find("Content-Disposition: attachment") != std::string::npos) {
      std::string encoded = part.substr(part.find("\r\n\r\n") + 4);
      // Base64 is folded over lines in the message; the decoder gets it as one run.
      std::erase(encoded, '\r');
      std::erase(encoded, '\n');
      auto bytes = core::base64_decode(encoded);
      EXPECT_TRUE(bytes.has_value());
      if (bytes) files.push_back(core::to_string(*bytes));
    }
    pos = message.find("\r\n--" + boundary + "\r\n", next);
    // Two dashes behind the boundary mark the closing delimiter, after which no part follows. The
    // message must contain it.
    if (message.compare(next, boundary.size() + 6, "\r\n--" + boundary + "--") == 0) break;
  }
  return files;
}

// 1009 bytes in which each byte value occurs, among them NUL, CR and LF, so any treatment as text
// would damage the file. The length is not a multiple of three, so the base64 ends in padding.
inline std::string smtp_test_binary_file() {
  std::string bytes = "%PDF-1.4\n";
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i % 256));
  return bytes;
}

}  // namespace tallvane::mailbox
