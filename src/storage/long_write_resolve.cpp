// An administrator's resolve of a stopped long write: in slices, whole as
// seen from outside (the registration stands to the last slice), and taken
// up again where it stopped after a kill. Each record another write changed
// is kept whole with what it names, every other record set back; a kept
// booking must be whole, balanced and finished (settle_kept_bookings), else
// it is removed on request (its number given up) or the resolve is refused
// naming it.
#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "storage/company_build.hpp"
#include "storage/long_write.hpp"
#include "storage/long_write_internal.hpp"
#include "storage/seed_permissions.hpp"
#include "storage/seed_settings.hpp"
#include "storage/sequences.hpp"
#include "storage/settings.hpp"
#include "storage/sql_identifier.hpp"
#include "storage/transactions_repo.hpp"

namespace tallvane::storage::long_write_detail {

namespace {

// Removes booking `id` whole: every row that hangs on it, then its header,
// which must take nothing else with it. Returns false when another row
// (one another write made) still names it, and rolls its own part back.
Result<bool> remove_booking_whole(Connection& conn, const std::vector<RecordColumn>& columns,
                                  std::string_view company, std::int64_t id) {
  if (auto begun = conn.execute("SAVEPOINT long_write_remove_booking"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  const auto undone = [&conn]() {
    (void)conn.execute("ROLLBACK TO long_write_remove_booking");
    (void)conn.execute("RELEASE long_write_remove_booking");
  };
  const std::vector<Value> key{std::string(company), id};
  for (const RecordColumn& c : columns) {
    if (!c.owned || c.target != "transactions") continue;
    auto gone = conn.execute(fmt::format("DELETE FROM {} WHERE company_id = ?1 AND {} = ?2",
                                         quote_identifier(c.table), quote_identifier(c.column)),
                             key);
    if (!gone) {
      undone();
      return std::unexpected(std::move(gone.error()));
    }
  }
  auto alone =
      delete_alone(conn, "DELETE FROM transactions WHERE company_id = ?1 AND id = ?2", key);
  if (!alone || !*alone) {
    undone();
    if (!alone) return std::unexpected(std::move(alone.error()));
    return false;
  }
  if (auto released = conn.execute("RELEASE long_write_remove_booking"); !released) {
    return std::unexpected(std::move(released.error()));
  }
  return true;
}

// A booking a resolve keeps as it stands must be whole: balanced, and
// finished (not a held booking the write made and never revealed: it counts
// nowhere, and a second run of the write would take it for done). Each
// kept booking that is not whole is removed whole where `choices` say so;
// else the resolve is refused naming the first, with what to ask instead.
// A removed booking is no longer kept, and its number is given up. Runs in
// the resolve's transaction, before it sets back anything.
Result<std::vector<std::int64_t>> settle_kept_bookings(Connection& conn, std::string_view id,
                                                       std::string_view company_of_write,
                                                       std::string_view kind,
                                                       const ResolveChoices& choices,
                                                       UndoState& state) {
  constexpr std::string_view kBooking = "transactions";
  auto kept = conn.query(
      "SELECT kk.root, json_extract(substr(kk.root, ?1), '$[0]'), json_extract(substr(kk.root, "
      "?1), '$[1]'), EXISTS (SELECT 1 FROM temp.long_write_rows AS l WHERE l.name = kk.root AND "
      "l.born = 1), t.is_posted, EXISTS (SELECT 1 FROM approval_requests AS a WHERE "
      "a.company_id = t.company_id AND a.transaction_id = t.id) FROM temp.long_write_kept AS kk "
      "JOIN transactions AS t ON t.company_id = json_extract(substr(kk.root, ?1), '$[0]') AND "
      "t.id = json_extract(substr(kk.root, ?1), '$[1]') WHERE substr(kk.root, 1, ?2) = ?3 "
      "ORDER BY kk.seq DESC",
      {static_cast<std::int64_t>(kBooking.size() + 1),
       static_cast<std::int64_t>(kBooking.size() + 1), std::string(kBooking) + "["});
  if (!kept) return std::unexpected(std::move(kept.error()));
  std::vector<std::int64_t> removed;
  std::optional<std::vector<RecordColumn>> columns;
  std::set<std::int64_t> asked(choices.remove_bookings.begin(), choices.remove_bookings.end());
  for (const Row& booking : *kept) {
    const std::string company = booking.str(1);
    const std::int64_t number = booking.int64(2);
    const bool unfinished = booking.int64(3) != 0 && booking.int64(4) == 0 && booking.int64(5) == 0;
    auto balances = booking_balances(conn, company, number);
    if (!balances) return std::unexpected(std::move(balances.error()));
    if (!unfinished && *balances) continue;
    const std::string_view reason = unfinished ? "unfinished" : "unbalanced";
    if (!asked.contains(number) && !(unfinished && choices.remove_unfinished) &&
        !choices.remove_not_whole) {
      return std::unexpected(DomainError::validation(fmt::format(
          "error.long_write.booking_not_whole|id={}&company_id={}&kind={}&transaction_id={}&"
          "reason={}&resolve_with=remove_booking={}",
          id, company, kind, number, reason, number)));
    }
    asked.erase(number);
    if (!columns) {
      auto read = record_columns(conn);
      if (!read) return std::unexpected(std::move(read.error()));
      columns = std::move(*read);
    }
    auto whole = remove_booking_whole(conn, *columns, company, number);
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (!*whole) {
      return std::unexpected(DomainError::validation(fmt::format(
          "error.long_write.booking_not_removable|id={}&company_id={}&kind={}&transaction_id={}",
          id, company, kind, number)));
    }
    if (auto freed =
            conn.execute("DELETE FROM temp.long_write_kept WHERE root = ?1", {booking.str(0)});
        !freed) {
      return std::unexpected(std::move(freed.error()));
    }
    state.booking_numbers.push_back(number);
    removed.push_back(number);
  }
  // Only a booking the resolve would refuse to keep is removed on request.
  if (!asked.empty()) {
    return std::unexpected(DomainError::validation(fmt::format(
        "error.long_write.booking_not_removable|id={}&company_id={}&kind={}&transaction_id={}", id,
        company_of_write, kind, *asked.begin())));
  }
  return removed;
}

// "journals [\"c\",\"M\"]": a record's root as the answer names it.
std::string record_display(std::string_view root) {
  const std::size_t key = root.find('[');
  if (key == std::string_view::npos) return std::string(root);
  return fmt::format("{} {}", root.substr(0, key), root.substr(key));
}

// After bookings were removed whole: the records kept only for being named
// by a kept record (a journal, relation, accounts the write made for a
// removed booking) that no kept record names any more go back to being set
// back, and so on. Returns the names of those the write made or changed.
Result<std::vector<std::string>> release_unnamed_records(Connection& conn) {
  std::vector<std::string> released;
  for (;;) {
    auto loose = conn.query(
        "SELECT k.root, EXISTS (SELECT 1 FROM temp.long_write_rows AS l WHERE l.root = k.root) "
        "FROM temp.long_write_kept AS k WHERE k.why = ?1 AND NOT EXISTS (SELECT 1 FROM "
        "temp.long_write_kept_by AS b JOIN temp.long_write_kept AS n ON n.root = b.by WHERE "
        "b.root = k.root AND b.by <> k.root)",
        {std::string(kKeptAsNamed)});
    if (!loose) return std::unexpected(std::move(loose.error()));
    if (loose->empty()) return released;
    for (const Row& r : *loose) {
      if (auto gone = conn.execute("DELETE FROM temp.long_write_kept WHERE root = ?1", {r.str(0)});
          !gone) {
        return std::unexpected(std::move(gone.error()));
      }
      if (r.int64(1) != 0) released.push_back(record_display(r.str(0)));
    }
  }
}

// What a resolve met: rows set back per table, and the rows it kept. Kept
// in long_write_resolves at each slice's commit, so the resolve that
// finishes a stopped one answers and audits the whole of it.
struct ResolveState {
  std::map<std::string, std::int64_t, std::less<>> set_back;
  std::int64_t kept = 0;
  std::vector<std::string> kept_names;  // the first kKeptNamesMost
  // The bookings removed whole, as the administrator asked.
  std::vector<std::int64_t> removed;
  // The records set back that the rule alone would have kept, the first
  // kKeptNamesMost: those only a removed booking named, a stopped year-end
  // close's periods opened again.
  std::vector<std::string> also_set_back;
  // The numbers of deleted bookings an older release kept here, one by one;
  // since, they are runs of rows of their own (long_write_resolve_numbers).
  std::vector<std::int64_t> legacy_numbers;
  // The undo record of many rows a slice ended inside (0: none), and how
  // many of its rows, in its order, are done: the record itself stays as
  // the write left it, so the next slice (or a resolve after a stop) goes
  // on with the same rows.
  std::int64_t record = 0;
  std::int64_t record_done = 0;
};

std::string resolve_state_json(const ResolveState& out) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  nlohmann::ordered_json set_back = nlohmann::ordered_json::object();
  for (const auto& [table, n] : out.set_back) set_back[table] = n;
  j["set_back"] = std::move(set_back);
  j["kept"] = out.kept;
  j["kept_names"] = out.kept_names;
  j["removed"] = out.removed;
  j["also_set_back"] = out.also_set_back;
  j["record"] = out.record;
  j["record_done"] = out.record_done;
  return j.dump();
}

Result<ResolveState> resolve_state_of(std::string_view text) {
  ResolveState out;
  try {
    const auto j = nlohmann::json::parse(text);
    for (const auto& [table, n] : j.at("set_back").items()) out.set_back[table] = n.get<std::int64_t>();
    out.kept = j.at("kept").get<std::int64_t>();
    out.kept_names = j.at("kept_names").get<std::vector<std::string>>();
    out.removed = j.at("removed").get<std::vector<std::int64_t>>();
    out.legacy_numbers = j.value("numbers", std::vector<std::int64_t>{});
    out.also_set_back = j.value("also_set_back", std::vector<std::string>{});
    // Absent where an older release saved it: it wrote the rest of a
    // record back as the record.
    out.record = j.value("record", std::int64_t{0});
    out.record_done = j.value("record_done", std::int64_t{0});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        DomainError::storage(fmt::format("the resolve's progress does not read: {}", e.what())));
  }
  return out;
}

Result<void> save_resolve_state(Connection& conn, std::string_view id, const ResolveState& out) {
  auto saved = conn.execute(
      "INSERT INTO long_write_resolves (write_id, state) VALUES (?1, ?2) ON CONFLICT (write_id) "
      "DO UPDATE SET state = excluded.state",
      {std::string(id), resolve_state_json(out)});
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

// Adds the booking numbers `numbers` to the runs resolve `id` has given up:
// each run of them merged with the stored runs it touches, a few index
// look-ups whatever the resolve gave up before.
Result<void> add_numbers_given_up(Connection& conn, std::string_view id,
                                  std::vector<std::int64_t> numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    std::int64_t first = numbers[i];
    std::int64_t last = numbers[j];
    i = j + 1;
    for (;;) {
      // The stored run that begins last at or before this one's end: the
      // only one that may touch it, the runs being apart.
      auto near = conn.query_one(
          "SELECT first, last FROM long_write_resolve_numbers WHERE write_id = ?1 AND first <= "
          "?2 ORDER BY first DESC LIMIT 1",
          {std::string(id), last + 1});
      if (!near) return std::unexpected(std::move(near.error()));
      if (!*near || (*near)->int64(1) + 1 < first) break;
      first = std::min(first, (*near)->int64(0));
      last = std::max(last, (*near)->int64(1));
      if (auto gone = conn.execute(
              "DELETE FROM long_write_resolve_numbers WHERE write_id = ?1 AND first = ?2",
              {std::string(id), (*near)->int64(0)});
          !gone) {
        return std::unexpected(std::move(gone.error()));
      }
    }
    if (auto put = conn.execute(
            "INSERT INTO long_write_resolve_numbers (write_id, first, last) VALUES (?1, ?2, ?3)",
            {std::string(id), first, last});
        !put) {
      return std::unexpected(std::move(put.error()));
    }
  }
  return {};
}

// The numbers resolve `id` gave up that the counter of `company` will not
// hand out again (it stands past them), as runs: "7", "2003-12348".
Result<std::vector<std::string>> numbers_given_up(Connection& conn, std::string_view id,
                                                  std::string_view company) {
  auto counter = conn.query_one("SELECT value FROM sequences WHERE company_id = ?1 AND name = ?2",
                                {std::string(company), std::string(kTransactionSequence)});
  if (!counter) return std::unexpected(std::move(counter.error()));
  const std::int64_t highest = *counter ? (*counter)->int64(0) : 0;
  auto runs = conn.query(
      "SELECT first, MIN(last, ?2) FROM long_write_resolve_numbers WHERE write_id = ?1 AND "
      "first <= ?2 ORDER BY first",
      {std::string(id), highest});
  if (!runs) return std::unexpected(std::move(runs.error()));
  std::vector<std::string> out;
  out.reserve(runs->size());
  for (const Row& run : *runs) {
    const std::int64_t first = run.int64(0);
    const std::int64_t last = run.int64(1);
    out.push_back(first == last ? std::to_string(first) : fmt::format("{}-{}", first, last));
  }
  return out;
}

// The slices of a resolve once it holds the write turn: where one may end
// (due, and the foreign keys hold) and how it ends, its progress saved and
// the keys' checks deferred again in the next.
class ResolveSlices {
 public:
  ResolveSlices(Connection& conn, WriteSlices& slices, std::string_view id, UndoState& state,
                ResolveState& out)
      : conn_(conn), slices_(slices), id_(id), state_(state), out_(out) {}

