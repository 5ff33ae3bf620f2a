#include "exports/accountant_bundle.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "core/csv_cell.hpp"
#include "documents/booked_documents.hpp"
#include "documents/document_store.hpp"
#include "exports/bundle_mail.hpp"
#include "storage/long_write.hpp"
#include "storage/settings.hpp"
#include "xaf/xaf_export.hpp"
#include "xaf/xaf_writer.hpp"

namespace tallvane::exports {

namespace {

using storage::DomainError;

// The description cell: quotes become two apostrophes and ";" a comma, so
// the cell needs no escaping inside its one pair of quotes.
std::string trial_balance_description(std::string_view description) {
  std::string cleaned;
  cleaned.reserve(description.size() + 2);
  for (char c : description) {
    if (c == '"') {
      cleaned += "''";
    } else if (c == ';') {
      cleaned += ',';
    } else {
      cleaned += c;
    }
  }
  return "\"" + core::guard_formula(cleaned) + "\"";
}

// An account number is a text cell too; ";" or a line break in it would
// shift the columns.
std::string trial_balance_account(std::string_view account_id) {
  std::string cleaned(account_id);
  for (char& c : cleaned) {
    if (c == ';') c = ',';
    if (c == '\n' || c == '\r') c = ' ';
  }
  return core::guard_formula(cleaned);
}

// A value on one README line: line breaks would start lines of their own.
std::string readme_value(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

DomainError attachments_error(const DomainError& cause) {
  return DomainError::storage("attachments: " +
                              (cause.message.empty() ? cause.display() : cause.message));
}

}  // namespace

std::string format_amount_nl(const core::Decimal& amount) {
  const bool negative = amount.is_negative();
  const core::Decimal cut = amount.abs().trunc_dp(2);
  // At most two decimals after the cut, so padding to two cannot overflow.
  std::string text = cut.rescale(2).value_or(cut).to_string();
  for (char& c : text) {
    if (c == '.') c = ',';
  }
  return negative ? "-" + text : text;
}

storage::Result<std::string> trial_balance_csv(std::span<const TrialBalanceLine> lines) {
  std::string out = "Rekening;Omschrijving;Type;Debet;Credit;Saldo\n";
  core::Decimal total_debit;
  core::Decimal total_credit;
  for (const TrialBalanceLine& line : lines) {
    auto saldo = line.debit.checked_sub(line.credit);
    auto debit = total_debit.checked_add(line.debit);
    auto credit = total_credit.checked_add(line.credit);
    if (!saldo || !debit || !credit) {
      return storage::fail(DomainError::export_("trial balance total out of range"));
    }
    total_debit = *debit;
    total_credit = *credit;
    out += fmt::format("{};{};{};{};{};{}\n", trial_balance_account(line.account_id),
                       trial_balance_description(line.description),
                       line.type == storage::AccountType::Balance ? "Balans" : "W&V",
                       format_amount_nl(line.debit), format_amount_nl(line.credit),
                       format_amount_nl(*saldo));
  }
  auto saldo = total_debit.checked_sub(total_credit);
  if (!saldo) return storage::fail(DomainError::export_("trial balance total out of range"));
  out += fmt::format("TOTAAL;;;{};{};{}\n", format_amount_nl(total_debit),
                     format_amount_nl(total_credit), format_amount_nl(*saldo));
  return out;
}

std::string bundle_readme(const BundleReadme& readme) {
  std::string out = fmt::format("Accountants-export {}\n", readme.year);
  out += std::string(50, '=') + "\n\n";
  out += fmt::format("Gegenereerd op: {}\n", readme.generated_at);
  out += fmt::format("Bedrijf:        {}\n", readme_value(readme.company_name));
  if (!readme.company_vat.empty()) {
    out += fmt::format("BTW-nummer:     {}\n", readme_value(readme.company_vat));
  }
  if (!readme.company_kvk.empty()) {
    out += fmt::format("KvK-nummer:     {}\n", readme_value(readme.company_kvk));
  }
  out += fmt::format("Boekjaar:       {}\n", readme.year);
  out += fmt::format("Boekingen:      {}\n\n", readme.bookings);
  out += "Inhoud\n------\n";
  out += fmt::format("- xaf-{}.xml       XAF 3.2 audit file (primaire bron)\n", readme.year);
  out += fmt::format("- proefbalans-{}.csv  Proefbalans (semicolon-separated, NL decimaal)\n",
                     readme.year);
  out += "- README.txt           Dit bestand\n\n";
  out += "De XAF is de authoritatieve bron voor de accountant.\n";
  out += "De CSV is bedoeld voor snelle controle in Excel.\n";
  if (!readme.left_out.empty()) {
    // Never left out in silence: the accountant learns which receipts to ask for.
    out += "\nNiet opgenomen documenten (bestand niet leesbaar):\n";
    for (const LeftOutDocument& doc : readme.left_out) {
      out += fmt::format("- boeking {}: {} (document {})\n", doc.booking,
                         readme_value(doc.filename), readme_value(doc.document_id));
    }
  }
  return out;
}

std::string DocumentEntryNames::name_for(std::int64_t booking, std::string_view document_id,
                                         std::string_view filename) {
  std::string cleaned(filename);
  for (char& c : cleaned) {
    if (c == '/' || c == '\\') c = '_';
  }
  std::string id(document_id);
  for (char& c : id) {
    if (c == '/' || c == '\\') c = '_';
  }
  std::string name = fmt::format("documents/{}__{}", booking, cleaned);
  // Ids are unique, so the second form is taken only by a crafted file name;
  // each further round adds the id once more, which ends.
  std::string middle;
  while (used_.contains(name)) {
    middle += id + "__";
    name = fmt::format("documents/{}__{}{}", booking, middle, cleaned);
  }
  used_.insert(name);
  return name;
}

void TrialBalanceSums::add(const xaf::XafExportTransaction& booking,
                           std::span<const core::Decimal> written) {
  ++bookings_;
  for (std::size_t i = 0; i < booking.lines.size(); ++i) {
    const xaf::XafExportLine& line = booking.lines[i];
    auto at = accounts_.find(line.line.account_id);
    if (at == accounts_.end()) at = accounts_.emplace(line.line.account_id, Sums{}).first;
    core::Decimal& side =
        line.line.debit_credit == storage::DebitCredit::Debit ? at->second.debit : at->second.credit;
    // The writer has checked that its own totals of these amounts fit.
    side = side.checked_add(written[i]).value_or(side);
  }
}

std::vector<TrialBalanceLine> TrialBalanceSums::lines(
    std::span<const xaf::XafExportLedgerAccount> chart_accounts) const {
  std::map<std::string_view, const xaf::XafExportLedgerAccount*, std::less<>> chart;
  for (const xaf::XafExportLedgerAccount& account : chart_accounts) {
    chart.emplace(account.id, &account);
  }
  std::vector<TrialBalanceLine> lines;
  for (const auto& [id, account] : accounts_) {
    if (account.debit.is_zero() && account.credit.is_zero()) continue;
    TrialBalanceLine line{id, {}, storage::AccountType::Balance, account.debit, account.credit};
    if (auto found = chart.find(id); found != chart.end()) {
      line.description = found->second->description;
      line.type = found->second->account_type;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<TrialBalanceLine> trial_balance_of(const xaf::XafExportData& data) {
  TrialBalanceSums sums;
  for (const xaf::XafExportJournal& journal : data.journals) {
    for (const xaf::XafExportTransaction& booking : journal.transactions) {
      sums.add(booking, xaf::xaf_written_amounts(booking));
    }
  }
  return sums.lines(data.ledger_accounts);
}

std::string accountant_bundle_file_name(std::string_view company, std::int32_t year) {
  return fmt::format("accountant-bundle-{}-{}.zip", company, year);
}

storage::Result<AccountantBundle> build_accountant_bundle(storage::Pool& pool,
                                                          std::string_view company,
                                                          std::int32_t year,
                                                          bool include_attachments,
                                                          const core::Clock& clock,
                                                          ZipWriter::DiskMeter on_disk) {
  auto zip = ZipWriter::create();
  if (!zip) return storage::fail(std::move(zip.error()));
  if (on_disk) zip->set_disk_meter(std::move(on_disk));
  // The entries in their order; the first three get their bytes once the
  // books are read and the connection is back in the pool.
  const std::string xaf_name = fmt::format("xaf-{}.xml", year);
  const std::string balance_name = fmt::format("proefbalans-{}.csv", year);
  for (const std::string& name : {xaf_name, balance_name, std::string("README.txt")}) {
    if (auto added = zip->add(name, ""); !added) return storage::fail(std::move(added.error()));
  }

  BundleReadme readme;
  readme.year = year;
  readme.generated_at = core::format_civil(clock.local_now(), "%Y-%m-%d %H:%M");
  std::string balance;
  {
    auto conn = pool.acquire();
    if (!conn) return storage::fail(std::move(conn.error()));
    // One read snapshot: the audit file, the README's company and the
    // receipts are one state of the books.
    auto snapshot = storage::Tx::begin(**conn);
    if (!snapshot) return storage::fail(std::move(snapshot.error()));
    if (auto quiet = storage::refuse_while_long_write(**conn, company); !quiet) {
      return storage::fail(std::move(quiet.error()));
    }
    auto head = xaf::assemble_xaf_head_in(**conn, company, year);
    if (!head) return storage::fail(std::move(head.error()));
    // The audit file goes to the archive's folder as it is read; the trial
    // balance and the README's count add up the same bookings meanwhile.
    TrialBalanceSums sums;
    xaf::XafStoredBookings bookings(**conn, *head, std::string(company), year);
    if (auto added = zip->replace_written(
            xaf_name,
            [&](const ZipWriter::EntrySink& sink) -> storage::Result<void> {
              return xaf::write_xaf_auditfile_streamed(
                  *head, bookings, sink,
                  [&sums](const xaf::XafExportTransaction& booking,
                          std::span<const core::Decimal> written) { sums.add(booking, written); });
            });
        !added) {
      return storage::fail(std::move(added.error()));
    }
    auto balance_text = trial_balance_csv(sums.lines(head->ledger_accounts));
    if (!balance_text) return storage::fail(std::move(balance_text.error()));
    balance = std::move(*balance_text);
    readme.bookings = sums.bookings();
    readme.company_name = bundle_company_name(**conn, company);
    readme.company_vat = storage::company_setting_get(**conn, company, "company_vat", "");
    readme.company_kvk = storage::company_setting_get(**conn, company, "company_kvk", "");

    if (include_attachments) {
      auto listed = documents::list_posted_year_documents(**conn, company, year);
      if (!listed) return storage::fail(attachments_error(listed.error()));
      // Each receipt read once, straight into the archive's own files (not
      // yet compressed); one that cannot be read is named in the README.
      DocumentEntryNames names;
      for (const documents::BookedDocument& doc : *listed) {
        auto read = documents::read_document(**conn, doc.id, company);
        if (!read) {
          const DomainError& error = read.error();
          if (error.kind == DomainError::Kind::NotFound) continue;
          // The store's own text for a file it will not or cannot read; any
          // other failure (the database) fails the bundle.
          if (doc.on_disk && error.message.starts_with("Failed to read document file")) {
            readme.left_out.push_back(LeftOutDocument{doc.transaction_id, doc.id, doc.filename});
            continue;
          }
          return storage::fail(attachments_error(error));
        }
        const std::string name = names.name_for(doc.transaction_id, doc.id, doc.filename);
        if (auto added = zip->add(name, read->content); !added) {
          return storage::fail(std::move(added.error()));
        }
      }
    }
  }

  // From here on no connection is held: compressing takes long.
  if (auto added = zip->replace(balance_name, balance); !added) {
    return storage::fail(std::move(added.error()));
  }
  if (auto added = zip->replace("README.txt", bundle_readme(readme)); !added) {
    return storage::fail(std::move(added.error()));
  }
  auto archive = zip->finish();
  if (!archive) return storage::fail(std::move(archive.error()));
  return AccountantBundle{accountant_bundle_file_name(company, year), std::move(*archive)};
}

}  // namespace tallvane::exports
