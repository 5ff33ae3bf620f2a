#include "custom_reports/report_engine.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "journal/fiscal_calendar.hpp"

namespace tallvane::custom_reports {

namespace {

constexpr std::array<std::string_view, 5> kAccountGroupPrefixes = {
    "SUBSTR(tl.account_id, 1, 1)", "SUBSTR(tl.account_id, 1, 2)", "SUBSTR(tl.account_id, 1, 3)",
    "SUBSTR(tl.account_id, 1, 4)", "SUBSTR(tl.account_id, 1, 5)"};

struct ReportTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
template <class V>
using ReportTextMap = std::unordered_map<std::string, V, ReportTextHash, std::equal_to<>>;

// "?,?,?" for n values.
std::string report_placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

void add_report_id_list(std::vector<std::string>& conditions, std::vector<storage::Value>& params,
                        std::string_view column,
                        const std::optional<std::vector<std::string>>& ids) {
  // A present but empty list keeps every line: there is nothing to match.
  if (!ids || ids->empty()) return;
  conditions.push_back(std::string(column) + " IN (" + report_placeholders(ids->size()) + ")");
  for (const std::string& id : *ids) params.emplace_back(id);
}

// A line's amount in whole cents, half to even beyond two decimals.
std::optional<std::int64_t> report_line_cents(std::string_view amount) {
  // The stored form of nearly every amount, "1234.50", read without the
  // general decimal reader: this runs once per line of the report.
  const bool negative = amount.starts_with('-');
  const std::string_view digits = negative ? amount.substr(1) : amount;
  if (digits.size() >= 4 && digits.size() <= 18 && digits[digits.size() - 3] == '.') {
    std::int64_t cents = 0;
    bool plain = true;
    for (std::size_t i = 0; i < digits.size() && plain; ++i) {
      if (i == digits.size() - 3) continue;
      plain = digits[i] >= '0' && digits[i] <= '9';
      cents = cents * 10 + (digits[i] - '0');
    }
    if (plain) return negative ? -cents : cents;
  }
  const auto value = core::Decimal::parse(amount);
  if (!value) return std::nullopt;
  const auto cents = value->round_dp(2).rescale(2);
  if (!cents || cents->coefficient() > static_cast<core::uint128_t>(INT64_MAX)) return std::nullopt;
  const auto magnitude = static_cast<std::int64_t>(cents->coefficient());
  return cents->is_negative() ? -magnitude : magnitude;
}

core::Decimal report_cents_decimal(std::int64_t cents) {
  const bool negative = cents < 0;
  // Negated in unsigned arithmetic, so INT64_MIN has its magnitude too.
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(cents) + 1 : static_cast<std::uint64_t>(cents);
  return core::Decimal::from_parts(negative, magnitude, 2).value();
}

storage::DomainError report_amount_fault(std::string_view amount) {
  return storage::DomainError::storage("custom report: line amount '" + std::string(amount) +
                                       "' is not a decimal within range");
}

// One row while lines are read: its cents per column position.
struct GatheredReportRow {
  std::string code;
  std::string label;
  std::vector<std::int64_t> cents;
};

core::Decimal report_row_sum(const ReportRow& row, const std::vector<ReportColumn>& columns) {
  core::Decimal sum;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].kind == ReportColumn::Kind::Value && row.cells[i]) {
      sum = sum.checked_add(*row.cells[i]).value_or(sum);
    }
  }
  return sum;
}

void fill_report_computed_cells(std::vector<ReportCell>& cells,
                                const std::vector<ReportColumn>& columns) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ReportColumn& column = columns[i];
    if (column.kind == ReportColumn::Kind::Value) continue;
    const core::Decimal current = cells[column.current].value_or(core::Decimal());
    const core::Decimal previous = cells[column.previous].value_or(core::Decimal());
    if (column.kind == ReportColumn::Kind::Delta) {
      cells[i] = current.checked_sub(previous);
    } else {
      cells[i] = percent_change(current, previous);
    }
  }
}

