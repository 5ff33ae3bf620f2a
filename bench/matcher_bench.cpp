// The bank matcher as a statement upload runs it: match_bank_entries and then
// match_open_items over 10,000 statement lines, once against 4,000 relations
// with 20,000 open items and once against 40,000 relations with 200,000 open
// items (five per relation), with 50 match rules (LIKE and regular
// expressions) and a few booking templates. Every line's counterparty IBAN
// belongs to a relation, so each line reaches its relation by IBAN and then
// one of that relation's invoices by reference or by amount.
//
// Prints the cost per line of both runs (best of several) and their ratio.
// Goal: at ten times the relations and open items, the cost per line stays
// within 1.5x of the smaller run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/date.hpp"
#include "core/decimal.hpp"
#include "import_export/bank/matcher.hpp"

namespace {

namespace bank = tallvane::import_export::bank;

constexpr std::size_t kMatcherLines = 10'000;
constexpr std::size_t kItemsPerRelation = 5;
constexpr std::size_t kSmallRelations = 4'000;
constexpr std::size_t kLargeRelations = 40'000;
constexpr int kMatcherRuns = 7;
constexpr double kMatcherGoal = 1.5;

std::string relation_iban(std::size_t relation) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "NL%02zuRABO%010zu", 10 + relation % 89, relation);
  return buf;
}

std::string invoice_ref(std::size_t relation, std::size_t n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "F2024-%06zu-%zu", relation, n);
  return buf;
}

tallvane::core::Decimal cents_decimal(long long cents) {
  return *tallvane::core::Decimal::from_parts(
      cents < 0, static_cast<unsigned long long>(cents < 0 ? -cents : cents), 2);
}

// The open item amounts of one relation: distinct within the relation.
long long item_cents(std::size_t relation, std::size_t n) {
  return 1'000 + static_cast<long long>((relation * 7919 + n * 104'729) % 500'000);
}

std::vector<bank::RelationCandidate> make_relations(std::size_t count) {
  std::vector<bank::RelationCandidate> out;
  out.reserve(count);
  for (std::size_t r = 0; r < count; ++r) {
    out.push_back(
        {"rel-" + std::to_string(r), "Relatie " + std::to_string(r) + " B.V.", {relation_iban(r)}});
  }
  return out;
}

std::vector<bank::OpenItemCandidate> make_open_items(std::size_t relations) {
  std::vector<bank::OpenItemCandidate> out;
  out.reserve(relations * kItemsPerRelation);
  // In invoice order, as the store lists them: the items of one relation are
  // spread over the whole list.
  for (std::size_t n = 0; n < kItemsPerRelation; ++n) {
    for (std::size_t r = 0; r < relations; ++r) {
      out.push_back(
          {"rel-" + std::to_string(r), invoice_ref(r, n), cents_decimal(item_cents(r, n))});
    }
  }
  return out;
}

