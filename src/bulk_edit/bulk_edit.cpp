#include "bulk_edit/bulk_edit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <utility>

#include "audit/audit_store.hpp"
#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json_write.hpp"
#include "core/uuid.hpp"
#include "documents/document_files.hpp"
#include "documents/document_store.hpp"
#include "margin/margin_vat.hpp"
#include "storage/ledger_accounts_repo.hpp"
#include "storage/long_write.hpp"
#include "storage/vat_codes_repo.hpp"
#include "vat/return_status.hpp"

namespace tallvane::bulk_edit {

namespace {

using storage::DomainError;
using storage::fail;

template <class... F>
struct BulkActionVisitor : F... {
  using F::operator()...;
};
// clang 16 deduces no aggregate's arguments from its bases.
template <class... F>
BulkActionVisitor(F...) -> BulkActionVisitor<F...>;

storage::Result<storage::VatCode> bulk_vat_code(storage::Connection& conn,
                                                std::string_view company_id,
                                                const std::string& code) {
  auto found = storage::get_vat_code(conn, company_id, code);
  if (!found) return fail(std::move(found.error()));
  if (!*found)
    return fail(DomainError::validation("error.bulk_edit.vat_code_missing|code=" + code));
  return std::move(**found);
}

DomainError closed_periods_blocked() {
  return DomainError::validation("error.bulk_edit.closed_periods_blocked");
}

DomainError account_filter_required() {
  return DomainError::validation("error.bulk_edit.account_filter_required");
}

storage::Result<void> require_account(storage::Connection& conn, std::string_view company_id,
                                      const std::string& account_id) {
  auto exists = storage::ledger_account_exists(conn, company_id, account_id);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) {
    return fail(
        DomainError::validation("error.bulk_edit.target_account_missing|account_id=" + account_id));
  }
  return {};
}

// The account moves of a VAT-code change: to-pay onto to-pay and to-claim
// onto to-claim, each only when both codes have that account, and each
// target an account of the chart (a line moved elsewhere would drop out of
// the trial balance and the VAT figures).
storage::Result<std::vector<journal::AccountMove>> vat_code_moves(storage::Connection& conn,
                                                                  std::string_view company_id,
                                                                  const ChangeVatCode& change) {
  auto from = bulk_vat_code(conn, company_id, change.from_vat_code_id);
  if (!from) return fail(std::move(from.error()));
  auto to = bulk_vat_code(conn, company_id, change.to_vat_code_id);
  if (!to) return fail(std::move(to.error()));
  std::vector<journal::AccountMove> moves;
  if (from->to_pay_account_id && to->to_pay_account_id) {
    moves.push_back({*from->to_pay_account_id, *to->to_pay_account_id});
  }
  if (from->to_claim_account_id && to->to_claim_account_id) {
    moves.push_back({*from->to_claim_account_id, *to->to_claim_account_id});
  }
  for (const journal::AccountMove& move : moves) {
    if (auto ok = require_account(conn, company_id, move.to_account); !ok) {
      return fail(std::move(ok.error()));
    }
  }
  return moves;
}

// The lines a VAT-code change moves: those on the source accounts of its
// moves within the filter's bookings. No move selects no line.
BulkFilter vat_move_selection(BulkFilter filter, const std::vector<journal::AccountMove>& moves) {
  filter.account_id.reset();
  filter.any_account_of.clear();
  for (const journal::AccountMove& move : moves) filter.any_account_of.push_back(move.from_account);
  if (moves.empty()) filter.account_id = std::string();
  return filter;
}

// A line dated in a period whose VAT return was filed (a calendar quarter,
// month or year, whatever the fiscal year) would change declared figures:
// refused like a closed period, naming the filed return of the first such
// booking date: its month for a monthly filer (or a month filed alone), else
// its quarter.
storage::Result<void> require_unfiled_periods(storage::Connection& conn,
                                              std::string_view company_id,
                                              const BulkFilter& selection) {
  auto filed = vat::load_filed_months(conn, company_id);
  if (!filed) return fail(std::move(filed.error()));
  if (filed->empty()) return {};
  auto dates = journal::selected_booking_dates(conn, company_id, selection);
  if (!dates) return fail(std::move(dates.error()));
  for (const std::string& date : *dates) {
    const auto day = core::Date::parse(date);
    if (!day || !filed->date_filed(*day)) continue;
    const vat::ReturnPeriod period = filed->filed_period_of(*day);
    return fail(DomainError::validation(
        fmt::format("error.bulk_edit.vat_period_filed|fiscal_year={}&{}={}", period.year,
                    period.period_type, period.period_number)));
  }
  return {};
}

// Writes the apply's audit row, given its answer.
using BulkAudit = std::function<storage::Result<void>(storage::Connection&, const BulkApplyResult&)>;

// Moves the lines `keys` names (selected and checked beforehand) a key range
// per slice: per move the lines of the range on its source account selected
// again, all before any moves (so a line moves once, by the account it stood
// on; of two moves from one account the first holds), each group's old
// account kept, then moved. Other companies' writers get the write turn in
// between, and a failure or a stop sets every line back. The audit row comes
// in the last short transaction, with the answer.
storage::Result<BulkApplyResult> move_in_slices(storage::Connection& conn,
                                                std::string_view company_id,
                                                std::string_view kind, const BulkFilter& bookings,
                                                const std::vector<std::int64_t>& keys,
                                                const std::vector<journal::AccountMove>& moves,
                                                BulkApplyResult result, const BulkAudit& audit) {
  auto write = storage::LongWrite::begin(conn, company_id, kind);
  if (!write) return fail(std::move(write.error()));
  auto moved = write->in_batches(
      keys.size(), [&](std::size_t begin, std::size_t end) -> storage::Result<std::int64_t> {
        std::vector<std::pair<const journal::AccountMove*, std::vector<std::int64_t>>> groups;
        std::set<std::string_view> sources;
        for (const journal::AccountMove& move : moves) {
          if (!sources.insert(move.from_account).second) continue;
          BulkFilter range = bookings;
          range.account_id = move.from_account;
          range.any_account_of.clear();
          range.line_keys = std::pair{keys[begin], keys[end - 1]};
          auto lines = journal::selected_line_keys(conn, company_id, range);
          if (!lines) return fail(std::move(lines.error()));
          groups.emplace_back(&move, std::move(*lines));
        }
        std::int64_t n = 0;
        for (const auto& [move, lines] : groups) {
          auto changed = journal::move_lines(conn, company_id, lines, *move);
          if (!changed) return fail(std::move(changed.error()));
          // Kept as the move left them, in the same slice.
          if (auto kept = write->record_changed("transaction_lines", "account_id",
                                                move->from_account, lines);
              !kept) {
            return fail(std::move(kept.error()));
          }
          n += *changed;
        }
        return n;
      });
  if (!moved) return fail(write->fail(std::move(moved.error())));
  result.affected_lines = *moved;
  if (auto done = write->finish([&](storage::Connection& c) { return audit(c, result); });
      !done) {
    return fail(write->fail(std::move(done.error())));
  }
  return result;
}

storage::Result<BulkApplyResult> apply_move_account(storage::Connection& conn,
                                                    std::string_view company_id,
                                                    const BulkFilter& filter,
                                                    const MoveAccount& move,
                                                    const BulkAudit& audit) {
  // Without the account it moves from, the move would put whole bookings,
  // every side of them, on one account.
  if (!filter.account_id) return fail(account_filter_required());
  if (auto ok = require_account(conn, company_id, move.new_account_id); !ok) {
    return fail(std::move(ok.error()));
  }
  auto before = journal::select_lines(conn, company_id, filter, 0);
  if (!before) return fail(std::move(before.error()));
  if (before->closed_count > 0) return fail(closed_periods_blocked());
  if (auto open = require_unfiled_periods(conn, company_id, filter); !open) {
    return fail(std::move(open.error()));
  }
  auto keys = journal::selected_line_keys(conn, company_id, filter);
  if (!keys) return fail(std::move(keys.error()));
  return move_in_slices(
      conn, company_id, "bulk_move_account", filter, *keys,
      {journal::AccountMove{*filter.account_id, move.new_account_id}},
      BulkApplyResult{"applied", before->transaction_count, 0, std::nullopt}, audit);
}

storage::Result<BulkApplyResult> apply_change_vat_code(storage::Connection& conn,
                                                       std::string_view company_id,
                                                       const BulkFilter& filter,
                                                       const ChangeVatCode& change,
                                                       const BulkAudit& audit) {
  auto moves = vat_code_moves(conn, company_id, change);
  if (!moves) return fail(std::move(moves.error()));
  auto before = journal::select_lines(conn, company_id, filter, 0);
  if (!before) return fail(std::move(before.error()));
  // Every line that moves is checked before any moves.
  const BulkFilter moving = vat_move_selection(filter, *moves);
  auto selection = journal::select_lines(conn, company_id, moving, 0);
  if (!selection) return fail(std::move(selection.error()));
  if (selection->closed_count > 0) return fail(closed_periods_blocked());
  if (auto open = require_unfiled_periods(conn, company_id, moving); !open) {
    return fail(std::move(open.error()));
  }
  auto keys = journal::selected_line_keys(conn, company_id, moving);
  if (!keys) return fail(std::move(keys.error()));
  return move_in_slices(
      conn, company_id, "bulk_change_vat_code", filter, *keys, *moves,
      BulkApplyResult{"applied", before->transaction_count, 0,
                      fmt::format("BTW-rekening-regels gewijzigd van {} \u2192 {}",
                                  change.from_vat_code_id, change.to_vat_code_id)},
      audit);
}

// The documents of an attachment whose files are written together, with the
// write turn given back.
constexpr std::size_t kAttachmentFileGroup = 32;

// Those of `ids` that are still bookings of the company.
storage::Result<std::set<std::int64_t>> standing_bookings(storage::Connection& conn,
                                                          std::string_view company_id,
                                                          std::span<const std::int64_t> ids) {
  auto rows = conn.query(
      "SELECT id FROM transactions WHERE company_id = ?1 AND id IN "
      "(SELECT value FROM json_each(?2))",
      {std::string(company_id),
       storage::key_list_json(std::vector<std::int64_t>(ids.begin(), ids.end()))});
  if (!rows) return fail(std::move(rows.error()));
  std::set<std::int64_t> out;
  for (const storage::Row& row : *rows) out.insert(row.int64(0));
  return out;
}

// One document per selected booking (selected as a read), stored as a
// LongWrite: a group of bookings at a time, the group's files written first
// with the write turn given back, then in the slices its rows and their
// audit entries (both tables captured), the turn given back after any
// document once the slice's time is used. A booking removed meanwhile gets
// none. The audit row of the apply comes in the last short transaction. A
// failure sets the rows back and removes the files; what a stop leaves is
// the sweep's (the rows), and the start-up sweep of unnamed files sets the
// files aside.
storage::Result<BulkApplyResult> apply_add_attachment(storage::Connection& conn,
                                                      std::string_view company_id,
                                                      const std::optional<std::string>& user_id,
                                                      const BulkFilter& filter,
                                                      const AddAttachment& attachment,
                                                      const core::Bytes& bytes,
                                                      const BulkAudit& audit) {
  auto ids = journal::selected_booking_ids(conn, company_id, filter);
  if (!ids) return fail(std::move(ids.error()));
  if (ids->empty()) {
    BulkApplyResult none{"no_match", 0, 0, std::nullopt};
    if (auto audited = audit(conn, none); !audited) return fail(std::move(audited.error()));
    return none;
  }
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto ok = documents::check_document_content(content); !ok) {
    return fail(std::move(ok.error()));
  }
  // The type the bytes show, so a served copy never takes the client's word.
  const auto format = documents::sniff_document_format(content);
  const std::string mime_type =
      format ? std::string(documents::document_content_type(*format)) : attachment.mime_type;
  const std::optional<std::string> folder = documents::document_storage_folder(conn, company_id);
  // One upload time for every document of the apply, however many slices it takes.
  auto now = conn.query_one("SELECT datetime('now')");
  if (!now) return fail(std::move(now.error()));
  const std::optional<std::string> uploaded_at = *now ? (*now)->text(0) : std::nullopt;

