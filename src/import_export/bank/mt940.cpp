#include "import_export/bank/mt940.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "import_export/bank/csv_bank.hpp"

namespace tallvane::import_export::bank {

namespace {

bool is_mt940_digit(char c) { return c >= '0' && c <= '9'; }
bool is_mt940_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_mt940_letter(char c) { return is_mt940_upper(c) || (c >= 'a' && c <= 'z'); }

// The tag of a field line (":25:", ":60F:", ":61:"): two digits and an
// optional letter between colons. Returns the tag without colons, or empty.
std::string_view mt940_tag_of(std::string_view line) {
  if (line.size() < 4 || line[0] != ':' || !is_mt940_digit(line[1]) || !is_mt940_digit(line[2])) {
    return {};
  }
  if (line[3] == ':') return line.substr(1, 2);
  if (line.size() >= 5 && is_mt940_upper(line[3]) && line[4] == ':') return line.substr(1, 3);
  return {};
}

bool is_mt940_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// White space off both ends; ASCII quickly, other Unicode white space (a
// no-break space) through the full trim.
std::string_view trim_mt940(std::string_view text) {
  while (!text.empty() && is_mt940_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_mt940_ascii_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && (static_cast<unsigned char>(text.front()) >= 0x80 ||
                        static_cast<unsigned char>(text.back()) >= 0x80)) {
    return core::trim(text);
  }
  return text;
}

std::string_view trim_start_mt940(std::string_view text) {
  while (!text.empty() && is_mt940_ascii_space(text.front())) text.remove_prefix(1);
  if (!text.empty() && static_cast<unsigned char>(text.front()) >= 0x80) {
    return core::trim_start(text);
  }
  return text;
}

storage::DomainError mt940_import_error(std::string text) {
  return storage::DomainError::import(std::move(text));
}

storage::Result<core::Decimal> read_mt940_decimal(std::string_view raw, bool balance) {
  // Commas become points in a copy; short amounts stay off the heap.
  std::array<char, 64> buffer{};
  std::string heap;
  char* out = buffer.data();
  if (raw.size() > buffer.size()) {
    heap.resize(raw.size());
    out = heap.data();
  }
  for (std::size_t i = 0; i < raw.size(); ++i) out[i] = raw[i] == ',' ? '.' : raw[i];
  const std::string_view text(out, raw.size());
  // The C or D mark gives the sign: a "-" here would turn a payment into a
  // receipt, so the decimal reader's sign and digit separator are refused.
  for (const char c : raw) {
    if (c == '-' || c == '+' || c == '_') {
      return storage::fail(
          mt940_import_error(fmt::format("Invalid {} '{}': Invalid decimal: unknown character",
                                         balance ? "balance" : "amount", text)));
    }
  }
  auto value = core::Decimal::parse(text);
  if (!value) {
    return storage::fail(mt940_import_error(
        fmt::format("Invalid {} '{}': {}", balance ? "balance" : "amount", text, value.error())));
  }
  return *value;
}

std::optional<std::string> mt940_currency_code(std::string_view text) {
  if (text.size() != 3 || !is_mt940_upper(text[0]) || !is_mt940_upper(text[1]) ||
      !is_mt940_upper(text[2])) {
    return std::nullopt;
  }
  return std::string(text);
}

// The subfield codes of the structured :86: texts of the Dutch banks. A
// subfield's value runs up to the next "/CODE/" of this list.
constexpr std::array<std::string_view, 21> kMt940SubfieldCodes = {
    "TRTP", "IBAN", "BIC",  "NAME", "ADDR", "REMI", "EREF", "PREF", "MARF", "CSID", "ORDP",
    "BENM", "ULTC", "ULTD", "ISDT", "CNTP", "PURP", "RTRN", "SVCL", "TRCD", "SUM"};
// The places in that list of the codes the reader uses.
constexpr std::size_t kMt940CodeIban = 1;
constexpr std::size_t kMt940CodeBic = 2;
constexpr std::size_t kMt940CodeName = 3;
constexpr std::size_t kMt940CodeRemi = 5;
constexpr std::size_t kMt940CodeCntp = 15;
static_assert(kMt940SubfieldCodes[kMt940CodeIban] == "IBAN" &&
              kMt940SubfieldCodes[kMt940CodeBic] == "BIC" &&
              kMt940SubfieldCodes[kMt940CodeName] == "NAME" &&
              kMt940SubfieldCodes[kMt940CodeRemi] == "REMI" &&
              kMt940SubfieldCodes[kMt940CodeCntp] == "CNTP");

// Which code of kMt940SubfieldCodes the "/CODE/" at text[at] starts with (at
// is a "/"), or kMt940SubfieldCodes.size(). Every code is three or four
// capitals, so the run of capitals after the "/" is the only candidate: one
// look-up per "/", without comparing each code's text (every :86: has many).
std::size_t mt940_code_index_at(std::string_view text, std::size_t at) {
  const std::string_view after = text.substr(at + 1);
  std::size_t n = 0;
  while (n < after.size() && n < 5 && is_mt940_upper(after[n])) ++n;
  if ((n != 3 && n != 4) || n >= after.size() || after[n] != '/') {
    return kMt940SubfieldCodes.size();
  }
  const std::string_view candidate = after.substr(0, n);
  for (std::size_t k = 0; k < kMt940SubfieldCodes.size(); ++k) {
    const std::string_view code = kMt940SubfieldCodes[k];
    if (code.size() == n && code[0] == candidate[0] && code[1] == candidate[1] &&
        code[2] == candidate[2] && (n == 3 || code[3] == candidate[3])) {
      return k;
    }
  }
  return kMt940SubfieldCodes.size();
}

// The first value of each subfield the reader uses, found in one pass.
struct Mt940Subfields {
  std::optional<std::string_view> name;
  std::optional<std::string_view> iban;
  std::optional<std::string_view> bic;
  std::optional<std::string_view> remi;
  std::optional<std::string_view> cntp;
  std::size_t first_code = std::string_view::npos;  // where the first "/CODE/" starts
};

Mt940Subfields find_mt940_subfields(std::string_view text) {
  Mt940Subfields out;
  std::optional<std::string_view>* open = nullptr;  // the value being read
  std::size_t open_start = 0;
  const auto close_at = [&](std::size_t end) {
    if (open != nullptr) *open = text.substr(open_start, end - open_start);
    open = nullptr;
  };
  for (std::size_t i = text.find('/'); i != std::string_view::npos; i = text.find('/', i + 1)) {
    const std::size_t index = mt940_code_index_at(text, i);
    if (index == kMt940SubfieldCodes.size()) continue;
    const std::size_t len = kMt940SubfieldCodes[index].size();
    if (out.first_code == std::string_view::npos) out.first_code = i;
    close_at(i);
    std::optional<std::string_view>* slot = nullptr;
    switch (index) {
      case kMt940CodeName: slot = &out.name; break;
      case kMt940CodeIban: slot = &out.iban; break;
      case kMt940CodeBic: slot = &out.bic; break;
      case kMt940CodeRemi: slot = &out.remi; break;
      case kMt940CodeCntp: slot = &out.cntp; break;
      default: break;
    }
    if (slot != nullptr && !*slot) {
      open = slot;
      open_start = i + len + 2;
    }
    i += len;  // the closing "/" may open the next value, so stop short of it
  }
  close_at(text.size());
  return out;
}

std::optional<std::string> mt940_non_empty(std::string_view text) {
  const std::string_view t = trim_mt940(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Fills description, name and IBAN of an entry from its whole :86: text.
void apply_mt940_details(BankEntry& entry, std::string_view details) {
  details = trim_mt940(details);
  entry.counterparty_name.reset();
  entry.counterparty_iban.reset();
  entry.counterparty_bic.reset();

  // ING: /CNTP/account/BIC/name/city/
  std::optional<std::string> cntp_account;
  std::optional<std::string> cntp_bic;
  std::optional<std::string> cntp_name;
  const Mt940Subfields fields = find_mt940_subfields(details);
  if (const auto& cntp = fields.cntp) {
    std::string_view rest = *cntp;
    for (int part = 0; part <= 2; ++part) {
      const std::size_t slash = rest.find('/');
      const std::string_view piece = rest.substr(0, slash);
      if (part == 0) cntp_account = mt940_non_empty(piece);
      if (part == 1) cntp_bic = mt940_non_empty(piece);
      if (part == 2) cntp_name = mt940_non_empty(piece);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }

  if (fields.name) entry.counterparty_name = mt940_non_empty(*fields.name);
  if (!entry.counterparty_name) entry.counterparty_name = cntp_name;
  if (fields.iban) entry.counterparty_iban = mt940_non_empty(*fields.iban);
  if (!entry.counterparty_iban) entry.counterparty_iban = cntp_account;
  if (fields.bic) entry.counterparty_bic = mt940_non_empty(*fields.bic);
  if (!entry.counterparty_bic) entry.counterparty_bic = cntp_bic;

  if (fields.remi) {
    std::string_view text = trim_mt940(*fields.remi);
    if (text.starts_with("USTD//")) text.remove_prefix(6);  // ING's unstructured remittance
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    entry.description = std::string(trim_mt940(text));
  } else if (fields.first_code != std::string_view::npos && fields.first_code > 0) {
    // Free text with subfields after it: the text is the description, the
    // subfields' tags and values are not.
    entry.description = std::string(trim_mt940(details.substr(0, fields.first_code)));
  } else {
    entry.description = std::string(details);
  }
}

// A domestic account number as de Volksbank writes it before the name.
bool looks_like_mt940_account_number(std::string_view text) {
  return text.size() >= 7 && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_mt940_digit(c); });
}

std::string join_mt940_lines(std::span<const std::string_view> lines) {
  std::string out;
  for (std::string_view l : lines) {
    if (!out.empty()) out += ' ';
    out += l;
  }
  return out;
}

// The labels of ABN AMRO's SEPA texts, which stand in columns: "IBAN: ...",
// "BIC: ...", "NAAM: ...", each value running to the next label or to a
// column's padding.
constexpr std::array<std::string_view, 12> kAbnAmroLabels = {
    "IBAN:",       "BIC:",       "NAAM:",        "OMSCHRIJVING:", "KENMERK:", "BETALINGSKENM.:",
    "MACHTIGING:", "INCASSANT:", "ID DEBITEUR:", "ISSUER:",       "REF:",     "MACHTIGING ID:"};

// Where `label` stands in `text` as a label: at the start or after a blank.
std::size_t abn_amro_label_at(std::string_view text, std::string_view label) {
  for (std::size_t at = text.find(label); at != std::string_view::npos;
       at = text.find(label, at + 1)) {
    if (at == 0 || text[at - 1] == ' ') return at;
  }
  return std::string_view::npos;
}

// The value of the first field `label` among the lines, if any.
std::optional<std::string> abn_amro_field(std::span<const std::string_view> lines,
                                          std::string_view label) {
  for (std::string_view l : lines) {
    const std::size_t at = abn_amro_label_at(l, label);
    if (at == std::string_view::npos) continue;
    const std::string_view value = l.substr(at + label.size());
    std::size_t end = std::min(value.size(), value.find("  "));
    for (std::string_view next : kAbnAmroLabels)
      end = std::min(end, abn_amro_label_at(value, next));
    return mt940_non_empty(value.substr(0, end));
  }
  return std::nullopt;
}

// The other party as the Dutch banks write it in a free :86: text (`lines`,
// each trimmed; `line_details` the line under the :61:, empty when none).
// True when one of these forms named the party, the description then being
// the text without it:
// - ABN AMRO: the fields "IBAN: <account>", "BIC:" and "NAAM: <name>" (the
//   description stays the whole text);
// - Knab: a line "REK: <account>/NAAM: <name>", or a last line "NAAM: <name>"
//   (a card payment);
// - de Volksbank (ASN, SNS, RegioBank): the name under the :61:, and the
//   text's first line "<account> <that name>".
// Else a first line that begins with an IBAN (ASN without the name, ING's
// texts before /CNTP/), or in ING's old layout (`numbered_text`) with the
// account number, gives the account alone unless it is the statement's own
// (`own_account`, or `own_number` as the file wrote it), and false is
// returned.
bool read_mt940_dutch_party(BankEntry& entry, std::span<const std::string_view> lines,
                            std::string_view line_details, std::string_view own_account,
                            std::string_view own_number, bool numbered_text) {
  if (lines.empty()) return false;
  if (const auto account = abn_amro_field(lines, "IBAN:")) {
    const std::string_view token = std::string_view(*account).substr(0, account->find(' '));
    if (looks_like_iban(token)) {
      entry.counterparty_iban = std::string(token);
      if (auto name = abn_amro_field(lines, "NAAM:")) entry.counterparty_name = std::move(name);
      if (auto bic = abn_amro_field(lines, "BIC:")) entry.counterparty_bic = std::move(bic);
      return true;
    }
  }
  std::vector<std::string_view> rest;
  bool knab = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    if (l.starts_with("REK:")) {
      const std::size_t naam = l.find("/NAAM:");
      if (auto account = mt940_non_empty(
              l.substr(4, naam == std::string_view::npos ? std::string_view::npos : naam - 4))) {
        entry.counterparty_iban = std::move(account);
      }
      if (naam != std::string_view::npos) {
        if (auto name = mt940_non_empty(l.substr(naam + 6))) entry.counterparty_name = name;
      }
      knab = true;
      continue;
    }
    if (l.starts_with("NAAM:") && i + 1 == lines.size() && i > 0) {
      if (auto name = mt940_non_empty(l.substr(5))) entry.counterparty_name = std::move(name);
      knab = true;
      continue;
    }
    rest.push_back(l);
  }
  if (knab) {
    entry.description = join_mt940_lines(rest);
    return true;
  }

  const std::string_view first = lines.front();
  const std::size_t blank = first.find(' ');
  const std::string_view account = first.substr(0, blank);
  const std::string_view who =
      blank == std::string_view::npos ? std::string_view() : trim_mt940(first.substr(blank + 1));
  if (!line_details.empty() && !who.empty() && who == trim_mt940(line_details) &&
      (looks_like_iban(account) || looks_like_mt940_account_number(account))) {
    entry.counterparty_iban = std::string(account);
    entry.counterparty_name = std::string(who);
    if (lines.size() > 1) entry.description = join_mt940_lines(lines.subspan(1));
    return true;
  }
  if (!entry.counterparty_iban &&
      (looks_like_iban(account) || (numbered_text && looks_like_mt940_account_number(account))) &&
      !same_own_account(account, own_account) && !same_own_account(account, own_number)) {
    entry.counterparty_iban = std::string(account);
  }
  return false;
}

// Who wrote the file, from the header above its first field: the bank
// code of its accounts' IBANs (ABN AMRO's "ABNANL2A", ING's and Van
// Lanschot's "0000 01INGBNL2A...", Knab's "{1:F01KNABNL2H...", Rabobank's
// ":940:"), and whether its texts follow ING's or Rabobank's old layout.
struct Mt940Sender {
  enum class Layout : std::uint8_t { Other, Ing, Rabobank };
  Layout layout = Layout::Other;
  std::string bank_code;
};

// A Dutch bank's identifier at the start of `text` ("ABNANL2A"): four
// letters of the bank, "NL", two letters or digits; its bank code, or empty.
std::string_view dutch_bic_bank_code(std::string_view text) {
  if (text.size() < 8 || text.substr(4, 2) != "NL") return {};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!is_mt940_upper(text[i])) return {};
  }
  for (std::size_t i = 6; i < 8; ++i) {
    if (!is_mt940_upper(text[i]) && !is_mt940_digit(text[i])) return {};
  }
  return text.substr(0, 4);
}

