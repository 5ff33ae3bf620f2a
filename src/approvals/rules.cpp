/*
 * Translates rule triggers between JSON and the RuleTrigger variant, validates rules, loads those
 * of a company and tests triggers against bookings. The order of the variant's alternatives is
 * repeated in the tag index, the member counts, the struct names and both reading switches, so
 * these must change together. Stored texts are decoded through one cache shared by all threads,
 * guarded by a shared mutex. Loading does not validate: a stored text that cannot be decoded turns
 * into a placeholder trigger instead of an error, and the matching has to cope with whatever
 * values were stored.
 */
#include "approvals/rules.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "core/json_write.hpp"
#include "core/text.hpp"

namespace tallvane::approvals {

namespace {

// These tags are part of the stored texts. Renaming one would make existing rules undecodable, and
// stored_rule_trigger would quietly turn them into Journal triggers with an empty journal_id.
constexpr std::string_view kTriggerTagJournal = "journal";
constexpr std::string_view kTriggerTagAmountOver = "amount_over";
constexpr std::string_view kTriggerTagJournalAndAmount = "journal_and_amount";
constexpr std::string_view kTriggerTagEntityChange = "entity_change";

// The variant index of a tag, in the order of RuleTrigger's variant.
std::optional<std::size_t> rule_trigger_tag_index(std::string_view tag) {
  // Exact comparison: "Journal" or " journal" has no index. Used for the array form; the object
  // form gets its index from the position in the list given to read_variant, which has to keep
  // this same order.
  if (tag == kTriggerTagJournal) return 0;
  if (tag == kTriggerTagAmountOver) return 1;
  if (tag == kTriggerTagJournalAndAmount) return 2;
  if (tag == kTriggerTagEntityChange) return 3;
  return std::nullopt;
}

// Members without the tag, so an "amount_over" array has 1 + 2 = 3 elements. The index is not
// checked and must be 0 to 3.
constexpr std::size_t rule_trigger_member_count(std::size_t index) {
  constexpr std::size_t counts[] = {1, 2, 3, 2};
  return counts[index];
}

// The names appear only in error messages. As above, the index must be 0 to 3.
const char* rule_trigger_struct_name(std::size_t index) {
  constexpr const char* names[] = {"RuleTrigger::Journal", "RuleTrigger::AmountOver",
                                   "RuleTrigger::JournalAndAmount", "RuleTrigger::EntityChange"};
  return names[index];
}

// The variant's members from an object (members named otherwise, "type"
// included, are passed over by the record reader).
core::json::Result<RuleTrigger> read_rule_trigger_members(core::json::Value v, std::size_t index) {
  // Second pass over an object whose tag read_rule_trigger_object has already found. Each case
  // registers its members as required and then reads the whole object once, so their order in the
  // text does not matter.
  core::json::RecordReader r("RuleTrigger");
  r.describe_as(std::string("struct variant ") + rule_trigger_struct_name(index));
  switch (index) {
    case 0: {
      RuleTrigger::Journal t;
      r.required("journal_id", t.journal_id);
      if (auto ok = r.read(v); !ok) return std::unexpected(std::move(ok.error()));
      return RuleTrigger{std::move(t)};
    }
    case 1: {
      RuleTrigger::AmountOver t;
      r.required("amount", t.amount);
      r.required("side", t.side);
      if (auto ok = r.read(v); !ok) return std::unexpected(std::move(ok.error()));
      return RuleTrigger{std::move(t)};
    }
    case 2: {
      RuleTrigger::JournalAndAmount t;
      r.required("journal_id", t.journal_id);
      r.required("amount", t.amount);
      r.required("side", t.side);
      if (auto ok = r.read(v); !ok) return std::unexpected(std::move(ok.error()));
      return RuleTrigger{std::move(t)};
    }
    // Stands for index 3, the only other value the tag lookup yields; as the default it also gives
    // every path a return.
    default: {
      RuleTrigger::EntityChange t;
      r.required("entity_type", t.entity_type);
      r.required("operation", t.operation);
      if (auto ok = r.read(v); !ok) return std::unexpected(std::move(ok.error()));
      return RuleTrigger{std::move(t)};
    }
  }
}

core::json::Result<RuleTrigger> read_rule_trigger_object(core::json::Value v) {
  // The first pass only looks for the tag, which may stand anywhere:
  // {"amount":"5","side":"debit","type":"amount_over"} is read as well as one with "type" in
  // front. The members are read afterwards, once the variant is known.
  std::optional<std::size_t> index;
  for (core::json::Value member : v.children()) {
    auto key = member.key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key != "type") {
      // The value is not used in this pass, but a fault inside it still ends the read here.
      if (auto fault = member.skip_fault()) return std::unexpected(std::move(*fault));
      continue;
    }
    // A second "type" is refused even when it repeats the same tag, instead of letting the first
    // or the last one win.
    if (index) return std::unexpected(member.custom("duplicate field `type`"));
    // A tag that is no string is a misfit of the value, not malformed JSON.
    if (!member.is_string()) return std::unexpected(member.invalid_type("variant identifier"));
    auto tag =
        core::json::read_variant(member, {kTriggerTagJournal, kTriggerTagAmountOver,
                                          kTriggerTagJournalAndAmount, kTriggerTagEntityChange});
    if (!tag) return std::unexpected(std::move(tag.error()));
    index = *tag;
  }
  // Asked before the missing tag is reported, so a broken object gives its own fault and not a
  // misleading "missing field `type`".
  if (auto fault = v.container_fault()) return std::unexpected(std::move(*fault));
  if (!index) return std::unexpected(v.custom("missing field `type`"));
  return read_rule_trigger_members(v, *index);
}

core::json::Result<RuleTrigger> read_rule_trigger_array(core::json::Value v) {
  // Collected first because the length can only be judged against the tag once all elements are
  // counted.
  std::vector<core::json::Value> elements;
  for (core::json::Value e : v.children()) elements.push_back(e);
  if (auto fault = v.container_fault()) return std::unexpected(std::move(*fault));
  // The tag stands first, so an empty array lacks it as an empty object does.
  if (elements.empty()) return std::unexpected(v.custom("missing field `type`"));
  if (!elements[0].is_string())
    return std::unexpected(elements[0].invalid_type("variant identifier"));
  auto tag = elements[0].string();
  if (!tag) return std::unexpected(std::move(tag.error()));
  const auto index = rule_trigger_tag_index(*tag);
  if (!index) {
    return std::unexpected(
        elements[0].unknown_variant(*tag, {kTriggerTagJournal, kTriggerTagAmountOver,
                                           kTriggerTagJournalAndAmount, kTriggerTagEntityChange}));
  }
  const std::size_t want = rule_trigger_member_count(*index);
  // The tag is not counted: ["amount_over","100"] has 1 where 2 are wanted, and the message reads
  // "invalid length 1, expected struct variant RuleTrigger::AmountOver with 2 elements".
  const std::size_t have = elements.size() - 1;
  if (have != want) {
    return std::unexpected(v.custom("invalid length " + std::to_string(have) +
                                    ", expected struct variant " +
                                    rule_trigger_struct_name(*index) + " with " +
                                    std::to_string(want) + (want == 1 ? " element" : " elements")));
  }
  auto text_at = [&](std::size_t i) {
    return core::json::FromJson<std::string>::read(elements[i]);
  };
  auto decimal_at = [&](std::size_t i) {
    return core::json::FromJson<core::Decimal>::read(elements[i]);
  };
  // The exact length is established by now, so each fixed position below exists. Positions follow
  // the declared member order: ["journal_and_amount", journal, amount, side].
  switch (*index) {
    case 0: {
      auto j = text_at(1);
      if (!j) return std::unexpected(std::move(j.error()));
      return RuleTrigger{RuleTrigger::Journal{std::move(*j)}};
    }
    case 1: {
      auto a = decimal_at(1);
      if (!a) return std::unexpected(std::move(a.error()));
      auto s = text_at(2);
      if (!s) return std::unexpected(std::move(s.error()));
      return RuleTrigger{RuleTrigger::AmountOver{*a, std::move(*s)}};
    }
    case 2: {
      auto j = text_at(1);
      if (!j) return std::unexpected(std::move(j.error()));
      auto a = decimal_at(2);
      if (!a) return std::unexpected(std::move(a.error()));
      auto s = text_at(3);
      if (!s) return std::unexpected(std::move(s.error()));
      return RuleTrigger{RuleTrigger::JournalAndAmount{std::move(*j), *a, std::move(*s)}};
    }
    default: {
      auto e = text_at(1);
      if (!e) return std::unexpected(std::move(e.error()));
      auto o = text_at(2);
      if (!o) return std::unexpected(std::move(o.error()));
      return RuleTrigger{RuleTrigger::EntityChange{std::move(*e), std::move(*o)}};
    }
  }
}

// Starts with a comma because "type" has already been written. Name and value both go through the
// JSON writer, so quotes or backslashes in a journal code are escaped.
void append_rule_trigger_member(std::string& out, std::string_view name, std::string_view value) {
  out += ',';
  out += core::json::dump(core::json::Json(std::string(name)));
  out += ':';
  out += core::json::dump(core::json::Json(std::string(value)));
}

// Parsed stored triggers by their text: the booking matcher reads the same
// few texts on every booking. Bounded; cleared whole when full.
struct StoredTriggerCache {
  std::shared_mutex mutex;
  // The key is the complete stored text and the value depends on nothing else, so an entry never
  // goes stale: an edited rule has another text and with it another key.
  std::unordered_map<std::string, RuleTrigger> by_text;
};

// Created on first use, which the language makes safe between threads, and shared by the whole
// process.
StoredTriggerCache& stored_trigger_cache() {
  static StoredTriggerCache cache;
  return cache;
}

// Counts distinct texts, not rules: rules with the same trigger text share one entry.
constexpr std::size_t kStoredTriggerCacheLimit = 4096;

// Any other text counts as credit. Validation admits only "debit" and "credit", but a trigger
// loaded from the table has not been through it.
bool side_is_debit(std::string_view side) { return side == "debit"; }

// The largest single line amount on a side, as the books count it (the base
// amount of a foreign-currency line); 0 without such a line. A limit is set
// in the books' currency: USD 4,999.99 at 12 is 59,999.88 there.
core::Decimal largest_line_on_side(const storage::Transaction& t, bool debit) {
  const storage::DebitCredit want =
      debit ? storage::DebitCredit::Debit : storage::DebitCredit::Credit;
  // Starts at zero, so negative lines never count: a side holding only a line of -500 gives 0.
  core::Decimal largest;
  for (const auto& line : t.lines) {
    const core::Decimal& counted = line.base_amount ? *line.base_amount : line.amount;
    if (line.debit_credit == want && counted > largest) largest = counted;
  }
  return largest;
}

bool amount_condition_holds(const storage::Transaction& t, const core::Decimal& amount,
                            std::string_view side) {
  // Lines are not added up: two debit lines of 300 do not reach a limit of 500, while a single
  // line of exactly 500 does. An amount of zero would hold for every booking, even one without a
  // line on that side, as 0 >= 0; validate_approval_rule refuses such amounts.
  return largest_line_on_side(t, side_is_debit(side)) >= amount;
}

}  // namespace

