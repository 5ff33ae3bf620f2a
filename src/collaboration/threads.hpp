// question threads — a flat, chronological list of messages per booking
// between a company's clients and its accountants, with one state row per
// booking (open or resolved). Tables `transaction_questions` (messages,
// only ever appended) and `transaction_question_threads` (state).
//
// Who writes as what is decided per company: an accountant there is a member
// of that company's own `Admin`, `Boekhouder` or `Api` group, or an
// installation administrator; anyone else is a client there. Only an
// accountant there resolves or reopens a thread. Which caller may read or
// post at all is the route's permission check, made before these run.
// Time stamps are the server's RFC 3339 text of the instant given
// ("…+00:00"), one text per post for the message and its thread.
// Thread-safety: stateless; each call works on the caller's connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.hpp"
#include "storage/db.hpp"

namespace tallvane::collaboration {

// The longest message body, in bytes of UTF-8 after trimming.
inline constexpr std::size_t kQuestionBodyMaxBytes = 4000;

enum class AuthorRole { Client, Accountant };
// "client" or "accountant".
std::string_view author_role_text(AuthorRole role);

// The role `user_id` writes with in `company_id`. A failing read is an error,
// never a silent "client".
storage::Result<AuthorRole> question_author_role(storage::Connection& conn,
                                                 std::string_view company_id,
                                                 std::string_view user_id);

// The body as stored: Unicode white space trimmed at both ends. Refusals:
// Validation "error.question.empty_body" (nothing left) and
// "error.question.too_long" (over kQuestionBodyMaxBytes bytes).
storage::Result<std::string> checked_question_body(std::string_view body);

struct QuestionMessage {
  std::int64_t id = 0;
  std::string author_user_id;
  std::string author_display_name;
  std::string author_role;
  std::string body;
  std::string created_at;
};

struct QuestionThreadState {
  std::string status;  // "open" or "resolved"
  std::string last_message_at;
  std::optional<std::string> last_message_by_role;
  std::optional<std::string> resolved_at;
};

// A booking's messages in ascending id and its state row (none before the
// first post). The booking itself is not looked up.
struct QuestionThreadView {
  std::vector<QuestionMessage> messages;
  std::optional<QuestionThreadState> thread;
};
storage::Result<QuestionThreadView> read_question_thread(storage::Connection& conn,
                                                         std::string_view company_id,
                                                         std::int64_t transaction_id);

struct PostedQuestion {
  std::int64_t id = 0;
  AuthorRole role = AuthorRole::Client;
  std::string created_at;
};

// Appends a message by `user_id` to the booking's thread and leaves the
// thread open (a resolved one is reopened, its resolver cleared). The body is
// checked first (checked_question_body); a booking that is not the
// company's: NotFound "Transaction" with the id. The display name is the
// user's `display_name` at the time (the user id when there is none). The
// message and the thread row are written in one transaction, or neither.
storage::Result<PostedQuestion> post_question_message(
    storage::Connection& conn, std::string_view company_id, std::int64_t transaction_id,
    std::string_view user_id, std::string_view body, const core::Timestamp& now);

// Which threads the list shows: exactly "resolved" or "all" choose those;
// anything else, also none, lists the open ones.
enum class ThreadFilter { Open, Resolved, All };
ThreadFilter thread_filter_of(std::optional<std::string_view> status);

struct QuestionThreadItem {
  std::int64_t transaction_id = 0;
  std::string status;
  std::string last_message_at;
  std::optional<std::string> last_message_by_role;
  std::optional<std::string> resolved_at;
  // The booking's, none when no booking of the company matches any more.
  std::optional<std::string> tx_date;
  std::optional<std::string> tx_description;
  std::optional<std::string> journal_id;
  std::int64_t msg_count = 0;
};

inline constexpr std::size_t kQuestionThreadListLimit = 100;

// The company's threads of the filter, latest message first, at most
// kQuestionThreadListLimit.
storage::Result<std::vector<QuestionThreadItem>> list_question_threads(storage::Connection& conn,
                                                                       std::string_view company_id,
                                                                       ThreadFilter filter);

// Marks the booking's thread resolved by `user_id` at `now`; returns the
// stored `resolved_at`. Reopening sets it open and clears the resolver.
// Both need the accountant role in the company (else AccessDenied
// "error.question.client_cannot_resolve"), checked before anything else, and
// a thread (else NotFound "QuestionThread" with the booking id): a booking
// without messages has nothing to resolve.
storage::Result<std::string> resolve_question_thread(storage::Connection& conn,
                                                     std::string_view company_id,
                                                     std::int64_t transaction_id,
                                                     std::string_view user_id,
                                                     const core::Timestamp& now);
storage::Result<void> reopen_question_thread(storage::Connection& conn, std::string_view company_id,
                                             std::int64_t transaction_id, std::string_view user_id);

}  // namespace tallvane::collaboration