  Result<void> defer_keys() {
    if (auto deferred = conn_.execute("PRAGMA defer_foreign_keys = ON"); !deferred) {
      return std::unexpected(std::move(deferred.error()));
    }
    return {};
  }
  // The numbers of the bookings deleted since, into the progress.
  Result<void> take_numbers() {
    if (state_.booking_numbers.empty()) return {};
    auto added = add_numbers_given_up(conn_, id_, std::move(state_.booking_numbers));
    state_.booking_numbers.clear();
    return added;
  }
  bool may_end() const { return slices_.due() && !foreign_keys_unresolved(conn_); }
  // Commits the open slice with the progress and begins the next.
  Result<void> next() {
    if (auto saved = save_resolve_state(conn_, id_, out_); !saved) return saved;
    if (auto yielded = slices_.yield(); !yielded) return yielded;
    return defer_keys();
  }
  // The same, inside a record of many rows.
  Result<void> end_inside_record() {
    if (auto taken = take_numbers(); !taken) return taken;
    return next();
  }

 private:
  Connection& conn_;
  WriteSlices& slices_;
  std::string_view id_;
  UndoState& state_;
  ResolveState& out_;
};

constexpr std::size_t kKeptNamesMost = 200;

void note_kept_row(ResolveState& out, std::string_view table, std::string_view name) {
  ++out.kept;
  if (out.kept_names.size() < kKeptNamesMost) {
    out.kept_names.push_back(fmt::format("{} {}", table, name));
  }
}

// Sets back, of a record of a group of rows, each row still as the write
// left it, and keeps each other one: a row another write changed, or one
// whose deletion would take that write's rows with it. Row as in
// set_back_keyed_record.
// A record of many rows (a batch of a large write, thousands of rows) is
// worked through in parts of kGroupPart rows (of a booking's rows, to the
// end of the booking the last one is of), each reading only its own rows:
// where the slice may end (it is due, the keys hold), between two parts
// and so never inside one booking, how far the record came goes into `out`
// and the slice is committed and the next begun.
// The record is read once and never written back: a resolve that goes on
// after a stop skips the rows the saved progress counts as done.
constexpr std::size_t kGroupPart = 64;

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The elements of the JSON array `text`, each as its own text, in order
// (none where `text` is no array). A record of a bulk move holds 20,000
// rows in 1.7 MB: SQLite's json_each over it takes tens of milliseconds,
// longer than a slice may hold the turn; this a millisecond or so.
std::vector<std::string_view> json_array_elements(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size() && json_space(text[at])) ++at;
  if (at == text.size() || text[at] != '[') return out;
  int depth = 0;
  bool in_string = false;
  std::size_t begun = std::string_view::npos;
  for (++at; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (json_space(c)) continue;
    if (depth == 0 && (c == ',' || c == ']')) {
      if (begun != std::string_view::npos) {
        std::string_view element = text.substr(begun, at - begun);
        while (!element.empty() && json_space(element.back())) element.remove_suffix(1);
        out.push_back(element);
        begun = std::string_view::npos;
      }
      if (c == ']') break;
      continue;
    }
    if (begun == std::string_view::npos) begun = at;
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return out;
}

// The booking a row's key (company, booking number, ...) names; -1: none.
std::int64_t key_booking(std::string_view key) {
  const std::vector<std::string_view> parts = json_array_elements(key);
  if (parts.size() < 2) return -1;
  const std::string_view n = parts[1];
  std::int64_t number = -1;
  const auto [end, failed] = std::from_chars(n.data(), n.data() + n.size(), number);
  return failed == std::errc() && end == n.data() + n.size() ? number : -1;
}

Result<void> resolve_group_record(Connection& conn, std::string_view write_id, const Row& row,
                                  UndoState& state, ResolveState& out, ResolveSlices& run) {
  const std::string table_name = row.str(1);
  auto shape = state.shapes.of(conn, table_name);
  if (!shape) return std::unexpected(std::move(shape.error()));
  const TableShape& s = **shape;
  const std::string table = quote_identifier(table_name);
  const std::string digest_at = fmt::format("'$[{}]'", key_size(s));
  const bool inserted = row.is_null(2);
  const bool booking_rows = table_name == "transactions" || table_name == "transaction_lines";
  // The record's rows, in its order.
  const std::string record = row.str(5);
  const std::vector<std::string_view> entries = json_array_elements(record);
  const auto booking_of = [&entries](std::size_t at) { return key_booking(entries[at]); };
  const std::string part_sql = fmt::format(
      "SELECT j.value, r.rowid, {} IS json_extract(j.value, {}), {} FROM json_each(?1) AS j "
      "LEFT JOIN {} AS r ON {} ORDER BY j.key",
      digest_sql(s, "r."), digest_at,
      kept_row_sql(quote_literal(table_name) + " || json_remove(j.value, '$[#-1]')", "?2"), table,
      match_sql(s, "r.", "j.value"));
  const std::size_t first =
      out.record == row.int64(0)
          ? std::min(entries.size(),
                     static_cast<std::size_t>(std::max<std::int64_t>(0, out.record_done)))
          : 0;
  // A part of a booking's rows ends where a booking does, so that a slice
  // may end after any part: cut at a fixed count, a record whose bookings
  // lay across the cuts (two rows each, the first cut after a booking's
  // first row) ended a booking at no cut, and its slice went on to the
  // record's end, far past its budget.
  const auto part_end = [&](std::size_t from) {
    std::size_t to = std::min(entries.size(), from + kGroupPart);
    while (booking_rows && to < entries.size() && booking_of(to - 1) == booking_of(to)) ++to;
    return to;
  };
  for (std::size_t from = first, to = first; from < entries.size(); from = to) {
    if (from > first && run.may_end()) {
      out.record = row.int64(0);
      out.record_done = static_cast<std::int64_t>(from);
      if (auto ended = run.end_inside_record(); !ended) return ended;
    }
    to = part_end(from);
    std::string part = "[";
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) part += ",";
      part += entries[i];
    }
    part += "]";
    auto rows = conn.query(part_sql, {part, std::string(write_id)});
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const Row& entry : *rows) {
      if (entry.int64(3) != 0) {
        // Part of a record kept whole.
        note_kept_row(out, table_name, entry.str(0));
        continue;
      }
      const bool stands = !entry.is_null(1);
      if (!stands) {
        // Inserted and gone again: as before. Changed and gone: another's.
        if (!inserted) note_kept_row(out, table_name, entry.str(0));
        continue;
      }
      if (entry.int64(2) == 0) {
        note_kept_row(out, table_name, entry.str(0));
        continue;
      }
      const std::int64_t rowid = entry.int64(1);
      if (!inserted) {
        auto set = conn.execute(fmt::format("UPDATE {} SET {} = ?1 WHERE rowid = ?2", table,
                                            quote_identifier(row.str(2))),
                                {row.at(4), rowid});
        if (!set) return std::unexpected(std::move(set.error()));
        ++out.set_back[table_name];
        continue;
      }
      std::optional<std::int64_t> number;
      if (table_name == "transactions") {
        auto id = conn.query_one("SELECT id FROM transactions WHERE rowid = ?1", {rowid});
        if (!id) return std::unexpected(std::move(id.error()));
        if (*id) number = (*id)->int64(0);
      }
      if (auto begun = conn.execute("SAVEPOINT long_write_resolve_row"); !begun) {
        return std::unexpected(std::move(begun.error()));
      }
      auto alone =
          delete_alone(conn, fmt::format("DELETE FROM {} WHERE rowid = ?1", table), {rowid});
      if (!alone || !*alone) (void)conn.execute("ROLLBACK TO long_write_resolve_row");
      (void)conn.execute("RELEASE long_write_resolve_row");
      if (!alone) return std::unexpected(std::move(alone.error()));
      if (!*alone) {
        note_kept_row(out, table_name, entry.str(0));
        continue;
      }
      if (number) state.booking_numbers.push_back(*number);
      ++out.set_back[table_name];
    }
  }
  out.record = 0;
  out.record_done = 0;
  return {};
}

