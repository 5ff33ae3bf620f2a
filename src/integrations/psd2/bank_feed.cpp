/*
 * Imports a bank's transaction feed page by page into staging lines, under the company's active
 * consent. import_feed drives it: it settles the consent, opens the matcher once, then requests,
 * parses and stores one page after another until the feed ends or the page cap is reached.
 * Requests and page formats come in through FeedSource, while the small readers here turn feed
 * text into dates, amounts and currencies. A cursor carries the page position from one run to the
 * next, bound to the bank id it was read for.
 */
#include "integrations/psd2/bank_feed.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/json_reader.hpp"
#include "core/logging.hpp"
#include "http_client/client.hpp"
#include "integrations/provider_client.hpp"
#include "integrations/resume_cursor.hpp"

namespace tallvane::integrations::psd2 {

namespace {

SyncOutcome finished_with_note(std::string_view note) {
  SyncOutcome outcome;
  outcome.note = std::string(note);
  return outcome;
}

bool feed_digit(char c) { return c >= '0' && c <= '9'; }

// Number notation as the aggregators write amounts in text: an optional
// sign, digits with an optional point (at least one digit), an optional
// exponent.
bool number_notation(std::string_view text) {
  // The parts are consumed in turn and the end of the text must be reached: "-.5e3" passes, while
  // "1,234.50", " 12" and "5e" do not.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && feed_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && feed_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && feed_digit(text[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == text.size();
}

// The text the decimal reader takes: no leading "+", a digit on each side
// of the point.
std::string plain_number_text(std::string_view text) {
  // The text must have passed number_notation, which guarantees a character behind the sign. "+.5"
  // becomes "0.5", "5." becomes "5.0" and "-5.e2" becomes "-5.0e2".
  std::string out;
  std::size_t i = 0;
  if (text[i] == '+') {
    ++i;
  } else if (text[i] == '-') {
    out += '-';
    ++i;
  }
  if (text[i] == '.') out += '0';
  for (; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '.' && (i + 1 == text.size() || !feed_digit(text[i + 1]))) out += '0';
  }
  return out;
}

}  // namespace

// Lapsed consents are expired before the load, and their count tells the two empty cases apart:
// with no active consent left, a count above zero gives kConsentExpiredNote, zero gives
// kNoActiveConsentNote. A missing consent or token is a finished outcome with a note, not an
// error.
IntegrationResult<ConsentForSync> load_active_consent(const ProviderContext& ctx,
                                                      const core::Clock& clock) {
  auto expired = expire_lapsed_consents(ctx.pool, clock, ctx.company_id, ctx.integration_id);
  if (!expired) return std::unexpected(std::move(expired.error()));
  auto active = load_active_consent(ctx.pool, clock, ctx.company_id, ctx.integration_id);
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) {
    return ConsentForSync{
        finished_with_note(*expired > 0 ? kConsentExpiredNote : kNoActiveConsentNote)};
  }
  if ((*active)->access_token.empty())
    return ConsentForSync{finished_with_note(kNoAccessTokenNote)};
  return ConsentForSync{std::move(**active)};
}

IntegrationResult<BankFeedImport> BankFeedImport::open(const ProviderContext& ctx) {
  auto conn = ctx.pool.acquire();
  if (!conn) return std::unexpected(IntegrationError::storage(conn.error().display()));
  auto matcher = banking::StagingMatcher::load(**conn, ctx.company_id);
  if (!matcher) return std::unexpected(IntegrationError::storage(matcher.error().display()));
  return BankFeedImport(std::move(*matcher));
}

IntegrationResult<FeedStore> store_bank_feed_transaction(const ProviderContext& ctx,
                                                         const BankFeedImport& import,
                                                         std::string_view provider,
                                                         std::string_view bank_id,
                                                         const BankFeedTransaction& transaction) {
  // Checked before a connection is taken. A transaction without a readable date is a result for
  // the caller to count, not an error that ends the run.
  const std::optional<core::Date> date = feed_booking_date(transaction.booking_date);
  if (!date) return FeedStore::unreadable;
  banking::FeedStagingLine line;
  line.provider = std::string(provider);
  line.external_id = transaction.external_id;
  line.date = *date;
  line.amount = transaction.amount;
  line.description = transaction.description;
  line.counterparty_name = transaction.counterparty_name;
  line.counterparty_iban = transaction.counterparty_iban;
  line.own_account = std::string(bank_id);
  line.currency = transaction.currency;
  auto conn = ctx.pool.acquire();
  if (!conn) return std::unexpected(IntegrationError::storage(conn.error().display()));
  auto stored = banking::store_feed_staging_line(**conn, ctx.company_id, import.matcher(), line);
  if (!stored) return std::unexpected(IntegrationError::storage(stored.error().display()));
  return *stored ? FeedStore::inserted : FeedStore::duplicate;
}