  // The ids in ascending order, so the inserts sweep once through the indexes
  // by document id (the store's own and the upload entries'): random ids in
  // turn would rewrite nearly every page of both in every slice.
  std::vector<std::string> document_ids(ids->size());
  for (std::string& id : document_ids) id = "doc-" + core::new_uuid_v4();
  std::sort(document_ids.begin(), document_ids.end());

  auto write = storage::LongWrite::begin(conn, company_id, "bulk_add_attachment");
  if (!write) return fail(std::move(write.error()));
  std::vector<std::filesystem::path> files;
  // The rows go before their files: a row naming a removed file would be a
  // document that can no longer be read.
  auto failed = [&](DomainError error) -> storage::Result<BulkApplyResult> {
    DomainError out = write->fail(std::move(error));
    documents::remove_document_files(files);
    return fail(std::move(out));
  };
  for (const std::string_view table : {"documents", "audit_log"}) {
    if (auto kept = write->capture(table); !kept) return failed(std::move(kept.error()));
  }
  std::int64_t attached = 0;
  for (std::size_t begin = 0; begin < ids->size(); begin += kAttachmentFileGroup) {
    const std::span<const std::int64_t> group_ids = std::span<const std::int64_t>(*ids).subspan(
        begin, std::min(kAttachmentFileGroup, ids->size() - begin));
    std::vector<documents::NewDocument> group;
    group.reserve(group_ids.size());
    for (std::size_t i = 0; i < group_ids.size(); ++i) {
      group.push_back(documents::NewDocument{std::move(document_ids[begin + i]),
                                             std::string(company_id), group_ids[i],
                                             attachment.filename, mime_type, content, user_id,
                                             uploaded_at});
    }
    std::vector<std::filesystem::path> group_files;
    if (folder) {
      if (auto paused = write->pause(); !paused) return failed(std::move(paused.error()));
      auto written = documents::write_document_files(group, *folder);
      auto resumed = write->resume();
      if (!written) return failed(std::move(written.error()));
      group_files = std::move(*written);
      files.insert(files.end(), group_files.begin(), group_files.end());
      if (!resumed) return failed(std::move(resumed.error()));
    }
    auto standing = standing_bookings(conn, company_id, group_ids);
    if (!standing) return failed(std::move(standing.error()));
    for (std::size_t i = 0; i < group.size(); ++i) {
      std::optional<std::filesystem::path> file;
      if (folder) file = group_files[i];
      if (!standing->contains(group_ids[i])) {
        if (file) {
          documents::remove_document_files({*file});
          std::erase(files, *file);
        }
        continue;
      }
      if (auto stored = documents::insert_document_in(conn, group[i], file); !stored) {
        return failed(std::move(stored.error()));
      }
      ++attached;
      if (auto yielded = write->yield(); !yielded) return failed(std::move(yielded.error()));
    }
  }
  BulkApplyResult result =
      attached == 0 ? BulkApplyResult{"no_match", 0, 0, std::nullopt}
                    : BulkApplyResult{"applied", attached, attached,
                                      fmt::format("Bijlage '{}' gekoppeld aan {} boekingen",
                                                  attachment.filename, attached)};
  if (auto done = write->finish([&](storage::Connection& c) { return audit(c, result); });
      !done) {
    return failed(std::move(done.error()));
  }
  return result;
}

