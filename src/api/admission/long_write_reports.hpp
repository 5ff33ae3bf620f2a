// api long-write reads — one rule for every read of a company while a long
// write of it (a bulk move, an import, an upload) or of the installation's
// own tables (rates, currencies) is registered: a read that reads a table
// the write is writing would show part of it, a state the company never
// had, so it answers the coded 503 "error.long_write.running" (the company,
// the running write's kind and start) with retry-after, as the copies and
// exports do. The rule is seen where the reads reach the database
// (storage::LongWriteReads): every statement of the request reports the
// tables it reads, so no screen of figures can escape it, and a read that
// shows nothing of the write (the caller, the company list, settings) still
// answers. A read during which a write began or ended is answered so too
// when it read a table that write could write. The company judged is the
// one the caller was admitted to; a read of several companies (the
// dashboard) judges each itself in one snapshot, naming a company a write
// holds in the place of its figures. The reads: GET, HEAD and
// the reads known as heavy (is_heavy_request: a custom report's run and
// preview), each statement stopped at the first that meets a write; and
// every other request that wrote nothing (a bulk edit's preview), judged
// after it; but the monitor's (where an administrator sees and resolves a
// stopped one). A request that writes meets the long write's guard instead.
// A read is counted from its start (storage::CompanyRead) and one refused
// is noted (storage::note_read_refused): the company's next long write
// leaves it its turn when it comes back after the Retry-After.
// Thread-safety: the layer holds only the shared state.
#pragma once

#include "api/app_state.hpp"
#include "http/handler.hpp"

namespace tallvane::api {

// The layer, inside the authentication layer (it needs the company the
// caller was admitted to).
http::Layer long_write_reports_layer(SharedState state);

}  // namespace tallvane::api