void order_report_rows(std::vector<ReportRow>& rows, const std::vector<ReportColumn>& columns,
                       const SortSpec& sort) {
  const bool descending = sort.direction == SortDirection::Desc;
  const auto by_label = [](const ReportRow& a, const ReportRow& b) {
    return std::tie(a.label, a.code) < std::tie(b.label, b.code);
  };
  switch (sort.by) {
    case SortKey::Label:
      std::ranges::sort(rows, [&](const ReportRow& a, const ReportRow& b) {
        return descending ? by_label(b, a) : by_label(a, b);
      });
      break;
    case SortKey::Code:
      std::ranges::sort(rows, [&](const ReportRow& a, const ReportRow& b) {
        const auto ka = std::tie(a.code, a.label);
        const auto kb = std::tie(b.code, b.label);
        return descending ? kb < ka : ka < kb;
      });
      break;
    case SortKey::Total: {
      // Rows with equal sums stay in label order.
      std::ranges::sort(rows, by_label);
      std::vector<std::pair<core::Decimal, std::size_t>> keyed;
      keyed.reserve(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        keyed.emplace_back(report_row_sum(rows[i], columns), i);
      }
      std::ranges::stable_sort(keyed, [&](const auto& a, const auto& b) {
        return descending ? b.first < a.first : a.first < b.first;
      });
      std::vector<ReportRow> ordered;
      ordered.reserve(rows.size());
      for (const auto& [sum, i] : keyed) ordered.push_back(std::move(rows[i]));
      rows = std::move(ordered);
      break;
    }
  }
}

// What a selected booking gives its lines: the value columns its date falls
// in and, for journal rows, its journal's row.
struct ReportBookingPlace {
  std::uint32_t date_class = 0;
  std::uint32_t journal_row = 0;
};

struct ReportBooking {
  std::int64_t id = 0;
  ReportBookingPlace place;
};

// The selected bookings, found by number as the lines come in booking
// order. Numbers that fill most of their range (as bookings numbered as they
// are entered do) are looked up in a table by number that holds each
// booking's place itself, so the lines read it in their own order and the
// list of bookings (in date order, as the date index gives them) is let go.
// Other numbers are sorted and met as the two lists go; sorting them by
// number cost more than the table.
class ReportBookingIndex {
 public:
  explicit ReportBookingIndex(std::vector<ReportBooking> bookings)
      : bookings_(std::move(bookings)) {
    if (bookings_.empty()) return;
    bool sorted = true;
    first_ = last_ = bookings_.front().id;
    for (std::size_t i = 1; i < bookings_.size(); ++i) {
      const std::int64_t id = bookings_[i].id;
      if (id < bookings_[i - 1].id) sorted = false;
      first_ = std::min(first_, id);
      last_ = std::max(last_, id);
    }
    count_ = bookings_.size();
    const auto span = static_cast<std::uint64_t>(last_) - static_cast<std::uint64_t>(first_);
    if (span < 4 * static_cast<std::uint64_t>(bookings_.size()) + 1024) {
      table_.assign(span + 1, ReportBookingPlace{0, kNoBooking});
      for (const ReportBooking& b : bookings_) {
        table_[static_cast<std::uint64_t>(b.id) - static_cast<std::uint64_t>(first_)] = b.place;
      }
      by_table_ = true;
      bookings_ = {};
      return;
    }
    if (!sorted) {
      std::ranges::sort(bookings_,
                        [](const ReportBooking& a, const ReportBooking& b) { return a.id < b.id; });
    }
  }
  bool empty() const { return count_ == 0; }
  std::int64_t first() const { return first_; }
  std::int64_t last() const { return last_; }
  // The place of the booking numbered `id`, or null; asked in ascending
  // order. `done` once no later booking is selected.
  const ReportBookingPlace* find(std::int64_t id, bool& done) {
    if (by_table_) {
      if (id > last_) {
        done = true;
        return nullptr;
      }
      if (id < first_) return nullptr;
      const ReportBookingPlace& place =
          table_[static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(first_)];
      return place.journal_row == kNoBooking ? nullptr : &place;
    }
    while (next_ < bookings_.size() && bookings_[next_].id < id) ++next_;
    if (next_ == bookings_.size()) {
      done = true;
      return nullptr;
    }
    return bookings_[next_].id == id ? &bookings_[next_].place : nullptr;
  }

 private:
  // A table slot without a booking; no report has that many rows.
  static constexpr std::uint32_t kNoBooking = UINT32_MAX;
  std::vector<ReportBooking> bookings_;
  std::vector<ReportBookingPlace> table_;
  bool by_table_ = false;
  std::size_t count_ = 0;
  std::int64_t first_ = 0;
  std::int64_t last_ = 0;
  std::size_t next_ = 0;
};