Mt940Sender mt940_sender_of(std::string_view text) {
  Mt940Sender sender;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = trim_mt940(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    if (line == ":940:") {
      sender.layout = Mt940Sender::Layout::Rabobank;
      sender.bank_code = "RABO";
    } else if (line.size() == 8) {
      sender.bank_code = std::string(dutch_bic_bank_code(line));
    } else if (line.starts_with("0000 01")) {
      sender.bank_code = std::string(dutch_bic_bank_code(line.substr(7)));
      if (sender.bank_code == "INGB") sender.layout = Mt940Sender::Layout::Ing;
    } else if (line.starts_with("{1:F01")) {
      sender.bank_code = std::string(dutch_bic_bank_code(line.substr(6)));
    }
    break;
  }
  return sender;
}

// The IBAN of an own account that the file writes as the bank's old account
// number: 9 or 10 digits (Rabobank's with dots, "1291.99.348"; Triodos' after
// "TRIODOSBANK/"). None for any other account.
std::optional<std::string> mt940_own_account_iban(std::string_view account,
                                                  const Mt940Sender& sender) {
  std::string_view code = sender.bank_code;
  if (account.starts_with("TRIODOSBANK/")) {
    account.remove_prefix(12);
    code = "TRIO";
  }
  std::string number(account);
  if (sender.layout == Mt940Sender::Layout::Rabobank) std::erase(number, '.');
  return dutch_iban_of_account_number(number, code);
}