// `text` as a JSON string.
std::string long_write_json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The details of the resolve's audit row, as JSON text.
std::string resolve_details(std::string_view kind, std::string_view started_at,
                            std::string_view stopped, const ResolveState& out,
                            const std::vector<std::string>& given_up) {
  std::string set_back = "{";
  std::int64_t total = 0;
  for (const auto& [table, n] : out.set_back) {
    if (set_back.size() > 1) set_back += ",";
    set_back += fmt::format("{}:{}", long_write_json_text(table), n);
    total += n;
  }
  set_back += "}";
  std::string kept = "[";
  for (std::size_t i = 0; i < out.kept_names.size(); ++i) {
    if (i > 0) kept += ",";
    kept += long_write_json_text(out.kept_names[i]);
  }
  kept += "]";
  std::string removed = "[";
  for (std::size_t i = 0; i < out.removed.size(); ++i) {
    if (i > 0) removed += ",";
    removed += std::to_string(out.removed[i]);
  }
  removed += "]";
  std::string also = "[";
  for (std::size_t i = 0; i < out.also_set_back.size(); ++i) {
    if (i > 0) also += ",";
    also += long_write_json_text(out.also_set_back[i]);
  }
  also += "]";
  std::string numbers = "[";
  for (std::size_t i = 0; i < given_up.size(); ++i) {
    if (i > 0) numbers += ",";
    numbers += long_write_json_text(given_up[i]);
  }
  numbers += "]";
  return fmt::format(
      "{{\"kind\":{},\"started_at\":{},\"stopped\":{},\"rows_set_back\":{},"
      "\"set_back_by_table\":{},\"rows_kept\":{},\"kept\":{},\"removed_bookings\":{},"
      "\"numbers_given_up\":{},\"also_set_back\":{}}}",
      long_write_json_text(kind), long_write_json_text(started_at), long_write_json_text(stopped),
      total, set_back, out.kept, kept, removed, numbers, also);
}

}  // namespace

