#include "xaf/xaf_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/password.hpp"
#include "core/text.hpp"

namespace tallvane::xaf {

namespace {

using storage::DomainError;

// The schema's code lists, sorted, two and three letters a code.
constexpr std::string_view kXafCountryCodes =
    "ADAEAFAGAIALAMANAOAQARASATAUAWAXAZBABBBDBEBFBGBHBIBJBLBMBNBOBQBRBSBTBVBWBYBZCACCCDCFCGCHCICKCL"
    "CMCNCO"
    "CRCSCUCVCWCXCYCZDEDJDKDMDODZECEEEGEHERESETFIFJFKFMFOFRGAGBGDGEGFGGGHGIGLGMGNGPGQGRGSGTGUGWGYHK"
    "HMHNHR"
    "HTHUIDIEILIMINIOIQIRISITJEJMJOJPKEKGKHKIKMKNKPKRKWKYKZLALBLCLILKLRLSLTLULVLYMAMCMDMEMFMGMHMKML"
    "MMMNMO"
    "MPMQMRMSMTMUMVMWMXMYMZNANCNENFNGNINLNONPNRNUNZOMPAPEPFPGPHPKPLPMPNPRPSPTPWPYQARERORSRURWSASBSC"
    "SDSESG"
    "SHSISJSKSLSMSNSOSRSSSTSVSXSYSZTCTDTFTGTHTJTKTLTMTNTOTRTTTVTWTZUAUGUKUMUSUYUZVAVCVEVGVIVNVUWFWS"
    "YEYTZAZMZW";
constexpr std::string_view kXafCurrencyCodes =
    "AEDAFAALLAMDANGAOAARSAUDAWGAZMBAMBBDBDTBGNBHDBIFBMDBNDBOBBRLBSDBTNBWPBYRBZDCADCDFCHFCLPCNYCOPC"
    "RCCSD"
    "CUPCVECYPCZKDJFDKKDOPDZDEEKEGPERNETBEURFJDFKPGBPGELGGPGHCGIPGMDGNFGTQGYDHKDHNLHRKHTGHUFIDRILSI"
    "MPINR"
    "IQDIRRISKJEPJMDJODJPYKESKGSKHRKMFKPWKRWKWDKYDKZTLAKLBPLKRLRDLSLLTLLVLLYDMADMDLMGAMKDMMKMNTMOPM"
    "ROMTL"
    "MURMVRMWKMXNMYRMZMNADNGNNIONOKNPRNZDOMRPABPENPGKPHPPKRPLNPYGQARROLRURRWFSARSBDSCRSDDSEKSGDSHPS"
    "ITSKK"
    "SLLSOSSPLSRDSTDSVCSYPSZLTHBTJSTMMTNDTOPTRLTTDTVDTWDTZSUAHUGXUSDUYUUZSVEBVNDVUVWSTXAFXCDXOFXPFY"
    "ERZARZMKZWDZZZ";

// The schema's limits, in characters.
constexpr std::size_t kXafIdentifierChars = 35;
constexpr std::size_t kXafTaxIdentChars = 30;
constexpr std::size_t kXafAmountDigits = 20;
// What the system's own reading of an audit file holds every text without a
// schema bound to (the descriptions, e-mail, website).
constexpr std::size_t kXafTextChars = 999;
constexpr std::size_t kXafChunkBytes = 64 * 1024;

std::optional<std::string> xaf_listed_code(std::string_view list, std::string_view text,
                                           std::size_t width) {
  if (text.size() != width) return std::nullopt;
  std::string code;
  for (const char c : text) {
    if (c >= 'a' && c <= 'z') {
      code.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (c >= 'A' && c <= 'Z') {
      code.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  std::size_t lo = 0;
  std::size_t hi = list.size() / width;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    const std::string_view at = list.substr(mid * width, width);
    if (at == code) return code;
    if (at < code) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

// One code point of UTF-8 at `text[i]`: its value and length, or U+FFFD and
// one byte for a sequence that is not well formed.
std::pair<char32_t, std::size_t> xaf_next_code_point(std::string_view text, std::size_t i) {
  constexpr std::pair<char32_t, std::size_t> kBad{0xFFFD, 1};
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (i + len > text.size()) return kBad;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return kBad;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
  return {cp, len};
}

// The characters XML 1.0 allows.
bool xaf_xml_char(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool xaf_plain_byte(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '&' && b != '<' && b != '>' && b != '\'' && b != '"';
}

// Cleans, cuts and (when `escape`) escapes `text` onto `out`; gives the
// number of characters the value has.
std::size_t xaf_put_text(std::string& out, std::string_view text, std::size_t max_chars,
                         bool escape) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (max_chars != 0 && chars == max_chars) break;
    // A run of printable ASCII that needs no escaping goes over at once.
    const std::size_t limit =
        max_chars == 0 ? text.size() : std::min(text.size(), i + (max_chars - chars));
    std::size_t run = i;
    while (run < limit && xaf_plain_byte(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      chars += run - i;
      i = run;
      continue;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    // The common case first: plain printable ASCII.
    if (b >= 0x20 && b < 0x80) {
      ++i;
      ++chars;
      if (!escape) {
        out.push_back(static_cast<char>(b));
        continue;
      }
      switch (b) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '\'':
          out += "&apos;";
          break;
        case '"':
          out += "&quot;";
          break;
        default:
          out.push_back(static_cast<char>(b));
      }
      continue;
    }
    const auto [cp, len] = xaf_next_code_point(text, i);
    i += len;
    if (!xaf_xml_char(cp)) continue;
    ++chars;
    // A reader turns a raw CR into a line feed; a reference keeps it.
    if (cp == 0xD && escape) {
      out += "&#13;";
    } else {
      core::append_utf8(out, cp);
    }
  }
  return chars;
}

std::size_t xaf_char_count(std::string_view text) {
  std::string scratch;
  return xaf_put_text(scratch, text, 0, false);
}

bool xaf_too_long(std::string_view value, std::size_t max_chars) {
  return value.size() > max_chars && xaf_char_count(value) > max_chars;
}

// A record's id as an error parameter: without the parameter separators.
std::string xaf_param_text(std::string_view text) {
  std::string out = xaf_clean_text(text);
  for (char& c : out) {
    if (c == '|' || c == '&') c = ' ';
  }
  return out;
}

// A value of the company's record the file cannot carry and cannot shorten
// (a tax or bank account number cut short is another number): refused naming
// the element, its bound and the record, which a user can then mend.
storage::Result<void> xaf_check_value(std::string_view element, std::string_view value,
                                      std::size_t max_chars, std::string_view entity,
                                      std::string_view id) {
  if (!xaf_too_long(value, max_chars)) return {};
  return storage::fail(DomainError::validation(
      fmt::format("error.xaf.text_too_long|field={}&max={}&entity={}&id={}", element, max_chars,
                  entity, xaf_param_text(id))));
}

storage::Result<void> xaf_check_optional_value(std::string_view element,
                                               const std::optional<std::string>& value,
                                               std::size_t max_chars, std::string_view entity,
                                               std::string_view id) {
  if (!value) return {};
  return xaf_check_value(element, *value, max_chars, entity, id);
}

// The written form of an identifier longer than the file carries: its first
// 26 characters as written, "~" and 8 hex digits of its SHA-256, so two long
// ids that begin alike stay two.
std::string xaf_short_identifier(std::string_view id) {
  std::string out = xaf_clean_text(id, kXafIdentifierChars - 9);
  out += '~';
  out += core::sha256_hex(id).substr(0, 8);
  return out;
}

// The identifiers of one kind (accounts, relations, journals, VAT codes)
// that are longer than the file carries, each with the shortened form that
// the file writes everywhere it names that record; ids within the bound are
// written as stored. Only a kind that holds a long id keeps its ids.
class XafIdKind {
 public:
  XafIdKind(std::string_view element, std::string_view entity)
      : element_(element), entity_(entity) {}

  // First pass: whether the kind holds a long id at all.
  void scan(std::string_view id) {
    if (!long_ && xaf_too_long(id, kXafIdentifierChars)) long_ = true;
  }
  bool holds_long() const { return long_; }
  // Second pass, for a kind that does: every id the file names.
  void gather(std::string_view id) { ids_.insert(id); }

  // The shortened forms; refused, naming the record, where one would be the
  // name of another record of the kind.
  storage::Result<void> settle() {
    if (!long_) return {};
    std::unordered_set<std::string_view> taken;
    std::vector<std::string_view> long_ids;
    for (std::string_view id : ids_) {
      if (xaf_too_long(id, kXafIdentifierChars)) {
        long_ids.push_back(id);
      } else {
        taken.insert(id);
      }
    }
    std::ranges::sort(long_ids);
    for (std::string_view id : long_ids) {
      std::string written = xaf_short_identifier(id);
      if (taken.contains(written)) {
        return storage::fail(DomainError::validation(
            fmt::format("error.xaf.text_too_long|field={}&max={}&entity={}&id={}", element_,
                        kXafIdentifierChars, entity_, xaf_param_text(id))));
      }
      auto placed = written_.emplace(std::string(id), std::move(written)).first;
      taken.insert(placed->second);
    }
    ids_.clear();
    return {};
  }

  std::string_view written(std::string_view id) const {
    if (written_.empty()) return id;
    auto it = written_.find(std::string(id));
    return it == written_.end() ? id : std::string_view(it->second);
  }
  std::optional<std::string> written_optional(const std::optional<std::string>& id) const {
    if (!id) return std::nullopt;
    return std::string(written(std::string_view(*id)));
  }

 private:
  std::string_view element_;
  std::string_view entity_;
  bool long_ = false;
  std::unordered_set<std::string_view> ids_;
  // Node-based: the views `taken` holds of its values stay valid.
  std::unordered_map<std::string, std::string> written_;
};

// How the file names the company's records: see XafIdKind.
struct XafIdNames {
  XafIdKind accounts{"accID", "ledger_account"};
  XafIdKind relations{"custSupID", "relation"};
  XafIdKind journals{"jrnID", "journal"};
  XafIdKind vat_codes{"vatID", "vat_code"};
  // The company's own identifier names nothing else in the file: shortened
  // the same way when longer (a scenario's id is).
  std::string company;
};

// The ids that the lines of a streamed year name beyond the record's own
// chart and relations (none in a sound database): the lines are not held.
struct XafLineIds {
  std::unordered_set<std::string> accounts;
  std::unordered_set<std::string> relations;
};

// Every identifier the file names, with its kind.
template <class Visit>
void xaf_visit_ids(const XafExportData& d, const XafLineIds* extra, XafIdNames& names,
                   Visit visit) {
  if (extra != nullptr) {
    for (const std::string& id : extra->accounts) visit(names.accounts, std::string_view(id));
    for (const std::string& id : extra->relations) visit(names.relations, std::string_view(id));
  }
  const auto maybe = [&](XafIdKind& kind, const std::optional<std::string>& id) {
    if (id) visit(kind, std::string_view(*id));
  };
  for (const XafExportRelation& r : d.relations) visit(names.relations, std::string_view(r.id));
  for (const XafExportLedgerAccount& a : d.ledger_accounts) {
    visit(names.accounts, std::string_view(a.id));
  }
  for (const ParsedVatCode& v : d.vat_codes) {
    visit(names.vat_codes, std::string_view(v.id));
    maybe(names.accounts, v.to_pay_account_id);
    maybe(names.accounts, v.to_claim_account_id);
  }
  for (const XafExportJournal& j : d.journals) {
    visit(names.journals, std::string_view(j.id));
    for (const XafExportTransaction& t : j.transactions) {
      for (const XafExportLine& x : t.lines) {
        visit(names.accounts, std::string_view(x.line.account_id));
        maybe(names.relations, x.line.relation_id);
      }
    }
  }
}

storage::Result<std::shared_ptr<const XafIdNames>> xaf_id_names(
    const XafExportData& d, const XafLineIds* extra = nullptr) {
  auto names = std::make_shared<XafIdNames>();
  names->company = xaf_too_long(d.company_ident, kXafIdentifierChars)
                       ? xaf_short_identifier(d.company_ident)
                       : d.company_ident;
  xaf_visit_ids(d, extra, *names, [](XafIdKind& kind, std::string_view id) { kind.scan(id); });
  xaf_visit_ids(d, extra, *names, [](XafIdKind& kind, std::string_view id) {
    if (kind.holds_long()) kind.gather(id);
  });
  for (XafIdKind* kind :
       {&names->accounts, &names->relations, &names->journals, &names->vat_codes}) {
    if (auto ok = kind->settle(); !ok) return storage::fail(std::move(ok.error()));
  }
  return std::shared_ptr<const XafIdNames>(std::move(names));
}

// An amount with at most 2 decimals within the schema's 20 digits: its
// coefficient (the digits without the point) below 10^20.
bool xaf_amount_fits(const core::Decimal& amount) {
  core::uint128_t limit = 1;
  for (std::size_t i = 0; i < kXafAmountDigits; ++i) limit *= 10;
  return amount.coefficient() < limit;
}

storage::Result<void> xaf_check_amount(const core::Decimal& amount) {
  if (xaf_amount_fits(amount)) return {};
  return storage::fail(DomainError::export_(
      fmt::format("Amount out of range for the audit file: {}", amount.to_string())));
}

char xaf_journal_letter(storage::JournalType type) {
  switch (type) {
    case storage::JournalType::Opening:
      return 'O';
    case storage::JournalType::Purchase:
      return 'P';
    case storage::JournalType::Sales:
      return 'S';
    case storage::JournalType::Bank:
      return 'B';
    case storage::JournalType::Cash:
      return 'C';
    case storage::JournalType::Memorial:
      return 'M';
  }
  return 'M';
}

// "YYYY-MM-DD" without an allocation: the writer writes a date per line.
class XafDateText {
 public:
  explicit XafDateText(const core::Date& d) {
    put(0, static_cast<unsigned>(d.year()), 4);
    text_[4] = '-';
    put(5, d.month(), 2);
    text_[7] = '-';
    put(8, d.day(), 2);
  }
  std::string_view view() const { return {text_, sizeof text_}; }

 private:
  void put(std::size_t at, unsigned value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) {
      text_[at + i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  }
  char text_[10] = {};
};

// An integer in decimal, and the booking number right-aligned in nine.
class XafNumberText {
 public:
  explicit XafNumberText(std::int64_t value, std::size_t width = 0) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    const auto n = static_cast<std::size_t>(end - digits);
    const std::size_t pad = n < width ? width - n : 0;
    std::fill(text_, text_ + pad, ' ');
    std::copy(digits, end, text_ + pad);
    size_ = pad + n;
  }
  std::string_view view() const { return {text_, size_}; }

 private:
  char text_[32] = {};
  std::size_t size_ = 0;
};

// The writer: start tags on new lines indented two blanks a level, leaves on
// one line, nothing self-closing. Output gathers in a buffer that its owner
// takes a chunk at a time.
class XafXmlWriter {
 public:
  XafXmlWriter() { buf_.reserve(kXafChunkBytes + 4096); }

  void declaration() { buf_ += R"(<?xml version="1.0" encoding="UTF-8"?>)"; }

  void root_start() {
    buf_ += "\n<auditfile xmlns=\"";
    buf_ += kXaf32NamespaceUri;
    buf_ += "\">";
    ++level_;
  }

  void start(std::string_view name) {
    line_start();
    buf_ += '<';
    buf_ += name;
    buf_ += '>';
    ++level_;
  }

  void end(std::string_view name) {
    --level_;
    line_start();
    close_tag(name);
  }

  // A leaf with a text cleaned, cut to `max_chars` (0: no limit) and escaped.
  void text(std::string_view name, std::string_view value, std::size_t max_chars = 0) {
    open_leaf(name);
    xaf_put_text(buf_, value, max_chars, true);
    close_tag(name);
  }

  // A leaf whose text needs no escaping (numbers, dates, codes, letters).
  void plain(std::string_view name, std::string_view value) {
    open_leaf(name);
    buf_ += value;
    close_tag(name);
  }

  void optional_text(std::string_view name, const std::optional<std::string>& value,
                     std::size_t max_chars = 0) {
    if (value) text(name, *value, max_chars);
  }

  bool full() const { return buf_.size() >= kXafChunkBytes; }

  std::string take() {
    std::string chunk;
    chunk.reserve(kXafChunkBytes + 4096);
    chunk.swap(buf_);
    return chunk;
  }

 private:
  void line_start() {
    buf_ += '\n';
    buf_.append(static_cast<std::size_t>(level_) * 2, ' ');
  }
  void open_leaf(std::string_view name) {
    line_start();
    buf_ += '<';
    buf_ += name;
    buf_ += '>';
  }
  void close_tag(std::string_view name) {
    buf_ += "</";
    buf_ += name;
    buf_ += '>';
  }

  std::string buf_;
  int level_ = 0;
};

void write_xaf_address(XafXmlWriter& w, std::string_view name, const storage::Address& a) {
  w.start(name);
  w.text("streetname", a.street, 999);
  w.text("city", a.city, 50);
  w.text("postalCode", a.postal_code, 10);
  if (auto code = xaf_country_code(a.country)) w.plain("country", *code);
  w.end(name);
}

void write_xaf_header(XafXmlWriter& w, const XafExportData& d, std::string_view currency) {
  w.start("header");
  w.plain("fiscalYear", std::to_string(d.fiscal_year));
  w.plain("startDate", d.start_date.to_string());
  w.plain("endDate", d.end_date.to_string());
  w.plain("curCode", currency);
  w.plain("dateCreated", d.date_created.to_string());
  w.text("softwareDesc", d.software_desc, 50);
  w.text("softwareVersion", d.software_version, 20);
  w.end("header");
}

void write_xaf_relation(XafXmlWriter& w, const XafExportRelation& r, const XafIdNames& names) {
  w.start("customerSupplier");
  w.text("custSupID", names.relations.written(r.id));
  w.text("custSupName", r.name, 50);
  w.text("contact", r.contact.value_or(""), 50);
  w.text("telephone", r.telephone.value_or(""), 30);
  w.optional_text("fax", r.fax, 30);
  w.optional_text("eMail", r.email, kXafTextChars);
  w.optional_text("website", r.website, kXafTextChars);
  w.optional_text("commerceNr", r.commerce_nr, 999);
  if (auto code = xaf_country_code(r.tax_registration_country)) {
    w.plain("taxRegistrationCountry", *code);
  }
  w.text("taxRegIdent", r.tax_ident.value_or(""));
  write_xaf_address(w, "streetAddress", r.street_address);
  if (r.postal_address) write_xaf_address(w, "postalAddress", *r.postal_address);
  for (const storage::BankAccount& b : r.bank_accounts) {
    w.start("bankAccount");
    w.text("bankAccNr", b.account_nr);
    w.text("bankIdCd", b.bank_id.value_or(""));
    w.end("bankAccount");
  }
  w.end("customerSupplier");
}

// The general ledger, VAT codes and periods: small next to the rest.
void write_xaf_accounts_and_periods(XafXmlWriter& w, const XafExportData& d,
                                    const XafIdNames& names) {
  // The schema wants at least one account in a written general ledger.
  if (!d.ledger_accounts.empty()) {
    w.start("generalLedger");
    for (const XafExportLedgerAccount& a : d.ledger_accounts) {
      w.start("ledgerAccount");
      w.text("accID", names.accounts.written(a.id));
      w.text("accDesc", a.description, 999);
      w.plain("accTp", a.account_type == storage::AccountType::Balance ? "B" : "P");
      w.end("ledgerAccount");
    }
    w.end("generalLedger");
  }

  // A VAT code's account that the file does not hold cannot be referred to.
  std::unordered_set<std::string_view> accounts;
  for (const XafExportLedgerAccount& a : d.ledger_accounts) accounts.insert(a.id);
  const auto account_ref = [&](const std::optional<std::string>& id) {
    return id && accounts.contains(*id) ? names.accounts.written_optional(id) : std::nullopt;
  };
  w.start("vatCodes");
  for (const ParsedVatCode& v : d.vat_codes) {
    w.start("vatCode");
    w.text("vatID", names.vat_codes.written(v.id));
    w.text("vatDesc", v.description, 999);
    w.optional_text("vatToPayAccID", account_ref(v.to_pay_account_id));
    w.optional_text("vatToClaimAccID", account_ref(v.to_claim_account_id));
    w.end("vatCode");
  }
  w.end("vatCodes");

  w.start("periods");
  for (const ParsedPeriod& p : d.periods) {
    w.start("period");
    w.plain("periodNumber", std::to_string(p.number));
    w.text("periodDesc", p.description, 50);
    w.plain("startDatePeriod", p.start_date.to_string());
    w.plain("endDatePeriod", p.end_date.to_string());
    w.end("period");
  }
  w.end("periods");
}

void write_xaf_line(XafXmlWriter& w, const XafExportLine& x, const core::Decimal& amount,
                    const XafIdNames& names) {
  const ParsedTransactionLine& l = x.line;
  w.start("trLine");
  w.plain("nr", l.line_nr);
  w.text("accID", names.accounts.written(l.account_id));
  w.text("docRef", l.doc_ref.value_or(""), 999);
  w.plain("effDate", XafDateText(l.effective_date).view());
  w.text("desc", l.description, kXafTextChars);
  w.plain("amnt", amount.to_string());
  w.plain("amntTp", l.debit_credit == storage::DebitCredit::Debit ? "D" : "C");
  if (l.relation_id) w.text("custSupID", names.relations.written(*l.relation_id));
  w.optional_text("invRef", l.invoice_ref, 999);
  if (x.foreign) {
    if (auto code = xaf_currency_code(x.foreign->currency)) {
      w.start("currency");
      w.plain("curCode", *code);
      w.plain("curAmnt", xaf_amount(x.foreign->amount).to_string());
      w.end("currency");
    }
  }
  w.end("trLine");
}

// `amounts`: xaf_written_amounts of the booking.
void write_xaf_transaction(XafXmlWriter& w, const XafExportTransaction& t,
                           std::span<const core::Decimal> amounts, const XafIdNames& names) {
  w.start("transaction");
  w.plain("nr", XafNumberText(t.nr, 9).view());
  w.text("desc", t.description, kXafTextChars);
  w.plain("periodNumber", XafNumberText(t.period_number).view());
  w.plain("trDt", XafDateText(t.date).view());
  for (std::size_t i = 0; i < t.lines.size(); ++i) {
    write_xaf_line(w, t.lines[i], amounts[i], names);
  }
  w.end("transaction");
}

void write_xaf_transaction(XafXmlWriter& w, const XafExportTransaction& t,
                           const XafIdNames& names) {
  write_xaf_transaction(w, t, xaf_written_amounts(t), names);
}

// The document's pieces in the order of the file, shared by the writers.
// Up to the relations' list opened.
void write_xaf_prologue(XafXmlWriter& w, const XafExportData& d, const XafIdNames& names) {
  w.declaration();
  w.root_start();
  write_xaf_header(w, d, *xaf_currency_code(d.currency));
  w.start("company");
  w.text("companyIdent", names.company);
  w.text("companyName", d.company_name, 999);
  // Required: the stored code, else NL.
  w.plain("taxRegistrationCountry", xaf_country_code(d.tax_registration_country).value_or("NL"));
  w.text("taxRegIdent", d.tax_reg_ident);
  write_xaf_address(w, "streetAddress", d.street_address);
  w.start("customersSuppliers");
}

// From the relations' end to the transactions' totals.
void write_xaf_after_relations(XafXmlWriter& w, const XafExportData& d, const XafTotals& totals,
                               const XafIdNames& names) {
  w.end("customersSuppliers");
  write_xaf_accounts_and_periods(w, d, names);
  w.start("transactions");
  w.plain("linesCount", std::to_string(totals.lines_count));
  w.plain("totalDebit", totals.total_debit.to_string());
  w.plain("totalCredit", totals.total_credit.to_string());
}

void write_xaf_journal_start(XafXmlWriter& w, const XafExportJournal& j, const XafIdNames& names) {
  w.start("journal");
  w.text("jrnID", names.journals.written(j.id));
  w.text("desc", j.description, kXafTextChars);
  w.plain("jrnTp", std::string(1, xaf_journal_letter(j.journal_type)));
}

void write_xaf_closing(XafXmlWriter& w) {
  w.end("transactions");
  w.end("company");
  w.end("auditfile");
}

// The document a chunk at a time, in the order of the file: what comes
// before the relations, the relations, the accounts and periods, then the
// journals booking by booking, then the closing tags.
class XafDocumentChunks {
 public:
  XafDocumentChunks(std::shared_ptr<const XafExportData> data, XafTotals totals,
                    std::shared_ptr<const XafIdNames> names)
      : data_(std::move(data)), totals_(std::move(totals)), names_(std::move(names)) {}

  std::optional<std::string> next() {
    const XafExportData& d = *data_;
    while (stage_ != Stage::Done && !w_.full()) {
      switch (stage_) {
        case Stage::Prologue:
          prologue();
          break;
        case Stage::Relations:
          if (index_ < d.relations.size()) {
            write_xaf_relation(w_, d.relations[index_++], *names_);
          } else {
            write_xaf_after_relations(w_, d, totals_, *names_);
            stage_ = Stage::Journals;
            index_ = 0;
          }
          break;
        case Stage::Journals:
          journal_step();
          break;
        case Stage::Done:
          break;
      }
    }
    std::string chunk = w_.take();
    if (chunk.empty()) return std::nullopt;
    return chunk;
  }

 private:
  enum class Stage { Prologue, Relations, Journals, Done };

  void prologue() {
    write_xaf_prologue(w_, *data_, *names_);
    stage_ = Stage::Relations;
  }

  void journal_step() {
    const std::vector<XafExportJournal>& journals = data_->journals;
    if (index_ == journals.size()) {
      write_xaf_closing(w_);
      stage_ = Stage::Done;
      return;
    }
    const XafExportJournal& j = journals[index_];
    if (booking_ == 0) write_xaf_journal_start(w_, j, *names_);
    if (booking_ < j.transactions.size()) {
      write_xaf_transaction(w_, j.transactions[booking_++], *names_);
      return;
    }
    w_.end("journal");
    ++index_;
    booking_ = 0;
  }

  std::shared_ptr<const XafExportData> data_;
  XafTotals totals_;
  std::shared_ptr<const XafIdNames> names_;
  XafXmlWriter w_;
  Stage stage_ = Stage::Prologue;
  std::size_t index_ = 0;
  std::size_t booking_ = 0;
};

// The transactions' declared totals, booking by booking, with the checks of
// each written amount and of the sums.
class XafTotalsCounter {
 public:
  storage::Result<void> add(const XafExportTransaction& t, std::span<const core::Decimal> amounts) {
    for (std::size_t i = 0; i < t.lines.size(); ++i) {
      const XafExportLine& x = t.lines[i];
      const core::Decimal& amount = amounts[i];
      if (auto ok = xaf_check_amount(amount); !ok) return ok;
      if (x.foreign) {
        if (auto ok = xaf_check_amount(xaf_amount(x.foreign->amount)); !ok) return ok;
      }
      core::Decimal& total = x.line.debit_credit == storage::DebitCredit::Debit
                                 ? totals_.total_debit
                                 : totals_.total_credit;
      auto sum = total.checked_add(amount);
      if (!sum || !xaf_amount_fits(*sum)) {
        return storage::fail(
            DomainError::export_("Amount out of range for the audit file: the totals"));
      }
      total = *sum;
      ++totals_.lines_count;
    }
    return {};
  }
  const XafTotals& totals() const { return totals_; }

 private:
  XafTotals totals_;
};

// The values the file cannot carry and no shortening fits; the identifiers
// are xaf_id_names'.
storage::Result<void> check_xaf_values(const XafExportData& d) {
  if (auto ok = xaf_check_value("taxRegIdent", d.tax_reg_ident, kXafTaxIdentChars, "company",
                                d.company_ident);
      !ok) {
    return ok;
  }
  for (const XafExportRelation& r : d.relations) {
    if (auto ok = xaf_check_optional_value("taxRegIdent", r.tax_ident, kXafTaxIdentChars,
                                           "relation", r.id);
        !ok) {
      return ok;
    }
    for (const storage::BankAccount& b : r.bank_accounts) {
      if (auto ok =
              xaf_check_value("bankAccNr", b.account_nr, kXafIdentifierChars, "relation", r.id);
          !ok) {
        return ok;
      }
      if (auto ok = xaf_check_optional_value("bankIdCd", b.bank_id, kXafIdentifierChars,
                                             "relation", r.id);
          !ok) {
        return ok;
      }
    }
  }
  return {};
}

}  // namespace

core::Decimal xaf_amount(const core::Decimal& amount) { return amount.round_dp(2); }

std::vector<core::Decimal> xaf_written_amounts(const XafExportTransaction& transaction) {
  const auto& lines = transaction.lines;
  std::vector<core::Decimal> written;
  written.reserve(lines.size());
  core::Decimal booked;   // debit less credit, exact
  core::Decimal rounded;  // the same of the written amounts
  for (const XafExportLine& x : lines) {
    const bool debit = x.line.debit_credit == storage::DebitCredit::Debit;
    written.push_back(xaf_amount(x.line.amount));
    booked = booked.checked_add(debit ? x.line.amount : -x.line.amount).value_or(booked);
    rounded = rounded.checked_add(debit ? written.back() : -written.back()).value_or(rounded);
  }
  auto excess = rounded.checked_sub(xaf_amount(booked));
  if (!excess || excess->is_zero()) return written;
  const bool debit_heavy = excess->is_positive();
  const core::Decimal cent = core::Decimal::parse("0.01").value();
  auto cents = excess->abs().checked_div(cent).value_or(core::Decimal()).to_i64().value_or(0);
  // The lines whose rounding moved them toward the difference: of the
  // heavier side rounded up, of the lighter side rounded down; the most
  // moved first.
  auto error = [&](std::size_t i) {
    return written[i].checked_sub(lines[i].line.amount).value_or(core::Decimal());
  };
  auto is_debit = [&](std::size_t i) {
    return lines[i].line.debit_credit == storage::DebitCredit::Debit;
  };
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const core::Decimal e = error(i);
    if (is_debit(i) == debit_heavy ? e.is_positive() : e.is_negative()) order.push_back(i);
  }
  if (order.empty()) return written;
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    if (auto c = error(a).abs() <=> error(b).abs(); c != 0) return c > 0;
    return lines[a].line.amount > lines[b].line.amount;
  });
  for (std::size_t k = 0; cents > 0; --cents, ++k) {
    const std::size_t i = order[k % order.size()];
    // Taking from the heavier side, adding to the lighter.
    const bool take = is_debit(i) == debit_heavy;
    written[i] = (take ? written[i].checked_sub(cent) : written[i].checked_add(cent))
                     .value_or(written[i]);
  }
  return written;
}

std::string xaf_clean_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(text.size());
  xaf_put_text(out, text, max_chars, false);
  return out;
}

std::optional<std::string> xaf_country_code(std::string_view text) {
  return xaf_listed_code(kXafCountryCodes, core::trim(text), 2);
}

std::optional<std::string> xaf_currency_code(std::string_view text) {
  return xaf_listed_code(kXafCurrencyCodes, core::trim(text), 3);
}

std::string xaf_file_name(std::string_view company_id, std::int32_t year) {
  return fmt::format("{}_{}.xaf", company_id, year);
}

storage::Result<XafTotals> check_xaf_export(const XafExportData& data) {
  if (auto ok = check_xaf_values(data); !ok) return storage::fail(std::move(ok.error()));
  if (auto names = xaf_id_names(data); !names) return storage::fail(std::move(names.error()));
  if (!xaf_currency_code(data.currency)) {
    return storage::fail(DomainError::export_(fmt::format(
        "Currency code not in the ISO 4217 list: '{}'", xaf_clean_text(data.currency))));
  }
  XafTotalsCounter totals;
  for (const XafExportJournal& j : data.journals) {
    for (const XafExportTransaction& t : j.transactions) {
      if (auto ok = totals.add(t, xaf_written_amounts(t)); !ok) {
        return storage::fail(std::move(ok.error()));
      }
    }
  }
  return totals.totals();
}

XafChunkSource xaf_auditfile_chunks(std::shared_ptr<const XafExportData> data, XafTotals totals) {
  // Checked before by check_xaf_export: the names are there.
  auto names = xaf_id_names(*data);
  auto chunks = std::make_shared<XafDocumentChunks>(
      std::move(data), std::move(totals),
      names ? std::move(*names) : std::make_shared<const XafIdNames>());
  return [chunks]() { return chunks->next(); };
}

storage::Result<void> write_xaf_auditfile(const XafExportData& data, const XafSink& out) {
  auto totals = check_xaf_export(data);
  if (!totals) return storage::fail(std::move(totals.error()));
  auto names = xaf_id_names(data);
  if (!names) return storage::fail(std::move(names.error()));
  // Borrowed for the call only.
  XafDocumentChunks chunks(std::shared_ptr<const XafExportData>(&data, [](const XafExportData*) {}),
                           std::move(*totals), std::move(*names));
  while (auto chunk = chunks.next()) {
    if (!out(*chunk)) {
      return storage::fail(DomainError::export_("XML write error: the receiver stopped"));
    }
  }
  return {};
}

namespace {

// What the first walk of a streamed year learns of its bookings.
struct XafStreamSurvey {
  XafTotalsCounter totals;
  std::optional<DomainError> amount_error;
  std::vector<bool> journal_used;
  std::vector<std::uint8_t> periods;  // in order of first appearance
  XafLineIds line_ids;
};

storage::Result<XafStreamSurvey> survey_xaf_bookings(const XafExportData& head,
                                                     XafBookingWalk& bookings,
                                                     const XafBookingObserver& observe) {
  std::unordered_set<std::string_view> chart;
  for (const XafExportLedgerAccount& a : head.ledger_accounts) chart.insert(a.id);
  std::unordered_set<std::string_view> relations;
  for (const XafExportRelation& r : head.relations) relations.insert(r.id);
  XafStreamSurvey survey;
  survey.journal_used.assign(head.journals.size(), false);
  std::array<bool, 256> period_seen{};
  auto walked = bookings.walk_figures([&](std::size_t journal, XafExportTransaction&& t) {
    if (journal < survey.journal_used.size()) survey.journal_used[journal] = true;
    if (!period_seen[t.period_number]) {
      period_seen[t.period_number] = true;
      survey.periods.push_back(t.period_number);
    }
    for (const XafExportLine& x : t.lines) {
      if (!chart.contains(x.line.account_id)) survey.line_ids.accounts.insert(x.line.account_id);
      if (x.line.relation_id && !relations.contains(*x.line.relation_id)) {
        survey.line_ids.relations.insert(*x.line.relation_id);
      }
    }
    const std::vector<core::Decimal> amounts = xaf_written_amounts(t);
    // The first refusal is the one the whole record's check gives; the walk
    // goes on for the ids, which that check looks at first.
    if (!survey.amount_error) {
      if (auto ok = survey.totals.add(t, amounts); !ok) survey.amount_error = std::move(ok.error());
    }
    if (observe) observe(t, amounts);
    return true;
  });
  if (!walked) return storage::fail(std::move(walked.error()));
  return survey;
}

}  // namespace

storage::Result<void> write_xaf_auditfile_streamed(XafExportData& head, XafBookingWalk& bookings,
                                                   const XafSink& out,
                                                   const XafBookingObserver& observe) {
  auto survey = survey_xaf_bookings(head, bookings, observe);
  if (!survey) return storage::fail(std::move(survey.error()));
  // The record the assembly would have made: journals with bookings only,
  // and the periods those bookings are in.
  std::vector<XafExportJournal> journals;
  for (std::size_t j = 0; j < head.journals.size(); ++j) {
    if (survey->journal_used[j]) journals.push_back(std::move(head.journals[j]));
  }
  head.journals = std::move(journals);
  add_xaf_periods_of_bookings(head, survey->periods);

  // The checks of check_xaf_export, in its order.
  if (auto ok = check_xaf_values(head); !ok) return ok;
  auto names = xaf_id_names(head, &survey->line_ids);
  if (!names) return storage::fail(std::move(names.error()));
  survey->line_ids = XafLineIds();
  if (!xaf_currency_code(head.currency)) {
    return storage::fail(DomainError::export_(fmt::format(
        "Currency code not in the ISO 4217 list: '{}'", xaf_clean_text(head.currency))));
  }
  if (survey->amount_error) return storage::fail(std::move(*survey->amount_error));
  const XafTotals totals = survey->totals.totals();

  XafXmlWriter w;
  bool kept = true;
  const auto flush = [&](bool all) {
    if (kept && (all || w.full())) {
      const std::string chunk = w.take();
      if (!chunk.empty()) kept = out(chunk);
    }
    return kept;
  };
  const auto stopped = [] {
    return storage::fail(DomainError::export_("XML write error: the receiver stopped"));
  };
  write_xaf_prologue(w, head, **names);
  for (const XafExportRelation& r : head.relations) {
    write_xaf_relation(w, r, **names);
    if (!flush(false)) return stopped();
  }
  write_xaf_after_relations(w, head, totals, **names);
  if (!flush(false)) return stopped();

  // The second walk counts again what the first declared: a file whose
  // header disagrees with its bookings is never finished.
  XafTotalsCounter again;
  bool agrees = true;
  constexpr std::size_t kNoJournal = static_cast<std::size_t>(-1);
  std::size_t current = kNoJournal;
  auto written = bookings.walk([&](std::size_t journal, XafExportTransaction&& t) {
    if (journal >= head.journals.size()) {
      agrees = false;
      return false;
    }
    if (journal != current) {
      if (current != kNoJournal) w.end("journal");
      write_xaf_journal_start(w, head.journals[journal], **names);
      current = journal;
    }
    const std::vector<core::Decimal> amounts = xaf_written_amounts(t);
    if (!again.add(t, amounts)) {
      agrees = false;
      return false;
    }
    write_xaf_transaction(w, t, amounts, **names);
    return flush(false);
  });
  if (!written) return storage::fail(std::move(written.error()));
  if (!kept) return stopped();
  if (!agrees || again.totals() != totals) {
    return storage::fail(
        DomainError::export_("The bookings changed while the audit file was written"));
  }
  if (current != kNoJournal) w.end("journal");
  write_xaf_closing(w);
  if (!flush(true)) return stopped();
  return {};
}

}  // namespace tallvane::xaf