// Rabobank's layout before SEPA writes the other party in the :61: itself,
// after the transaction code ("N070"): its account in a field of 16
// places ("NONREF" for none), then its name ("1313131319      J. DOE").
void read_old_rabobank_line_party(BankEntry& entry, std::string_view tail) {
  if (tail.size() <= 20 || tail[0] != 'N' || tail.find("//") != std::string_view::npos) return;
  const std::string_view account = trim_mt940(tail.substr(4, 16));
  if (!account.empty() && account != "NONREF" &&
      std::none_of(account.begin(), account.end(), [](char c) { return c == ' '; })) {
    entry.counterparty_iban = std::string(account);
  }
  entry.counterparty_name = mt940_non_empty(tail.substr(20));
}

// Triodos' structured text: an optional transaction code, then ">NN"
// subfields of a fixed width ("000>100987654321" / ">20ALGEMENE
// TUSSENREKENING KOS>21TEN VAN ..." / ">310390123456"). True when the text's
// first line has that form.
bool is_mt940_triodos_text(std::string_view first_line) {
  std::size_t digits = 0;
  while (digits < first_line.size() && digits < 4 && is_mt940_digit(first_line[digits])) ++digits;
  return digits <= 3 && first_line.size() >= digits + 3 && first_line[digits] == '>' &&
         is_mt940_digit(first_line[digits + 1]) && is_mt940_digit(first_line[digits + 2]);
}