namespace {

// The company's booking-number counter at `number` at least.
Result<void> keep_counter_past(Connection& conn, std::string_view company, std::int64_t number) {
  auto kept = conn.execute(
      "INSERT INTO sequences (company_id, name, value) VALUES (?1, ?2, ?3) ON CONFLICT "
      "(company_id, name) DO UPDATE SET value = excluded.value WHERE excluded.value > value",
      {std::string(company), std::string(kTransactionSequence), number});
  if (!kept) return std::unexpected(std::move(kept.error()));
  return {};
}

}  // namespace

Result<void> ensure_resolve_tables(Connection& conn) {
  for (const char* sql :
       {"CREATE TABLE IF NOT EXISTS long_write_resolves (write_id TEXT PRIMARY KEY NOT NULL, "
        "state TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS long_write_resolve_kept (write_id TEXT NOT NULL, name TEXT "
        "NOT NULL, PRIMARY KEY (write_id, name))",
        "CREATE TABLE IF NOT EXISTS long_write_resolve_numbers (write_id TEXT NOT NULL, first "
        "INTEGER NOT NULL, last INTEGER NOT NULL, PRIMARY KEY (write_id, first))"}) {
    if (auto made = conn.execute(sql); !made) return std::unexpected(std::move(made.error()));
  }
  return {};
}

