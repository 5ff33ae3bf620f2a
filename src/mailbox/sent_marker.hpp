// The marker a system mail leaves in its company's settings once it went
// out (`weekly_summary_last_sent_at`, "ob_deadline_notified_{year}_Q{q}"),
// so that no later pass mails again. A long write of the company that began
// while the mail was on its way refuses that settings write (the guard);
// the send is then kept in the append-only audit trail, which the guard
// leaves open, as a marker owed ("mail_sent_marker_owed", entity "setting"
// and the key, the value as details). Before it looks at the marker, a pass
// writes an owed marker into the settings and closes it
// ("mail_sent_marker_written", the owed row's id as details) in one
// transaction; while the write still refuses it, the pass sends nothing.
// So a mail is sent once whenever a long write starts, and a failed send,
// which records nothing, is tried again by the next pass.
// Thread-safety: stateless functions over the pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/db.hpp"

namespace tallvane::mailbox {

// Where a marker goes and how it is written.
struct SentMarkerPlace {
  std::string company_id;
  std::string key;
  std::string description;  // of a row the marker makes
  // true: an existing row keeps its description, only its value changes;
  // false: the row is replaced whole.
  bool keep_description = false;
};

enum class SentMarkerWrite : std::uint8_t {
  Written,  // in the settings
  Owed,     // refused by a long write of the company: kept in the audit trail
  Failed,   // neither could be written (logged): a later pass may mail again
};

// After a sent mail: `value` as the marker at `place`.
SentMarkerWrite record_sent_marker(storage::Pool& pool, const SentMarkerPlace& place,
                                   std::string_view value);

enum class OwedSentMarker : std::uint8_t {
  None,     // no marker owed: the settings say what was sent
  Written,  // an owed marker is in the settings now
  Waiting,  // one is owed and cannot be written yet (a long write runs, or
            // the database failed, logged): the mail counts as sent
};

// Before a pass reads the marker at `place`: writes the last owed value
// there and closes every owed row of it, in one transaction.
OwedSentMarker settle_owed_sent_marker(storage::Pool& pool, const SentMarkerPlace& place);

}  // namespace tallvane::mailbox