ApprovalMode approval_mode_from_text(std::string_view text) {
  return text == "hard" ? ApprovalMode::Hard : ApprovalMode::Soft;
}

std::string_view approval_mode_text(ApprovalMode mode) {
  // Gives just the two texts that approval_mode_from_text maps back to the same mode.
  return mode == ApprovalMode::Hard ? "hard" : "soft";
}

// Only objects and arrays can carry a tag; a bare string, a number or null is refused as a wrong
// type.
core::json::Result<RuleTrigger> read_rule_trigger(core::json::Value value) {
  switch (value.kind()) {
    case core::json::Kind::Object:
      return read_rule_trigger_object(value);
    case core::json::Kind::Array:
      return read_rule_trigger_array(value);
    default:
      return std::unexpected(value.invalid_type("internally tagged enum RuleTrigger"));
  }
}

std::expected<RuleTrigger, std::string> parse_rule_trigger(std::string_view text) {
  // Shares the value reader with request bodies; only the error differs, being flattened here to a
  // plain text that includes its location.
  auto read = core::json::read_text(text, [](core::json::Value v) { return read_rule_trigger(v); });
  if (!read) return std::unexpected(read.error().located_message());
  return std::move(*read);
}

// Members are written by hand to keep their order fixed, so equal triggers give equal texts and
// share a cache entry. An amount of 1000.00 on the debit side gives
// {"type":"amount_over","amount":"1000.00","side":"debit"}.
void serialize_rule_trigger(const RuleTrigger& trigger, std::string& out) {
  out += "{\"type\":";
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, RuleTrigger::Journal>) {
          out += core::json::dump(core::json::Json(std::string(kTriggerTagJournal)));
          append_rule_trigger_member(out, "journal_id", t.journal_id);
        } else if constexpr (std::is_same_v<T, RuleTrigger::AmountOver>) {
          out += core::json::dump(core::json::Json(std::string(kTriggerTagAmountOver)));
          // Written as a string, so the amount does not pass through a floating-point number and
          // keeps its decimals.
          append_rule_trigger_member(out, "amount", t.amount.to_string());
          append_rule_trigger_member(out, "side", t.side);
        } else if constexpr (std::is_same_v<T, RuleTrigger::JournalAndAmount>) {
          out += core::json::dump(core::json::Json(std::string(kTriggerTagJournalAndAmount)));
          append_rule_trigger_member(out, "journal_id", t.journal_id);
          append_rule_trigger_member(out, "amount", t.amount.to_string());
          append_rule_trigger_member(out, "side", t.side);
        } else {
          out += core::json::dump(core::json::Json(std::string(kTriggerTagEntityChange)));
          append_rule_trigger_member(out, "entity_type", t.entity_type);
          append_rule_trigger_member(out, "operation", t.operation);
        }
      },
      trigger.value);
  out += '}';
}

