// import_export::bank matcher — proposes for every statement line a ledger
// account, a relation and an open invoice, each with a confidence: first the
// company's match rules (LIKE or regular-expression patterns), then the
// relations by IBAN and by name, the booking templates and the fallback
// accounts; afterwards the open invoices of the relation found. A pure
// computation over lists the caller loaded; it changes only the five matching
// fields of the entries. Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "import_export/bank/records.hpp"

namespace tallvane::import_export::bank {

// One enabled row of bank_match_rules, in ascending priority.
struct BankMatchRule {
  std::string id;  // not read by the matcher
  std::string name;
  std::int64_t priority = 100;
  std::optional<std::string> counterparty_iban_pattern;
  std::optional<std::string> counterparty_name_pattern;
  std::optional<std::string> description_pattern;
  std::optional<core::Decimal> amount_min;  // inclusive, on the absolute amount
  std::optional<core::Decimal> amount_max;
  std::string direction = "any";  // "any", "credit" or "debit", exactly
  std::string target_account_id;
  std::optional<std::string> target_relation_id;
  float confidence = 0.95F;
  std::string match_mode = "like";  // "regex" or "like"
};

// One relation of the company, with its bank account numbers as stored.
struct RelationCandidate {
  std::string relation_id;
  std::string name;
  std::vector<std::string> account_numbers;
};

// A booking template with a bank match (match_iban or match_name_contains set).
struct TemplateCandidate {
  std::string account_id;
  std::optional<std::string> match_iban;
  std::optional<std::string> match_name_contains;
  std::optional<std::string> relation_id;
};

// One open invoice, on one receivable or payable account: of a relation, or
// of none (`relation_id` empty; `party` names the supplier or customer where
// the books do).
struct OpenItemCandidate {
  std::string relation_id;
  std::string invoice_ref;
  core::Decimal amount;      // outstanding, not negative
  std::string account_id{};  // where it is open; empty: not known
  // The side its balance stands on (Debit: a receivable, Credit: a payable).
  // A line settles it only from the other side: money received (Credit) a
  // debit balance, money paid (Debit) a credit balance. Absent: either.
  std::optional<CreditDebit> open_side{};
  std::optional<std::string> party{};
};

// Regular-expression patterns longer than this never match, and compiling
// one may use at most this much memory: a stored rule cannot make an upload
// slow or large.
inline constexpr std::size_t kMaxRulePatternLength = 1000;
inline constexpr std::int64_t kRulePatternMemoryBudget = 1 << 20;

// Whether `pattern` is an expression the matcher can use: it compiles as RE2
// exactly as written (case-sensitive, no flag in front) and also as the
// matcher compiles it ("(?i)" in front, where case folding can make the
// program larger), both within the length and memory limits above. So a rule
// accepted here is never silently dropped by the matcher for its size.
bool rule_regex_compiles(std::string_view pattern);

// Whether one rule pattern accepts one text. Empty pattern: always. Mode
// "regex": "(?i)" + pattern as an RE2 expression found anywhere in the text
// (a pattern that does not compile, or is too long or too large, accepts
// nothing). Any other mode: LIKE on the fully lower-cased texts, "%" the only
// wildcard ("_" is an ordinary character, no escape).
bool rule_pattern_matches(std::string_view match_mode, std::string_view pattern,
                          std::string_view text);

// Whether a line reads as the bank's own charge, as the Dutch banks write
// theirs: money paid to no other account (no counterparty IBAN, or the bank
// itself as the other party) whose name or text says "bankkosten", or a
// charge ("kosten", "costs", "abonnement", "subscription", "provisie") for a
// package, account, card, payment service or period, or from a bank it names
// ("Kosten OranjePakket", "Kosten zakelijk betalingsverkeer", "Kosten Rabo
// BasisPakket", Rabobank's "Kosten" for a "Periode" (in its older
// statements a text "Periode ... t/m ..." with no name at all), "Kosten gebruik
// betaalrekening", bunq's subscription, Knab's "Kosten Knab ..."), or ABN
// AMRO's line that opens with its name and lists its products ("ABN AMRO Bank
// N.V. ... Basic Package ... Debit card"), or ING's settlement "afrekening
// betalingsverkeer". A card payment or cash withdrawal (ABN AMRO's
// "BEA"/"GEA", ING's "Pasvolgnr", a surcharge "achteraf berekend") is never
// one, and neither is a line that names another party's account anywhere: in
// its counterparty IBAN or as an IBAN in its text (ABN AMRO's direct debits
// carry it there), unless the bank is the other party or the text opens with
// the bank's name. `own_account`, the statement's account, is no other party.
bool reads_as_bank_charge(const BankEntry& entry, std::string_view own_account = {});

// Rule, IBAN, name, template and fallback steps for every entry, in place.
// A line nothing matched that reads as a bank charge (of the statement of
// `own_account`) is proposed on `bank_charge_account` when it is not empty,
// else on the fallback.
// Regular expressions are compiled once per call, and the relation of every
// counterparty IBAN is found in one pass over the candidates' account numbers
// per call, so the IBAN step does not walk all relations for each entry. The
// name step (substring search) still walks them, for entries without a
// relation by then; their lower-cased names are made on its first use.
void match_bank_entries(
    std::vector<BankEntry>& entries, std::span<const RelationCandidate> relations,
    std::span<const TemplateCandidate> templates, std::span<const BankMatchRule> rules,
    std::string_view default_debit_account, std::string_view default_credit_account,
    std::string_view bank_charge_account = {}, std::string_view own_account = {});

// The open invoice of each entry's matched relation that the entry's side
// can settle: by reference in the description, else by amount. A text that
// names several of them, each on its own, which together are exactly the
// entry's amount and stand on one account settles each (matched_open_items,
// no matched_invoice_ref). An entry without a relation settles an item
// without one by its reference only (several of one number: the one whose
// party the counterparty's name names). An entry matched to an item or a
// set is proposed on their own account, so that booking the proposal
// settles them; one of a relation with items of its side that it does not
// settle is proposed on the account they stand on in place of the fallback
// step's (account_from_fallback). Run after match_bank_entries. The items
// are grouped by relation once per call (keeping their list order).
void match_open_items(std::vector<BankEntry>& entries,
                      std::span<const OpenItemCandidate> open_items);

// What match_open_items reads of the items for some entries (after
// match_bank_entries): every item of the relations they were matched to, and
// of the items of no relation those whose reference stands in the text of
// an entry matched to none. A caller may load only those items: the
// proposals are the same as with all of them.
struct OpenItemNeeds {
  std::set<std::string> relation_ids;
  std::vector<std::string> descriptions;  // lower-cased, of the entries of no relation
};
void add_open_item_needs(std::span<const BankEntry> entries, OpenItemNeeds& needs);
// Whether an item of no relation with reference `invoice_ref` may settle an
// entry of `needs`: its lower-cased reference (three bytes or more) stands
// in one of their texts.
bool relationless_item_needed(const OpenItemNeeds& needs, std::string_view invoice_ref);

// Of the items (all of one reference, none with a relation), the one the
// counterparty `name` names: its party holds the name or the name holds its
// party (letter case aside). Null when none or several do, or `name` is blank.
const OpenItemCandidate* item_of_party(std::span<const OpenItemCandidate* const> items,
                                       const std::optional<std::string>& name);

}  // namespace tallvane::import_export::bank
