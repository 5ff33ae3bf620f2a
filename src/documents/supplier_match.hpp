// Supplier texts: the normalised form stored as a supplier rule's pattern,
// the compact form relation names are compared in, the Jaro–Winkler
// similarity, and the match of a receipt's supplier against a company's
// relations (by the parser's guess, and by the words of the receipt's first
// lines). Thread-safety: stateless functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallvane::documents {

// Letters and digits kept (ASCII capitals lowered, other capitals kept),
// everything else a separator; pieces joined by single spaces.
std::string normalize_supplier_text(std::string_view text);
// Full Unicode lower case, only letters and digits kept.
std::string compact_match_text(std::string_view text);
// Jaro–Winkler over Unicode characters, 0 to 1.
double jaro_winkler_similarity(std::string_view a, std::string_view b);

struct RelationName {
  std::string id;
  std::string name;
};

struct SupplierMatch {
  std::string relation_id;
  std::string relation_name;
  double score = 0;
};

double score_relation_name(std::string_view compact_guess, std::string_view name);
std::optional<SupplierMatch> match_relation_by_guess(std::string_view guess,
                                                     const std::vector<RelationName>& relations);
std::optional<SupplierMatch> match_relation_in_text(std::string_view raw_text,
                                                    const std::vector<RelationName>& relations);
// The answer's match: the text match only when strictly better than the guess match.
std::optional<SupplierMatch> best_supplier_match(std::optional<std::string_view> guess,
                                                 std::string_view raw_text,
                                                 const std::vector<RelationName>& relations);

}  // namespace tallvane::documents