// A bank identifier: four letters of the bank, two of the country, two
// letters or digits of the place, optionally three of a branch.
bool looks_like_mt940_bic(std::string_view text) {
  if (text.size() != 8 && text.size() != 11) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i < 6 ? !is_mt940_upper(c) : !(is_mt940_upper(c) || is_mt940_digit(c))) return false;
  }
  return true;
}

// An account in IBAN form as Triodos writes it after the bank identifier:
// two letters, two digits, then capitals or digits (masked numbers too).
bool looks_like_mt940_iban_form(std::string_view text) {
  return text.size() >= 15 && text.size() <= 34 && is_mt940_upper(text[0]) &&
         is_mt940_upper(text[1]) && is_mt940_digit(text[2]) && is_mt940_digit(text[3]) &&
         std::all_of(text.begin() + 4, text.end(),
                     [](char c) { return is_mt940_upper(c) || is_mt940_digit(c); });
}

// Reads Triodos' ">NN" subfields of a :86: text (its lines, each trimmed,
// which join without a separator: the subfields have a fixed width and a word
// may run from one into the next). The description is the free text of >20
// to >29 (and >60 to >63 after it) in order, without the codes; >31 is the
// other party's account unless it is the statement's own (`own_account`),
// which Triodos writes there; >32 and >33 the other party's name. A SEPA line
// gives the other party's bank identifier in >20 and its IBAN in >21, the
// free text then starting at >22.
void apply_mt940_triodos_subfields(BankEntry& entry, std::span<const std::string_view> lines,
                                   std::string_view own_account) {
  std::string joined;
  for (std::string_view l : lines) joined += l;
  struct TriodosSubfield {
    int code;
    std::string_view value;
  };
  std::vector<TriodosSubfield> fields;
  const auto code_at = [&](std::size_t at) {
    return at + 2 < joined.size() && joined[at] == '>' && is_mt940_digit(joined[at + 1]) &&
           is_mt940_digit(joined[at + 2]);
  };
  std::size_t at = 0;
  while (at < joined.size() && !code_at(at)) ++at;
  while (at < joined.size()) {
    const int code = (joined[at + 1] - '0') * 10 + (joined[at + 2] - '0');
    std::size_t end = at + 3;
    while (end < joined.size() && !code_at(end)) ++end;
    fields.push_back({code, std::string_view(joined).substr(at + 3, end - at - 3)});
    at = end;
  }
  const auto value_of = [&](int code) -> std::optional<std::string_view> {
    for (const TriodosSubfield& f : fields) {
      if (f.code == code) return f.value;
    }
    return std::nullopt;
  };

  int free_from = 20;
  const auto bic = value_of(20);
  const auto sepa_account = value_of(21);
  if (bic && sepa_account && looks_like_mt940_bic(trim_mt940(*bic)) &&
      looks_like_mt940_iban_form(trim_mt940(*sepa_account))) {
    entry.counterparty_bic = std::string(trim_mt940(*bic));
    entry.counterparty_iban = std::string(trim_mt940(*sepa_account));
    free_from = 22;
  }
  std::string text;
  for (const TriodosSubfield& f : fields) {
    if (f.code >= free_from && f.code <= 29) text += f.value;
  }
  for (const TriodosSubfield& f : fields) {
    if (f.code >= 60 && f.code <= 63) text += f.value;
  }
  entry.description = std::string(trim_mt940(text));
  if (!entry.counterparty_iban) {
    if (const auto account = value_of(31)) {
      const std::string_view number = trim_mt940(*account);
      if (!number.empty() && !same_own_account(number, own_account)) {
        entry.counterparty_iban = std::string(number);
      }
    }
  }
  std::string name;
  for (const TriodosSubfield& f : fields) {
    if (f.code == 32 || f.code == 33) name += f.value;
  }
  if (auto who = mt940_non_empty(name)) entry.counterparty_name = std::move(who);
}

