#include "import_export/bank/detect.hpp"

#include <fmt/format.h>

#include <utility>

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

// Lines, names, accounts and references a profile read: the better reading
// of a file that several profiles take.
struct CsvReadingScore {
  std::size_t lines = 0;
  std::size_t filled = 0;

  bool operator>(const CsvReadingScore& other) const {
    return lines != other.lines ? lines > other.lines : filled > other.filled;
  }
};

CsvReadingScore score_csv_reading(const BankStatementFile& file) {
  CsvReadingScore score;
  for (const BankStatement& statement : file.statements) {
    for (const BankEntry& entry : statement.entries) {
      ++score.lines;
      score.filled += (entry.counterparty_name ? 1 : 0) + (entry.counterparty_iban ? 1 : 0) +
                      (entry.reference ? 1 : 0) + (entry.description.empty() ? 0 : 1);
    }
  }
  return score;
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
    auto file = parse_bank_csv(text, profile, account_iban);
    if (!file) return;
    // A profile that found only a banner and a heading has not read the file.
    const CsvReadingScore score = score_csv_reading(*file);
    if (score.lines == 0) return;
    if (!best || score > best_score) {
      best = DetectedCsvStatement{id, std::move(*file)};
      best_score = score;
    }
  };
  for (const NamedCsvProfile& named : profiles) try_profile(named.id, named.profile);
  // The default layout last: it wins only a file that reads better with it.
  try_profile("csv", default_csv_profile());
  if (best) return std::move(*best);
  return storage::fail(storage::DomainError::import(fmt::format(
      "Statement format not recognised: not MT940 (no :20: and :25: fields), not CAMT.053 "
      "(no XML document), and no CSV profile reads its lines (tried: {}). Name the format "
      "in the upload: format=mt940, format=camt053 or format=<profile id>",
      tried)));
}

}  // namespace tallvane::import_export::bank