// The report's rows while they are gathered: one per (code, label), made
// when a group is first named and kept when a line reached it.
class ReportRowTable {
 public:
  explicit ReportRowTable(std::size_t columns) : columns_(columns) {}
  std::uint32_t row_of(std::string_view code, std::string_view label) {
    key_.assign(code).push_back('\0');
    key_.append(label);
    auto it = index_.find(key_);
    if (it != index_.end()) return it->second;
    rows_.push_back(GatheredReportRow{std::string(code), std::string(label), {}});
    used_.push_back(false);
    const auto slot = static_cast<std::uint32_t>(rows_.size() - 1);
    index_.emplace(key_, slot);
    return slot;
  }
  // The row's cells, which a line is about to reach.
  std::vector<std::int64_t>& cells(std::uint32_t row) {
    if (!used_[row]) {
      used_[row] = true;
      rows_[row].cents.assign(columns_, 0);
    }
    return rows_[row].cents;
  }
  std::vector<GatheredReportRow> finish() && {
    std::vector<GatheredReportRow> out;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (used_[i]) out.push_back(std::move(rows_[i]));
    }
    return out;
  }

 private:
  std::size_t columns_;
  std::vector<GatheredReportRow> rows_;
  std::vector<bool> used_;
  ReportTextMap<std::uint32_t> index_;
  std::string key_;
};

// The first `count` characters of UTF-8 text, as SQL's SUBSTR counts them.
std::string_view report_text_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// A text of up to 7 bytes (an account number nearly always is) with its
// length in one word: a lookup per line without hashing a string.
std::optional<std::uint64_t> report_packed_text(std::string_view text) {
  if (text.size() > 7) return std::nullopt;
  std::uint64_t key = text.size();
  std::memcpy(reinterpret_cast<unsigned char*>(&key) + 1, text.data(), text.size());
  return key;
}

// A small open-addressed table under packed texts (report_packed_text): the
// pass looks up every line's account and every tag's value in one, and a
// node-based map's hashing and pointer chasing cost a tenth of the pass.
template <class V>
class ReportPackedMap {
 public:
  ReportPackedMap() : places_(16) {}
  const V* find(std::uint64_t key) const {
    for (std::size_t at = place_of(key);; at = (at + 1) & (places_.size() - 1)) {
      const Place& p = places_[at];
      if (!p.used) return nullptr;
      if (p.key == key) return &p.value;
    }
  }
  void insert(std::uint64_t key, V value) {
    if ((count_ + 1) * 2 > places_.size()) grow();
    put(key, std::move(value));
  }

 private:
  struct Place {
    std::uint64_t key = 0;
    V value{};
    bool used = false;
  };
  std::size_t place_of(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & (places_.size() - 1);
  }
  void put(std::uint64_t key, V value) {
    std::size_t at = place_of(key);
    while (places_[at].used) at = (at + 1) & (places_.size() - 1);
    places_[at] = Place{key, std::move(value), true};
    ++count_;
  }
  void grow() {
    std::vector<Place> old = std::move(places_);
    places_.assign(old.size() * 2, Place{});
    count_ = 0;
    for (Place& p : old) {
      if (p.used) put(p.key, std::move(p.value));
    }
  }
  std::vector<Place> places_;
  std::size_t count_ = 0;
};

// "2024-03-15" as 20240315; nullopt for a text of another form.
std::optional<std::int64_t> report_date_number(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  std::int64_t n = 0;
  for (std::size_t i = 0; i < date.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (date[i] < '0' || date[i] > '9') return std::nullopt;
    n = n * 10 + (date[i] - '0');
  }
  return n;
}

constexpr std::string_view kReportDebit = "Debit";
constexpr std::string_view kReportCredit = "Credit";

// Compared in place: the library's out-of-line compare cost a call per line.
bool report_side_is(std::string_view side, std::string_view word) {
  return side.size() == word.size() && std::memcmp(side.data(), word.data(), word.size()) == 0;
}

std::int64_t report_side_factor(ReportMeasure measure, std::string_view side) {
  const bool debit = side == kReportDebit;
  const bool credit = side == kReportCredit;
  switch (measure) {
    case ReportMeasure::DebitMinusCredit:
      return debit ? 1 : credit ? -1 : 0;
    case ReportMeasure::CreditMinusDebit:
      return credit ? 1 : debit ? -1 : 0;
    case ReportMeasure::DebitTotal:
      return debit ? 1 : 0;
    case ReportMeasure::CreditTotal:
      return credit ? 1 : 0;
    case ReportMeasure::LineCount:
      break;
  }
  return 1;
}

using ReportTextSet = std::unordered_set<std::string, ReportTextHash, std::equal_to<>>;