std::string rule_trigger_to_json(const RuleTrigger& trigger) {
  std::string out;
  serialize_rule_trigger(trigger, out);
  return out;
}

// Looks the text up under a shared lock, parses it without a lock on a miss, and stores the result
// under an exclusive lock. It never reports an error, so one bad row cannot stop a company's rules
// from loading.
RuleTrigger stored_rule_trigger(std::string_view trigger_json) {
  StoredTriggerCache& cache = stored_trigger_cache();
  const std::string key(trigger_json);
  {
    std::shared_lock lock(cache.mutex);
    // Returned as a copy made while the lock is held; a reference could dangle as soon as another
    // thread clears the map.
    if (auto it = cache.by_text.find(key); it != cache.by_text.end()) return it->second;
  }
  auto parsed = parse_rule_trigger(trigger_json);
  // The fallback is cached like a good result, so a bad text is parsed once and not on every load.
  RuleTrigger trigger = parsed ? std::move(*parsed) : RuleTrigger{RuleTrigger::Journal{}};
  std::unique_lock lock(cache.mutex);
  // Tested before inserting, so the map never holds more than the limit: at 4096 entries it is
  // emptied and this one becomes the first.
  if (cache.by_text.size() >= kStoredTriggerCacheLimit) cache.by_text.clear();
  // Another thread may have stored the same text since the lookup; emplace then keeps that entry,
  // which is equal.
  cache.by_text.emplace(key, trigger);
  return trigger;
}