// A :86: line this long (or padded with blanks to the field's width of 65)
// may be a text the bank wrapped; a shorter, unpadded one was not.
constexpr std::size_t kMt940WrapWidth = 60;

bool mt940_line_may_wrap(std::string_view raw) {
  return raw.size() >= kMt940WrapWidth || (!raw.empty() && is_mt940_ascii_space(raw.back()));
}

// `tail` becomes the text after the amount (transaction code and references).
storage::Result<BankEntry> parse_mt940_line_field(std::string_view value, std::string_view& tail) {
  if (value.size() < 16) {
    return storage::fail(mt940_import_error(fmt::format("MT940 :61: line too short: {}", value)));
  }
  const std::string_view date_text = value.substr(0, 6);
  for (char c : date_text) {
    if (!is_mt940_digit(c)) {
      return storage::fail(mt940_import_error(fmt::format("Invalid date in :61:: {}", date_text)));
    }
  }
  const auto two = [&](std::size_t at) {
    return static_cast<unsigned>((date_text[at] - '0') * 10 + (date_text[at + 1] - '0'));
  };
  const auto date = core::Date::from_ymd(2000 + static_cast<std::int32_t>(two(0)), two(2), two(4));
  if (!date) {
    return storage::fail(mt940_import_error(fmt::format("Invalid date in :61:: {}", date_text)));
  }

  // After the value date: an optional entry date MMDD, then the mark. A bank
  // that leaves the entry date out may fill its four places with blanks
  // (ASN: "200101    D65,00").
  const std::string_view rest = value.substr(6);
  const auto entry_date_slot = [&] {
    if (rest.size() < 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
      if (!is_mt940_digit(rest[i]) && rest[i] != ' ') return false;
    }
    return true;
  };
  // The mark in either case: ABN AMRO's own examples write "d".
  const auto upper_at = [&](std::size_t at) {
    const char c = rest[at];
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  };
  const auto mark_at = [&](std::size_t at) {
    return at < rest.size() && (upper_at(at) == 'C' || upper_at(at) == 'D');
  };
  std::size_t pos = 0;
  if (entry_date_slot()) pos = 4;
  if (pos == 4 && rest.size() > 6 && !(mark_at(4) || upper_at(4) == 'R') && mark_at(6)) {
    pos = 6;
  }
  CreditDebit direction = CreditDebit::Credit;
  if (pos < rest.size() && upper_at(pos) == 'R' && mark_at(pos + 1)) {
    // A credit reversed is money paid out, a debit reversed money received.
    direction = upper_at(pos + 1) == 'C' ? CreditDebit::Debit : CreditDebit::Credit;
    pos += 2;
  } else if (mark_at(pos)) {
    direction = upper_at(pos) == 'D' ? CreditDebit::Debit : CreditDebit::Credit;
    pos += 1;
  } else {
    return storage::fail(mt940_import_error(fmt::format("No C/D indicator in :61:: {}", value)));
  }
  // An optional funds code: the third letter of the currency code.
  if (pos < rest.size() && is_mt940_letter(rest[pos])) ++pos;

  std::size_t amount_end = pos;
  while (amount_end < rest.size() && !is_mt940_letter(rest[amount_end])) ++amount_end;
  auto amount = read_mt940_decimal(rest.substr(pos, amount_end - pos), false);
  if (!amount) return storage::fail(std::move(amount.error()));

  BankEntry entry;
  entry.date = *date;
  entry.amount = *amount;
  entry.credit_debit = direction;
  tail = rest.substr(amount_end);
  if (const std::size_t slashes = tail.find("//"); slashes != std::string_view::npos) {
    const std::string_view ref = tail.substr(slashes + 2);
    entry.reference = std::string(ref.substr(0, ref.find("//")));
  }
  return entry;
}