// A whole decimal number of a 32-bit integer, sign allowed; none otherwise.
std::optional<std::int32_t> margin_int_text(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return value;
}

// The months in which a good was sold or bought within the filter's dates
// and year (account, journal and relation play no part), found as a read,
// then recomputed as a LongWrite: a month per step, the turn given back
// between months once the slice's time is used, every change of the totals
// captured, the audit row in the last short transaction; a failure or the
// sweep after a stop puts every month's totals back.
storage::Result<BulkApplyResult> apply_recompute_margin(storage::Connection& conn,
                                                        std::string_view company_id,
                                                        const BulkFilter& filter,
                                                        const BulkAudit& audit) {
  std::string sql;
  std::vector<storage::Value> params;
  for (const std::string_view column : {"sale_date", "purchase_date"}) {
    if (!sql.empty()) sql += " UNION ";
    sql += fmt::format(
        "SELECT DISTINCT strftime('%Y', g.{0}), strftime('%m', g.{0}) FROM margin_goods g "
        "WHERE g.company_id = ? AND g.{0} IS NOT NULL",
        column);
    params.emplace_back(std::string(company_id));
    if (filter.date_from) {
      sql += fmt::format(" AND g.{} >= ?", column);
      params.emplace_back(*filter.date_from);
    }
    if (filter.date_to) {
      sql += fmt::format(" AND g.{} <= ?", column);
      params.emplace_back(*filter.date_to);
    }
    if (filter.fiscal_year) {
      sql += fmt::format(" AND strftime('%Y', g.{}) = ?", column);
      params.emplace_back(fmt::format("{:04}", *filter.fiscal_year));
    }
  }
  auto rows = conn.query(sql, params);
  if (!rows) return fail(std::move(rows.error()));
  std::set<std::pair<std::int32_t, std::int32_t>> months;
  for (const storage::Row& row : *rows) {
    auto year = margin_int_text(row.text(0));
    auto month = margin_int_text(row.text(1));
    if (year && month) months.emplace(*year, *month);
  }
  auto write = storage::LongWrite::begin(conn, company_id, "bulk_recompute_margin");
  if (!write) return fail(std::move(write.error()));
  if (auto kept = write->capture("margin_period_totals"); !kept) {
    return fail(write->fail(std::move(kept.error())));
  }
  for (const auto& [year, month] : months) {
    if (auto done = margin::recompute_margin_period_totals(conn, company_id, year, month); !done) {
      return fail(write->fail(std::move(done.error())));
    }
    if (auto yielded = write->yield(); !yielded) {
      return fail(write->fail(std::move(yielded.error())));
    }
  }
  const auto n = static_cast<std::int64_t>(months.size());
  BulkApplyResult result{"applied", 0, n, fmt::format("{} margin-periode(s) herberekend", n)};
  if (auto done = write->finish([&](storage::Connection& c) { return audit(c, result); });
      !done) {
    return fail(write->fail(std::move(done.error())));
  }
  return result;
}