// Keeps the calendar day as written and ignores the time and zone behind it, without converting. A
// longer text needs 'T' or a space at index 10; a shorter one, such as a day without its leading
// zero, gives none.
std::optional<core::Date> feed_booking_date(std::string_view text) {
  if (text.size() > 10) {
    if (text[10] != 'T' && text[10] != ' ') return std::nullopt;
    text = text.substr(0, 10);
  }
  if (text.size() != 10) return std::nullopt;
  auto date = core::Date::parse(text);
  if (!date) return std::nullopt;
  return *date;
}

// Text must pass number_notation before plain_number_text, which indexes its input without
// checking for empty text. A null, a boolean or unreadable text gives none rather than zero, so
// the caller can tell it from a real nought.
std::optional<core::Decimal> read_json_amount(core::json::Value value) {
  if (value.is_number()) {
    auto amount = core::json::decimal_from_number(value);
    if (!amount) return std::nullopt;
    return *amount;
  }
  if (!value.is_string()) return std::nullopt;
  auto text = value.string();
  if (!text || !number_notation(*text)) return std::nullopt;
  auto amount = core::Decimal::parse_plain_or_scientific(plain_number_text(*text));
  if (!amount) return std::nullopt;
  return *amount;
}

// A credential under six characters leaves the error unchanged; an empty one would otherwise match
// at every place and the loop would never end. The search resumes behind the inserted mask, since
// a credential such as "credential" would be found again inside it.
IntegrationError without_credential(IntegrationError error, std::string_view credential) {
  if (credential.size() < 6) return error;
  constexpr std::string_view mask = "[credential]";
  for (auto at = error.detail.find(credential); at != std::string::npos;
       at = error.detail.find(credential, at + mask.size())) {
    error.detail.replace(at, credential.size(), mask);
  }
  return error;
}