ReportTextSet report_text_set(const std::optional<std::vector<std::string>>& ids) {
  ReportTextSet out;
  if (ids) out.insert(ids->begin(), ids->end());
  return out;
}

// The posted bookings dated in the range (one pass over the bookings' date
// index), in date order, each with the value columns its date falls in and, for
// journal rows, its journal's row. A journal filter drops the others here.
storage::Result<std::vector<ReportBooking>> load_report_bookings(
    storage::Connection& db, const std::string& company, const DateRange& range,
    const std::vector<ReportColumn>& columns, const ReportConfig& config, ReportRowTable& rows,
    std::vector<std::vector<std::size_t>>& date_classes) {
  const bool journal_rows = config.rows.type == RowSpec::Type::Journal;
  const ReportTextSet journals = report_text_set(config.filter.journal_ids);
  const bool journal_filter = !journals.empty();
  ReportTextMap<std::string> journal_names;
  if (journal_rows) {
    auto named = db.scan("SELECT id, description FROM journals WHERE company_id = ?1", {company},
                         [&](const storage::Cursor& r) {
                           journal_names.emplace(std::string(r.text(0)), std::string(r.text(1)));
                           return true;
                         });
    if (!named) return std::unexpected(std::move(named.error()));
  }

  ReportTextMap<std::uint32_t> class_of_date;
  std::unordered_map<std::int64_t, std::uint32_t> class_of_day;
  ReportTextMap<std::uint32_t> row_of_journal;
  std::string last_date;
  std::uint32_t last_class = 0;
  const auto class_of = [&](std::string_view date) -> std::uint32_t {
    const auto day = report_date_number(date);
    if (day) {
      if (auto it = class_of_day.find(*day); it != class_of_day.end()) return it->second;
    } else if (auto it = class_of_date.find(date); it != class_of_date.end()) {
      return it->second;
    }
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const ReportColumn& c = columns[i];
      if (c.kind != ReportColumn::Kind::Value) continue;
      if (!c.dates ||
          (date >= std::string_view(c.dates->from) && date <= std::string_view(c.dates->to))) {
        positions.push_back(i);
      }
    }
    date_classes.push_back(std::move(positions));
    const auto made = static_cast<std::uint32_t>(date_classes.size() - 1);
    if (day) {
      class_of_day.emplace(*day, made);
    } else {
      class_of_date.emplace(std::string(date), made);
    }
    return made;
  };
  std::vector<ReportBooking> bookings;
  // The journal is read only where rows or a filter need it, the date only
  // where a column has dates of its own (else every booking the range holds
  // falls in every value column): a column read costs the pass two calls
  // into SQLite per booking.
  const bool needs_journal = journal_rows || journal_filter;
  const bool needs_date = std::ranges::any_of(columns, [](const ReportColumn& c) {
    return c.kind == ReportColumn::Kind::Value && c.dates.has_value();
  });
  std::string sql = "SELECT id";
  if (needs_date) sql += ", date";
  const int journal_column = needs_date ? 2 : 1;
  if (needs_journal) sql += ", journal_id";
  sql += " FROM transactions WHERE company_id = ?1 AND date >= ?2 AND date <= ?3 AND is_posted = 1";
  if (!needs_date) last_class = class_of(std::string_view());
  auto scanned = db.scan(sql, {company, range.from, range.to}, [&](const storage::Cursor& r) {
    const std::string_view journal = needs_journal ? r.text(journal_column) : std::string_view();
    if (journal_filter && !journals.contains(journal)) return true;
    ReportBooking booking;
    booking.id = r.int64(0);
    if (needs_date) {
      const std::string_view date = r.text(1);
      if (date_classes.empty() || date != last_date) {
        last_date.assign(date);
        last_class = class_of(date);
      }
    }
    booking.place.date_class = last_class;
    if (journal_rows) {
      auto it = row_of_journal.find(journal);
      if (it == row_of_journal.end()) {
        const auto name = journal_names.find(journal);
        const std::uint32_t row =
            rows.row_of(journal, name == journal_names.end() ? journal : name->second);
        it = row_of_journal.emplace(std::string(journal), row).first;
      }
      booking.place.journal_row = it->second;
    }
    bookings.push_back(booking);
    return true;
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return bookings;
}

// Gives a grouped dimension's tag its row: its value's row, or the untagged
// row for a value that is gone (as the outer join reads it).
struct ReportValueRows {
  const ReportTextMap<std::pair<std::string, std::string>>* values;
  ReportRowTable* rows;
  std::uint32_t untagged_row;
  std::optional<std::uint32_t> operator()(std::string_view value) const {
    const auto it = values->find(value);
    if (it == values->end()) return untagged_row;
    return rows->row_of(it->second.first, it->second.second);
  }
};

// Passes a filtered dimension's tag when its value is one of the filter's.
struct ReportWantedValues {
  ReportTextSet wanted;
  std::optional<std::uint32_t> operator()(std::string_view value) const {
    if (wanted.contains(value)) return 0;
    return std::nullopt;
  }
};

// One dimension's tags, met as the lines come in booking and line order: a
// stream along the index of the dimension's tags (which holds the value, so
// no row is looked up) from the first selected booking on, stepped only as
// far as the line asked for. No list of tags is built: the lines' pass and
// this one go side by side. `RowOfValue` gives a tag's value its row, or
// nullopt for a tag that does not count (a filter's other values); a value is
// judged once, and only for a tag of a line that is asked for.
template <class RowOfValue>
class ReportTagStream {
 public:
  ReportTagStream(storage::Stream stream, RowOfValue row_of_value)
      : stream_(std::move(stream)), row_of_value_(std::move(row_of_value)) {}

  // The row of the tag on the line, if it has one that counts; lines are
  // asked for in ascending order.
  storage::Result<std::optional<std::uint32_t>> find(std::int64_t transaction_id,
                                                     std::int64_t line_nr) {
    while (!at_end_ && (!started_ || transaction_id_ < transaction_id ||
                        (transaction_id_ == transaction_id && line_nr_ < line_nr))) {
      auto more = stream_.next();
      if (!more) return std::unexpected(std::move(more.error()));
      started_ = true;
      at_end_ = !*more;
      if (at_end_) break;
      const storage::Cursor tag = stream_.row();
      transaction_id_ = tag.int64(0);
      line_nr_ = tag.int64(1);
      judged_ = false;
    }
    if (at_end_ || transaction_id_ != transaction_id || line_nr_ != line_nr) {
      return std::optional<std::uint32_t>();
    }
    if (!judged_) {
      row_ = row_of(stream_.row().text(2));
      judged_ = true;
    }
    return row_;
  }

 private:
  std::optional<std::uint32_t> row_of(std::string_view value) {
    // Short values (nearly all) are looked up as one word, not hashed as text.
    const auto packed = report_packed_text(value);
    if (packed) {
      if (const auto* row = row_of_packed_.find(*packed)) return *row;
    } else if (auto it = row_of_id_.find(value); it != row_of_id_.end()) {
      return it->second;
    }
    const std::optional<std::uint32_t> row = row_of_value_(value);
    if (packed) {
      row_of_packed_.insert(*packed, row);
    } else {
      row_of_id_.emplace(std::string(value), row);
    }
    return row;
  }

  storage::Stream stream_;
  RowOfValue row_of_value_;
  ReportTextMap<std::optional<std::uint32_t>> row_of_id_;
  ReportPackedMap<std::optional<std::uint32_t>> row_of_packed_;
  bool started_ = false;
  bool at_end_ = false;
  bool judged_ = false;
  std::int64_t transaction_id_ = 0;
  std::int64_t line_nr_ = 0;
  std::optional<std::uint32_t> row_;
};

// The stream of one dimension's tags from booking `first` on, in line order.
template <class RowOfValue>
storage::Result<ReportTagStream<RowOfValue>> open_report_tags(storage::Connection& db,
                                                              const std::string& company,
                                                              const std::string& dimension,
                                                              std::int64_t first,
                                                              RowOfValue row_of_value) {
  // No upper bound: the pass stops asking once the lines are past the last
  // selected booking, so at most one tag beyond it is read.
  auto stream = db.stream(
      "SELECT transaction_id, line_nr, value_id FROM transaction_line_analysis "
      "INDEXED BY idx_tla_dimension_lines WHERE company_id = ?1 AND dimension_id = ?2 AND "
      "transaction_id >= ?3 ORDER BY transaction_id, line_nr",
      {company, dimension, first});
  if (!stream) return std::unexpected(std::move(stream.error()));
  return ReportTagStream<RowOfValue>(std::move(*stream), std::move(row_of_value));
}

// What one account contributes to: whether its lines pass the account
// filters, and its row (account and account-group rows).
struct ReportAccountState {
  bool passes = true;
  std::uint32_t row = 0;
};

// Reads the report's lines in one pass, as the ledger reports do: the
// selected bookings first, then the lines of their id range along the lines'
// covering index in booking and line order, matched to the bookings as the
// two lists go, and, where rows or filters need a dimension, that
// dimension's tags in the same order, stepped beside the lines. Rows and
// cells are gathered in memory, in whole cents.
storage::Result<std::vector<GatheredReportRow>> gather_report_rows(
    storage::Connection& db, std::string_view company_id, const ReportConfig& config,
    const DateRange& range, const std::vector<ReportColumn>& columns) {
  const std::string company(company_id);
  ReportRowTable rows(columns.size());
  std::vector<std::vector<std::size_t>> date_classes;
  auto loaded = load_report_bookings(db, company, range, columns, config, rows, date_classes);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  ReportBookingIndex bookings(std::move(*loaded));
  if (bookings.empty()) return std::move(rows).finish();
  const std::int64_t first = bookings.first();
  const RowSpec& spec = config.rows;
  const ReportFilter& filter = config.filter;

  ReportTextMap<std::pair<std::string, std::string>> values;
  std::optional<ReportTagStream<ReportValueRows>> row_tags;
  std::uint32_t untagged_row = 0;
  if (spec.type == RowSpec::Type::Dimension) {
    auto named =
        db.scan("SELECT id, code, name FROM analysis_values WHERE company_id = ?1", {company},
                [&](const storage::Cursor& r) {
                  values.emplace(std::string(r.text(0)),
                                 std::pair{std::string(r.text(1)), std::string(r.text(2))});
                  return true;
                });
    if (!named) return std::unexpected(std::move(named.error()));
    untagged_row = rows.row_of("(none)", "(geen tag)");
    auto tags = open_report_tags(db, company, spec.dimension_id, first,
                                 ReportValueRows{&values, &rows, untagged_row});
    if (!tags) return std::unexpected(std::move(tags.error()));
    row_tags.emplace(std::move(*tags));
  }
  std::vector<ReportTagStream<ReportWantedValues>> filter_tags;
  for (const DimensionFilter& f : filter.dimension_filters) {
    if (f.value_ids.empty()) continue;
    auto tags =
        open_report_tags(db, company, f.dimension_id, first,
                         ReportWantedValues{ReportTextSet(f.value_ids.begin(), f.value_ids.end())});
    if (!tags) return std::unexpected(std::move(tags.error()));
    filter_tags.push_back(std::move(*tags));
  }

  ReportTextMap<std::string> account_names;
  if (spec.type == RowSpec::Type::Account) {
    auto named = db.scan("SELECT id, description FROM ledger_accounts WHERE company_id = ?1",
                         {company}, [&](const storage::Cursor& r) {
                           account_names.emplace(std::string(r.text(0)), std::string(r.text(1)));
                           return true;
                         });
    if (!named) return std::unexpected(std::move(named.error()));
  }
  const ReportTextSet listed_accounts = report_text_set(filter.account_ids);
  const ReportTextSet relations = report_text_set(filter.relation_ids);
  const bool relation_filter = !relations.empty();
  const std::size_t group_level =
      std::clamp<std::size_t>(spec.level, 1, kAccountGroupPrefixes.size());
  ReportTextMap<ReportAccountState> accounts;
  ReportPackedMap<const ReportAccountState*> packed_accounts;
  const auto account_state = [&](std::string_view account) -> const ReportAccountState& {
    const auto packed = report_packed_text(account);
    if (packed) {
      if (const auto* state = packed_accounts.find(*packed)) return **state;
    }
    if (auto it = accounts.find(account); it != accounts.end()) return it->second;
    ReportAccountState state;
    if (filter.account_range) {
      state.passes = account >= std::string_view(filter.account_range->first) &&
                     account <= std::string_view(filter.account_range->second);
    }
    if (!listed_accounts.empty() && !listed_accounts.contains(account)) state.passes = false;
    if (spec.type == RowSpec::Type::Account) {
      const auto name = account_names.find(account);
      state.row = rows.row_of(account, name == account_names.end() ? account : name->second);
    } else if (spec.type == RowSpec::Type::AccountGroup) {
      const std::string_view group = report_text_prefix(account, group_level);
      state.row = rows.row_of(group, group);
    }
    const ReportAccountState& made = accounts.emplace(std::string(account), state).first->second;
    if (packed) packed_accounts.insert(*packed, &made);
    return made;
  };

  const bool counts_lines = config.measure == ReportMeasure::LineCount;
  // A line's factor by its side, worked out once for the measure.
  const std::int64_t debit_factor = report_side_factor(config.measure, kReportDebit);
  const std::int64_t credit_factor = report_side_factor(config.measure, kReportCredit);
  const std::int64_t other_factor = report_side_factor(config.measure, std::string_view());
  const bool needs_line_nr = row_tags.has_value() || !filter_tags.empty();
  const bool needs_account = spec.type == RowSpec::Type::Account ||
                             spec.type == RowSpec::Type::AccountGroup ||
                             filter.account_range.has_value() || !listed_accounts.empty();
  // Only the columns the pass reads are named: SQLite makes every column
  // named, once per line, even a NULL in its place.
  std::string sql = "SELECT transaction_id, debit_credit";
  int next_column = 2;
  const auto column = [&](bool wanted, std::string_view expression) {
    if (!wanted) return -1;
    sql += ", ";
    sql += expression;
    return next_column++;
  };
  const int line_nr_column = column(needs_line_nr, "line_nr");
  const int account_column = column(needs_account, "account_id");
  const int amount_column = column(!counts_lines, "COALESCE(base_amount, amount)");
  const int relation_column = column(relation_filter, "relation_id");
  // No upper bound: the pass stops at the first line past the last selected
  // booking, and a bound would be compared on every line.
  sql +=
      " FROM transaction_lines WHERE company_id = ?1 AND transaction_id >= ?2 "
      "ORDER BY transaction_id, line_nr";
  auto lines = db.stream(sql, {company, first});
  if (!lines) return std::unexpected(std::move(lines.error()));
  std::int64_t last_booking_id = 0;
  const ReportBookingPlace* last_booking = nullptr;
  bool past_last = false;
  bool first_line = true;
  for (;;) {
    auto more = lines->next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const storage::Cursor line = lines->row();
    const std::int64_t booking_id = line.int64(0);
    // A booking's lines come together: it is looked up once.
    if (first_line || booking_id != last_booking_id) {
      first_line = false;
      last_booking_id = booking_id;
      last_booking = bookings.find(booking_id, past_last);
    }
    if (past_last) break;
    if (last_booking == nullptr) continue;
    const ReportBookingPlace& booking = *last_booking;
    // Rows of a dimension or a journal without an account filter need no
    // account: every line passes and its row comes from elsewhere.
    std::uint32_t account_row = 0;
    if (needs_account) {
      const ReportAccountState& state = account_state(line.text(account_column));
      if (!state.passes) continue;
      account_row = state.row;
    }
    if (relation_filter &&
        (line.is_null(relation_column) || !relations.contains(line.text(relation_column)))) {
      continue;
    }
    const std::int64_t line_nr = needs_line_nr ? line.int64(line_nr_column) : 0;
    bool filtered_out = false;
    for (auto& tags : filter_tags) {
      auto tag = tags.find(booking_id, line_nr);
      if (!tag) return std::unexpected(std::move(tag.error()));
      if (!*tag) {
        filtered_out = true;
        break;
      }
    }
    if (filtered_out) continue;
    std::uint32_t row = account_row;
    if (spec.type == RowSpec::Type::Journal) {
      row = booking.journal_row;
    } else if (row_tags) {
      auto tag = row_tags->find(booking_id, line_nr);
      if (!tag) return std::unexpected(std::move(tag.error()));
      row = tag->value_or(untagged_row);
    }
    std::vector<std::int64_t>& cells = rows.cells(row);
    const std::string_view side = line.text(1);
    const std::int64_t factor = report_side_is(side, kReportDebit)    ? debit_factor
                                : report_side_is(side, kReportCredit) ? credit_factor
                                                                      : other_factor;
    std::int64_t cents = 100;
    if (!counts_lines) {
      if (factor == 0) continue;  // counts nothing, yet the row stands
      const std::string_view amount = line.text(amount_column);
      const auto parsed = report_line_cents(amount);
      if (!parsed) return std::unexpected(report_amount_fault(amount));
      cents = *parsed;
    }
    const std::int64_t contribution = factor * cents;
    for (const std::size_t position : date_classes[booking.date_class]) {
      if (__builtin_add_overflow(cells[position], contribution, &cells[position])) {
        return std::unexpected(
            storage::DomainError::storage("custom report: a cell leaves the amount range"));
      }
    }
  }
  return std::move(rows).finish();
}

}  // namespace