// What one statement gathers while its lines are read.
struct Mt940StatementState {
  std::string account;
  std::string account_written;  // before it became the IBAN
  std::optional<std::string> account_currency;
  std::optional<std::string> opening_currency;
  std::optional<std::string> closing_currency;
  core::Decimal opening;
  core::Decimal closing;
  bool opening_given = false;  // a :60F: or :60M: was read
  bool closing_given = false;  // a :62F: or :62M: was read
  std::vector<BankEntry> entries;
  std::optional<BankEntry> pending;
  // A :86: describes the :61: it directly follows; a later tag ends that.
  bool pending_takes_details = false;

  bool empty() const { return account.empty() && entries.empty() && !pending; }

  // Adds the statement, if it holds one, to `out` and starts afresh.
  void finish(std::vector<BankStatement>& out) {
    if (pending) entries.push_back(std::move(*pending));
    if (!account.empty() || !entries.empty()) {
      BankStatement statement;
      if (account_written != account) statement.account_as_written = std::move(account_written);
      statement.account_iban = std::move(account);
      statement.currency = opening_currency   ? *opening_currency
                           : closing_currency ? *closing_currency
                           : account_currency ? *account_currency
                                              : std::string("EUR");
      statement.opening_balance = opening;
      statement.opening_balance_given = opening_given;
      statement.closing_balance = closing;
      statement.closing_balance_given = closing_given;
      statement.entries = std::move(entries);
      set_period_from_entries(statement);
      out.push_back(std::move(statement));
    }
    *this = Mt940StatementState();
  }
};