std::string_view bulk_audit_action(const BulkAction& action) {
  return std::visit(
      BulkActionVisitor{
          [](const MoveAccount&) { return std::string_view("bulk_move_account"); },
          [](const ChangeVatCode&) { return std::string_view("bulk_change_vat_code"); },
          [](const AddAttachment&) { return std::string_view("bulk_add_attachment"); },
          [](const RecomputeMargin&) { return std::string_view("bulk_recompute_margin"); },
      },
      action);
}

std::string bulk_audit_details(std::string_view action_name, const BulkFilter& filter,
                               const BulkApplyResult& result,
                               const std::optional<std::string>& user_id) {
  using core::json::Json;
  Json filter_json = Json::object();
  core::json::set_or_null(filter_json, "account_id", filter.account_id);
  core::json::set_or_null(filter_json, "journal_id", filter.journal_id);
  core::json::set_or_null(filter_json, "date_from", filter.date_from);
  core::json::set_or_null(filter_json, "date_to", filter.date_to);
  core::json::set_or_null(filter_json, "fiscal_year", filter.fiscal_year);
  core::json::set_or_null(filter_json, "relation_id", filter.relation_id);
  Json details = Json::object();
  details["action"] = std::string(action_name);
  details["filter"] = std::move(filter_json);
  details["affected_transactions"] = result.affected_transactions;
  details["affected_lines"] = result.affected_lines;
  core::json::set_or_null(details, "user", user_id);
  return core::json::dump(details);
}

}  // namespace