namespace {

// The TEMP tables of read_records go on every path: declared before the
// resolve's WriteSlices, they are dropped after its last commit, outside
// the write turn.
class RecordTables {
 public:
  explicit RecordTables(Connection& conn) : conn_(conn) {}
  RecordTables(const RecordTables&) = delete;
  RecordTables& operator=(const RecordTables&) = delete;
  ~RecordTables() { drop_record_tables(conn_); }

 private:
  Connection& conn_;
};

// The bookings the rows of undo record `row` belong to: of a booking's
// header or its lines (keyed by company, booking number, ...). Row as in
// set_back_record.
Result<std::set<std::int64_t>> record_bookings(Connection& conn, const Row& row) {
  std::set<std::int64_t> out;
  const std::string table = row.str(1);
  if (table != "transactions" && table != "transaction_lines") return out;
  if (row.is_null(6) || row.str(6) != kNamedByKey) return out;
  if (!row.is_null(5)) {
    // A record of many rows: split here, as the resolve of its rows does.
    const std::string record = row.str(5);
    for (const std::string_view key : json_array_elements(record)) {
      const std::int64_t booking = key_booking(key);
      if (booking >= 0) out.insert(booking);
    }
    return out;
  }
  auto ids = conn.query("SELECT json_extract(?1, '$[1]')",
                        {row.is_null(7) ? Value(Null{}) : row.at(7)});
  if (!ids) return std::unexpected(std::move(ids.error()));
  for (const Row& id : *ids) {
    if (!id.is_null(0)) out.insert(id.int64(0));
  }
  return out;
}

// Whether a slice may end between undo record `done` and the next one the
// resolve of `id` takes: not inside one booking, so no booking stands half
// set back between slices.
Result<bool> ends_between_bookings(Connection& conn, std::string_view id, const Row& done,
                                   const Row* next_read) {
  auto before = record_bookings(conn, done);
  if (!before) return std::unexpected(std::move(before.error()));
  if (before->empty()) return true;
  std::optional<Row> next;
  if (next_read != nullptr) {
    next = *next_read;
  } else {
    auto read = conn.query_one(
        "SELECT id, table_name, column_name, row_key, old_value, row_keys, named_by, row_name, "
        "left_digest FROM long_write_undo WHERE write_id = ?1 ORDER BY id DESC LIMIT 1",
        {std::string(id)});
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return true;
    next = std::move(**read);
  }
  auto after = record_bookings(conn, *next);
  if (!after) return std::unexpected(std::move(after.error()));
  return std::none_of(after->begin(), after->end(),
                      [&](std::int64_t booking) { return before->contains(booking); });
}

// The registration of `id` as a resolve reads it, with whether a resolve of
// it began already (and another process works on it now).
struct ResolveStart {
  std::string company;
  std::string kind;
  std::string started_at;
  std::string stopped;
  // The progress of a resolve begun before; none: a fresh one.
  std::optional<std::string> progress;
};

Result<ResolveStart> read_resolve_start(Connection& conn, std::string_view id) {
  auto registered = conn.query_one(
      fmt::format("SELECT w.company, w.kind, w.started_at, w.stopped, w.owner, w.beat_at, {}, "
                  "p.state FROM long_writes AS w LEFT JOIN long_write_resolves AS p ON "
                  "p.write_id = w.id WHERE w.id = ?1",
                  kNowMillisSql),
      {std::string(id)});
  if (!registered) return std::unexpected(std::move(registered.error()));
  if (!*registered) {
    return std::unexpected(DomainError::not_found("LongWrite", std::string(id)));
  }
  const Row& r = **registered;
  ResolveStart out;
  out.company = r.str(0);
  out.kind = r.str(1);
  out.started_at = r.str(2);
  // Not stopped; or being resolved by another process now.
  if (r.is_null(3) || (!r.is_null(7) && runs_elsewhere(r, 4, 5, r.int64(6)))) {
    return std::unexpected(DomainError::validation(fmt::format(
        "error.long_write.not_stopped|id={}&company_id={}&kind={}", id, out.company, out.kind)));
  }
  out.stopped = r.str(3);
  if (!r.is_null(7)) out.progress = r.str(7);
  return out;
}

void note_also_set_back(ResolveState& out, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (out.also_set_back.size() >= kKeptNamesMost) break;
    out.also_set_back.push_back(name);
  }
}

