// api router — builds the whole API under /api/v1/: every module router
// nested at its prefix (in the fixed order of `api_modules`), wrapped in the
// layers, innermost first: audit trail, authentication, CORS, request tracing,
// security headers. The router has no fallback: a path no API route matches
// falls through to whatever serves unknown paths around it (the static files).
// Built once at start-up; the frozen router may serve any number of threads.
//
// Adding a module: write its `build_<x>_router(const SharedState&)` and put it
// in its row of `api_modules()` (router.cpp) in place of `empty_module`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/app_state.hpp"
#include "api/layers/cors.hpp"
#include "api/module.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "storage/domain_error.hpp"

namespace tallvane::api {

struct ApiModule {
  std::string_view prefix;  // "/api/v1/relations"; the questions router sits at "/api/v1"
  ModuleBuilder build;
};

// The 52 prefixes with their builders, in nesting order.
std::vector<ApiModule> api_modules();

// The API router for `state`: TALLVANE_CORS_ORIGINS from the environment and
// the modules of api_modules(). Makes the audit queue when the state has none.
http::Router build_api_router(AppState state);

// The same with the modules and CORS settings given (tests mount their own
// routers at real prefixes this way).
http::Router build_api_router(AppState state, std::vector<ApiModule> modules, CorsSettings cors);

// The API and the admission of its uploads: `upload_admission` answers the
// head of a request to a route with a raised body limit (no body yet) inside
// the same layers as the API (security headers, tracing, CORS,
// authentication), then with that route's own permission check; a request it
// lets through carries UploadAdmitted, any other answer refuses the upload.
// `park` is the server's park hook for the API (park_for_turns): its
// requests wait for their caller's turns parked, not on handler threads.
struct ApiApplication {
  http::Router router;
  http::Router upload_admission;
  std::function<void(http::Request&, std::function<void()>)> park;
  // The server's hold_body (http::ServerOptions::hold_body): see hold_bodies.
  std::function<std::expected<std::shared_ptr<void>, http::Response>(const http::Request&,
                                                                     std::uint64_t, bool)>
      hold_body;                                                           // see hold_bodies
  std::function<bool(const http::Request&, std::uint64_t)> ask_admission;  // ask_large_bodies
  std::function<std::shared_ptr<void>(const http::Request&, const http::Response&)>
      hold_answer;  // hold_answers
};
ApiApplication build_api_application(AppState state, std::vector<ApiModule> modules,
                                     CorsSettings cors);
ApiApplication build_api_application(AppState state);

// Set on an upload's head by the admission when the caller may send the body:
// the company it is sent for (its share of the upload places).
struct UploadAdmitted {
  std::string company;
};

// The routes that take bodies above the default 2 MiB, each with its limit,
// whether its body is spooled to a temporary file, and the check its handler
// makes of the caller before it reads the body, made from the head alone.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;
// The sign-in routes (/api/v1/auth/...) take a few hundred bytes; and a
// caller not (yet) known signed in holds no larger body, whatever the route
// (an upload admitted by its route's check aside): larger ones are answered
// the coded 413 before their first byte is read.
inline constexpr std::size_t kSmallBodyLimit = 64 * 1024;
inline constexpr std::size_t kMultipartFramingAllowance = 64 * 1024;
// The upload of a whole database for a restore.
inline constexpr std::size_t kRestoreUploadBodyLimit = 512 * 1024 * 1024;
// A bank statement of up to 50,000 lines: a CAMT.053 entry takes up to about
// 5 KiB in the banks' exports.
inline constexpr std::size_t kBankStatementBodyLimit = 256 * 1024 * 1024;
// An audit file up to the audit-file reader's own cap of 256 MiB, with its form.
inline constexpr std::size_t kXafUploadBodyLimit = 256 * 1024 * 1024 + kMultipartFramingAllowance;
struct UploadRoute {
  std::string_view method;
  std::string_view path;
  std::size_t body_limit;
  bool spooled;
  storage::Result<void> (*check)(const AppState& state, const http::Request& head);
};
const UploadRoute* find_upload_route(std::string_view method, std::string_view path);

// The request-body limit of a route: its upload row's, else kSmallBodyLimit
// for the sign-in routes, else the default. For http::ServerOptions::body_limit.
std::size_t api_body_limit(std::string_view method, std::string_view path);
// Routes whose bodies the server writes to a temporary file as they arrive
// (the restore and bank statement uploads). For http::ServerOptions::spool_body.
bool api_spooled_body(std::string_view method, std::string_view path);
// The 413 of the API: "error.request.too_large" with the limit in bytes and MiB.
http::Response api_body_too_large(std::size_t limit);
// Uploads one caller (API key, else user, else address) may send at once, and
// all callers for one company may (every upload counts, documents, captures
// and bulk edits too): half the installation's eight, so a few callers of
// one company leave places for the others. A company with no upload running
// is let in beyond the eight, so whatever the uploads of other companies, it
// always finds a place (its callers' own limit still holds).
inline constexpr std::size_t kUploadsPerCaller = 2;
inline constexpr std::size_t kUploadsPerCompany = 4;
inline constexpr std::size_t kUploadsAtOnce = 8;
// The least pace of every body: 64 KiB in any 10 s (6.4 KiB a second, what
// a phone's weakest uplink still sends), not a trickle. A body (or what is
// left of it, when smaller) that delivers less in an upload window is ended
// with the coded 408, so a place or a share is never held by a body that
// barely moves.
inline constexpr std::size_t kUploadPaceBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kUploadPaceWindow{10000};
// When a company's (or the installation's) places are full, a person who
// holds none of the company's takes the place of the upload furthest below
// the least pace on average since its start (kUploadPlaceBytesPerSecond,
// the body's own pace: 6.4 KiB a second), which is ended with the same
// coded 408, so a stalled upload never shuts a colleague out while one a
// phone sends at the pace is never ended for its place; one younger than
// this grace has shown no pace yet and is never taken. With none below
// that pace, the newcomer waits or is refused as before.
inline constexpr std::size_t kUploadPlaceBytesPerSecond =
    kUploadPaceBytes * 1000 / static_cast<std::size_t>(kUploadPaceWindow.count());
inline constexpr std::chrono::milliseconds kUploadPaceGrace{2000};
// An upload that finds the places full while one of them may be taken
// within this long (an upload still in its grace, or one falling below the
// pace) waits for it so long, holding no place of its company, instead of
// being refused at once: a colleague arriving just after slow uploads began
// gets the place their grace withheld. Then a person who holds none of his
// company's places is let in beside them (CallerPlaces::
// let_in_persons_holding_none), and one who holds one is refused as before.
inline constexpr std::chrono::milliseconds kUploadPlaceWait =
    kUploadPaceGrace + std::chrono::seconds(1);
// The Retry-After of an upload refused for its places, and how long after
// such a refusal a person who held none of his company's places is due
// back: until then a place let go of his company is kept for him (and
// those shut out before him), not given to whoever asks first.
inline constexpr std::chrono::seconds kUploadBusyRetryAfter{5};
inline constexpr std::chrono::milliseconds kUploadRefusedDueBack =
    kUploadBusyRetryAfter + std::chrono::seconds(2);
// The bytes a body must deliver in each `window` at that pace: the
// server's upload_min_bytes for that upload_window (kUploadPaceBytes for
// kUploadPaceWindow).
std::size_t upload_pace_bytes(std::chrono::milliseconds window);
// The API's body rules on the server: the limits, spooling, the 413, and the
// admission of uploads through `admission` (the upload_admission router,
// wrapped in whatever outer layers the shell adds), at most kUploadsPerCaller
// per caller, kUploadsPerCompany per company and kUploadsAtOnce in all but a
// company's first (one more: 503 "error.upload.busy" with retry-after), the
// company's last place kept for a caller who holds none of its places, and
// every upload held to the least pace (one that finds the
// places full waits up to kUploadPlaceWait for one that may come, and a
// person who holds none of them is then let in beside them, up to as many
// again);
// `pace_grace` is the grace before an upload's place may be taken for its
// pace (kUploadPaceGrace; tests of the places' counts lengthen it).
void set_api_body_rules(http::ServerOptions& options, http::Handler admission,
                        std::chrono::milliseconds pace_grace = kUploadPaceGrace);

// Plugs the API into the start-up shell's application: merges the API router
// into `app`. The shell adds its fallback (static files) and outer layers
// after this call.
void install_api(http::Router& app, AppState state);

}  // namespace tallvane::api