// Whether a lone "-" line ending before `pos` ends its message: nothing but
// headers follow up to the next message's :20: (or a block's end), no further
// field of the same message.
bool mt940_message_ends_at(std::string_view block, std::size_t pos) {
  while (pos < block.size()) {
    std::size_t nl = block.find('\n', pos);
    if (nl == std::string_view::npos) nl = block.size();
    const std::string_view line = trim_mt940(block.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    if (line.starts_with('{') || line.starts_with("-}")) return true;
    const std::string_view tag = mt940_tag_of(line);
    if (!tag.empty()) return tag == "20";
  }
  return true;
}

// How many :61: lines start from `pos` up to the next message's :20:: room
// for a statement's lines made once, not grown (and moved) line by line.
std::size_t mt940_line_fields_ahead(std::string_view block, std::size_t pos) {
  std::size_t count = 0;
  while (pos < block.size()) {
    const std::size_t nl = block.find('\n', pos);
    if (nl == std::string_view::npos) break;
    if (nl + 4 < block.size() && block[nl + 1] == ':' && block[nl + 4] == ':') {
      if (block[nl + 2] == '6' && block[nl + 3] == '1') ++count;
      if (block[nl + 2] == '2' && block[nl + 3] == '0') break;
    }
    pos = nl + 1;
  }
  return count;
}

// Reads one "{4:" block (or the whole text) into `out`. Each message starts
// with :20:, so a :20: after the lines of a statement starts the next one.
storage::Result<void> parse_mt940_block(std::string_view block, std::vector<BankStatement>& out,
                                        Mt940Reading reading, const Mt940Sender& sender) {
  const bool party_forms = reading == Mt940Reading::Full;
  Mt940StatementState st;
  enum class OpenField : std::uint8_t { None, Line, Details, Other };
  OpenField open = OpenField::None;
  std::string details;
  bool details_structured = false;
  // The :86: line's own text and its continuation lines, for the name rule.
  std::string details_first;
  std::vector<std::string_view> details_more;
  bool details_wrapped = false;  // a line of the text filled or was padded to the width
  // Every line of the text, each trimmed, for the banks' own forms.
  std::vector<std::string_view> details_lines;
  // The line under the :61: (Rabobank: the other party's IBAN; de
  // Volksbank: its name), and that line when it is an IBAN.
  std::string_view line_details;
  std::optional<std::string> line_iban;
  // The name an old layout writes in the :61: itself (Rabobank's).
  std::optional<std::string> line_name;

  const auto close_details = [&] {
    if (open == OpenField::Details && st.pending) {
      apply_mt940_details(*st.pending, details);
      if (party_forms && !details_lines.empty() && is_mt940_triodos_text(details_lines.front())) {
        apply_mt940_triodos_subfields(*st.pending, details_lines, st.account_written);
        open = OpenField::None;
        return;
      }
      if (party_forms && !st.pending->counterparty_iban) {
        st.pending->counterparty_iban = line_iban;
      }
      if (party_forms && !st.pending->counterparty_name) {
        st.pending->counterparty_name = line_name;
      }
      if (party_forms && !details_structured) {
        read_mt940_dutch_party(*st.pending, details_lines, line_details, st.account,
                               st.account_written, sender.layout == Mt940Sender::Layout::Ing);
      }
      // The reading as the subfields alone gave it took a free text of one
      // short line followed by one free line for a name; no bank means it
      // so, and the full reading names the other party only where the bank
      // labels it or its layout puts it.
      const auto no_subfield = [](std::string_view text) {
        return find_mt940_subfields(text).first_code == std::string_view::npos;
      };
      const bool free_then_subfield_lines =
          !details_more.empty() && !details_more.front().starts_with('/') &&
          std::all_of(details_more.begin() + 1, details_more.end(),
                      [](std::string_view l) { return l.starts_with('/'); });
      if (!party_forms && !st.pending->counterparty_name && !details_structured &&
          !details_first.empty() && !details_wrapped && free_then_subfield_lines &&
          no_subfield(details_first) && no_subfield(details_more.front()) &&
          (details_more.size() > 1 || no_subfield(details))) {
        st.pending->counterparty_name = std::string(details_more.front());
        if (!find_mt940_subfields(details).remi) st.pending->description = details_first;
      }
    }
    open = OpenField::None;
  };

  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t nl = block.find('\n', pos);
    if (nl == std::string_view::npos) nl = block.size();
    std::string_view raw = block.substr(pos, nl - pos);
    pos = nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim_mt940(raw);
    if (line.empty()) continue;

    const std::string_view tag = mt940_tag_of(line);
    if (tag.empty()) {
      // The end of the message ("-}{5:}", or a lone "-" that the next
      // message follows) closes the open field. A lone "-" within a text
      // that goes on (ING's older export) is no end: the text after it stays.
      if (line.starts_with("-}") || (line == "-" && mt940_message_ends_at(block, pos))) {
        close_details();
        continue;
      }
      if (line == "-") continue;
      if (open == OpenField::Line && st.pending && line_details.empty()) {
        line_details = line;
        if (party_forms && looks_like_iban(line)) {
          line_iban = std::string(line);
          if (!st.pending->counterparty_iban) st.pending->counterparty_iban = line_iban;
        }
        continue;
      }
      if (open == OpenField::Details) {
        details_more.push_back(line);
        details_lines.push_back(line);
        // Subfield lines are fields of their own, not wrapped free text.
        if (!line.starts_with('/')) {
          details_wrapped = details_wrapped || mt940_line_may_wrap(raw);
        }
        // Structured texts wrap at a fixed width, also inside words, so their
        // lines join without a separator; free text joins with a space.
        if (details.empty()) {
          details_structured = line.starts_with('/');
          details.assign(line);
        } else if (details_structured) {
          // A blank that fell at the wrap, at the end of the line before or
          // the start of this one, stays one blank between the words.
          const std::string_view continued = trim_start_mt940(raw);
          if (continued.size() < raw.size() && details.back() != ' ') details += ' ';
          details += continued;
        } else {
          details += ' ';
          details += line;
        }
      }
      continue;
    }

    close_details();
    const std::string_view value = trim_mt940(line.substr(tag.size() + 2));
    open = OpenField::Other;
    if (tag == "86") {
      if (st.pending && st.pending_takes_details) {
        open = OpenField::Details;
        if (details.empty()) {
          details_first.assign(value);
          details_more.clear();
          details_lines.assign(1, value);
          details_wrapped = mt940_line_may_wrap(raw.substr(std::min<std::size_t>(raw.size(), 4)));
          details.assign(value);
          details_structured = value.starts_with('/');
          if (details_structured && is_mt940_ascii_space(raw.back())) details += ' ';
        } else if (!value.empty()) {
          // Some banks give each line of the text a :86: of its own.
          if (!details_structured) details += ' ';
          details += value;
          details_lines.push_back(value);
          details_first.clear();  // several lines of text, no name among them
        }
      }
      continue;
    }
    st.pending_takes_details = false;
    if (tag == "20") {
      if (!st.empty()) st.finish(out);
    } else if (tag == "25") {
      std::string_view v = value;
      st.account_currency.reset();
      if (v.size() > 3 && mt940_currency_code(v.substr(v.size() - 3)) &&
          !is_mt940_letter(v[v.size() - 4])) {
        st.account_currency = std::string(v.substr(v.size() - 3));
        v = trim_mt940(v.substr(0, v.size() - 3));
      } else if (const std::size_t eur = v.find("EUR"); eur != std::string_view::npos) {
        st.account_currency = "EUR";
        v = trim_mt940(v.substr(0, eur));
      }
      st.account = std::string(v);
      st.account_written = st.account;
      // One account, one IBAN: the bank's old account number as the IBAN
      // its other exports write (ABN AMRO's TAB file, the banks' CSV).
      if (party_forms) {
        if (auto iban = mt940_own_account_iban(st.account, sender)) {
          st.account = std::move(*iban);
        }
      }
    } else if (tag == "60F" || tag == "60M" || tag == "62F" || tag == "62M") {
      auto balance = parse_mt940_balance(value);
      if (!balance) return storage::fail(std::move(balance.error()));
      auto currency = mt940_currency_code(value.substr(7, 3));
      if (tag.starts_with("60")) {
        st.opening = *balance;
        st.opening_given = true;
        if (currency) st.opening_currency = std::move(currency);
      } else {
        st.closing = *balance;
        st.closing_given = true;
        if (currency) st.closing_currency = std::move(currency);
      }
    } else if (tag == "61") {
      if (!st.pending && st.entries.empty()) {
        st.entries.reserve(1 + mt940_line_fields_ahead(block, pos));
      }
      if (st.pending) st.entries.push_back(std::move(*st.pending));
      std::string_view tail;
      auto entry = parse_mt940_line_field(value, tail);
      if (!entry) return storage::fail(std::move(entry.error()));
      line_iban.reset();
      line_name.reset();
      if (party_forms && sender.layout == Mt940Sender::Layout::Rabobank) {
        read_old_rabobank_line_party(*entry, tail);
        line_iban = entry->counterparty_iban;
        line_name = entry->counterparty_name;
      }
      st.pending = std::move(*entry);
      st.pending_takes_details = true;
      open = OpenField::Line;
      details.clear();
      details_first.clear();
      details_more.clear();
      details_lines.clear();
      line_details = {};
    }
  }
  close_details();
  st.finish(out);
  return {};
}

}  // namespace

