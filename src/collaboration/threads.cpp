/*
 * Keeps one question thread per booking in two tables: transaction_questions holds the messages,
 * transaction_question_threads one state row per company and booking. Posting writes both in one
 * transaction and creates or reopens the state row; resolving and reopening only change a row that
 * exists, and only for an accountant. The role comes from the group tables at the time of the
 * call. The three writers begin an Immediate transaction before they check anything in the
 * database, so what they checked still holds when they write, and a failed step returns before the
 * commit.
 */
#include "collaboration/threads.hpp"

#include <utility>

#include "core/text.hpp"
#include "storage/settings.hpp"

namespace tallvane::collaboration {

namespace {

using storage::DomainError;

// The company's own accountant groups, or the `Admin` group of company
// `default` (an installation administrator). Company ?1, user ?2, `default` ?3.
constexpr std::string_view kQuestionAccountantSql =
    "SELECT EXISTS (SELECT 1 FROM user_groups ug JOIN groups g "
    "ON g.company_id = ug.company_id AND g.id = ug.group_id "
    "WHERE ug.user_id = ?2 AND ((ug.company_id = ?1 AND g.name IN ('Admin', 'Boekhouder', 'Api')) "
    "OR (ug.company_id = ?3 AND g.name = 'Admin')))";

// The ids give the order of posting, and the column order is the field order in which
// read_question_thread fills QuestionMessage.
constexpr std::string_view kQuestionMessagesSql =
    "SELECT id, author_user_id, author_display_name, author_role, body, created_at "
    "FROM transaction_questions WHERE company_id = ?1 AND transaction_id = ?2 ORDER BY id ASC";

constexpr std::string_view kQuestionThreadStateSql =
    "SELECT status, last_message_at, last_message_by_role, resolved_at "
    "FROM transaction_question_threads WHERE company_id = ?1 AND transaction_id = ?2";

constexpr std::string_view kQuestionInsertMessageSql =
    "INSERT INTO transaction_questions (company_id, transaction_id, author_user_id, "
    "author_display_name, author_role, body, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// The first message inserts the row; a later one hits the conflict on company and booking and
// overwrites it, `excluded` being the values just offered. A message on a resolved thread
// therefore opens it again, and both resolved fields are cleared so that an open thread carries no
// trace of the earlier resolution. The conflict clause needs a unique key over exactly these two
// columns.
constexpr std::string_view kQuestionUpsertThreadSql =
    "INSERT INTO transaction_question_threads (company_id, transaction_id, status, "
    "last_message_at, last_message_by_role, resolved_by, resolved_at) "
    "VALUES (?1, ?2, 'open', ?3, ?4, NULL, NULL) "
    "ON CONFLICT(company_id, transaction_id) DO UPDATE SET status = 'open', "
    "last_message_at = excluded.last_message_at, "
    "last_message_by_role = excluded.last_message_by_role, resolved_by = NULL, "
    "resolved_at = NULL";

// The filter is one of these fixed texts, never text from a request.
constexpr std::string_view kQuestionThreadListHead =
    "SELECT th.transaction_id, th.status, th.last_message_at, th.last_message_by_role, "
    "th.resolved_at, t.date, t.description, t.journal_id, "
    "(SELECT COUNT(*) FROM transaction_questions q WHERE q.company_id = th.company_id "
    "AND q.transaction_id = th.transaction_id) AS msg_count "
    "FROM transaction_question_threads th LEFT JOIN transactions t "
    "ON t.company_id = th.company_id AND t.id = th.transaction_id WHERE th.company_id = ?1";
// The limit applies after the filter, so it keeps the 100 threads with the latest messages among
// those of the chosen status.
constexpr std::string_view kQuestionThreadListTail = " ORDER BY th.last_message_at DESC LIMIT 100";

// Each text continues the WHERE clause that ends kQuestionThreadListHead. Open leaves the switch
// and shares its text with the fallback, so an unexpected value narrows the list instead of
// showing everything.
std::string_view question_filter_sql(ThreadFilter filter) {
  switch (filter) {
    case ThreadFilter::Resolved:
      return " AND th.status = 'resolved'";
    case ThreadFilter::All:
      return "";
    case ThreadFilter::Open:
      break;
  }
  return " AND th.status = 'open'";
}

// Called inside the caller's write transaction, so the group membership cannot change between this
// check and the update that depends on it. A failed role query is passed on as its own error, not
// as a refusal.
storage::Result<void> require_question_accountant(storage::Connection& conn,
                                                  std::string_view company_id,
                                                  std::string_view user_id) {
  auto role = question_author_role(conn, company_id, user_id);
  if (!role) return std::unexpected(std::move(role.error()));
  if (*role != AuthorRole::Accountant) {
    return storage::fail(DomainError::access_denied("error.question.client_cannot_resolve"));
  }
  return {};
}

DomainError question_thread_not_found(std::int64_t transaction_id) {
  return DomainError::not_found("QuestionThread", std::to_string(transaction_id));
}

}  // namespace

// These words are stored with each message and thread, so changing one would leave older rows with
// the former word.
std::string_view author_role_text(AuthorRole role) {
  return role == AuthorRole::Accountant ? "accountant" : "client";
}

// A user without a matching group, or one that does not exist, is a Client and not an error.
// Membership of `Admin` in the `default` company makes an accountant in every company, while
// `Boekhouder` in `default` counts only for `default` itself.
storage::Result<AuthorRole> question_author_role(storage::Connection& conn,
                                                 std::string_view company_id,
                                                 std::string_view user_id) {
  auto row = conn.query_one(kQuestionAccountantSql, {std::string(company_id), std::string(user_id),
                                                     std::string(storage::kDefaultCompany)});
  if (!row) return std::unexpected(std::move(row.error()));
  // EXISTS yields one row holding 0 or 1; a missing row would also give the lesser role.
  return *row && (*row)->int64(0) != 0 ? AuthorRole::Accountant : AuthorRole::Client;
}

storage::Result<std::string> checked_question_body(std::string_view body) {
  std::string_view trimmed = core::trim(body);
  if (trimmed.empty()) return storage::fail(DomainError::validation("error.question.empty_body"));
  // Measured in bytes after trimming: blanks at the ends do not count, but an accented letter such
  // as "é" takes two bytes in UTF-8.
  if (trimmed.size() > kQuestionBodyMaxBytes) {
    return storage::fail(DomainError::validation("error.question.too_long"));
  }
  return std::string(trimmed);
}

// Does not check that the booking exists: an unknown booking and one without questions both give
// no messages and an unset thread.
storage::Result<QuestionThreadView> read_question_thread(storage::Connection& conn,
                                                         std::string_view company_id,
                                                         std::int64_t transaction_id) {
  const std::vector<storage::Value> key{std::string(company_id), transaction_id};
  auto rows = conn.query(kQuestionMessagesSql, key);
  if (!rows) return std::unexpected(std::move(rows.error()));
  QuestionThreadView view;
  view.messages.reserve(rows->size());
  for (const storage::Row& r : *rows) {
    view.messages.push_back(
        QuestionMessage{r.int64(0), r.str(1), r.str(2), r.str(3), r.str(4), r.str(5)});
  }
  auto state = conn.query_one(kQuestionThreadStateSql, key);
  if (!state) return std::unexpected(std::move(state.error()));
  if (*state) {
    const storage::Row& r = **state;
    // The role of the last message and the time of resolution stay optional, since an open thread
    // has no resolved_at.
    view.thread = QuestionThreadState{r.str(0), r.str(1), r.text(2), r.text(3)};
  }
  return view;
}

storage::Result<PostedQuestion> post_question_message(
    storage::Connection& conn, std::string_view company_id, std::int64_t transaction_id,
    std::string_view user_id, std::string_view body, const core::Timestamp& now) {
  // Checked before the transaction begins, so a rejected text never takes the write lock.
  auto text = checked_question_body(body);
  if (!text) return std::unexpected(std::move(text.error()));
  // The booking, the author's name and role are read under the same write
  // lock as the insert, so they hold for the message as stored.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The company is part of the condition, so another company's booking id is reported as not found
  // and gets no message.
  auto booking = conn.query_one("SELECT 1 FROM transactions WHERE company_id = ?1 AND id = ?2",
                                {std::string(company_id), transaction_id});
  if (!booking) return std::unexpected(std::move(booking.error()));
  if (!*booking) {
    return storage::fail(DomainError::not_found("Transaction", std::to_string(transaction_id)));
  }
  auto name_row =
      conn.query_one("SELECT display_name FROM users WHERE id = ?1", {std::string(user_id)});
  if (!name_row) return std::unexpected(std::move(name_row.error()));
  // Empty both when the user row is missing and when its display name is NULL; the insert then
  // stores the user id as the name. The name is copied into the message, so a later rename leaves
  // old messages as they were.
  std::optional<std::string> name = *name_row ? (*name_row)->text(0) : std::nullopt;
  auto role = question_author_role(conn, company_id, user_id);
  if (!role) return std::unexpected(std::move(role.error()));

  // The id is filled in after the insert. The time is formatted once, so the message's created_at
  // and the thread's last_message_at are the same text.
  PostedQuestion posted{0, *role, now.to_rfc3339()};
  const std::string role_text(author_role_text(*role));
  auto inserted = conn.execute(kQuestionInsertMessageSql,
                               {std::string(company_id), transaction_id, std::string(user_id),
                                name ? std::move(*name) : std::string(user_id), role_text,
                                std::move(*text), posted.created_at});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Must be read before the thread statement, which can insert a row of its own and so change the
  // last row id of the connection.
  posted.id = conn.last_insert_rowid();
  auto thread = conn.execute(kQuestionUpsertThreadSql, {std::string(company_id), transaction_id,
                                                        posted.created_at, role_text});
  if (!thread) return std::unexpected(std::move(thread.error()));
  // The message counts as posted only once the commit succeeds; until then neither table keeps a
  // change.
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  return posted;
}

// Matches exactly. An absent or unknown status falls back to the open threads, so seeing the
// resolved ones takes an explicit "resolved" or "all".
ThreadFilter thread_filter_of(std::optional<std::string_view> status) {
  if (status == "resolved") return ThreadFilter::Resolved;
  if (status == "all") return ThreadFilter::All;
  return ThreadFilter::Open;
}

storage::Result<std::vector<QuestionThreadItem>> list_question_threads(storage::Connection& conn,
                                                                       std::string_view company_id,
                                                                       ThreadFilter filter) {
  // Only fixed texts are joined here; the company is bound as a parameter.
  std::string sql(kQuestionThreadListHead);
  sql += question_filter_sql(filter);
  sql += kQuestionThreadListTail;
  auto rows = conn.query(sql, {std::string(company_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<QuestionThreadItem> items;
  items.reserve(rows->size());
  // The booking's date, description and journal are optional because the LEFT JOIN keeps a thread
  // whose booking is gone and yields NULL for them. The indexes follow the SELECT list, with the
  // message count last at 8.
  for (const storage::Row& r : *rows) {
    items.push_back(QuestionThreadItem{r.int64(0), r.str(1), r.str(2), r.text(3), r.text(4),
                                       r.text(5), r.text(6), r.text(7), r.int64(8)});
  }
  return items;
}

storage::Result<std::string> resolve_question_thread(storage::Connection& conn,
                                                     std::string_view company_id,
                                                     std::int64_t transaction_id,
                                                     std::string_view user_id,
                                                     const core::Timestamp& now) {
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Comes before the update, so a client gets the refusal whether or not the thread exists.
  if (auto ok = require_question_accountant(conn, company_id, user_id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::string resolved_at = now.to_rfc3339();
  // The current status is not tested: resolving a resolved thread succeeds and replaces the
  // earlier user and time.
  auto changed = conn.execute(
      "UPDATE transaction_question_threads SET status = 'resolved', resolved_by = ?1, "
      "resolved_at = ?2 WHERE company_id = ?3 AND transaction_id = ?4",
      {std::string(user_id), resolved_at, std::string(company_id), transaction_id});
  if (!changed) return std::unexpected(std::move(changed.error()));
  // No changed row means the booking has no state row, which is the case until its first message
  // is posted.
  if (*changed == 0) return storage::fail(question_thread_not_found(transaction_id));
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  return resolved_at;
}

// Mirrors resolve_question_thread but leaves the last-message fields alone, so the thread keeps
// its place in the list. On a thread that is already open it succeeds with the same values. A
// client cannot call this with success, yet posting a message reopens the thread too.
storage::Result<void> reopen_question_thread(storage::Connection& conn, std::string_view company_id,
                                             std::int64_t transaction_id,
                                             std::string_view user_id) {
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto ok = require_question_accountant(conn, company_id, user_id); !ok) return ok;
  auto changed = conn.execute(
      "UPDATE transaction_question_threads SET status = 'open', resolved_by = NULL, "
      "resolved_at = NULL WHERE company_id = ?1 AND transaction_id = ?2",
      {std::string(company_id), transaction_id});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return storage::fail(question_thread_not_found(transaction_id));
  // The commit's own result is the answer, so a failed commit reaches the caller as an error.
  return tx->commit();
}

}  // namespace tallvane::collaboration
