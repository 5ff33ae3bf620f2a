#include "api/admission/request_memory.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/admission/credential_key.hpp"
#include "api/admission/fair_share.hpp"
#include "api/admission/memory_budget.hpp"
#include "api/error_response.hpp"
#include "api/identity.hpp"
#include "api/request_context.hpp"
#include "api/router.hpp"
#include "platform/allocator.hpp"

namespace tallvane::api {

// The body's announced length; unknown (chunked) counts as large.
std::uint64_t announced_body_bytes(const http::Request& head) {
  const std::optional<std::string_view> length = head.header("content-length");
  std::uint64_t n = 0;
  if (!length) return UINT64_MAX;
  const auto read = std::from_chars(length->data(), length->data() + length->size(), n);
  return read.ec == std::errc() ? n : UINT64_MAX;
}

namespace {

// An answer from this size on likewise: smaller ones come too often to pay
// for giving back each time.
constexpr std::uint64_t kLargeAnswerBytes = 8 * 1024 * 1024;

// A body refused for the memory it would take: the byte budget, or the
// caller's part of it, is held by what is being read, built and sent.
http::Response body_memory_busy(const MemoryBudget::Taken& refused) {
  http::Response busy = coded_error_response(
      503, "error.request.busy|limit=" + std::to_string(refused.limit / (1024 * 1024)),
      "Too much is being received at once; try again shortly");
  busy.headers.set("retry-after", "5");
  return busy;
}

}  // namespace

HoldBody hold_bodies(SharedState state) {
  return [state = std::move(state)](
             const http::Request& head, std::uint64_t bytes,
             bool admitted) -> std::expected<std::shared_ptr<void>, http::Response> {
    // Known signed in: a credential the share has seen authenticated.
    std::optional<std::string> caller;
    std::optional<std::string> credential = credential_key(head);
    if (credential) caller = state->caller_shares->caller_of(*credential);
    if (!caller && !admitted && bytes > kSmallBodyLimit && !state->single_user) {
      return std::unexpected(api_body_too_large(kSmallBodyLimit));
    }
    // Admitted by its upload route's check: someone signed in whose
    // credential the share has not seen yet.
    const bool signed_in = caller.has_value() || admitted || state->single_user;
    // A body admitted for a credential the share has not seen yet counts
    // under whose it is (the person the authentication layer found, else the
    // credential): under its address, the trickled bodies of a few new
    // logins held all the address's part, and every sign-in behind that
    // address (an office's NAT) was refused for them.
    std::string who;
    if (caller) {
      who = *caller;
    } else if (admitted && identity_of(head) != nullptr) {
      who = client_identity_key(head);
    } else if (admitted && credential) {
      who = *credential;
    } else {
      who = "ip:" + client_address(head);
    }
    MemoryBudget::Taken taken = state->memory_budget->take_body(who, bytes, signed_in);
    if (!taken) return std::unexpected(body_memory_busy(taken));
    if (bytes < kLargeUploadBytes) return std::move(taken.share);
    // What the allocator kept of a large body goes back to the system with it.
    auto share = std::make_shared<std::shared_ptr<void>>(std::move(taken.share));
    return std::shared_ptr<void>(share.get(), [share](void*) mutable {
      share->reset();
      platform::give_back_free_memory();
    });
  };
}

std::function<std::shared_ptr<void>(const http::Request&, const http::Response&)> hold_answers(
    SharedState state) {
  return [state = std::move(state)](const http::Request& request,
                                    const http::Response& answer) -> std::shared_ptr<void> {
    const std::uint64_t bytes = answer.body.size();
    // Answers to no one signed in (the front-end's files, public pages) count
    // apart from the bodies of their address, so that many of them sent
    // through one proxy never refuse a sign-in.
    const std::string caller = identity_of(request) != nullptr
                                   ? client_identity_key(request)
                                   : "public:" + client_address(request);
    std::shared_ptr<void> share = state->memory_budget->hold_built(caller, bytes);
    if (bytes < kLargeAnswerBytes) return share;
    // What the allocator kept of a large answer goes back to the system with it.
    auto held = std::make_shared<std::shared_ptr<void>>(std::move(share));
    return std::shared_ptr<void>(held.get(), [held](void*) mutable {
      held->reset();
      platform::give_back_free_memory();
    });
  };
}

http::Layer answer_memory_layer(SharedState state) {
  return [state = std::move(state)](http::Request& request, const http::Next& next) {
    const MemoryBudget& budget = *state->memory_budget;
    if (budget.held_by_callers() > request.body.size() && identity_of(request) != nullptr &&
        !budget.has_room(client_identity_key(request), request.body.size())) {
      return body_memory_busy(MemoryBudget::Taken{nullptr, budget.per_caller()});
    }
    return next(request);
  };
}

std::function<bool(const http::Request&, std::uint64_t)> ask_large_bodies(SharedState state) {
  return [state = std::move(state)](const http::Request& head, std::uint64_t bytes) {
    if (bytes <= kSmallBodyLimit || state->single_user) return false;
    const std::optional<std::string> credential = credential_key(head);
    return credential && !state->caller_shares->caller_of(*credential);
  };
}

}  // namespace tallvane::api
