/*
 * Recognises the form of a line's description by how it begins and takes the other party, the
 * reference and the actual text out of it. For labelled and subfield texts one scanner finds all
 * the markers in text order, and a value is what stands between its marker and the next; card
 * lines are instead peeled from the left until the shop's name remains. The readers write straight
 * into the entry, so they work on a copy of the description. A value that is absent or blank
 * leaves the entry's field as it was.
 */
#include "import_export/bank/text_party.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace tallvane::import_export::bank {

namespace {

// The labels of ABN AMRO's SEPA texts, lower-cased.
constexpr std::array<std::string_view, 12> kTextPartyLabels = {
    "iban:",       "bic:",       "naam:",        "omschrijving:",  "kenmerk:",    "betalingskenm.:",
    "machtiging:", "incassant:", "id debiteur:", "machtiging id:", "datum/tijd:", "voor:"};

// The subfield codes of its structured texts.
constexpr std::array<std::string_view, 13> kTextPartyCodes = {
    "/TRTP/", "/IBAN/", "/BIC/", "/NAME/", "/REMI/", "/EREF/", "/CSID/",
    "/MARF/", "/ORDP/", "/BENM/", "/ID/",   "/ADDR/", "/SVCL/"};

// The text with its ends trimmed and each run of blanks written as one.
std::string text_party_clean(std::string_view text) {
  // A blank is remembered and written only once a further character follows, so "ACME   B.V."
  // becomes "ACME B.V.". Blanks and tabs are merged; line breaks inside the text stay.
  std::string out;
  bool blank = false;
  for (const char c : core::trim(text)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// A marker with nothing but blanks after it gives none, so the callers do not overwrite a field
// with an empty text.
std::optional<std::string> text_party_value(std::string_view text) {
  std::string v = text_party_clean(text);
  if (v.empty()) return std::nullopt;
  return v;
}

// One marker found in the text. `at` ends the value before it and `value` begins its own; `label`
// views the constant tables above, so it stays valid after the scan.
struct TextPartyField {
  std::size_t at;     // where the label starts
  std::size_t value;  // where its value starts
  std::string_view label;
};

// Every label of `labels` in `haystack` (`lower` its lower-cased form, or
// the text itself for case-sensitive codes), in text order; a label inside
// another one's place is not counted twice.
std::vector<TextPartyField> text_party_fields(std::string_view haystack,
                                              std::span<const std::string_view> labels) {
  std::vector<TextPartyField> fields;
  for (std::string_view label : labels) {
    for (std::size_t at = haystack.find(label); at != std::string_view::npos;
         at = haystack.find(label, at + label.size())) {
      fields.push_back({at, at + label.size(), label});
    }
  }
  // The hits were collected label by label; the overlap test below and the "up to the next field"
  // rule both need them in text order.
  std::ranges::sort(fields, [](const auto& a, const auto& b) { return a.at < b.at; });
  std::vector<TextPartyField> out;
  for (const TextPartyField& f : fields) {
    // Codes can share a slash. In "/NAME/ID/" the code "/ID/" starts at 5, before the value of
    // "/NAME/" at 6, so it is dropped and "ID/" belongs to the name.
    if (!out.empty() && f.at < out.back().value) continue;
    out.push_back(f);
  }
  return out;
}

// The value of the first field `label`: up to the next field.
std::optional<std::string> text_party_field(std::string_view text,
                                            const std::vector<TextPartyField>& fields,
                                            std::string_view label) {
  // The positions in `fields` are applied to `text`, so they must count the same bytes there. The
  // first field with the label decides: when its value is blank the result is none, even if the
  // label comes again later.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].label != label) continue;
    const std::size_t end = i + 1 < fields.size() ? fields[i + 1].at : text.size();
    return text_party_value(text.substr(fields[i].value, end - fields[i].value));
  }
  return std::nullopt;
}

bool is_text_party_digit(char c) { return c >= '0' && c <= '9'; }

// "30.12.21/09.15 " or "13.02.23/14:37 " at the start of `text`.
std::size_t text_party_stamp_length(std::string_view text) {
  // A "d" in the shape stands for a digit and the other characters for themselves, except that
  // position 11, between hour and minute, may also be ":". Ranges are not tested. Gives 14 on a
  // match and 0 otherwise, so the caller can use it both as a test and as the length to cut.
  static constexpr std::string_view kShape = "dd.dd.dd/dd.dd";
  if (text.size() < kShape.size()) return 0;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[i];
    if (kShape[i] == 'd' ? !is_text_party_digit(c) : (c != kShape[i] && !(i == 11 && c == ':'))) {
      return 0;
    }
  }
  return kShape.size();
}

// Labels are searched in `lower` but values are cut from `text`, so names keep their capitals.
// Labels whose value is not used still matter, because they end the value before them: "Naam: ACME
// Machtiging: 123" gives the name "ACME". Taking one out of the table would let its text run into
// the previous value.
void read_labelled_text(BankEntry& entry, std::string_view text, std::string_view lower) {
  const std::vector<TextPartyField> fields = text_party_fields(lower, kTextPartyLabels);
  if (auto iban = text_party_field(text, fields, "iban:")) {
    // Other words may follow the account before the next label, so the test is on the part up to
    // the first blank. Without a blank the whole value is taken.
    const std::string token = iban->substr(0, iban->find(' '));
    if (looks_like_iban(token)) entry.counterparty_iban = token;
  }
  // A field the text does not name leaves what a column of the file gave.
  if (auto bic = text_party_field(text, fields, "bic:")) entry.counterparty_bic = std::move(bic);
  if (auto name = text_party_field(text, fields, "naam:")) entry.counterparty_name = std::move(name);
  auto reference = text_party_field(text, fields, "kenmerk:");
  // The second label is a fallback: "kenmerk:" wins when both have a value.
  if (!reference) reference = text_party_field(text, fields, "betalingskenm.:");
  if (reference) entry.reference = std::move(reference);
  if (auto description = text_party_field(text, fields, "omschrijving:")) {
    entry.description = std::move(*description);
  }
}

void read_subfield_text(BankEntry& entry, std::string_view text) {
  const std::vector<TextPartyField> fields = text_party_fields(text, kTextPartyCodes);
  // Here the whole value must read as an IBAN; unlike the labelled form, nothing is cut off at a
  // blank.
  if (auto iban = text_party_field(text, fields, "/IBAN/"); iban && looks_like_iban(*iban)) {
    entry.counterparty_iban = std::move(iban);
  }
  if (auto bic = text_party_field(text, fields, "/BIC/")) entry.counterparty_bic = std::move(bic);
  if (auto name = text_party_field(text, fields, "/NAME/")) entry.counterparty_name = std::move(name);
  // "NOTPROVIDED" is what SEPA messages carry when the payer gave no reference, so it is not
  // stored as one.
  if (auto eref = text_party_field(text, fields, "/EREF/"); eref && *eref != "NOTPROVIDED") {
    entry.reference = std::move(eref);
  }
  if (auto remi = text_party_field(text, fields, "/REMI/")) entry.description = std::move(*remi);
}

void read_card_text(BankEntry& entry, std::string_view text, std::string_view lower) {
  // Peels in a fixed order, since each part hides the next. "BEA   NR:AB012345 30.12.21/09.15
  // SHOP,PAS123" is cut at ",PAS", then after the last double blank ("NR:AB012345 30.12.21/09.15
  // SHOP"), then after the terminal code, then after the stamp, which leaves "SHOP". Without
  // ",pas" the entry stays as it is.
  const std::size_t pas = lower.find(",pas");
  if (pas != std::string_view::npos) {
    std::string_view before = text.substr(0, pas);
    const std::size_t gap = before.rfind("  ");
    if (gap != std::string_view::npos) before.remove_prefix(gap + 2);
    before = core::trim(before);
    // The terminal's code of an old card line ("NR:AB012345 "), when only
    // one blank follows it.
    if (before.starts_with("NR:")) {
      // When no blank follows the code there is no name behind it, and the empty view leaves the
      // name unset.
      const std::size_t blank = before.find(' ');
      before =
          blank == std::string_view::npos ? std::string_view() : core::trim(before.substr(blank));
    }
    if (const std::size_t stamp = text_party_stamp_length(before); stamp > 0) {
      before = core::trim(before.substr(stamp));
    }
    entry.counterparty_name = text_party_value(before);
  }
}

}  // namespace

void read_party_from_text(BankEntry& entry) {
  // Either field is enough to stop, and then the description is not rewritten either.
  if (entry.counterparty_name || entry.counterparty_iban) return;
  // This must be a copy: the readers replace `entry.description` while they still cut values from
  // views of this text.
  const std::string text = entry.description;
  const std::string lower = core::to_lowercase(text);
  // The start alone is not enough: a SEPA text with neither label is left whole, even if it holds
  // other labels.
  if (lower.starts_with("sepa ") &&
      (lower.find("naam:") != std::string::npos || lower.find("iban:") != std::string::npos)) {
    read_labelled_text(entry, text, lower);
  } else if (text.starts_with("/TRTP/")) {
    read_subfield_text(entry, text);
  } else if (lower.starts_with("bea") || lower.starts_with("gea")) {
    read_card_text(entry, text, lower);
  }
}

}  // namespace tallvane::import_export::bank
