#include "import_export/bank/detect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace tallvane::import_export::bank {

namespace {

// Lines of the head of a file that the MT940 test looks at: the headers some
// banks put above the first message are a few lines at most.
constexpr std::size_t kMt940HeadLines = 16;

std::string_view statement_head_of(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  while (!data.empty() && (data.front() == ' ' || data.front() == '\t' || data.front() == '\r' ||
                           data.front() == '\n')) {
    data.remove_prefix(1);
  }
  return data;
}

bool looks_like_mt940(std::string_view head) {
  if (head.starts_with("{1:") || head.starts_with(":20:") || head.starts_with(":940:")) {
    return true;
  }
  bool seen_20 = false;
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < head.size() && lines < kMt940HeadLines; ++lines) {
    std::size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) nl = head.size();
    const std::string_view line = core::trim(head.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.starts_with(":20:")) seen_20 = true;
    if (seen_20 && line.starts_with(":25:")) return true;
  }
  return false;
}

bool file_name_ends_with(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         core::equals_ignore_ascii_case(name.substr(name.size() - suffix.size()), suffix);
}

// The fields the file's heading named by the profile's titles, then the
// lines, names, accounts and references a profile read: the better reading
// of a file that several profiles take. A heading is its bank's signature.
struct CsvReadingScore {
  std::size_t titled = 0;
  std::size_t lines = 0;
  std::size_t filled = 0;

  bool operator>(const CsvReadingScore& other) const {
    if (titled != other.titled) return titled > other.titled;
    return lines != other.lines ? lines > other.lines : filled > other.filled;
  }
};

CsvReadingScore score_csv_reading(const BankStatementFile& file, std::size_t titled) {
  CsvReadingScore score;
  score.titled = titled;
  for (const BankStatement& statement : file.statements) {
    for (const BankEntry& entry : statement.entries) {
      ++score.lines;
      score.filled += (entry.counterparty_name ? 1 : 0) + (entry.counterparty_iban ? 1 : 0) +
                      (entry.reference ? 1 : 0) + (entry.description.empty() ? 0 : 1);
    }
  }
  return score;
}

// The banner or heading a bank writes above its lines, so an export of a
// period without payments (nothing but these) is still known as the bank's.
struct CsvBankSignature {
  std::string_view profile_id;
  char delimiter;
  std::string_view banner;                   // the first field alone
  std::array<std::string_view, 5> heading;  // the heading's first fields
};

constexpr std::string_view kSignatureFieldBlanks = " \t\r\"";

// ING writes its export with ";" now and wrote it with "," before.
constexpr std::array<CsvBankSignature, 4> kCsvBankSignatures = {{
    {"knab",
     ';',
     "KNAB EXPORT",
     {"Rekeningnummer", "Transactiedatum", "Valutacode", "CreditDebet", "Bedrag"}},
    {"ing", ';', "", {"Datum", "Naam / Omschrijving", "Rekening", "Tegenrekening", "Code"}},
    {"ing", ',', "", {"Datum", "Naam / Omschrijving", "Rekening", "Tegenrekening", "Code"}},
    {"rabo", ',', "", {"IBAN/BBAN", "Munt", "BIC", "Volgnr", "Datum"}},
}};

std::vector<std::string_view> signature_fields(std::string_view line, char delimiter) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t end = line.find(delimiter, start);
    std::string_view field = line.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t first = field.find_first_not_of(kSignatureFieldBlanks);
    field = first == std::string_view::npos
                ? std::string_view()
                : field.substr(first, field.find_last_not_of(kSignatureFieldBlanks) - first + 1);
    fields.push_back(field);
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

// Whether the file's first line (or the line after the banner) is the
// signature's banner or heading.
bool matches_signature(std::string_view head, const CsvBankSignature& signature) {
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < head.size() && lines < 2; ++lines) {
    std::size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) nl = head.size();
    const std::vector<std::string_view> fields =
        signature_fields(head.substr(pos, nl - pos), signature.delimiter);
    pos = nl + 1;
    if (!signature.banner.empty() && core::equals_ignore_ascii_case(fields[0], signature.banner)) {
      return true;
    }
    if (fields.size() >= signature.heading.size() &&
        std::equal(signature.heading.begin(), signature.heading.end(), fields.begin(),
                   [](std::string_view a, std::string_view b) {
                     return core::equals_ignore_ascii_case(a, b);
                   })) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<StatementFormat> detect_statement_format(std::string_view file_name,
                                                       std::string_view data) {
  const std::string_view head = statement_head_of(data);
  if (looks_like_mt940(head)) return StatementFormat::Mt940;
  if (head.starts_with("<")) return StatementFormat::Camt053;
  if (file_name_ends_with(file_name, ".xml")) return StatementFormat::Camt053;
  for (std::string_view suffix : {".sta", ".mt940", ".940", ".swi"}) {
    if (file_name_ends_with(file_name, suffix)) return StatementFormat::Mt940;
  }
  return std::nullopt;
}

storage::Result<DetectedCsvStatement> read_csv_detecting_profile(
    std::string_view text, const std::vector<NamedCsvProfile>& profiles,
    std::string_view account_iban) {
  std::optional<DetectedCsvStatement> best;
  CsvReadingScore best_score;
  std::string tried;
  const auto try_profile = [&](const std::string& id, const BankCsvProfile& profile) {
    if (!tried.empty()) tried += ", ";
    tried += id;
    auto reading = read_bank_csv(text, profile, account_iban);
    if (!reading) return;
    // A profile that found only a banner and a heading has not read the
    // file, unless the heading holds its titles.
    const CsvReadingScore score = score_csv_reading(reading->file, reading->titled_fields);
    if (score.lines == 0 && score.titled == 0) return;
    if (!best || score > best_score) {
      best = DetectedCsvStatement{id, std::move(reading->file)};
      best_score = score;
    }
  };
  for (const NamedCsvProfile& named : profiles) try_profile(named.id, named.profile);
  // The default layout last: it wins only a file that reads better with it.
  try_profile("csv", default_csv_profile());
  if (best) return std::move(*best);
  // No profile read a line: a bank's own banner or heading still tells its
  // export of a period without payments.
  const std::string_view head = statement_head_of(text);
  for (const CsvBankSignature& signature : kCsvBankSignatures) {
    if (!matches_signature(head, signature)) continue;
    for (const NamedCsvProfile& named : profiles) {
      if (named.id != signature.profile_id) continue;
      auto file = parse_bank_csv(text, named.profile, account_iban);
      if (file) return DetectedCsvStatement{named.id, std::move(*file)};
    }
  }
  return storage::fail(storage::DomainError::import(fmt::format(
      "Statement format not recognised: not MT940 (no :20: and :25: fields), not CAMT.053 "
      "(no XML document), and no CSV profile reads its lines (tried: {}). Name the format "
      "in the upload: format=mt940, format=camt053 or format=<profile id>",
      tried)));
}

}  // namespace tallvane::import_export::bank
