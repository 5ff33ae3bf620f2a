#include "mailbox/mailbox_poll.hpp"

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "storage/secret_settings.hpp"
#include "storage/settings.hpp"
#include "storage/write_scope.hpp"

namespace tallvane::mailbox {

namespace {

core::log::Logger& mailbox_poll_log() {
  static core::log::Logger& logger = core::log::get("tallvane::mailbox");
  return logger;
}

constexpr std::int64_t kDefaultPollMinutes = 15;

bool is_mailbox_pattern_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string> split_mailbox_patterns(const std::optional<std::string>& stored) {
  std::vector<std::string> pieces;
  if (!stored) return pieces;
  std::string_view rest = *stored;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && is_mailbox_pattern_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_mailbox_pattern_space(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return pieces;
}

// "+"? or "-"? then digits, within 64 bits; else the default.
std::int64_t parse_poll_minutes(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return kDefaultPollMinutes;
  for (const char c : digits) {
    if (c < '0' || c > '9') return kDefaultPollMinutes;
  }
  std::string signed_text = negative ? "-" : "";
  signed_text += digits;
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc{} || end != signed_text.data() + signed_text.size()) {
    return kDefaultPollMinutes;
  }
  return value;
}

// The message key of an IMAP mail: UIDVALIDITY in the high 32 bits.
std::int64_t mailbox_message_key(std::uint32_t uid_validity, std::uint32_t uid) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(uid_validity) << 32U) | uid);
}

enum class MailStoreOutcome : std::uint8_t { saved, stored_before };

// One mail and its attachments in one transaction: a failure leaves nothing
// of the mail behind.
// A mail over the size cap is kept as a row of its own in status 'error' with
// this text: the inbox shows it, and the next poll finds it stored and does
// not download it again.
std::string over_size_cap_text(std::size_t cap) {
  return fmt::format("mail larger than {} bytes: left on the mail server, not read", cap);
}

storage::Result<MailStoreOutcome> store_polled_mail(storage::Connection& conn,
                                                    std::string_view company,
                                                    const std::string& folder,
                                                    std::uint32_t uid_validity,
                                                    const FetchedMail& mail, std::size_t cap) {
  auto scope = storage::WriteScope::begin(conn);
  if (!scope) return std::unexpected(scope.error());
  auto inserted = conn.execute(
      "INSERT OR IGNORE INTO mailbox_messages (company_id, imap_uid, folder, sender, subject, "
      "received_at, attachment_count, status, imap_uid_validity, error_message) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {std::string(company), mailbox_message_key(uid_validity, mail.uid), folder, mail.sender,
       mail.subject, mail.received_at, static_cast<std::int64_t>(mail.attachments.size()),
       std::string(mail.over_size_cap ? "error" : "pending"),
       static_cast<std::int64_t>(uid_validity),
       mail.over_size_cap ? storage::Value(over_size_cap_text(cap)) : storage::Value()});
  if (!inserted) return std::unexpected(inserted.error());
  if (*inserted == 0) return MailStoreOutcome::stored_before;
  const std::int64_t message_id = conn.last_insert_rowid();
  for (const FetchedAttachment& attachment : mail.attachments) {
    auto stored = conn.execute(
        "INSERT INTO mailbox_attachments (message_id, filename, content_type, bytes) "
        "VALUES (?1, ?2, ?3, ?4)",
        {message_id, attachment.filename, attachment.content_type,
         storage::Blob{attachment.bytes}});
    if (!stored) return std::unexpected(stored.error());
  }
  if (auto committed = scope->commit(); !committed) return std::unexpected(committed.error());
  return MailStoreOutcome::saved;
}

// Which of `uids` of the folder the company holds already. A failing query
// names none: the mails are then fetched, and the insert skips the stored ones.
std::vector<std::uint32_t> stored_mail_uids(storage::Pool& pool, std::string_view company,
                                            const std::string& folder, std::uint32_t uid_validity,
                                            std::span<const std::uint32_t> uids) {
  std::vector<std::uint32_t> known;
  auto conn = pool.acquire();
  if (!conn) return known;
  for (const std::uint32_t uid : uids) {
    auto row = (*conn)->query_one(
        "SELECT 1 FROM mailbox_messages WHERE company_id = ?1 AND folder = ?2 AND imap_uid = ?3",
        {std::string(company), folder, mailbox_message_key(uid_validity, uid)});
    if (!row) return {};
    if (*row) known.push_back(uid);
  }
  return known;
}

// How many bytes of fetched mail may wait for the store at once: enough to
// keep the fetch going while a mail is committed, never the whole mailbox.
constexpr std::size_t kPolledMailQueueBytes = 32 * 1024 * 1024;

std::size_t polled_mail_bytes(const FetchedMail& mail) {
  std::size_t bytes = mail.sender.size() + mail.subject.size() + mail.received_at.size();
  for (const FetchedAttachment& attachment : mail.attachments) bytes += attachment.bytes.size();
  return bytes;
}

// Hands mails from the fetching thread to the storing one.
class PolledMailQueue {
 public:
  struct Item {
    std::uint32_t uid_validity = 0;
    FetchedMail mail;
  };

