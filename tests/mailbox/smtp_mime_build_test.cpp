/*
 * Builds mail texts in memory and reads them back with the helpers of smtp_test_mail.hpp, so that
 * decoded content is compared rather than one exact encoding. A refused mail or address comes back
 * as an error with a reason, which the tests compare as text. The last tables cover the settings:
 * port, TLS mode and loopback host. No mail is sent, and the date comes from a fixed moment.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "mailbox/mime_build.hpp"
#include "mailbox/smtp_client.hpp"
#include "mailbox/smtp_config.hpp"
#include "smtp_test_mail.hpp"

namespace tallvane::mailbox {
namespace {

TEST(MimeBuild, DutchMailHasEncodedSubjectQuotedPrintableBodyAndUtcDate) {
  const Mailbox from{"Bakkerij Verhoeven", "noreply@bakkerij.test"};
  const Mailbox to{"Jan de Vries", "jan@accountant.test"};
  auto message = build_plain_text_mail(from, to, kSmtpTestDutchSubject, kSmtpTestDutchBody,
                                       smtp_test_moment());
  ASSERT_TRUE(message.has_value()) << message.error();

  EXPECT_FALSE(has_bare_line_feed_or_cr(*message));
  EXPECT_EQ(smtp_test_header(*message, "Date"), "Mon, 02 Mar 2026 09:05:07 +0000");
  EXPECT_EQ(smtp_test_header(*message, "From"), "Bakkerij Verhoeven <noreply@bakkerij.test>");
  EXPECT_EQ(smtp_test_header(*message, "To"), "Jan de Vries <jan@accountant.test>");
  EXPECT_EQ(smtp_test_header(*message, "MIME-Version"), "1.0");
  EXPECT_EQ(smtp_test_header(*message, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(smtp_test_header(*message, "Content-Transfer-Encoding"), "quoted-printable");
  // The builder leaves this header without a value.
  EXPECT_EQ(smtp_test_header(*message, "Message-ID"), "");

  const std::string subject = smtp_test_header(*message, "Subject");
  EXPECT_TRUE(subject.starts_with("=?utf-8?b?")) << subject;
  // The cast matters: where char is signed, a byte from 0x80 up would be negative and pass the
  // comparison.
  for (char c : subject) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  EXPECT_EQ(decode_smtp_test_words(subject), kSmtpTestDutchSubject);

  // The first empty line ends the headers; the 4 steps over its two CRLF pairs.
  const auto body_start = message->find("\r\n\r\n") + 4;
  const std::string body = message->substr(body_start);
  // The euro sign is E2 82 AC in UTF-8, written here in quoted-printable.
  EXPECT_NE(body.find("=E2=82=AC"), std::string::npos);
  std::string expected_body = kSmtpTestDutchBody;
  // Turns the line feeds of the input into CRLF. Stepping by 2 passes the pair just written: in
  // "a\nb" the feed at 1 moves to 2, and the search goes on at 3 instead of finding it again.
  for (std::size_t i = 0; (i = expected_body.find('\n', i)) != std::string::npos; i += 2) {
    expected_body.replace(i, 1, "\r\n");
  }
  // The builder ends the body with a CRLF that the input did not have.
  EXPECT_EQ(decode_smtp_test_qp(body), expected_body + "\r\n");
  // Measures each encoded line without its CRLF; quoted-printable allows at most 76 characters.
  for (std::size_t start = 0, end; (end = body.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    EXPECT_LE(end - start, 76u);
  }
}

TEST(MimeBuild, AsciiShortLinesStaySevenBitAndLongOnesAreEncoded) {
  const Mailbox from{"", "a@b.test"};
  auto plain =
      build_plain_text_mail(from, from, "Hallo", "regel een\nregel twee", smtp_test_moment());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(smtp_test_header(*plain, "Content-Transfer-Encoding"), "7bit");
  EXPECT_EQ(smtp_test_header(*plain, "Subject"), "Hallo");
  // Starting the comparison at the empty line shows that nothing stands between the headers and
  // the unencoded body.
  EXPECT_TRUE(plain->ends_with("\r\n\r\nregel een\r\nregel twee\r\n"));

  // Plain ASCII, but too long for one line, so length alone must switch the encoding. Decoding has
  // to join the pieces again into 200 characters.
  const std::string long_line(200, 'x');
  auto wide = build_plain_text_mail(from, from, "Lang", long_line, smtp_test_moment());
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(smtp_test_header(*wide, "Content-Transfer-Encoding"), "quoted-printable");
  const std::string body = wide->substr(wide->find("\r\n\r\n") + 4);
  EXPECT_EQ(decode_smtp_test_qp(body), long_line + "\r\n");
}

TEST(MimeBuild, DisplayNamesAreQuotedOrEncoded) {
  // Position 0 means that the result starts with the encoded word. The decoding helper returns
  // only the decoded words, which is why the address is absent from the next comparison.
  EXPECT_EQ(format_mailbox({"José Müller", "jose@x.test"}).find("=?utf-8?b?"), 0u);
  EXPECT_EQ(decode_smtp_test_words(format_mailbox({"José Müller", "jose@x.test"})), "José Müller");
  // An unquoted comma would separate two addresses, so this name needs quotes. An empty name
  // leaves the bare address without angle brackets.
  EXPECT_EQ(format_mailbox({"Verhoeven, B.V.", "b@x.test"}), "\"Verhoeven, B.V.\" <b@x.test>");
  EXPECT_EQ(format_mailbox({"", "b@x.test"}), "b@x.test");
}

TEST(MimeBuild, LineBreakInAHeaderValueIsRefused) {
  const Mailbox ok{"", "a@b.test"};
  // CRLF, a lone line feed and a lone carriage return are all refused, because any of them could
  // start a new header, here an extra recipient.
  for (const std::string subject :
       {"Hallo\r\nBcc: spion@x.test", "Hallo\nBcc: spion@x.test", "Hallo\rBcc: spion@x.test"}) {
    auto built = build_plain_text_mail(ok, ok, subject, "tekst", smtp_test_moment());
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "header value contains a line break");
  }
  // The display name also ends up in a header, so the same rule holds for it.
  auto named = build_plain_text_mail({"Naam\r\nBcc: x@y.test", "a@b.test"}, ok, "s", "t",
                                     smtp_test_moment());
  EXPECT_FALSE(named.has_value());
}

TEST(MimeBuild, AttachmentsMakeAMultipartMessage) {
  const Mailbox from{"", "a@b.test"};
  // The last field is a file path; left empty, the content comes from the string before it.
  const std::vector<MailAttachment> files = {
      {"winst-en-verlies-2026-03.pdf", "application/pdf", smtp_test_binary_file(), {}},
      {"overzicht €.csv", "text/csv", "rekening;bedrag\r\n8000;12345,67\r\n", {}},
  };
  auto built = build_mail(from, from, "Bijlagen", "Zie bijlage € 5", files, smtp_test_moment());
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_FALSE(has_bare_line_feed_or_cr(*built));
  EXPECT_TRUE(smtp_test_header(*built, "Content-Type").starts_with("multipart/mixed; boundary="));
  EXPECT_NE(
      built->find("Content-Disposition: attachment; filename=\"winst-en-verlies-2026-03.pdf\""),
      std::string::npos);
  // A name outside ASCII uses the extended parameter, percent-encoded as UTF-8: the space becomes
  // %20 and the euro sign %E2%82%AC.
  EXPECT_NE(built->find("filename*=utf-8''overzicht%20%E2%82%AC.csv"), std::string::npos);
  EXPECT_NE(
      built->find("Content-Type: text/plain; charset=utf-8\r\n"
                  "Content-Transfer-Encoding: quoted-printable\r\n\r\nZie bijlage =E2=82=AC 5"),
      std::string::npos);
  // Both files must come back byte for byte and in the order given, the binary one as well as the
  // one with its own CRLF lines.
  const auto decoded = smtp_test_attachments(*built);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0], files[0].content);
  EXPECT_EQ(decoded[1], files[1].content);
}

TEST(MimeBuild, BadAttachmentsAreRefused) {
  const Mailbox from{"", "a@b.test"};
  // Name and type are both written into part headers, so a line break in either is refused. A type
  // must be a bare type/subtype: "pdf" lacks the slash, and a parameter is not accepted. The last
  // row is one byte over the limit.
  const std::pair<MailAttachment, std::string> cases[] = {
      {{"a.pdf\r\nContent-Type: text/html", "application/pdf", "x", {}}, "invalid attachment name"},
      {{"", "application/pdf", "x", {}}, "invalid attachment name"},
      {{"a.pdf", "application/pdf\r\nX-Evil: 1", "x", {}}, "invalid attachment content type"},
      {{"a.pdf", "pdf", "x", {}}, "invalid attachment content type"},
      {{"a.pdf", "application/pdf; name=x", "x", {}}, "invalid attachment content type"},
      {{"a.bin", "application/octet-stream", std::string(kMaxMailAttachmentBytes + 1, 'x'), {}},
       "attachments too large"},
  };
  for (const auto& [file, reason] : cases) {
    auto built = build_mail(from, from, "s", "b", {file}, smtp_test_moment());
    ASSERT_FALSE(built.has_value()) << file.file_name;
    EXPECT_EQ(built.error(), reason);
  }
}

TEST(MimeBuild, AnAttachmentReadFromItsFileIsEncodedAsItsBytesAre) {
  const Mailbox from{"", "a@b.test"};
  // The process id and test name keep test runs at the same time out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("tallvane-mime-file-" + std::to_string(::getpid()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  // Over one piece of the encoder and not a whole number of lines: the
  // pieces' seams and the last, padded line are where a file could differ.
  std::string bytes;
  // A fixed start value gives the same bytes on every run. The unsigned 32-bit arithmetic wraps by
  // definition, and the top byte of each step is used.
  std::uint32_t x = 7;
  // This makes 176104 bytes. Base64 puts 57 bytes on a line of 76 characters, so there are 3089
  // full lines and 31 bytes left; 31 is one more than a multiple of 3, which forces padding.
  for (std::size_t i = 0; i < 57 * 1024 * 3 + 1000; ++i) {
    x = x * 1103515245u + 12345u;
    bytes += static_cast<char>(x >> 24);
  }
  const std::filesystem::path file = dir / "bundel.zip";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before build_mail reads it.
  std::ofstream(file, std::ios::binary) << bytes;
  auto from_bytes = build_mail(from, from, "s", "b", {{"bundel.zip", "application/zip", bytes, {}}},
                               smtp_test_moment());
  // Same name and type as above, but the content is empty and the path is set, so the bytes must
  // come from the file.
  auto from_file = build_mail(from, from, "s", "b", {{"bundel.zip", "application/zip", "", file}},
                              smtp_test_moment());
  ASSERT_TRUE(from_bytes.has_value()) << from_bytes.error();
  ASSERT_TRUE(from_file.has_value()) << from_file.error();
  EXPECT_FALSE(has_bare_line_feed_or_cr(*from_file));
  const auto decoded = smtp_test_attachments(*from_file);
  ASSERT_EQ(decoded.size(), 1u);
  // Compared inside EXPECT_TRUE so that a failure does not print both long byte strings.
  EXPECT_TRUE(decoded[0] == bytes);
  // The same text but for the random part boundary.
  EXPECT_EQ(from_file->size(), from_bytes->size());

  // Grows the file to one byte over the limit, which is only possible now that the successful
  // build is done. The second path was never created, so it stands for a file that cannot be read.
  std::filesystem::resize_file(file, kMaxMailAttachmentBytes + 1);
  const std::pair<std::filesystem::path, std::string> refused[] = {
      {file, "attachments too large"}, {dir / "weg.zip", "attachment unreadable"}};
  for (const auto& [path, reason] : refused) {
    auto built = build_mail(from, from, "s", "b", {{"bundel.zip", "application/zip", "", path}},
                            smtp_test_moment());
    ASSERT_FALSE(built.has_value()) << path;
    // Only the start is compared, which leaves room for detail after the reason.
    EXPECT_TRUE(built.error().starts_with(reason)) << built.error();
  }
  std::filesystem::remove_all(dir);
}

TEST(MailboxParse, ReasonsTable) {
  struct Case {
    std::string text;
    std::string address;  // empty when refused
    std::string reason;
  };
  // An empty reason marks an accepted text. Text that is not one single address, or that has a
  // line break, gives "Invalid input"; a bad part before or after the @ gets its own reason. Dots
  // may not lead or repeat in the user part, and a domain may not be empty, start with a hyphen or
  // have an empty label.
  const Case cases[] = {
      {"jan@accountant.test", "jan@accountant.test", ""},
      {"Jan de Vries <jan@accountant.test>", "jan@accountant.test", ""},
      {"\"de Vries, Jan\" <jan@accountant.test>", "jan@accountant.test", ""},
      {"", "", "Invalid input"},
      {"geen-adres", "", "Invalid input"},
      {"a@b.test, c@d.test", "", "Invalid input"},
      {"a@b.test\r\nBcc: c@d.test", "", "Invalid input"},
      {"Naam\n <a@b.test>", "", "Invalid input"},
      {".jan@b.test", "", "Invalid email user"},
      {"ja..n@b.test", "", "Invalid email user"},
      {"@b.test", "", "Invalid email user"},
      {"jan@", "", "Invalid email domain"},
      {"jan@-b.test", "", "Invalid email domain"},
      {"jan@b..test", "", "Invalid email domain"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_mailbox(c.text);
    if (c.reason.empty()) {
      // The streamed error is evaluated only when the assertion fails, so error() is not called on
      // an accepted address.
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(parsed->address, c.address) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.reason) << c.text;
    }
  }
  EXPECT_EQ(parse_mailbox("Jan de Vries <jan@accountant.test>")->display_name, "Jan de Vries");
  // The quotes protect the comma and are not part of the name.
  EXPECT_EQ(parse_mailbox("\"de Vries, Jan\" <jan@a.test>")->display_name, "de Vries, Jan");
}

TEST(SmtpSettings, PortTable) {
  // A port is an optional plus and digits, with nothing before or after; anything else gives 587.
  // Values above 65535 also give 587 instead of wrapping, which would turn 65536 into 0. A written
  // "0" is accepted as it stands.
  const std::pair<std::string, std::uint16_t> cases[] = {
      {"2525", 2525},
      {"+2525", 2525},
      {"", 587},
      {"abc", 587},
      {" 25", 587},
      {"25 ", 587},
      {"-25", 587},
      {"70000", 587},
      {"65535", 65535},
      {"65536", 587},
      {"0", 0},
      {"+", 587},
      {"99999999999999999999", 587},
  };
  for (const auto& [text, port] : cases)
    EXPECT_EQ(parse_smtp_port(text), port) << "'" << text << "'";
}

TEST(SmtpSettings, TlsModeTable) {
  EXPECT_EQ(parse_smtp_tls_mode("ssl"), SmtpTlsMode::ImplicitTls);
  EXPECT_EQ(parse_smtp_tls_mode("none"), SmtpTlsMode::None);
  // Matching is exact, including case and spaces, and whatever is not recognised means StartTls.
  // So a mistyped "None" does not turn encryption off.
  for (const char* text : {"SSL", "Ssl", "tls", "STARTTLS", "starttls", "starttls ", "", "None"}) {
    EXPECT_EQ(parse_smtp_tls_mode(text), SmtpTlsMode::StartTls) << "'" << text << "'";
  }
}

TEST(SmtpSettings, LoopbackHosts) {
  // The whole 127 range counts, not just 127.0.0.1.
  for (const char* host : {"localhost", "127.0.0.1", "127.8.9.10", "::1"}) {
    EXPECT_TRUE(is_loopback_mail_host(host)) << host;
  }
  // A name that merely begins with "localhost" is another host, and an empty host is not loopback
  // either.
  for (const char* host : {"mail.example.com", "10.0.0.1", "localhost.example.com", "::2", ""}) {
    EXPECT_FALSE(is_loopback_mail_host(host)) << host;
  }
}

}  // namespace
}  // namespace tallvane::mailbox