std::size_t max_attachment_base64_length() { return (documents::kMaxDocumentBytes + 2) / 3 * 4; }

storage::Result<core::Bytes> decode_attachment(std::string_view data_base64) {
  if (data_base64.size() > max_attachment_base64_length()) {
    return fail(DomainError::validation("error.bulk_edit.attachment_too_large"));
  }
  auto bytes = core::base64_decode(data_base64);
  if (!bytes) {
    return fail(DomainError::validation("error.bulk_edit.bad_base64|reason=" + bytes.error()));
  }
  if (bytes->empty()) return fail(DomainError::validation("error.bulk_edit.empty_attachment"));
  if (bytes->size() > documents::kMaxDocumentBytes) {
    return fail(DomainError::validation("error.bulk_edit.attachment_too_large"));
  }
  return std::move(*bytes);
}

storage::Result<BulkPreview> preview_bulk_edit(storage::Connection& conn,
                                               std::string_view company_id,
                                               const BulkFilter& filter, const BulkAction& action) {
  BulkPreview out;
  if (std::holds_alternative<RecomputeMargin>(action)) {
    std::string sql = "SELECT COUNT(*) FROM margin_goods WHERE company_id = ?";
    std::vector<storage::Value> params{std::string(company_id)};
    if (filter.date_from) {
      sql += " AND (sale_date >= ? OR purchase_date >= ?)";
      params.insert(params.end(), 2, *filter.date_from);
    }
    if (filter.date_to) {
      sql += " AND (sale_date <= ? OR purchase_date <= ?)";
      params.insert(params.end(), 2, *filter.date_to);
    }
    if (filter.fiscal_year) {
      sql += " AND (strftime('%Y', sale_date) = ? OR strftime('%Y', purchase_date) = ?)";
      params.insert(params.end(), 2, fmt::format("{:04}", *filter.fiscal_year));
    }
    auto row = conn.query_one(sql, params);
    if (!row) return fail(std::move(row.error()));
    out.transaction_count = *row ? (*row)->int64(0) : 0;
    return out;
  }
  // The preview selects exactly the lines the apply would move.
  BulkFilter selected = filter;
  // A refusal of the apply's own checks, in their order; the first one counts.
  const auto refused_by = [&out](storage::Result<void> check) -> storage::Result<void> {
    if (check || out.apply_refusal) return {};
    if (check.error().kind != DomainError::Kind::Validation) return fail(std::move(check.error()));
    out.apply_refusal = check.error().message;
    return {};
  };
  const auto* move = std::get_if<MoveAccount>(&action);
  if (const auto* change = std::get_if<ChangeVatCode>(&action)) {
    auto moves = vat_code_moves(conn, company_id, *change);
    if (!moves) return fail(std::move(moves.error()));
    selected = vat_move_selection(filter, *moves);
    out.warnings.emplace_back("warning.bulk_edit.vat_no_rate_change");
  } else if (move != nullptr) {
    if (!filter.account_id) return fail(account_filter_required());
    out.warnings.emplace_back("warning.bulk_edit.move_account_balance_shift");
    if (auto ok = refused_by(require_account(conn, company_id, move->new_account_id)); !ok) {
      return fail(std::move(ok.error()));
    }
  } else {
    out.warnings.emplace_back("warning.bulk_edit.attachment_per_transaction");
    const auto& attachment = std::get<AddAttachment>(action);
    storage::Result<void> decoded;
    if (auto bytes = decode_attachment(attachment.data_base64); !bytes) {
      decoded = fail(std::move(bytes.error()));
    }
    if (auto ok = refused_by(std::move(decoded)); !ok) return fail(std::move(ok.error()));
  }
  auto selection = journal::select_lines(conn, company_id, selected, kPreviewSampleLimit);
  if (!selection) return fail(std::move(selection.error()));
  out.transaction_count = selection->transaction_count;
  out.line_count = selection->line_count;
  out.closed_period_count = selection->closed_count;
  out.sample = std::move(selection->sample);
  // Only the moves are held back by closed periods and filed VAT returns.
  if (!std::holds_alternative<AddAttachment>(action)) {
    storage::Result<void> open;
    if (selection->closed_count > 0) open = fail(closed_periods_blocked());
    if (auto ok = refused_by(std::move(open)); !ok) return fail(std::move(ok.error()));
    if (auto ok = refused_by(require_unfiled_periods(conn, company_id, selected)); !ok) {
      return fail(std::move(ok.error()));
    }
  }
  return out;
}