// Lines spread over all relations: every third names an invoice in its
// description, the others pay one invoice's exact amount.
std::vector<bank::BankEntry> make_lines(std::size_t relations) {
  std::vector<bank::BankEntry> out;
  out.reserve(kMatcherLines);
  for (std::size_t i = 0; i < kMatcherLines; ++i) {
    const std::size_t r = (i * 7'919) % relations;
    const std::size_t n = i % kItemsPerRelation;
    bank::BankEntry e;
    e.date = *tallvane::core::Date::from_ymd(2024, 3, 1 + static_cast<unsigned>(i % 28));
    e.credit_debit = i % 4 == 0 ? bank::CreditDebit::Debit : bank::CreditDebit::Credit;
    e.amount = cents_decimal(item_cents(r, n));
    e.counterparty_iban = relation_iban(r);
    e.counterparty_name = "Relatie " + std::to_string(r) + " B.V.";
    e.description = i % 3 == 0 ? "Betaling factuur " + invoice_ref(r, n) + " maart"
                               : "Betaling maart klantnummer " + std::to_string(r);
    out.push_back(std::move(e));
  }
  return out;
}

// 50 rules as users write them: 25 LIKE and 25 regular expressions on the
// three texts, most of them fitting few lines, in ascending priority.
std::vector<bank::BankMatchRule> make_rules() {
  std::vector<bank::BankMatchRule> out;
  for (int i = 0; i < 50; ++i) {
    bank::BankMatchRule r;
    r.id = "brule_" + std::to_string(i);
    r.name = "Regel " + std::to_string(i);
    r.priority = i;
    r.target_account_id = std::to_string(4000 + i);
    const bool regex = i % 2 == 1;
    r.match_mode = regex ? "regex" : "like";
    switch (i % 5) {
      case 0:
        r.description_pattern =
            regex ? "abonnement\\s+" + std::to_string(i) : "%abonnement " + std::to_string(i) + "%";
        break;
      case 1:
        r.counterparty_name_pattern = regex ? "^Leverancier " + std::to_string(i) + "\\b"
                                            : "leverancier " + std::to_string(i) + "%";
        break;
      case 2:
        r.counterparty_iban_pattern =
            regex ? "^NL\\d{2}INGB" + std::to_string(i) : "NL%INGB" + std::to_string(i) + "%";
        break;
      case 3:
        r.description_pattern = regex ? "(huur|lease)\\s+pand\\s+" + std::to_string(i)
                                      : "%huur pand " + std::to_string(i) + "%";
        r.direction = "debit";
        break;
      default:
        r.description_pattern = regex ? "klantnummer 1" + std::to_string(i) + "$"
                                      : "%klantnummer 1" + std::to_string(i);
        r.amount_min = cents_decimal(100);
        r.amount_max = cents_decimal(100'000);
        break;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<bank::TemplateCandidate> make_templates() {
  return {
      {"4600", std::string("NL22TMPL0000000001"), std::nullopt, std::nullopt},
      {"4610", std::nullopt, std::string("energie"), std::nullopt},
      {"4620", std::nullopt, std::string("telefoon"), std::nullopt},
  };
}

// One size: the lists the matcher reads and the lines it fills.
struct MatcherWorkload {
  std::vector<bank::RelationCandidate> relations;
  std::vector<bank::OpenItemCandidate> open_items;
  std::vector<bank::BankEntry> lines;
};

MatcherWorkload make_workload(std::size_t relation_count) {
  return {make_relations(relation_count), make_open_items(relation_count),
          make_lines(relation_count)};
}

struct MatcherRun {
  double per_line_us = 1e300;  // best run
  double entries_us = 0;       // match_bank_entries, per line, in the best run
  double open_items_us = 0;    // match_open_items, per line, in the best run
  std::size_t with_relation = 0;
  std::size_t with_invoice = 0;
};

// One timed run, kept when it is the best so far.
void time_matcher_once(const MatcherWorkload& w, const std::vector<bank::BankMatchRule>& rules,
                       const std::vector<bank::TemplateCandidate>& templates, MatcherRun& best) {
  std::vector<bank::BankEntry> entries = w.lines;
  const auto start = std::chrono::steady_clock::now();
  bank::match_bank_entries(entries, w.relations, templates, rules, "47990", "80002");
  const auto between = std::chrono::steady_clock::now();
  bank::match_open_items(entries, w.open_items);
  const auto stop = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(entries.data());
  const double lines = static_cast<double>(kMatcherLines);
  const double per_line = std::chrono::duration<double, std::micro>(stop - start).count() / lines;
  if (per_line < best.per_line_us) {
    best.per_line_us = per_line;
    best.entries_us = std::chrono::duration<double, std::micro>(between - start).count() / lines;
    best.open_items_us = std::chrono::duration<double, std::micro>(stop - between).count() / lines;
  }
  best.with_relation = 0;
  best.with_invoice = 0;
  for (const auto& e : entries) {
    if (e.matched_relation_id) ++best.with_relation;
    if (e.matched_invoice_ref) ++best.with_invoice;
  }
}

void print_matcher_run(const MatcherWorkload& w, std::size_t rules, const MatcherRun& run) {
  std::printf(
      "matcher   %zu lines, %6zu relations, %7zu open items, %zu rules: %7.2f us per line "
      "(match_bank_entries %.2f, match_open_items %.2f; %zu with relation, %zu with invoice)\n",
      kMatcherLines, w.relations.size(), w.open_items.size(), rules, run.per_line_us,
      run.entries_us, run.open_items_us, run.with_relation, run.with_invoice);
}

}  // namespace

int main() {
  const auto rules = make_rules();
  const auto templates = make_templates();
  const MatcherWorkload small_set = make_workload(kSmallRelations);
  const MatcherWorkload large_set = make_workload(kLargeRelations);
  // The two sizes take turns, so a busy moment of the machine weighs on both.
  MatcherRun small;
  MatcherRun large;
  for (int run = 0; run < kMatcherRuns; ++run) {
    time_matcher_once(small_set, rules, templates, small);
    time_matcher_once(large_set, rules, templates, large);
  }
  print_matcher_run(small_set, rules.size(), small);
  print_matcher_run(large_set, rules.size(), large);
  // Every line is generated to find its relation by IBAN and an invoice.
  if (small.with_relation != kMatcherLines || large.with_relation != kMatcherLines ||
      small.with_invoice != kMatcherLines || large.with_invoice != kMatcherLines) {
    std::fprintf(stderr, "matcher_bench: the lines were not matched as generated\n");
    return 1;
  }
  const double ratio = large.per_line_us / small.per_line_us;
  tallvane::bench::goal_at_most("cost per line at 10x the open items / at 1x", ratio,
                                kMatcherGoal, 2, "x");
  return tallvane::bench::goals_exit_status();
}