storage::Result<std::vector<ApprovalRule>> load_approval_rules(storage::Connection& conn,
                                                               std::string_view company_id) {
  std::vector<ApprovalRule> rules;
  // Disabled rules are included and trigger_matches_transaction sees only the trigger, so whoever
  // applies the rules must test `enabled` itself.
  auto ok = conn.scan(
      "SELECT id, company_id, name, trigger_json, approver_group_id, mode, enabled, sort_order "
      "FROM approval_rules WHERE company_id = ?1 ORDER BY sort_order ASC, name ASC",
      {std::string(company_id)}, [&](const storage::Cursor& c) {
        ApprovalRule rule;
        rule.id = std::string(c.text(0));
        rule.company_id = std::string(c.text(1));
        rule.name = std::string(c.text(2));
        rule.trigger = stored_rule_trigger(c.is_null(3) ? std::string_view("{}") : c.text(3));
        rule.approver_group_id = std::string(c.text(4));  // NULL reads ""
        rule.mode = approval_mode_from_text(c.text(5));
        rule.enabled = c.int64(6) != 0;
        rule.sort_order = c.int64(7);
        rules.push_back(std::move(rule));
        // Keeps the scan going to the next row.
        return true;
      });
  // A scan that fails midway returns the error alone; the rules read so far are dropped.
  if (!ok) return std::unexpected(std::move(ok.error()));
  return rules;
}