  // Waits while the queue is full (a single mail always fits); false once the
  // storing side has given up, which ends the fetch.
  bool push(std::uint32_t uid_validity, FetchedMail&& mail) {
    const std::size_t bytes = polled_mail_bytes(mail);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return abandoned_ || items_.empty() || bytes_ + bytes <= kPolledMailQueueBytes;
    });
    if (abandoned_) return false;
    bytes_ += bytes;
    items_.push_back(Item{uid_validity, std::move(mail)});
    changed_.notify_all();
    return true;
  }
  // The next mail; nullopt once the fetch has ended and everything was taken.
  std::optional<Item> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= polled_mail_bytes(item.mail);
    changed_.notify_all();
    return item;
  }
  // The fetching side is done.
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  // The storing side stops: waiting and later pushes fail, queued mails go.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    items_.clear();
    bytes_ = 0;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  std::size_t bytes_ = 0;
  bool finished_ = false;
  bool abandoned_ = false;
};

}  // namespace

std::string stored_mailbox_secret(storage::Pool& pool, std::string_view company,
                                  std::string_view key) {
  auto opened = storage::open_secret_setting(pool, company, key);
  if (!opened) {
    mailbox_poll_log().warn("Secret setting {} of company {} cannot be used: {}", key, company,
                            opened.error().display());
    return {};
  }
  return opened->value_or(std::string());
}

std::uint16_t parse_mailbox_port(std::string_view text) {
  constexpr std::uint16_t kDefaultPort = 993;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultPort;
  for (const char c : text) {
    if (c < '0' || c > '9') return kDefaultPort;
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size()) return kDefaultPort;
  return port;
}

std::optional<MailboxConfig> read_mailbox_config(storage::Pool& pool, std::string_view company,
                                                 const MailboxSecretReader& read_secret) {
  std::string host = storage::company_setting_get(pool, company, "mailbox_imap_host", "");
  std::string username = storage::company_setting_get(pool, company, "mailbox_imap_username", "");
  std::string password = read_secret ? read_secret(pool, company, "mailbox_imap_password") : "";
  if (host.empty() || username.empty() || password.empty()) return std::nullopt;
  MailboxConfig config;
  config.host = std::move(host);
  config.username = std::move(username);
  config.password = std::move(password);
  config.port =
      parse_mailbox_port(storage::company_setting_get(pool, company, "mailbox_imap_port", "993"));
  config.folder = storage::company_setting_get(pool, company, "mailbox_imap_folder", "INBOX");
  config.use_tls = true;
  return config;
}

MailFilterSet load_mailbox_filters(storage::Pool& pool, std::string_view company) {
  MailFilterSet set;
  set.whitelist = storage::company_setting_get(pool, company, "mailbox_filter_mode",
                                               "permissive") == "whitelist";
  auto conn = pool.acquire();
  if (!conn) {
    mailbox_poll_log().warn("load_mailbox_filter: {}", conn.error().message);
    return set;
  }
  auto rows = (*conn)->query(
      "SELECT sender_pattern, subject_pattern, require_attachment FROM mailbox_filters "
      "WHERE company_id = ?1 AND enabled = 1 ORDER BY sort_order, id",
      {std::string(company)});
  if (!rows) {
    mailbox_poll_log().warn("load_mailbox_filter: {}", rows.error().message);
    return set;
  }
  for (const storage::Row& row : *rows) {
    MailFilter filter;
    filter.sender_patterns = split_mailbox_patterns(row.text(0));
    filter.subject_patterns = split_mailbox_patterns(row.text(1));
    const std::string requirement = row.text(2).value_or("");
    filter.require_attachment = requirement == "yes"  ? AttachmentRequirement::yes
                                : requirement == "no" ? AttachmentRequirement::no
                                                      : AttachmentRequirement::any;
    set.filters.push_back(std::move(filter));
  }
  return set;
}