storage::Result<BulkApplyResult> apply_bulk_edit(storage::Connection& conn,
                                                 std::string_view company_id,
                                                 const std::optional<std::string>& user_id,
                                                 const BulkFilter& filter,
                                                 const BulkAction& action) {
  const std::string_view action_name = bulk_audit_action(action);
  const BulkAudit audit = [&](storage::Connection& c,
                              const BulkApplyResult& result) -> storage::Result<void> {
    return audit::insert_audit_record(
        c, {std::string(company_id), user_id, std::string(action_name), "transaction",
            std::to_string(result.affected_transactions),
            bulk_audit_details(action_name, filter, result, user_id)});
  };
  // Every action checks and selects as a read, then writes in slices.
  if (const auto* move = std::get_if<MoveAccount>(&action)) {
    return apply_move_account(conn, company_id, filter, *move, audit);
  }
  if (const auto* change = std::get_if<ChangeVatCode>(&action)) {
    return apply_change_vat_code(conn, company_id, filter, *change, audit);
  }
  if (const auto* attachment = std::get_if<AddAttachment>(&action)) {
    // Decoded (or refused) before anything is read.
    auto bytes = decode_attachment(attachment->data_base64);
    if (!bytes) return fail(std::move(bytes.error()));
    return apply_add_attachment(conn, company_id, user_id, filter, *attachment, *bytes, audit);
  }
  return apply_recompute_margin(conn, company_id, filter, audit);
}

}  // namespace tallvane::bulk_edit