// Stops at the first failure in a fixed order: name, group, then the trigger's own fields. The
// returned views point at string literals and stay valid. Whether the group and the journal exist
// is left to check_approval_rule, which has the connection.
std::optional<std::string_view> validate_approval_rule(const ApprovalRule& rule) {
  // Trims only for the test; the rule itself keeps its blanks.
  auto blank = [](const std::string& text) { return core::trim(text).empty(); };
  if (blank(rule.name)) return "error.approval.name_required";
  if (blank(rule.approver_group_id)) return "error.approval.group_required";
  auto journal_missing = blank;
  auto side_invalid = [](const std::string& side) { return side != "debit" && side != "credit"; };
  return std::visit(
      [&](const auto& t) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, RuleTrigger::Journal>) {
          if (journal_missing(t.journal_id)) return "error.approval.journal_required";
        } else if constexpr (std::is_same_v<T, RuleTrigger::AmountOver>) {
          // Zero is refused as well as negative amounts.
          if (!t.amount.is_positive()) return "error.approval.amount_positive";
          if (side_invalid(t.side)) return "error.approval.side_invalid";
        } else if constexpr (std::is_same_v<T, RuleTrigger::JournalAndAmount>) {
          if (journal_missing(t.journal_id)) return "error.approval.journal_required";
          if (!t.amount.is_positive()) return "error.approval.amount_positive";
          if (side_invalid(t.side)) return "error.approval.side_invalid";
        } else {
          const auto& e = t.entity_type;
          // Exact lower-case names; "any" is accepted for the operation below but not as an entity
          // type.
          if (e != "journal" && e != "company" && e != "relation" && e != "ledger_account") {
            return "error.approval.entity_type_invalid";
          }
          const auto& o = t.operation;
          if (o != "any" && o != "create" && o != "update" && o != "delete") {
            return "error.approval.operation_invalid";
          }
        }
        return std::nullopt;
      },
      rule.trigger.value);
}

bool trigger_matches_transaction(const RuleTrigger& trigger,
                                 const storage::Transaction& transaction) {
  return std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, RuleTrigger::Journal>) {
          return transaction.journal_id == t.journal_id;
        } else if constexpr (std::is_same_v<T, RuleTrigger::AmountOver>) {
          return amount_condition_holds(transaction, t.amount, t.side);
        } else if constexpr (std::is_same_v<T, RuleTrigger::JournalAndAmount>) {
          // The journal is compared first, so the lines are only searched for bookings in that
          // journal.
          return transaction.journal_id == t.journal_id &&
                 amount_condition_holds(transaction, t.amount, t.side);
        } else {
          return false;
        }
      },
      trigger.value);
}

}  // namespace tallvane::approvals