storage::Result<nlohmann::ordered_json> poll_mailbox(storage::Pool& pool, std::string_view company,
                                                     const MailboxSecretReader& read_secret,
                                                     const ImapOptions& options) {
  const std::optional<MailboxConfig> config = read_mailbox_config(pool, company, read_secret);
  if (!config) {
    nlohmann::ordered_json skipped;
    skipped["status"] = "skipped";
    skipped["reason"] = "mailbox_not_configured";
    return skipped;
  }
  const MailFilterSet filters = load_mailbox_filters(pool, company);

  // One thread fetches and parses while this one stores, so the commits of
  // earlier mails overlap the transfer of later ones.
  PolledMailQueue queue;
  MailboxResult<StreamedFetch> fetch = std::unexpected(MailboxError{MailboxErrorKind::fetch, ""});
  std::jthread fetcher([&] {
    try {
      fetch = stream_unseen_mail(
          *config, filters, options,
          [&queue](std::uint32_t uid_validity, FetchedMail&& mail) {
            return queue.push(uid_validity, std::move(mail));
          },
          [&](std::uint32_t uid_validity, std::span<const std::uint32_t> uids) {
            return stored_mail_uids(pool, company, config->folder, uid_validity, uids);
          });
    } catch (const std::exception& e) {
      // A thread must not let a fault escape: it would end the process.
      fetch = std::unexpected(MailboxError{MailboxErrorKind::fetch, e.what()});
    } catch (...) {
      fetch = std::unexpected(MailboxError{MailboxErrorKind::fetch, "unknown fault"});
    }
    queue.finish();
  });

  std::int64_t fetched = 0;
  std::int64_t saved = 0;
  std::int64_t skipped = 0;
  std::int64_t too_large = 0;
  std::uint32_t uid_validity = 0;
  std::vector<std::uint32_t> stored_uids;
  std::optional<storage::DomainError> store_failure;
  {
    // Whatever ends this block early, the fetcher must not wait for it.
    struct AbandonOnExit {
      PolledMailQueue& queue;
      ~AbandonOnExit() { queue.abandon(); }
    } abandon_on_exit{queue};
    std::optional<storage::PooledConnection> conn;  // taken at the first mail
    while (auto item = queue.pop()) {
      if (!item->mail.over_size_cap) ++fetched;
      uid_validity = item->uid_validity;
      if (!conn) {
        auto acquired = pool.acquire();
        if (!acquired) {
          store_failure = acquired.error();
          break;
        }
        conn.emplace(std::move(*acquired));
      }
      auto outcome = store_polled_mail(**conn, company, config->folder, uid_validity, item->mail,
                                       options.max_mail_bytes);
      if (!outcome) {
        store_failure = outcome.error();
        break;
      }
      if (item->mail.over_size_cap) {
        ++too_large;
      } else {
        ++(*outcome == MailStoreOutcome::saved ? saved : skipped);
      }
      stored_uids.push_back(item->mail.uid);
    }
  }
  fetcher.join();

  if (too_large > 0) {
    mailbox_poll_log().warn(
        "mailbox poll of company {}: {} mails over the size cap recorded without their contents",
        company, too_large);
  }
  // Mails found stored before (a seen flag lost, or a mark that failed) are
  // not fetched again; they count as fetched and skipped, as a duplicate does,
  // and are marked seen once more.
  if (fetch && !fetch->known.empty()) {
    fetched += static_cast<std::int64_t>(fetch->known.size());
    skipped += static_cast<std::int64_t>(fetch->known.size());
    uid_validity = fetch->uid_validity;
    stored_uids.insert(stored_uids.end(), fetch->known.begin(), fetch->known.end());
  }
  // Only what is in the database is marked seen; the rest is fetched again.
  // That holds too when the fetch broke off after some mails were stored.
  if (!stored_uids.empty()) {
    if (auto marked = mark_mail_seen(*config, uid_validity, stored_uids, options); !marked) {
      mailbox_poll_log().warn("mailbox poll of company {}: marking {} mails seen failed: {}",
                              company, stored_uids.size(), marked.error().message());
    }
  }
  if (store_failure) return std::unexpected(*store_failure);
  if (!fetch) {
    return std::unexpected(storage::DomainError::storage("imap: " + fetch.error().message()));
  }

  nlohmann::ordered_json answer;
  answer["status"] = "ok";
  answer["fetched"] = fetched;
  answer["saved"] = saved;
  answer["skipped"] = skipped;
  if (too_large > 0) answer["too_large"] = too_large;
  return answer;
}

std::int64_t poll_all_mailboxes(storage::Pool& pool, const MailboxSecretReader& read_secret,
                                const ImapOptions& options) {
  std::vector<std::string> companies;
  {
    auto conn = pool.acquire();
    if (!conn) {
      mailbox_poll_log().warn("mailbox_loop: failed to list companies: {}", conn.error().message);
      return kDefaultPollMinutes;
    }
    // Scenario companies are what-if copies: they receive no mail.
    auto rows = (*conn)->query("SELECT id FROM companies WHERE is_scenario = 0");
    if (!rows) {
      mailbox_poll_log().warn("mailbox_loop: failed to list companies: {}", rows.error().message);
      return kDefaultPollMinutes;
    }
    for (const storage::Row& row : *rows) companies.push_back(row.str(0));
  }
  std::int64_t smallest = kDefaultPollMinutes;
  for (const std::string& company : companies) {
    if (storage::company_setting_get(pool, company, "mailbox_enabled", "false") != "true") continue;
    const std::int64_t minutes = parse_poll_minutes(
        storage::company_setting_get(pool, company, "mailbox_poll_interval_minutes", "15"));
    smallest = std::min(smallest, minutes);
    auto result = poll_mailbox(pool, company, read_secret, options);
    if (!result) {
      mailbox_poll_log().warn("mailbox_loop: company={} poll failed: {}", company,
                              result.error().message);
      continue;
    }
    const auto count_of = [&](const char* key) -> std::int64_t {
      const auto it = result->find(key);
      return it != result->end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
    };
    mailbox_poll_log().info("mailbox_loop: company={} fetched={} saved={}", company,
                            count_of("fetched"), count_of("saved"));
  }
  return smallest;
}

}  // namespace tallvane::mailbox