RowSql report_row_sql(const RowSpec& rows) {
  switch (rows.type) {
    case RowSpec::Type::Account:
      return {
          "LEFT JOIN ledger_accounts la ON la.company_id = tl.company_id AND "
          "la.id = tl.account_id",
          std::nullopt, "tl.account_id", "COALESCE(la.description, tl.account_id)"};
    case RowSpec::Type::Journal:
      return {"LEFT JOIN journals j ON j.company_id = t.company_id AND j.id = t.journal_id",
              std::nullopt, "t.journal_id", "COALESCE(j.description, t.journal_id)"};
    case RowSpec::Type::Dimension:
      return {
          "LEFT JOIN transaction_line_analysis tla_r ON tla_r.company_id = tl.company_id AND "
          "tla_r.transaction_id = tl.transaction_id AND tla_r.line_nr = tl.line_nr AND "
          "tla_r.dimension_id = ? LEFT JOIN analysis_values av_r ON "
          "av_r.company_id = tl.company_id AND av_r.id = tla_r.value_id",
          rows.dimension_id, "COALESCE(av_r.code, '(none)')", "COALESCE(av_r.name, '(geen tag)')"};
    case RowSpec::Type::AccountGroup:
      break;
  }
  const std::size_t level = std::clamp<std::size_t>(rows.level, 1, kAccountGroupPrefixes.size());
  return {"", std::nullopt, kAccountGroupPrefixes[level - 1], kAccountGroupPrefixes[level - 1]};
}

