// Dutch receipt mails as a supplier or a shop sends them, for the mailbox
// tests: a PDF invoice, a photographed till receipt inline in HTML, a text-only
// mail, a forwarded invoice (message/rfc822) and a disguised executable.
#pragma once

#include <string>
#include <string_view>

namespace tallvane::testing {

// The decoded attachment contents.
inline const std::string kFactuurPdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\n% Factuur 2025-0412 Bouwcentrum Noord BV, totaal "
    "EUR 121,00\ntrailer<</Root 1 0 R>>\n%%EOF\n";
// The length is given because the text contains zero bytes; without it the string would stop after
// the fourth byte. It must be changed along with the text: 6 leading bytes, 4 for JFIF, a zero, 21
// for the words and 2 at the end make 34.
inline const std::string kKassabonJpg =
    std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00kassabon Albert Heijn\xFF\xD9", 34);

// Lines joined with CRLF, as mail travels.
inline std::string mime_crlf(std::string_view text) {
  // Expects bare line feeds: "a\nb" becomes "a\r\nb", but a text that already has CRLF would end
  // up with two carriage returns.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The base64 block must decode to kFactuurPdf, so the two change together. The subject is an
// encoded word, where underscores stand for spaces, and the date has a +0200 offset to exercise
// the conversion to UTC.
inline std::string factuur_pdf_mail() {
  return mime_crlf(R"(From: "Bouwcentrum Noord BV" <facturen@bouwcentrum-noord.nl>
To: ontvangst@example.nl
Subject: =?UTF-8?Q?Factuur_2025-0412_=E2=80=93_Bouwcentrum_Noord?=
Date: Tue, 01 Apr 2025 10:00:00 +0200
Message-ID: <factuur-2025-0412@bouwcentrum-noord.nl>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="grens1"

--grens1
Content-Type: text/plain; charset=utf-8

Geachte klant, in de bijlage vindt u factuur 2025-0412.

--grens1
Content-Type: application/pdf; name="factuur-2025-0412.pdf"
Content-Disposition: attachment; filename="factuur-2025-0412.pdf"
Content-Transfer-Encoding: base64

JVBERi0xLjQKMSAwIG9iajw8L1R5cGUvQ2F0YWxvZz4+ZW5kb2JqCiUgRmFjdHV1ciAyMDI1LTA0
MTIgQm91d2NlbnRydW0gTm9vcmQgQlYsIHRvdGFhbCBFVVIgMTIxLDAwCnRyYWlsZXI8PC9Sb290
IDEgMCBSPj4KJSVFT0YK
--grens1--
)");
}

// The HTML refers to the image as cid:bon1, which matches the part's Content-ID. The image is
// marked inline yet has a file name, and its base64 must decode to kKassabonJpg. The date is
// already at +0000, so its clock time stays the same when converted.
inline std::string kassabon_jpg_mail() {
  return mime_crlf(R"(From: Jan de Vries <jan@example.nl>
To: ontvangst@example.nl
Subject: kassabon bouwmarkt
Date: Wed, 02 Apr 2025 17:45:10 +0000
MIME-Version: 1.0
Content-Type: multipart/related; boundary="grens2"

--grens2
Content-Type: text/html; charset=utf-8

<p>Hierbij de kassabon <img src="cid:bon1"></p>
--grens2
Content-Type: image/jpeg
Content-Disposition: inline; filename="kassabon.jpg"
Content-ID: <bon1>
Content-Transfer-Encoding: base64

/9j/4AAQSkZJRgBrYXNzYWJvbiBBbGJlcnQgSGVpam7/2Q==
--grens2--
)");
}

// A single text/plain mail without multipart, so the body is the whole content and there is no
// part that could be taken for an attachment.
inline std::string text_only_mail() {
  return mime_crlf(R"(From: boekhouder@example.nl
To: ontvangst@example.nl
Subject: Vraag over de btw-aangifte
Date: Thu, 03 Apr 2025 09:00:00 +0200
MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8

Kun je de bonnetjes van maart nog sturen?
)");
}

// The inner mail uses its own boundary, "binnen", so its end marker cannot close the outer
// "grens3" parts. The message/rfc822 part carries no file name on purpose of the fallback name,
// and the inner Subject line is what the reading test looks for in its bytes.
inline std::string forwarded_factuur_mail() {
  return mime_crlf(R"(From: jan@example.nl
To: ontvangst@example.nl
Subject: Fwd: Factuur 2025-0412
Date: Fri, 04 Apr 2025 08:30:00 +0200
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="grens3"

--grens3
Content-Type: text/plain; charset=utf-8

Zie de doorgestuurde factuur.

--grens3
Content-Type: message/rfc822
Content-Disposition: inline

From: facturen@bouwcentrum-noord.nl
Subject: Factuur 2025-0412
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="binnen"

--binnen
Content-Type: application/pdf; name="factuur-2025-0412.pdf"
Content-Transfer-Encoding: base64

JVBERi0xLjQK
--binnen--

--grens3--
)");
}

// The type is the generic application/octet-stream, so the file name alone decides. It contains
// ".pdf" but ends in ".exe", which tells a check on the last extension from a search for "pdf".
inline std::string disguised_exe_mail() {
  return mime_crlf(R"(From: "Bouwcentrum Noord" <facturen@bouwcentrum-n00rd.example>
To: ontvangst@example.nl
Subject: Uw factuur
Date: Sat, 05 Apr 2025 12:00:00 +0200
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="grens4"

--grens4
Content-Type: text/plain

Open de factuur.
--grens4
Content-Type: application/octet-stream
Content-Disposition: attachment; filename="factuur.pdf.exe"
Content-Transfer-Encoding: base64

TVqQAAMAAAAEAAAA
--grens4--
)");
}

}  // namespace tallvane::testing