// A year-end close's kind: its bookings go in its last short transaction,
// so a stopped one has closed the year's periods and booked nothing.
constexpr std::string_view kYearEndCloseKind = "year_end_close";

// Opens again each period a stopped year-end close closed whose record the
// resolve keeps (another write changed a period of the year): kept as it
// stands, the year would stay closed without its result and opening
// bookings. Only the status goes back, to what it was before the close, and
// only where it is still closed: what the other write changed stays. The
// close can then be run again whole. Returns the periods opened.
Result<std::vector<std::string>> open_closed_periods_again(Connection& conn, std::string_view id) {
  // The period as it was before the close: its oldest image.
  auto closed = conn.query(
      "SELECT p.rowid, u.row_name, json_extract(u.old_value, '$.status') FROM long_write_undo "
      "AS u JOIN fiscal_periods AS p ON p.company_id = json_extract(u.row_name, '$[0]') AND "
      "p.fiscal_year = json_extract(u.row_name, '$[1]') AND p.period_number = "
      "json_extract(u.row_name, '$[2]') WHERE u.write_id = ?1 AND u.table_name = "
      "'fiscal_periods' AND u.named_by = ?2 AND u.column_name = ?3 AND u.id = (SELECT MIN(v.id) "
      "FROM long_write_undo AS v WHERE v.write_id = ?1 AND v.table_name = 'fiscal_periods' AND "
      "v.row_name = u.row_name) AND p.status = 'Closed' AND json_extract(u.old_value, "
      "'$.status') IS NOT 'Closed' AND " +
          kept_row_sql("'fiscal_periods' || u.row_name", "?1") + " ORDER BY u.row_name",
      {std::string(id), std::string(kNamedByKey), std::string(kWholeRow)});
  if (!closed) return std::unexpected(std::move(closed.error()));
  std::vector<std::string> out;
  for (const Row& period : *closed) {
    if (auto opened = conn.execute("UPDATE fiscal_periods SET status = ?2 WHERE rowid = ?1",
                                   {period.int64(0), period.str(2)});
        !opened) {
      return std::unexpected(std::move(opened.error()));
    }
    out.push_back("fiscal_periods " + period.str(1));
  }
  return out;
}