storage::Result<core::Decimal> parse_mt940_balance(std::string_view field) {
  if (field.size() < 10) {
    return storage::fail(mt940_import_error(fmt::format("MT940 balance too short: {}", field)));
  }
  const char mark = field[0] == 'c' ? 'C' : field[0] == 'd' ? 'D' : field[0];
  if (mark != 'C' && mark != 'D') {
    return storage::fail(
        mt940_import_error(fmt::format("MT940 balance mark is not C or D: {}", field)));
  }
  auto amount = read_mt940_decimal(field.substr(10), true);
  if (!amount) return storage::fail(std::move(amount.error()));
  return mark == 'D' ? -*amount : *amount;
}

storage::Result<BankStatementFile> parse_mt940(std::string_view text, Mt940Reading reading) {
  BankStatementFile file;
  file.source_format = SourceFormat::Mt940;
  std::vector<std::string_view> blocks;
  if (text.find("{4:") == std::string_view::npos) {
    blocks.push_back(text);
  } else {
    std::size_t start = 0;
    for (std::size_t at = text.find("{4:"); at != std::string_view::npos;
         at = text.find("{4:", start)) {
      blocks.push_back(text.substr(start, at - start));
      start = at + 3;
    }
    blocks.push_back(text.substr(start));
  }
  const Mt940Sender sender = mt940_sender_of(text);
  for (std::string_view block : blocks) {
    auto read = parse_mt940_block(block, file.statements, reading, sender);
    if (!read) return storage::fail(std::move(read.error()));
  }
  return file;
}

}  // namespace tallvane::import_export::bank
