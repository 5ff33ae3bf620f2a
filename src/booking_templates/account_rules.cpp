/*
 * Stores and exchanges two kinds of account rule, suggestions and exclusions, in two SQLite tables
 * that share one scope model: a row is global or belongs to a company. A descriptor for each kind
 * holds its SQL text, and shared helpers run it with a mapper that turns rows into rules or rules
 * into bound values. Validation is a separate step that also trims the rule in place; the
 * functions that write do not repeat it, so it has to come first. Import, copy and restore each
 * work inside one immediate transaction and commit only after their last statement has succeeded.
 */
#include "booking_templates/account_rules.hpp"

#include <utility>

#include "core/json_write.hpp"
#include "core/text.hpp"
#include "storage/records/columns.hpp"

namespace tallvane::booking_templates {

namespace {

using storage::DomainError;

// Where the rules of one kind are stored. The two kinds differ only in their
// table and columns; the scope model is one.
struct AccountRuleTable {
  // Spliced into the SQL of copy and promote, because SQLite cannot bind a table name as a
  // parameter. It has to stay a constant of this code and not come from input.
  std::string_view table;
  // The list's and the export's SELECT up to and including its FROM, with a
  // trailing space; the export's leaves the id out.
  std::string_view list_select;
  std::string_view export_select;
  // The list's sort within one scope; a list of both scopes sorts by scope first.
  std::string_view order_by;
  // Binds the written columns as ?1..?N (scope, company_id, the kind's own
  // columns, notes).
  std::string_view insert_sql;
  // Binds the written columns as ?1..?N, then the id as ?N+1, the caller's
  // company as ?N+2 and the allow-global flag as ?N+3.
  std::string_view update_sql;
  // Binds the id as ?1, the caller's company as ?2 and the allow-global flag as ?3.
  std::string_view delete_sql;
  // Whether a global rule holds a key (the kind's key columns bound as ?1..).
  std::string_view global_exists_sql;
  // The columns a copy carries over, besides scope and company.
  std::string_view copied_columns;
};

// Seven written columns, so the update's id, company and flag are ?8, ?9 and ?10; a new column
// shifts all three. A global rule's key is prefix, account_type and section_label together: prefix
// 70 under two labels makes two rules, while a different priority or note does not make a new one.
const AccountRuleTable kSuggestionRuleTable = {
    .table = "account_suggestion_rules",
    .list_select =
        "SELECT id, scope, company_id, prefix, account_type, section_label, priority, notes "
        "FROM account_suggestion_rules ",
    .export_select =
        "SELECT scope, company_id, prefix, account_type, section_label, priority, notes "
        "FROM account_suggestion_rules ",
    .order_by = "account_type, prefix",
    .insert_sql =
        "INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, "
        "section_label, priority, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    .update_sql =
        "UPDATE account_suggestion_rules SET scope = ?1, company_id = ?2, prefix = ?3, "
        "account_type = ?4, section_label = ?5, priority = ?6, notes = ?7 "
        "WHERE id = ?8 AND ((scope = 'company' AND company_id = ?9) OR "
        "(scope = 'global' AND ?10 = 1))",
    .delete_sql =
        "DELETE FROM account_suggestion_rules WHERE id = ?1 AND "
        "((scope = 'company' AND company_id = ?2) OR (scope = 'global' AND ?3 = 1))",
    .global_exists_sql =
        "SELECT COUNT(*) FROM account_suggestion_rules WHERE scope = 'global' AND prefix = ?1 "
        "AND account_type = ?2 AND section_label = ?3",
    .copied_columns = "prefix, account_type, section_label, priority, notes",
};

// Six written columns here, so the update continues at ?7. The key leaves target_scope out: a
// global keyword rule on "uitzoeken" with target "all" already holds the key of one with target
// "pl_all".
const AccountRuleTable kExclusionRuleTable = {
    .table = "account_exclusion_rules",
    .list_select =
        "SELECT id, scope, company_id, match_type, pattern, target_scope, notes "
        "FROM account_exclusion_rules ",
    .export_select =
        "SELECT scope, company_id, match_type, pattern, target_scope, notes "
        "FROM account_exclusion_rules ",
    .order_by = "match_type, pattern",
    .insert_sql =
        "INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, "
        "target_scope, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
    .update_sql =
        "UPDATE account_exclusion_rules SET scope = ?1, company_id = ?2, match_type = ?3, "
        "pattern = ?4, target_scope = ?5, notes = ?6 "
        "WHERE id = ?7 AND ((scope = 'company' AND company_id = ?8) OR "
        "(scope = 'global' AND ?9 = 1))",
    .delete_sql =
        "DELETE FROM account_exclusion_rules WHERE id = ?1 AND "
        "((scope = 'company' AND company_id = ?2) OR (scope = 'global' AND ?3 = 1))",
    .global_exists_sql =
        "SELECT COUNT(*) FROM account_exclusion_rules WHERE scope = 'global' AND match_type = ?1 "
        "AND pattern = ?2",
    .copied_columns = "match_type, pattern, target_scope, notes",
};

// Anything other than Suggestion gets the exclusion table, so a further kind would need its own
// case here. The reference is to a namespace constant and stays valid.
const AccountRuleTable& account_rule_table(AccountRuleKind kind) {
  return kind == AccountRuleKind::Suggestion ? kSuggestionRuleTable : kExclusionRuleTable;
}

// The match is exact, without trimming or folding case: "Suggestion" gives nullopt, which the two
// public callers turn into a validation error that quotes the word.
std::optional<AccountRuleKind> account_rule_kind_of(std::string_view word) {
  if (word == "suggestion") return AccountRuleKind::Suggestion;
  if (word == "exclusion") return AccountRuleKind::Exclusion;
  return std::nullopt;
}

// The trimmed text, or nullopt when nothing but white space is left.
std::optional<std::string> trimmed_rule_text(std::string_view text) {
  // The view points into the caller's text. Returning a string of its own lets the validators
  // assign the result back to the field it was trimmed from.
  std::string_view t = core::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A rule as its table holds it: `id` is read when the row has the column.
AccountSuggestionRule suggestion_rule_from_row(const storage::Row& row) {
  // Columns are looked up by name, not by position, so this mapper serves both the list's and the
  // export's SELECT although the export has no id in front. Renaming a column means changing it
  // here as well.
  AccountSuggestionRule rule;
  rule.id = row.integer("id");
  rule.scope = row.str("scope");
  // Read as optional, since a global row may hold NULL here, as promotion and restore write it.
  rule.company_id = row.text("company_id");
  rule.prefix = row.str("prefix");
  rule.account_type = row.str("account_type");
  rule.section_label = row.str("section_label");
  rule.priority = row.int64("priority");
  rule.notes = row.text("notes");
  return rule;
}

// Takes just the row, because the read helpers expect a plain function pointer of this shape and
// deduce the rule type from it.
AccountExclusionRule exclusion_rule_from_row(const storage::Row& row) {
  AccountExclusionRule rule;
  rule.id = row.integer("id");
  rule.scope = row.str("scope");
  rule.company_id = row.text("company_id");
  rule.match_type = row.str("match_type");
  rule.pattern = row.str("pattern");
  rule.target_scope = row.str("target_scope");
  rule.notes = row.text("notes");
  return rule;
}

// The written columns of a rule, in the order of the insert and update statements.
std::vector<storage::Value> suggestion_rule_columns(const AccountSuggestionRule& rule) {
  // Values are bound by position: scope is ?1 and notes ?7. Swapping two text fields, such as
  // prefix and account_type, would still compile and would store them in each other's column.
  return {rule.scope,
          storage::columns::optional_value(rule.company_id),
          rule.prefix,
          rule.account_type,
          rule.section_label,
          rule.priority,
          storage::columns::optional_value(rule.notes)};
}

std::vector<storage::Value> exclusion_rule_columns(const AccountExclusionRule& rule) {
  // Six values, with match_type as ?3 and target_scope as ?5. The update helper appends its own
  // parameters directly behind them, so the count matters as much as the order.
  return {rule.scope,        storage::columns::optional_value(rule.company_id),
          rule.match_type,   rule.pattern,
          rule.target_scope, storage::columns::optional_value(rule.notes)};
}

// A list of ids as a JSON array text, bound as one parameter and read back
// with json_each, so no id list runs into SQLite's limit on parameters.
std::string account_rule_ids_json(const std::vector<std::int64_t>& ids) {
  // Ids 4 and 9 become an array of those two numbers. An empty list becomes an empty array, from
  // which json_each yields no rows, so a filter on it matches nothing.
  core::json::Json list = core::json::Json::array();
  for (std::int64_t id : ids) list.push_back(id);
  return core::json::dump(list);
}

// Shared by listing and export. No matching rows gives an empty vector, not an error; only a
// failed query is passed on as a failure.
template <class Rule>
storage::Result<std::vector<Rule>> read_account_rules(storage::Connection& conn,
                                                      const std::string& sql,
                                                      const std::vector<storage::Value>& params,
                                                      Rule (*from_row)(const storage::Row&)) {
  auto rows = conn.query(sql, params);
  if (!rows) return storage::fail(std::move(rows.error()));
  std::vector<Rule> out;
  out.reserve(rows->size());
  for (const storage::Row& r : *rows) out.push_back(from_row(r));
  return out;
}

// Builds the statement from the descriptor's SELECT, a WHERE for the scope and the descriptor's
// sort. The pieces join without added blanks, so each part before another has to end in a space.
template <class Rule>
storage::Result<std::vector<Rule>> list_account_rules_of(storage::Connection& conn,
                                                         const AccountRuleTable& t,
                                                         std::string_view company,
                                                         AccountRuleListScope scope,
                                                         Rule (*from_row)(const storage::Row&)) {
  std::string sql(t.list_select);
  std::vector<storage::Value> params;
  if (scope == AccountRuleListScope::Global) {
    // This text has no placeholder, so params stays empty; the company argument plays no part in
    // the global list.
    sql += "WHERE scope = 'global' ORDER BY ";
  } else if (scope == AccountRuleListScope::Company) {
    sql += "WHERE scope = 'company' AND company_id = ?1 ORDER BY ";
    params.emplace_back(std::string(company));
  } else {
    // Every scope value other than Global and Company lands here. Sorting by scope first puts the
    // company's own rules ahead of the global ones, as "company" sorts before "global"; within
    // each group the kind's own sort applies.
    sql += "WHERE scope = 'global' OR (scope = 'company' AND company_id = ?1) ORDER BY scope, ";
    params.emplace_back(std::string(company));
  }
  sql += t.order_by;
  return read_account_rules(conn, sql, params, from_row);
}

// The new id is the connection's last rowid, so it has to be read right after the insert, before
// anything else is inserted on the same connection.
storage::Result<std::int64_t> insert_account_rule(storage::Connection& conn,
                                                  const AccountRuleTable& t,
                                                  const std::vector<storage::Value>& columns) {
  auto done = conn.execute(t.insert_sql, columns);
  if (!done) return storage::fail(std::move(done.error()));
  return conn.last_insert_rowid();
}

// Takes the column values by copy and appends the three values the WHERE clause needs. For a
// suggestion, seven columns are followed by id as ?8, company as ?9 and the flag as ?10; for an
// exclusion the same three become ?7 to ?9.
storage::Result<void> update_account_rule(storage::Connection& conn, const AccountRuleTable& t,
                                          std::int64_t id, std::vector<storage::Value> params,
                                          std::string_view company, bool allow_global) {
  params.emplace_back(id);
  params.emplace_back(std::string(company));
  // SQL compares the flag with 1, so the bool is bound as an integer.
  params.emplace_back(std::int64_t{allow_global ? 1 : 0});
  auto changed = conn.execute(t.update_sql, params);
  if (!changed) return storage::fail(std::move(changed.error()));
  // No row matched: the id does not exist, belongs to another company, or is global while
  // allow_global is false. The caller gets the same not_found for all three. SQLite counts a
  // matched row as changed even if its values stay equal, so saving a rule unmodified still
  // succeeds.
  if (*changed == 0) return storage::fail(DomainError::not_found("rule", std::to_string(id)));
  return {};
}

// Writes one rule: 1 when written, 0 for a global rule whose key (bound to
// the kind's exists statement) a global rule holds already.
storage::Result<std::int64_t> insert_rule_unless_global_exists(
    storage::Connection& conn, const AccountRuleTable& t, std::string_view scope,
    const std::vector<storage::Value>& key, const std::vector<storage::Value>& columns) {
  // Only global rules are looked up first. A company rule goes straight to the insert, so a
  // repeated company rule is not skipped here.
  if (scope == "global") {
    auto row = conn.query_one(t.global_exists_sql, key);
    if (!row) return storage::fail(std::move(row.error()));
    // Two layers are unwrapped: the result tells whether the query ran, the optional whether it
    // gave a row. Column 0 is the COUNT(*).
    if (*row && (*row)->int64(0) > 0) return 0;
  }
  auto done = conn.execute(t.insert_sql, columns);
  if (!done) return storage::fail(std::move(done.error()));
  // A count, not the new id: the callers add these up to report how many rules were written.
  return 1;
}

// An imported or restored rule of each kind, by the function above.
storage::Result<std::int64_t> add_exchanged_suggestion(storage::Connection& conn,
                                                       const AccountSuggestionRule& rule) {
  // The key values follow the placeholders of the exists statement: prefix ?1, account_type ?2,
  // section_label ?3.
  return insert_rule_unless_global_exists(conn, kSuggestionRuleTable, rule.scope,
                                          {rule.prefix, rule.account_type, rule.section_label},
                                          suggestion_rule_columns(rule));
}
storage::Result<std::int64_t> add_exchanged_exclusion(storage::Connection& conn,
                                                      const AccountExclusionRule& rule) {
  // The key is match_type as ?1 and pattern as ?2, in step with the exists statement of this kind.
  return insert_rule_unless_global_exists(conn, kExclusionRuleTable, rule.scope,
                                          {rule.match_type, rule.pattern},
                                          exclusion_rule_columns(rule));
}

// A built-in rule as the global rule restore writes.
AccountSuggestionRule global_default_suggestion(const DefaultSuggestionRule& d) {
  // id and company_id are left unset: the insert does not write an id, and a global rule belongs
  // to no company.
  AccountSuggestionRule rule;
  rule.scope = "global";
  rule.prefix = d.prefix;
  rule.account_type = d.account_type;
  rule.section_label = d.section_label;
  rule.priority = d.priority;
  rule.notes = std::string(d.notes);
  return rule;
}
AccountExclusionRule global_default_exclusion(const DefaultExclusionRule& d) {
  AccountExclusionRule rule;
  // The scope decides more than the stored column: it is what makes the insert look for an
  // existing key first, so restoring does not add a second copy.
  rule.scope = "global";
  rule.match_type = d.match_type;
  rule.pattern = d.pattern;
  rule.target_scope = d.target_scope;
  rule.notes = std::string(d.notes);
  return rule;
}

// An import element's company as the import writes it: the body's company
// for a company rule when the body names one, none for a global rule.
void settle_import_company(std::string_view scope, std::optional<std::string>& element_company,
                           const std::optional<std::string>& body_company) {
  // A company named by the element is dropped, so the global row is stored without one.
  if (scope == "global") {
    element_company.reset();
  } else if (scope == "company" && body_company) {
    // The body wins over the element: an element of company A imported with body company B is
    // stored for B. Without a body company the element keeps its own. A scope that is neither word
    // is left as it is, for check_rule_scope to refuse.
    element_company = body_company;
  }
}

}  // namespace

// One unknown word fails the whole list, so a caller does not get a partial one. No words give no
// kinds, and copy_account_rules then copies nothing.
storage::Result<std::vector<AccountRuleKind>> copied_rule_kinds(
    const std::vector<std::string>& words) {
  std::vector<AccountRuleKind> kinds;
  kinds.reserve(words.size());
  for (const std::string& word : words) {
    auto kind = account_rule_kind_of(word);
    if (!kind) return storage::fail(DomainError::validation("onbekende kind '" + word + "'"));
    kinds.push_back(*kind);
  }
  return kinds;
}

// The single-word counterpart of copied_rule_kinds, with an error text of its own.
storage::Result<AccountRuleKind> promoted_rule_kind(std::string_view word) {
  auto kind = account_rule_kind_of(word);
  if (!kind) {
    return storage::fail(
        DomainError::validation("onbekende rule-kind '" + std::string(word) + "'"));
  }
  return *kind;
}

// The scope has to match exactly; "Global" or an empty text is refused.
storage::Result<void> check_rule_scope(std::string_view scope,
                                       const std::optional<std::string>& company_id) {
  if (scope == "company") {
    // A company id of only white space counts as missing. Trimming is just for this test: the id
    // itself is stored as given.
    if (!company_id || core::trim(*company_id).empty()) {
      return storage::fail(DomainError::validation("scope='company' vereist company_id"));
    }
    return {};
  }
  if (scope == "global") return {};
  return storage::fail(DomainError::validation("scope moet 'global' of 'company' zijn"));
}

// Changes the rule as well as checking it, so the caller has to store the same object it passed
// in.
storage::Result<void> validate_suggestion_rule(AccountSuggestionRule& rule) {
  if (auto ok = check_rule_scope(rule.scope, rule.company_id); !ok) return ok;
  auto prefix = trimmed_rule_text(rule.prefix);
  auto label = trimmed_rule_text(rule.section_label);
  if (!prefix || !label) {
    return storage::fail(DomainError::validation("prefix en section_label zijn verplicht"));
  }
  // Written back only once both texts have passed, so a refused rule keeps its text. The trim also
  // matters for the global key: " 70" and "70" would otherwise count as two different prefixes.
  rule.prefix = std::move(*prefix);
  rule.section_label = std::move(*label);
  return {};
}

storage::Result<void> validate_exclusion_rule(AccountExclusionRule& rule) {
  if (auto ok = check_rule_scope(rule.scope, rule.company_id); !ok) return ok;
  // Compared exactly and not trimmed, so "Prefix" or "keyword " is refused.
  if (rule.match_type != "prefix" && rule.match_type != "keyword") {
    return storage::fail(DomainError::validation("error.account_rules.match_type_invalid"));
  }
  auto pattern = trimmed_rule_text(rule.pattern);
  if (!pattern) {
    return storage::fail(DomainError::validation("error.account_rules.pattern_required"));
  }
  // A pattern " uitzoeken " is stored as "uitzoeken", the form in which the key lookup compares
  // it.
  rule.pattern = std::move(*pattern);
  return {};
}

storage::Result<std::vector<AccountSuggestionRule>> list_suggestion_rules(
    storage::Connection& conn, std::string_view company, AccountRuleListScope scope) {
  return list_account_rules_of(conn, kSuggestionRuleTable, company, scope,
                               suggestion_rule_from_row);
}

storage::Result<std::vector<AccountExclusionRule>> list_exclusion_rules(
    storage::Connection& conn, std::string_view company, AccountRuleListScope scope) {
  return list_account_rules_of(conn, kExclusionRuleTable, company, scope, exclusion_rule_from_row);
}

// Neither validates nor looks for an existing global key, unlike the import path, so
// validate_suggestion_rule belongs before it. Returns the new row's id.
storage::Result<std::int64_t> create_suggestion_rule(storage::Connection& conn,
                                                     const AccountSuggestionRule& rule) {
  return insert_account_rule(conn, kSuggestionRuleTable, suggestion_rule_columns(rule));
}

storage::Result<std::int64_t> create_exclusion_rule(storage::Connection& conn,
                                                    const AccountExclusionRule& rule) {
  return insert_account_rule(conn, kExclusionRuleTable, exclusion_rule_columns(rule));
}

// rule.company_id is the value written; the separate company argument only decides which stored
// row may match.
storage::Result<void> update_suggestion_rule(storage::Connection& conn, std::int64_t id,
                                             const AccountSuggestionRule& rule,
                                             std::string_view company, bool allow_global) {
  return update_account_rule(conn, kSuggestionRuleTable, id, suggestion_rule_columns(rule), company,
                             allow_global);
}

storage::Result<void> update_exclusion_rule(storage::Connection& conn, std::int64_t id,
                                            const AccountExclusionRule& rule,
                                            std::string_view company, bool allow_global) {
  return update_account_rule(conn, kExclusionRuleTable, id, exclusion_rule_columns(rule), company,
                             allow_global);
}

// Needs no rule type, as the kind alone picks the statement. Deleting the same id a second time
// gives not_found.
storage::Result<void> delete_account_rule(storage::Connection& conn, AccountRuleKind kind,
                                          std::int64_t id, std::string_view company,
                                          bool allow_global) {
  auto changed = conn.execute(account_rule_table(kind).delete_sql,
                              {id, std::string(company), std::int64_t{allow_global ? 1 : 0}});
  if (!changed) return storage::fail(std::move(changed.error()));
  if (*changed == 0) return storage::fail(DomainError::not_found("rule", std::to_string(id)));
  return {};
}

// The rows carry no id, and without an ORDER BY their order is up to SQLite. A kind that is not
// asked for stays empty in the result.
storage::Result<AccountRuleSet> export_account_rules(storage::Connection& conn,
                                                     std::string_view company, bool suggestions,
                                                     bool exclusions, bool include_global) {
  const std::string where =
      include_global ? "WHERE scope = 'global' OR (scope = 'company' AND company_id = ?1)"
                     : "WHERE scope = 'company' AND company_id = ?1";
  // Both forms of the WHERE use ?1, so one parameter list serves both queries, with or without the
  // global rules.
  const std::vector<storage::Value> params = {std::string(company)};
  AccountRuleSet out;
  if (suggestions) {
    auto rules = read_account_rules(conn, std::string(kSuggestionRuleTable.export_select) + where,
                                    params, suggestion_rule_from_row);
    if (!rules) return storage::fail(std::move(rules.error()));
    out.suggestions = std::move(*rules);
  }
  if (exclusions) {
    auto rules = read_account_rules(conn, std::string(kExclusionRuleTable.export_select) + where,
                                    params, exclusion_rule_from_row);
    if (!rules) return storage::fail(std::move(rules.error()));
    out.exclusions = std::move(*rules);
  }
  return out;
}

// Gets a parsed import ready for import_account_rules, changing company_id and the rules in place.
// It stops at the first bad rule, by which time earlier ones have been changed already, so a
// refused set should not be stored.
storage::Result<void> prepare_account_rule_import(std::optional<std::string>& company_id,
                                                  bool replace, AccountRuleSet& rules) {
  if (company_id && core::trim(*company_id).empty()) company_id.reset();
  // Replacing deletes one company's rules first, so it needs to know whose. This runs after a
  // blank company has been reset, so a company of only spaces is refused here too.
  if (replace && !company_id) {
    return storage::fail(DomainError::validation("error.account_rules.replace_needs_company"));
  }
  for (AccountSuggestionRule& rule : rules.suggestions) {
    // Has to come before validation: a company rule without a company of its own is valid only
    // once the body's company has been filled in.
    settle_import_company(rule.scope, rule.company_id, company_id);
    if (auto ok = validate_suggestion_rule(rule); !ok) return ok;
  }
  for (AccountExclusionRule& rule : rules.exclusions) {
    settle_import_company(rule.scope, rule.company_id, company_id);
    if (auto ok = validate_exclusion_rule(rule); !ok) return ok;
  }
  return {};
}

// True at the first rule whose scope is exactly "global", in either list; an empty set gives
// false.
bool holds_global_rule(const AccountRuleSet& rules) {
  for (const AccountSuggestionRule& rule : rules.suggestions) {
    if (rule.scope == "global") return true;
  }
  for (const AccountExclusionRule& rule : rules.exclusions) {
    if (rule.scope == "global") return true;
  }
  return false;
}

// Expects rules that prepare_account_rule_import has settled; they are written here as they stand.
// The counts cover rows written, so three rules of which one is a global key already held count as
// two.
storage::Result<AccountRuleCounts> import_account_rules(
    storage::Connection& conn, const std::optional<std::string>& replace_company,
    const AccountRuleSet& rules) {
  // Immediate takes SQLite's write lock at the start, so no other connection can add the same
  // global key between the exists check and the insert.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  // Both tables are cleared for the company, whatever the set holds: replacing with only
  // suggestions also removes its exclusions. Global rules stay. The deletes come before the
  // inserts, which they would otherwise wipe out again.
  if (replace_company) {
    for (std::string_view sql :
         {"DELETE FROM account_suggestion_rules WHERE scope = 'company' AND company_id = ?1",
          "DELETE FROM account_exclusion_rules WHERE scope = 'company' AND company_id = ?1"}) {
      if (auto done = tx->conn().execute(sql, {*replace_company}); !done) {
        return storage::fail(std::move(done.error()));
      }
    }
  }
  AccountRuleCounts counts;
  for (const AccountSuggestionRule& rule : rules.suggestions) {
    // Runs on the transaction's connection, so the lookup sees rows added earlier in this import:
    // a global key that occurs twice in one set is written once.
    auto added = add_exchanged_suggestion(tx->conn(), rule);
    if (!added) return storage::fail(std::move(added.error()));
    counts.suggestions += *added;
  }
  for (const AccountExclusionRule& rule : rules.exclusions) {
    auto added = add_exchanged_exclusion(tx->conn(), rule);
    if (!added) return storage::fail(std::move(added.error()));
    counts.exclusions += *added;
  }
  if (auto ok = tx->commit(); !ok) return storage::fail(std::move(ok.error()));
  return counts;
}

// Copies inside the database with one INSERT ... SELECT for each kind, so no rule passes through
// the row mappers. Copies get new ids, and the source's rows stay as they are.
storage::Result<AccountRuleCounts> copy_account_rules(storage::Connection& conn,
                                                      std::string_view source,
                                                      std::string_view target,
                                                      const std::vector<AccountRuleKind>& kinds,
                                                      const std::vector<std::int64_t>& rule_ids) {
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  const std::string ids = account_rule_ids_json(rule_ids);
  AccountRuleCounts counts;
  for (AccountRuleKind kind : kinds) {
    const AccountRuleTable& t = account_rule_table(kind);
    const std::string table(t.table);
    const std::string columns(t.copied_columns);
    // The same column text is used in the insert list and in the SELECT, which keeps the two in
    // step. Source is ?1 and target ?2; scope and company are set rather than copied, and the
    // source's global rules are left out.
    std::string sql = "INSERT INTO " + table + " (scope, company_id, " + columns +
                      ") SELECT 'company', ?2, " + columns + " FROM " + table +
                      " WHERE scope = 'company' AND company_id = ?1";
    std::vector<storage::Value> params = {std::string(source), std::string(target)};
    // No ids means all of the source's rules, the reverse of promote_account_rules, where an empty
    // list matches none. ?3 is bound only when the filter that uses it is present.
    if (!rule_ids.empty()) {
      sql += " AND id IN (SELECT value FROM json_each(?3))";
      params.emplace_back(ids);
    }
    auto copied = tx->conn().execute(sql, params);
    if (!copied) return storage::fail(std::move(copied.error()));
    (kind == AccountRuleKind::Suggestion ? counts.suggestions : counts.exclusions) = *copied;
  }
  if (auto ok = tx->commit(); !ok) return storage::fail(std::move(ok.error()));
  return counts;
}

// Adds the built-in rules whose key no global rule holds and leaves existing ones alone, so a
// changed priority or note survives. If the section_label of prefix 70 was changed, the key
// differs and the built-in rule is added beside it. Running it again right away writes nothing and
// counts zero.
storage::Result<AccountRuleCounts> restore_default_account_rules(storage::Connection& conn) {
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return storage::fail(std::move(tx.error()));
  AccountRuleCounts counts;
  for (const DefaultSuggestionRule& rule : kDefaultSuggestionRules) {
    auto added = add_exchanged_suggestion(tx->conn(), global_default_suggestion(rule));
    if (!added) return storage::fail(std::move(added.error()));
    counts.suggestions += *added;
  }
  for (const DefaultExclusionRule& rule : kDefaultExclusionRules) {
    auto added = add_exchanged_exclusion(tx->conn(), global_default_exclusion(rule));
    if (!added) return storage::fail(std::move(added.error()));
    counts.exclusions += *added;
  }
  if (auto ok = tx->commit(); !ok) return storage::fail(std::move(ok.error()));
  return counts;
}

// A single UPDATE, so it needs no transaction of its own to be all or nothing. Ids that are not
// rules of this company are passed over silently, and the result is the number of rules changed;
// zero is not an error here.
storage::Result<std::int64_t> promote_account_rules(storage::Connection& conn,
                                                    std::string_view company, AccountRuleKind kind,
                                                    const std::vector<std::int64_t>& rule_ids) {
  // Only the company's own rules: a global rule that happens to carry the
  // company's id is global already and is not counted.
  auto promoted = conn.execute(
      "UPDATE " + std::string(account_rule_table(kind).table) +
          " SET scope = 'global', company_id = NULL WHERE scope = 'company' AND company_id = ?1 "
          "AND id IN (SELECT value FROM json_each(?2))",
      {std::string(company), account_rule_ids_json(rule_ids)});
  if (!promoted) return storage::fail(std::move(promoted.error()));
  return *promoted;
}

// Each entry lists prefix, account_type, section_label, priority and notes. Restore writes them
// without validation, so texts must already be trimmed and filled. The size must match the list:
// with fewer entries than 35, C++ fills the rest with empty ones, which restore would write as
// rules too.
const std::array<DefaultSuggestionRule, 35> kDefaultSuggestionRules = {{
    {"00", "Balance", "Materiele vaste activa", 100, "Vaste activa"},
    {"06", "Balance", "Eigen vermogen", 100, "Kapitaalrekeningen"},
    {"07", "Balance", "Voorzieningen", 100, "Voorzieningen"},
    {"08", "Balance", "Langlopende schulden", 100, "Langlopende schulden"},
    {"10", "Balance", "Liquide middelen", 100, "Kas"},
    {"11", "Balance", "Liquide middelen", 100, "Bank"},
    {"12", "Balance", "Overlopende activa", 100, "Overlopende activa"},
    {"13", "Balance", "Handelsdebiteuren", 100, "Debiteuren"},
    {"14", "Balance", "Voorraden", 100, "Voorraden"},
    {"15", "Balance", "Te vorderen Omzetbelasting", 100, "OB-rekeningen"},
    {"16", "Balance", "Handelscrediteuren", 100, "Crediteuren"},
    {"17", "Balance", "Overige schulden en overlopende passiva", 100, "Kortlopende schulden"},
    {"18", "Balance", "Overige schulden en overlopende passiva", 100, "Overige"},
    {"19", "Balance", "Overige schulden en overlopende passiva", 100, "Overige"},
    {"30", "Balance", "Voorraden", 100, "Voorraad goederen"},
    {"40", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop"},
    {"41", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop diensten"},
    {"42", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop materialen"},
    {"50", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop"},
    {"51", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop"},
    {"52", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop"},
    {"70", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoopwaarde"},
    {"43", "ProfitLoss", "Huisvestingskosten", 100, "Huur, energie"},
    {"44", "ProfitLoss", "Administratie- en advieskosten", 100, "Accountant"},
    {"45", "ProfitLoss", "Kantoorkosten", 100, "Kantoor"},
    {"46", "ProfitLoss", "Vervoerskosten", 100, "Auto"},
    {"47", "ProfitLoss", "Verkoopkosten", 100, "Marketing"},
    {"48", "ProfitLoss", "Algemene kosten", 100, "Algemeen"},
    {"49", "ProfitLoss", "Afschrijvingen", 100, "Afschrijvingen"},
    {"80", "ProfitLoss", "Netto-omzet", 100, "Omzet"},
    {"90", "ProfitLoss", "Financiele baten", 100, "Rentebaten"},
    {"92", "ProfitLoss", "Financiele baten", 100, "Overige baten"},
    {"94", "ProfitLoss", "Financiele lasten", 100, "Rentelasten"},
    {"95", "ProfitLoss", "Financiele lasten", 100, "Overige lasten"},
    {"99", "ProfitLoss", "Algemene kosten", 50, "Fallback"},
}};

// Each entry lists match_type, pattern, target_scope and notes. The match_type has to be "prefix"
// or "keyword", as no check follows. Two entries with the same match_type and pattern but
// different targets would share a key, and restore would write only the first.
const std::array<DefaultExclusionRule, 8> kDefaultExclusionRules = {{
    {"prefix", "999", "all", "Technische/afsluitrekeningen"},
    {"keyword", "resultaat huidig", "pl_all", "Resultaat huidig boekjaar"},
    {"keyword", "resultaat vorige", "pl_all", "Resultaat vorige boekjaren"},
    {"keyword", "winst huidig", "pl_all", "Winst huidig boekjaar"},
    {"keyword", "winst vorige", "pl_all", "Winst vorige boekjaren"},
    {"keyword", "verlies huidig", "pl_all", "Verlies huidig boekjaar"},
    {"keyword", "verlies vorige", "pl_all", "Verlies vorige boekjaren"},
    {"keyword", "uitzoeken", "pl_all", "Uitzoeken (suspense)"},
}};

}  // namespace tallvane::booking_templates
