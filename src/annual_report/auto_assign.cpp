/*
 * Finds annual-report sections for a company's unplaced ledger accounts, working from constant
 * tables of Dutch keywords, chart categories and first characters. auto_assign_label applies the
 * rules that need no company data and returns a label, while auto_assign_section_mappings adds the
 * category rule, looks the labels up among the company's own sections and writes the placements.
 * That second method reads mappings, sections and accounts, picks the targets in memory and then
 * inserts, all between the begin and commit of one transaction. A label in the tables must equal a
 * section's label apart from letter case, or the lookup finds nothing and the next rule decides.
 */
#include "annual_report/auto_assign.hpp"

#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "annual_report/sections.hpp"
#include "annual_report/suggestions.hpp"
#include "core/text.hpp"
#include "storage/ledger_accounts_repo.hpp"

namespace tallvane::annual_report {

namespace {

// The keywords are in lower case because they are compared with lower-cased text; one with a
// capital would never match. They are found anywhere in the text, also inside a longer word, so a
// short keyword reaches further than it looks.
constexpr std::array<std::string_view, 3> kKeywordsFinancialIncome = {
    "rentebaten", "rente ontvangen", "rente-opbrengsten"};
constexpr std::array<std::string_view, 5> kKeywordsFinancialCharges = {
    "rentelasten", "rente betaald", "bankkosten", "bankrente", "rente verschuldigd"};
constexpr std::array<std::string_view, 9> kKeywordsHousing = {
    "huur",    "bedrijfsruimte", "opslagruimte", "pand", "kantoorruimte",
    "energie", "stroom",         "gas",          "water"};
// The shorter accountant stands before accountantskosten, so a description with the longer word
// reports the shorter one as its match; the label is the same either way.
constexpr std::array<std::string_view, 6> kKeywordsAdvice = {
    "accountant", "accountantskosten", "advieskosten", "boekhouder", "notaris", "juridisch advies"};
constexpr std::array<std::string_view, 12> kKeywordsTransport = {
    "kilometer", "kilometers", "brandstof",  "benzine", "diesel",    "auto",
    "leaseauto", "vervoer",    "reiskosten", "parkeer", "ov-kosten", "openbaar vervoer"};
constexpr std::array<std::string_view, 6> kKeywordsSelling = {
    "reclame", "marketing", "advertenties", "beurs", "representatie", "verkoopbevordering"};
constexpr std::array<std::string_view, 7> kKeywordsOffice = {
    "telefoon", "internet", "abonnementen", "porto", "drukwerk", "kantoorbenodigdheden", "office"};
constexpr std::array<std::string_view, 2> kKeywordsDepreciation = {"afschrijving",
                                                                   "afschrijvingen"};
constexpr std::array<std::string_view, 3> kKeywordsGeneral = {"verzekering", "assurantie", "polis"};

// The categories the built-in charts give their accounts, by account type.
// A category with `refine` is a general one: a description keyword naming a
// section under the same parent places the account more precisely.
struct CategorySection {
  // Spelled as storage::to_string gives it, since the two are compared as text.
  std::string_view account_type;
  std::string_view category;
  std::string_view label;
  bool refine = false;
};

// Type and category are matched exactly, including the long dash and the capitals, and several
// categories may share one label. refine is set on profit-and-loss rows only, so an account with a
// listed balance category skips the keyword step.
constexpr std::array<CategorySection, 27> kCategorySections = {{
    {"Balance", "Vaste activa", "Materiele vaste activa"},
    {"Balance", "Voorraad", "Voorraden"},
    {"Balance", "Vorderingen", "Overlopende activa"},
    {"Balance", "Liquide middelen", "Liquide middelen"},
    {"Balance", "BTW", "Belastingen en premies sociale verzekeringen"},
    {"Balance", "Eigen vermogen", "Eigen vermogen"},
    {"Balance", "Schulden lang", "Langlopende schulden"},
    {"Balance", "Schulden kort", "Overige schulden en overlopende passiva"},
    {"ProfitLoss", "Omzet", "Netto-omzet"},
    {"ProfitLoss", "Inkoop", "Kostprijs van de omzet"},
    {"ProfitLoss", "Opbrengsten financieel", "Financiele baten"},
    {"ProfitLoss", "Kosten — Financieel", "Financiele lasten"},
    {"ProfitLoss", "Kosten — Afschrijvingen", "Afschrijvingen"},
    {"ProfitLoss", "Kosten — Huisvesting", "Huisvestingskosten"},
    {"ProfitLoss", "Kosten — Vastgoed", "Huisvestingskosten"},
    {"ProfitLoss", "Kosten — Locatie", "Huisvestingskosten"},
    {"ProfitLoss", "Kosten — Kantoor", "Kantoorkosten"},
    {"ProfitLoss", "Kosten — Communicatie", "Kantoorkosten"},
    {"ProfitLoss", "Kosten — Software", "Kantoorkosten"},
    {"ProfitLoss", "Kosten — Voertuig", "Vervoerskosten"},
    {"ProfitLoss", "Kosten — Reizen", "Vervoerskosten"},
    {"ProfitLoss", "Kosten — Marketing", "Verkoopkosten"},
    {"ProfitLoss", "Kosten — Algemeen", "Algemene kosten", true},
    {"ProfitLoss", "Kosten — Operationeel", "Algemene kosten", true},
    {"ProfitLoss", "Kosten — Personeel", "Algemene kosten", true},
    {"ProfitLoss", "Kosten — Opleiding", "Algemene kosten", true},
    {"ProfitLoss", "Kosten — Inhuur", "Algemene kosten", true},
}};

// Within a balance category, the description tells the receivable from the
// payable: VAT to claim is an asset, trade debtors and creditors have their
// own sections.
std::string_view refine_balance_label(std::string_view category, std::string_view lowered,
                                      std::string_view label) {
  // Expects the description already lower-cased. For BTW, 'voorbelasting hoog tarief' gives Te
  // vorderen Omzetbelasting, while 'af te dragen btw' falls through to the label passed in.
  if (category == "BTW" && lowered.find("voorbelasting") != std::string_view::npos) {
    return "Te vorderen Omzetbelasting";
  }
  if (category == "Vorderingen" && lowered.find("debiteur") != std::string_view::npos) {
    return "Handelsdebiteuren";
  }
  if (category == "Schulden kort" && lowered.find("crediteur") != std::string_view::npos) {
    return "Handelscrediteuren";
  }
  // Profit-and-loss categories end here too, with their label unchanged, so the caller need not
  // test the account type.
  return label;
}

// Returns a pointer into the constant table, which stays valid and needs no release. Null stands
// for a category the table does not list.
const CategorySection* category_section(std::string_view account_type, std::string_view category) {
  for (const CategorySection& c : kCategorySections) {
    if (c.account_type == account_type && c.category == category) return &c;
  }
  return nullptr;
}

// A type other than Balance is held to the pl_ parents, so a new account type would land there as
// well.
bool parent_holds(std::string_view parent, std::string_view account_type) {
  return account_type == "Balance" ? parent.starts_with("balance_") : parent.starts_with("pl_");
}

struct AssignTarget {
  std::int64_t id = 0;
  std::string parent;
};

}  // namespace

// Row order decides when a description holds keywords of several rows: 'verzekering auto' hits
// auto in the transport row before verzekering in the last one, so it becomes Vervoerskosten. The
// spans point at the constant arrays above, which live as long as the program.
const std::array<SectionKeywordRow, 9> SECTION_KEYWORDS = {{
    {kKeywordsFinancialIncome, "Financiele baten"},
    {kKeywordsFinancialCharges, "Financiele lasten"},
    {kKeywordsHousing, "Huisvestingskosten"},
    {kKeywordsAdvice, "Administratie- en advieskosten"},
    {kKeywordsTransport, "Vervoerskosten"},
    {kKeywordsSelling, "Verkoopkosten"},
    {kKeywordsOffice, "Kantoorkosten"},
    {kKeywordsDepreciation, "Afschrijvingen"},
    {kKeywordsGeneral, "Algemene kosten"},
}};

std::optional<KeywordMatch> match_section_keyword(std::string_view lowered) {
  for (const SectionKeywordRow& row : SECTION_KEYWORDS) {
    for (std::string_view keyword : row.keywords) {
      // Row and keyword both refer to the static tables and not to the searched text, so the match
      // may outlive the string given in; auto_assign_label relies on this when it passes a
      // temporary.
      if (lowered.find(keyword) != std::string_view::npos) return KeywordMatch{&row, keyword};
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> account_class_section(std::string_view account_id) {
  // front() on an empty view is undefined, hence this exit first.
  if (account_id.empty()) return std::nullopt;
  for (const auto& [first, label] : ACCOUNT_CLASS_SECTIONS) {
    // Account 4500 gives Overige bedrijfskosten; a number that starts with a letter matches no
    // entry and ends in nullopt.
    if (account_id.front() == first) return label;
  }
  return std::nullopt;
}

std::optional<std::string_view> auto_assign_label(std::string_view account_id,
                                                  std::string_view description,
                                                  std::optional<std::string_view> rgs_code) {
  if (rgs_code) {
    std::string_view code = core::trim(*rgs_code);
    if (!code.empty()) {
      // A code without a section label does not end the search; the description is tried next.
      if (auto label = rgs_section_label(code)) return label;
    }
  }
  if (!description.empty()) {
    if (auto match = match_section_keyword(core::to_lowercase(description)))
      return match->row->label;
  }
  return account_class_section(account_id);
}

storage::Result<AutoAssignResult> auto_assign_section_mappings(storage::Connection& conn,
                                                               std::string_view company_id) {
  const std::string company(company_id);
  // Read inside the write transaction: a placing by another request either
  // commits before these reads (and the account counts as placed) or waits.
  auto tx = storage::Tx::begin(conn, storage::Tx::Mode::Immediate);
  if (!tx) return std::unexpected(std::move(tx.error()));

  auto mapped_rows = conn.query(
      "SELECT account_id FROM annual_report_section_accounts WHERE company_id = ?1", {company});
  if (!mapped_rows) return std::unexpected(std::move(mapped_rows.error()));
  // A set, so an account with several mapping rows would count once in the skipped total.
  std::unordered_set<std::string> mapped;
  for (const storage::Row& r : *mapped_rows) mapped.insert(r.str(0));

  // Sections in id order: of two equal lower-cased labels the lower id stays.
  // A calculated section holds no accounts.
  auto section_rows = conn.query(
      "SELECT id, label, parent, calculated FROM annual_report_sections WHERE company_id = ?1 "
      "ORDER BY id",
      {company});
  if (!section_rows) return std::unexpected(std::move(section_rows.error()));
  // Without this check a company that has no sections would merely see its accounts reported as
  // unmatched.
  if (section_rows->empty()) return storage::fail(no_sections_error());
  std::unordered_map<std::string, AssignTarget> section_by_label;
  for (const storage::Row& r : *section_rows) {
    // Calculated sections are passed over before they can claim a label: if id 4 is calculated and
    // id 9 has the same label, 9 is used. A NULL flag counts as not calculated.
    if (r.integer(3).value_or(0) != 0) continue;
    section_by_label.try_emplace(core::to_lowercase(r.str(1)), AssignTarget{r.int64(0), r.str(2)});
  }

  storage::ListParams whole_chart;
  // The largest page size asks for the whole chart at once, since no second page is fetched here.
  whole_chart.per_page = std::numeric_limits<std::uint32_t>::max();
  auto accounts = storage::list_ledger_accounts(conn, company_id, {}, whole_chart);
  if (!accounts) return std::unexpected(std::move(accounts.error()));

  AutoAssignResult result;
  // Taken from the mapping table and not counted in the loop, so it includes mapped accounts that
  // the chart listing does not return.
  result.skipped_already_mapped = static_cast<std::int64_t>(mapped.size());
  // Holds pointers to ids inside accounts->items, so that list must stay unchanged until the
  // inserts are done.
  std::vector<std::pair<const std::string*, std::int64_t>> placements;
  for (const storage::LedgerAccount& account : accounts->items) {
    if (mapped.contains(account.id)) continue;
    const std::string type(storage::to_string(account.account_type));
    // A section of the account's own side: a balance account never lands in
    // the profit and loss account, nor the reverse.
    const auto target = [&](std::optional<std::string_view> label) -> const AssignTarget* {
      // Taking an optional lets a rule pass its result straight in; no label and no usable section
      // both come back as null, the sign to try the next rule.
      if (!label) return nullptr;
      auto found = section_by_label.find(core::to_lowercase(*label));
      if (found == section_by_label.end() || !parent_holds(found->second.parent, type)) {
        return nullptr;
      }
      // The address stays valid because the map is not changed after the section loop.
      return &found->second;
    };
    const std::string lowered = core::to_lowercase(account.description);
    const AssignTarget* chosen = nullptr;
    if (account.rgs_code) {
      if (std::string_view code = core::trim(*account.rgs_code); !code.empty()) {
        chosen = target(rgs_section_label(code));
      }
    }
    // Null for an account without a category and also for one whose category is not in the table;
    // both can then be placed by keyword alone.
    const CategorySection* category =
        account.category ? category_section(type, core::trim(*account.category)) : nullptr;
    // A specific category outranks the description: with Kosten — Kantoor the word 'benzine' is
    // not even looked for.
    if (!chosen && (!category || category->refine)) {
      auto match = lowered.empty() ? std::nullopt : match_section_keyword(lowered);
      const AssignTarget* by_keyword = match ? target(match->row->label) : nullptr;
      const AssignTarget* by_category = category ? target(category->label) : nullptr;
      // The keyword may sharpen a category but not move the account to another parent: for Kosten
      // — Algemeen with 'notaris', the advice section wins if it shares the parent of Algemene
      // kosten. When the category yields no section, a keyword section of the right side is
      // enough.
      if (by_keyword && (!by_category || by_keyword->parent == by_category->parent)) {
        chosen = by_keyword;
      }
    }
    if (!chosen && category) {
      chosen = target(refine_balance_label(category->category, lowered, category->label));
      // The company may lack the more precise section, say Handelsdebiteuren; the plain category
      // label, Overlopende activa, is then tried.
      if (!chosen) chosen = target(category->label);
    }
    // Also reached with a listed category, when the company has no usable section under its label.
    if (!chosen) chosen = target(account_class_section(account.id));
    if (!chosen) {
      ++result.skipped_no_match;
      continue;
    }
    placements.emplace_back(&account.id, chosen->id);
  }
  for (const auto& [account_id, section_id] : placements) {
    auto inserted = conn.execute(
        "INSERT OR IGNORE INTO annual_report_section_accounts (company_id, section_id, account_id, "
        "sort_order) VALUES (?1, ?2, ?3, 0)",
        {company, section_id, *account_id});
    // Returning here skips the commit, as do the error exits above.
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  if (auto ok = tx->commit(); !ok) return std::unexpected(std::move(ok.error()));
  result.added = static_cast<std::int64_t>(placements.size());
  return result;
}

}  // namespace tallvane::annual_report