std::string_view measure_expression(ReportMeasure measure) {
  switch (measure) {
    case ReportMeasure::DebitMinusCredit:
      return "(CASE tl.debit_credit WHEN 'Debit' THEN 1 WHEN 'Credit' THEN -1 ELSE 0 END)";
    case ReportMeasure::CreditMinusDebit:
      return "(CASE tl.debit_credit WHEN 'Credit' THEN 1 WHEN 'Debit' THEN -1 ELSE 0 END)";
    case ReportMeasure::DebitTotal:
      return "(CASE tl.debit_credit WHEN 'Debit' THEN 1 ELSE 0 END)";
    case ReportMeasure::CreditTotal:
      return "(CASE tl.debit_credit WHEN 'Credit' THEN 1 ELSE 0 END)";
    case ReportMeasure::LineCount:
      break;
  }
  return "1";
}

storage::Result<ReportResult> run_custom_report(storage::Connection& db,
                                                std::string_view company_id,
                                                const ReportConfig& config,
                                                const core::Clock& clock) {
  if (auto checked = validate_report_config(config); !checked)
    return storage::fail(checked.error());
  const std::uint32_t start_month = journal::fiscal_year_start_month(db, company_id);
  const DateRange range = resolve_report_date_range(config, clock, start_month);
  const std::vector<ReportColumn> columns =
      build_report_columns(config.columns, range.from, range.to, clock, start_month);
  if (columns.size() > kMaxReportColumns) {
    return storage::fail(storage::DomainError::validation("error.report.too_many_columns"));
  }

  // Every read of the run in one snapshot, unless the caller holds one.
  std::optional<storage::Tx> snapshot;
  if (!db.in_transaction()) {
    auto begun = storage::Tx::begin(db, storage::Tx::Mode::Deferred);
    if (!begun) return storage::fail(begun.error());
    snapshot.emplace(std::move(*begun));
  }
  auto gathered = gather_report_rows(db, company_id, config, range, columns);
  if (!gathered) return storage::fail(gathered.error());

  ReportResult result;
  result.columns.reserve(columns.size());
  for (const ReportColumn& c : columns) result.columns.push_back(c.label);
  result.totals.assign(columns.size(), core::Decimal());
  result.rows.reserve(gathered->size());
  for (GatheredReportRow& g : *gathered) {
    ReportRow row{std::move(g.code), std::move(g.label),
                  std::vector<ReportCell>(columns.size(), core::Decimal())};
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].kind != ReportColumn::Kind::Value) continue;
      row.cells[i] = report_cents_decimal(g.cents[i]);
      result.totals[i] = result.totals[i]->checked_add(*row.cells[i]);
      if (!result.totals[i]) {
        return storage::fail(
            storage::DomainError::storage("custom report: a total leaves the amount range"));
      }
    }
    fill_report_computed_cells(row.cells, columns);
    result.rows.push_back(std::move(row));
  }
  fill_report_computed_cells(result.totals, columns);
  order_report_rows(result.rows, columns, config.sort);
  if (config.insights.enabled) {
    result.insights =
        compute_report_insights(config.columns, columns, result.rows, config.insights);
  }
  return result;
}

}  // namespace tallvane::custom_reports