// The read phase: the registration as it stands and, for a fresh resolve,
// the write's records, read into this connection's TEMP tables only: no
// write turn is held while a large write's rows are looked through.
Result<ResolveStart> read_resolve_phase(Connection& conn, std::string_view id,
                                        const ResolveChoices& choices, UndoState& state) {
  conn.set_temp_writes_only(true);
  struct TempWritesOnly {
    Connection& c;
    ~TempWritesOnly() { c.set_temp_writes_only(false); }
  } temp_only{conn};
  auto tx = Tx::begin(conn, Tx::Mode::Deferred);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto start = read_resolve_start(conn, id);
  if (!start) return std::unexpected(std::move(start.error()));
  if (!start->progress) {
    // Which kept record names which, where bookings may be removed.
    const bool may_remove =
        !choices.remove_bookings.empty() || choices.remove_unfinished || choices.remove_not_whole;
    auto records = read_records(conn, id, start->company, state.shapes, true, may_remove);
    if (!records) return std::unexpected(std::move(records.error()));
    // The rows of the records kept whole, found here: the join over every
    // row of a large write took the first slice 65 ms past its budget.
    if (auto found = conn.execute(
            "CREATE TEMP TABLE long_write_kept_rows AS SELECT l.name, l.root FROM "
            "temp.long_write_rows AS l JOIN temp.long_write_kept AS kk ON kk.root = l.root");
        !found) {
      return std::unexpected(std::move(found.error()));
    }
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return start;
}

// The first slice's decisions, the write turn taken: the registration read
// again (as the read phase read it, unless another resolve began or ended
// meanwhile) and owned by this process. A fresh resolve settles the kept
// bookings and names every row it keeps; one that goes on after a stop
// takes up its saved progress, whatever it is asked now.
Result<ResolveStart> take_up_resolve(Connection& conn, ResolveSlices& run, std::string_view id,
                                     const ResolveStart& read, const ResolveChoices& choices,
                                     UndoState& state, ResolveState& out) {
  auto start = read_resolve_start(conn, id);
  if (!start) return std::unexpected(std::move(start.error()));
  if (start->progress.has_value() != read.progress.has_value()) {
    return std::unexpected(DomainError::validation(fmt::format(
        "error.long_write.not_stopped|id={}&company_id={}&kind={}", id, start->company,
        start->kind)));
  }
  if (auto taken = conn.execute("UPDATE long_writes SET owner = ?2 WHERE id = ?1",
                                {std::string(id), this_process_owner()});
      !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  if (auto deferred = run.defer_keys(); !deferred) return std::unexpected(deferred.error());
  if (start->progress) {
    auto saved = resolve_state_of(*start->progress);
    if (!saved) return std::unexpected(std::move(saved.error()));
    out = std::move(*saved);
    state.booking_numbers = std::move(out.legacy_numbers);
    out.legacy_numbers.clear();
  } else {
    auto removed = settle_kept_bookings(conn, id, start->company, start->kind, choices, state);
    if (!removed) return std::unexpected(std::move(removed.error()));
    out.removed = std::move(*removed);
    if (!out.removed.empty()) {
      auto released = release_unnamed_records(conn);
      if (!released) return std::unexpected(std::move(released.error()));
      note_also_set_back(out, *released);
    }
    // Every row of a record kept whole, by name: the later slices (and a
    // resolve that goes on after a stop) keep exactly these.
    if (auto named = conn.execute(
            "INSERT OR IGNORE INTO long_write_resolve_kept (write_id, name) SELECT ?1, l.name "
            "FROM temp.long_write_kept_rows AS l JOIN temp.long_write_kept AS kk ON kk.root = "
            "l.root",
            {std::string(id)});
        !named) {
      return std::unexpected(std::move(named.error()));
    }
    if (start->kind == kYearEndCloseKind) {
      auto opened = open_closed_periods_again(conn, id);
      if (!opened) return std::unexpected(std::move(opened.error()));
      note_also_set_back(out, *opened);
    }
  }
  if (auto taken = run.take_numbers(); !taken) return std::unexpected(taken.error());
  if (auto saved = save_resolve_state(conn, id, out); !saved) {
    return std::unexpected(saved.error());
  }
  return start;
}

// Each undo record read when it is taken up: a large write's records hold
// thousands of rows each, not to be read a few hundred at a time.
Result<Row> read_undo_record(Connection& conn, std::string_view id, std::int64_t undo_id) {
  auto read = conn.query_one(
      "SELECT id, table_name, column_name, row_key, old_value, row_keys, named_by, row_name, "
      "left_digest FROM long_write_undo WHERE id = ?1",
      {undo_id});
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) {
    return std::unexpected(DomainError::storage(
        fmt::format("the undo record {} of long write '{}' went during its resolve", undo_id, id)));
  }
  return std::move(**read);
}

// The record loop: every undo record of the write, newest first, each row
// still as the write left it set back and each other one kept, the record
// deleted in the slice that dealt with it. A slice ends where the keys hold
// and between bookings, inside a record of many rows too
// (resolve_group_record), with how far it came.
Result<void> resolve_records(Connection& conn, ResolveSlices& run, std::string_view id,
                             UndoState& state, ResolveState& out) {
  constexpr std::int64_t kRead = 256;
  for (;;) {
    auto ids =
        conn.query("SELECT id FROM long_write_undo WHERE write_id = ?1 ORDER BY id DESC LIMIT ?2",
                   {std::string(id), kRead});
    if (!ids) return std::unexpected(std::move(ids.error()));
    std::optional<Row> next;
    for (std::size_t at = 0; at < ids->size(); ++at) {
      std::optional<Row> taken = std::move(next);
      next.reset();
      if (!taken) {
        auto read = read_undo_record(conn, id, (*ids)[at].int64(0));
        if (!read) return std::unexpected(std::move(read.error()));
        taken = std::move(*read);
      }
      const Row& row = *taken;
      const bool keyed = !row.is_null(6) && row.str(6) == kNamedByKey;
      if (keyed && !row.is_null(5)) {
        auto resolved = resolve_group_record(conn, id, row, state, out, run);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
      } else if (keyed && !row.is_null(7) && kept_single_row(conn, id, row)) {
        note_kept_row(out, row.str(1), row.str(7));
      } else {
        state.stopped.reset();
        auto undone = set_back_record(conn, row, state);
        if (!undone) return std::unexpected(std::move(undone.error()));
        if (*undone) {
          ++out.set_back[row.str(1)];
        } else {
          note_kept_row(out, row.str(1),
                        row.is_null(7) ? std::to_string(row.int64(3)) : row.str(7));
        }
      }
      if (auto taken = run.take_numbers(); !taken) return std::unexpected(taken.error());
      if (auto dropped = conn.execute("DELETE FROM long_write_undo WHERE id = ?1", {row.int64(0)});
          !dropped) {
        return std::unexpected(std::move(dropped.error()));
      }
      // A slice ends where the keys hold and between bookings, with how far
      // it came.
      if (!run.may_end()) continue;
      if (at + 1 < ids->size()) {
        auto read = read_undo_record(conn, id, (*ids)[at + 1].int64(0));
        if (!read) return std::unexpected(std::move(read.error()));
        next = std::move(*read);
      }
      auto between = ends_between_bookings(conn, id, row, next ? &*next : nullptr);
      if (!between) return std::unexpected(std::move(between.error()));
      if (!*between) continue;
      if (auto ended = run.next(); !ended) return std::unexpected(ended.error());
    }
    if (static_cast<std::int64_t>(ids->size()) < kRead) break;
  }
  return {};
}

// The last slice: the booking-number counter kept past every booking that
// stays and every number given up, the audit row by `user_id`, the
// resolve's progress and the registration deleted, and its commit.
Result<ResolvedLongWrite> finish_resolve(Connection& conn, WriteSlices& slices, std::string_view id,
                                         std::string_view user_id, const ResolveStart& start,
                                         const ResolveState& out) {
  ResolvedLongWrite done;
  done.id = std::string(id);
  done.company = start.company;
  done.kind = start.kind;
  if (auto counted = keep_counter_past_bookings(conn, done.company); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  // A booking removed on request gives up its number: the counter never
  // hands it out again, whatever the write's own numbering set back.
  if (!out.removed.empty()) {
    const std::int64_t highest = *std::max_element(out.removed.begin(), out.removed.end());
    if (auto kept = keep_counter_past(conn, done.company, highest); !kept) {
      return std::unexpected(kept.error());
    }
  }
  auto given_up = numbers_given_up(conn, id, done.company);
  if (!given_up) return std::unexpected(std::move(given_up.error()));
  done.numbers_given_up = std::move(*given_up);
  for (const auto& [table, n] : out.set_back) done.rows_set_back += n;
  done.rows_kept = out.kept;
  done.kept = out.kept_names;
  done.removed_bookings = out.removed;
  done.also_set_back = out.also_set_back;
  done.set_back_by_table.assign(out.set_back.begin(), out.set_back.end());
  // The installation's own write (rates, currencies) is no company's: its
  // trail is the installation's, under the default company.
  const std::string audited_company =
      done.company == kInstallationLongWrite ? std::string(kDefaultCompany) : done.company;
  auto audited = conn.execute(
      "INSERT INTO audit_log (company_id, user_id, action, entity_type, entity_id, details) "
      "VALUES (?1, ?2, 'long_write_resolved', 'long_write', ?3, ?4)",
      {audited_company, user_id.empty() ? Value(Null{}) : Value(std::string(user_id)), done.id,
       resolve_details(done.kind, start.started_at, start.stopped, out, done.numbers_given_up)});
  if (!audited) return std::unexpected(std::move(audited.error()));
  for (const char* sql : {"DELETE FROM long_write_resolve_kept WHERE write_id = ?1",
                          "DELETE FROM long_write_resolve_numbers WHERE write_id = ?1",
                          "DELETE FROM long_write_resolves WHERE write_id = ?1",
                          "DELETE FROM long_writes WHERE id = ?1"}) {
    if (auto gone = conn.execute(sql, {std::string(id)}); !gone) {
      return std::unexpected(std::move(gone.error()));
    }
  }
  slices.ends_long_write();
  if (auto finished = slices.finish(); !finished) return std::unexpected(finished.error());
  return done;
}

}  // namespace

// Finishes the stopped write `id` in slices, so other companies' writers
// take their turn in between, while the registration stands to the last
// one: the company's reads and writes stay refused, and nobody sees the
// resolve half done. Its decisions are read without the write turn
// (read_resolve_phase) and written in the first slice (take_up_resolve:
// the kept bookings settled by settle_kept_bookings, the rows kept named in
// long_write_resolve_kept); then each record newest first
// (resolve_records), how far it came saved at each commit. A resolve
// stopped between slices (a kill, a failure) leaves the write stopped and
// its progress standing: the next resolve goes on from there with the same
// decisions, whatever it is asked, so the outcome is the same whole
// records. The last slice (finish_resolve) keeps the counter and writes the
// audit row. REQUIRES: no transaction open on `conn`.
Result<ResolvedLongWrite> resolve_in(Connection& conn, std::string_view id,
                                     std::string_view user_id, const ResolveChoices& choices) {
  if (auto made = ensure_resolve_tables(conn); !made) return std::unexpected(made.error());
  // The TEMP tables stay until the resolve is done: for a large write,
  // dropping their hundreds of thousands of rows took the first slice far
  // past its budget while it held the write turn; dropped after the last
  // commit it holds nobody up.
  const RecordTables record_tables(conn);
  UndoState state;
  auto read = read_resolve_phase(conn, id, choices, state);
  if (!read) return std::unexpected(std::move(read.error()));
  auto slices = WriteSlices::begin(conn);
  if (!slices) return std::unexpected(std::move(slices.error()));
  if (auto owned = slices->own_long_write(std::string(id)); !owned) {
    return std::unexpected(owned.error());
  }
  ResolveState out;
  ResolveSlices run(conn, *slices, id, state, out);
  auto start = take_up_resolve(conn, run, id, *read, choices, state, out);
  if (!start) return std::unexpected(std::move(start.error()));
  if (auto resolved = resolve_records(conn, run, id, state, out); !resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  return finish_resolve(conn, *slices, id, user_id, *start, out);
}

}  // namespace tallvane::storage::long_write_detail

namespace tallvane::storage {

Result<ResolvedLongWrite> resolve_stopped_long_write(Pool& pool, std::string_view id,
                                                     std::string_view user_id,
                                                     std::vector<std::int64_t> remove_bookings) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(std::move(conn.error()));
  // A resolve or a sweep of this process working on it now.
  const auto working = ActiveCompanyBuild::claim(std::string(id));
  if (!working) {
    return std::unexpected(
        DomainError::validation(fmt::format("error.long_write.not_stopped|id={}", id)));
  }
  long_write_detail::ResolveChoices choices;
  choices.remove_bookings = std::move(remove_bookings);
  auto resolved = long_write_detail::resolve_in(**conn, id, user_id, choices);
  if (!resolved) return resolved;
  auto& log = core::log::get("tallvane::storage");
  log.info("Resolved the stopped {} of company '{}' (long write '{}'): {} rows set back, {} kept",
           resolved->kind, resolved->company, resolved->id, resolved->rows_set_back,
           resolved->rows_kept);
  // What start-up's seeding left out while the registration stood, for
  // companies that are there: the catalogue's rows belong to company
  // `default`, which a database the start never seeded lacks (the start
  // seeds it first), and a company the resolve took away gets no groups.
  const auto exists = [&](std::string_view company) {
    auto row = (*conn)->query_one("SELECT 1 FROM companies WHERE id = ?1", {std::string(company)});
    return row && *row;
  };
  if (exists(kDefaultCompany)) {
    if (auto seeded = seed_settings(**conn); !seeded) {
      log.warn("Could not seed the settings after the resolve: {}", seeded.error().display());
    }
  }
  if (resolved->company == kInstallationLongWrite || !exists(resolved->company)) return resolved;
  if (auto seeded = seed_company_groups(**conn, resolved->company); !seeded) {
    log.warn("Could not seed the groups of company '{}' after the resolve: {}", resolved->company,
             seeded.error().display());
  }
  return resolved;
}

}  // namespace tallvane::storage
