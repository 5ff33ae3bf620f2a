/*
 * Maps the four enumerations to their names and back through one name table each. An enumerator's
 * numeric value is its index in the table: to_string indexes with it, and both the text lookup and
 * the JSON reader cast a found index back to the enumerator. Table order must therefore equal
 * declaration order in the header, and reordering either one alone would silently exchange
 * meanings in stored rows and JSON.
 */
#include "storage/records/enums.hpp"

#include <array>

#include "core/json_write.hpp"

namespace tallvane::storage {

namespace {

// Memorial is the sixth enumerator, value 5, and "Memorial" stands at index 5.
constexpr std::array<std::string_view, 6> kJournalTypes = {"Opening", "Purchase", "Sales",
                                                           "Bank",    "Cash",     "Memorial"};
constexpr std::array<std::string_view, 2> kAccountTypes = {"Balance", "ProfitLoss"};
constexpr std::array<std::string_view, 2> kSides = {"Debit", "Credit"};
constexpr std::array<std::string_view, 2> kStatuses = {"Open", "Closed"};

// Returns the position of the matching name as the enumerator: "Cash" matches at i = 4, which is
// JournalType::Cash. Text that matches no name, empty text included, gives nullopt, and the row
// readers turn that into their own error.
template <class E, std::size_t N>
std::optional<E> find_variant(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <class E, std::size_t N>
core::json::Result<E> read_variant_of(core::json::Value v,
                                      const std::array<std::string_view, N>& names) {
  // read_variant wants an initializer list; the arrays are short and fixed.
  core::json::Result<std::size_t> i = [&] {
    // Handles tables of exactly six or two names. A table of another size needs its own branch:
    // with three names, the last branch would pass on only the first two.
    if constexpr (N == 6) {
      return core::json::read_variant(v,
                                      {names[0], names[1], names[2], names[3], names[4], names[5]});
    } else {
      return core::json::read_variant(v, {names[0], names[1]});
    }
  }();
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<E>(*i);
}

}  // namespace

// The index is not checked, so v must be a declared enumerator. The returned view refers to the
// constant table and does not expire.
std::string_view to_string(JournalType v) { return kJournalTypes[static_cast<std::size_t>(v)]; }
std::string_view to_string(AccountType v) { return kAccountTypes[static_cast<std::size_t>(v)]; }
std::string_view to_string(DebitCredit v) { return kSides[static_cast<std::size_t>(v)]; }
std::string_view to_string(PeriodStatus v) { return kStatuses[static_cast<std::size_t>(v)]; }

std::optional<JournalType> journal_type_from(std::string_view text) {
  return find_variant<JournalType>(kJournalTypes, text);
}
std::optional<AccountType> account_type_from(std::string_view text) {
  return find_variant<AccountType>(kAccountTypes, text);
}
std::optional<DebitCredit> debit_credit_from(std::string_view text) {
  return find_variant<DebitCredit>(kSides, text);
}
std::optional<PeriodStatus> period_status_from(std::string_view text) {
  return find_variant<PeriodStatus>(kStatuses, text);
}

// Without these overloads nlohmann::json would write an enum as its integer value.
void to_json(nlohmann::ordered_json& j, JournalType v) { j = std::string(to_string(v)); }
void to_json(nlohmann::ordered_json& j, AccountType v) { j = std::string(to_string(v)); }
void to_json(nlohmann::ordered_json& j, DebitCredit v) { j = std::string(to_string(v)); }
void to_json(nlohmann::ordered_json& j, PeriodStatus v) { j = std::string(to_string(v)); }

core::json::Result<JournalType> read_json(core::json::Value v, core::json::Tag<JournalType>) {
  return read_variant_of<JournalType>(v, kJournalTypes);
}
core::json::Result<AccountType> read_json(core::json::Value v, core::json::Tag<AccountType>) {
  return read_variant_of<AccountType>(v, kAccountTypes);
}
core::json::Result<DebitCredit> read_json(core::json::Value v, core::json::Tag<DebitCredit>) {
  return read_variant_of<DebitCredit>(v, kSides);
}
core::json::Result<PeriodStatus> read_json(core::json::Value v, core::json::Tag<PeriodStatus>) {
  return read_variant_of<PeriodStatus>(v, kStatuses);
}

}  // namespace tallvane::storage