// Lower-case ASCII letters are raised, so "eur" gives "EUR"; "EU1" and "EURO" give none.
std::optional<std::string> feed_currency(std::optional<std::string> code) {
  if (!code || code->size() != 3) return std::nullopt;
  for (char& c : *code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  return code;
}

// Call it once before each request, as the cap and the repeat check both rest on it. A position
// seen before means the feed runs in a circle and would be fetched again until the cap. A page
// without a position is counted but not remembered.
IntegrationResult<void> FeedPaging::next_page(const std::optional<std::string>& position) {
  ++pages_;
  if (position && !seen_.insert(*position).second) {
    return std::unexpected(IntegrationError::provider(what_ + " repeated its page position"));
  }
  return {};
}

bool FeedPaging::at_cap() const { return pages_ >= max_pages_; }

namespace {

// The page a run cut short at the cap goes on from, for the account it was
// read of: "feed-page:" and the JSON array [bank id, position].
std::string feed_resume_cursor(std::string_view bank_id, std::string_view position) {
  // For bank id "b1" and position "p2" the array is ["b1","p2"]; JSON quoting keeps the two apart
  // whatever characters they hold.
  return std::string(kFeedResumePrefix) +
         core::json::dump(core::json::Json::array({std::string(bank_id), std::string(position)}));
}

// The position to go on from, when the stored cursor is one of this account.
std::optional<std::string> feed_resume_position(const std::optional<std::string>& cursor,
                                                std::string_view bank_id) {
  if (!cursor || !cursor->starts_with(kFeedResumePrefix)) return std::nullopt;
  // With exceptions switched off, malformed text yields a discarded value, which is not an array
  // and so ends below as no position.
  const core::json::Json read = core::json::Json::parse(
      std::string_view(*cursor).substr(kFeedResumePrefix.size()), nullptr, false);
  if (!read.is_array() || read.size() != 2 || !read[0].is_string() || !read[1].is_string()) {
    return std::nullopt;
  }
  // A position is only good for the account it was read of; under another bank id the feed starts
  // from the top.
  if (read[0].get<std::string>() != bank_id) return std::nullopt;
  return read[1].get<std::string>();
}

}  // namespace

IntegrationResult<SyncOutcome> import_feed(const ProviderContext& ctx,
                                           const FeedConnectorSettings& settings,
                                           const FeedSource& source) {
  auto consent = load_active_consent(ctx, *settings.clock);
  if (!consent) return std::unexpected(std::move(consent.error()));
  if (auto* finished = std::get_if<SyncOutcome>(&*consent)) return std::move(*finished);
  const ActiveConsent& active = std::get<ActiveConsent>(*consent);
  auto import = BankFeedImport::open(ctx);
  if (!import) return std::unexpected(std::move(import.error()));

  const std::string label = std::string(source.service) + " /transactions";
  SyncOutcome outcome;
  FeedPaging paging(label, settings.max_pages);
  // A run before this one stopped at the cap: this one goes on from there.
  const std::optional<std::string> resumed = feed_resume_position(ctx.last_cursor, active.bank_id);
  // Names the page being worked on and moves only after all its transactions were handled. The
  // lambda below captures it by reference, so it hands on the page current at the time of the
  // failure; without a position there is nothing to keep.
  std::optional<std::string> position = resumed;
  // A page that fails: the next run asks that page again.
  const auto failed = [&](IntegrationError error) -> IntegrationResult<SyncOutcome> {
    if (position) keep_failed_run_position(ctx, feed_resume_cursor(active.bank_id, *position));
    return std::unexpected(std::move(error));
  };
  for (;;) {
    // A repeated position is returned directly and not through failed, so it is not kept as a
    // place to go on from.
    if (auto ok = paging.next_page(position); !ok) return std::unexpected(std::move(ok.error()));
    FeedRequest request = source.request(active, position);
    const http::Client client(settings.options);
    auto answer = client.get(request.url, std::move(request.headers));
    if (!answer) {
      return failed(without_credential(IntegrationError::network(answer.error().message),
                                       active.access_token));
    }
    if (resumed && position == resumed && paging.pages() == 1 &&
        position_unknown_status(answer->status)) {
      // The service no longer knows the stored position: from the top.
      position.reset();
      // Fresh paging gives the restarted feed its full page allowance. The restart cannot repeat,
      // because position is now empty and no longer equals resumed.
      paging = FeedPaging(label, settings.max_pages);
      continue;
    }
    if (!answer->ok()) {
      // Masked before the quoted body is cut, so no part of a secret is left.
      http::ClientResponse quoted = std::move(*answer);
      quoted.body = without_credential(IntegrationError::provider(mask_credentials(quoted.body)),
                                       active.access_token)
                        .detail;
      std::vector<std::string_view> secrets{active.access_token};
      secrets.insert(secrets.end(), request.secrets.begin(), request.secrets.end());
      return failed(psd2_status_error(label, quoted, secrets));
    }
    auto body = core::json::parse(answer->body);
    if (!body) {
      return failed(IntegrationError::provider("parse JSON: " + body.error().located_message()));
    }
    FeedPage page = source.parse(body->root());
    if (page.transactions.empty()) break;
    for (const BankFeedTransaction& transaction : page.transactions) {
      auto stored =
          store_bank_feed_transaction(ctx, *import, source.provider, active.bank_id, transaction);
      if (!stored) return failed(std::move(stored.error()));
      if (*stored == FeedStore::inserted) {
        ++outcome.events_processed;
        continue;
      }
      // An unreadable transaction is logged and then counted as skipped, as a duplicate is, and
      // the rest of the page goes on.
      if (*stored == FeedStore::unreadable) {
        TV_WARN("tallvane::integrations::psd2", "{} transaction {} has no readable date",
                source.service, transaction.external_id);
      }
      ++outcome.events_skipped;
    }
    if (!page.next) break;
    // Tested after page.next, so a feed that ends exactly on the last allowed page counts as
    // complete. With max_pages 2, a second page that names a next one ends the run, and the cursor
    // holds the position of the third.
    if (paging.at_cap()) {
      // Cut short at the cap: a partial success, the next run goes on here.
      outcome.new_cursor = feed_resume_cursor(active.bank_id, *page.next);
      outcome.note = std::string(kMoreToFetchNote);
      return outcome;
    }
    position = std::move(page.next);
  }
  // Read to the end: a stored resume position is spent (empty: none).
  if (ctx.last_cursor && ctx.last_cursor->starts_with(kFeedResumePrefix)) {
    // The prefix alone decides, so a position stored for another bank id, from which this run did
    // not resume, is spent too.
    outcome.new_cursor = std::string();
  }
  return outcome;
}

}  // namespace tallvane::integrations::psd2
