/*
 * Holds the fixed wording and section layout of the annual report as compile-time literals, plus
 * the check of a legal form code. A caller first tests a code with is_known_legal_form, answers a
 * refusal with invalid_legal_form_message, and then asks legal_form_texts for the seven texts.
 * Those combine three texts shared by every form with four looked up per form in a table. The
 * results are string views into literals with static storage, so they stay valid after the call
 * and nothing has to be freed.
 */
#include "annual_report/legal_forms.hpp"

#include <algorithm>

namespace tallvane::annual_report {

namespace {

// Adjacent literals are joined without a separator, so the space before a closing quote is what
// keeps two words apart ("aanvaarde " and "grondslagen"). "\n" ends a heading or paragraph and an
// extra "\n" leaves the blank line between blocks; edits must keep both.
constexpr std::string_view kValuationPrinciples =
    "Algemeen\n"
    "De jaarrekening is opgesteld in overeenstemming met in Nederland algemeen aanvaarde "
    "grondslagen voor financiele verslaggeving, mede op basis van Titel 9 Boek 2 BW en de "
    "Richtlijnen voor de Jaarverslaggeving voor kleine rechtspersonen.\n"
    "\n"
    "Activa en passiva worden in het algemeen gewaardeerd tegen de verkrijgings- of "
    "vervaardigingsprijs of de actuele waarde. Indien geen specifieke waarderingsgrondslag is "
    "vermeld, vindt waardering plaats tegen de verkrijgingsprijs.\n"
    "\n"
    "Materiele vaste activa\n"
    "Materiele vaste activa worden gewaardeerd tegen verkrijgingsprijs verminderd met lineaire "
    "afschrijvingen, berekend op basis van de geschatte economische levensduur.\n"
    "\n"
    "Vorderingen\n"
    "Vorderingen worden gewaardeerd tegen nominale waarde onder aftrek van een voorziening voor "
    "oninbaarheid.\n"
    "\n"
    "Liquide middelen\n"
    "Liquide middelen worden gewaardeerd tegen nominale waarde.";

// Built like the valuation text: each heading stands on its own line above its paragraph, with a
// blank line between blocks and none after the last.
constexpr std::string_view kResultPrinciples =
    "Algemeen\n"
    "Het resultaat wordt bepaald als het verschil tussen de opbrengstwaarde van de geleverde "
    "prestaties en de kosten en andere lasten over het jaar. De resultaten op transacties worden "
    "verantwoord in het jaar waarin zij zijn gerealiseerd; verliezen reeds zodra zij voorzienbaar "
    "zijn.\n"
    "\n"
    "Netto-omzet\n"
    "Onder netto-omzet wordt verstaan de opbrengsten uit leveringen van goederen en diensten onder "
    "aftrek van kortingen en over de omzet geheven belastingen.\n"
    "\n"
    "Afschrijvingen\n"
    "De afschrijvingen op materiele vaste activa zijn berekend op basis van de verkrijgingsprijs. "
    "Afschrijvingen vinden plaats volgens de lineaire methode op basis van de geschatte "
    "economische levensduur.";

// Used for bv, nv and cooperatie, so a change here alters the statement of all three. The accented
// letters take more than one byte in UTF-8, so size() of such a view counts bytes, not characters.
constexpr std::string_view kContinuityBoard =
    "De directie verklaart dat de continuïteit van de onderneming voor ten minste 12 maanden "
    "vanaf de datum van vaststelling van deze jaarrekening is gewaarborgd op basis van de huidige "
    "financiële positie en de verwachte kasstromen. De jaarrekening is opgesteld op basis van de "
    "continuïteitsveronderstelling.";
// Shared by vof, maatschap and cv; the wording speaks of "vennoten" for the maatschap too.
constexpr std::string_view kContinuityPartners =
    "De vennoten verklaren dat de continuïteit van de onderneming voor ten minste 12 maanden vanaf "
    "de datum van vaststelling van deze jaarrekening is gewaarborgd. De jaarrekening is opgesteld "
    "op basis van de continuïteitsveronderstelling.";
constexpr std::string_view kContinuityFoundation =
    "Het bestuur verklaart dat de continuïteit van de stichting voor ten minste 12 maanden vanaf "
    "de datum van vaststelling van deze jaarrekening is gewaarborgd. De jaarrekening is opgesteld "
    "op basis van de continuïteitsveronderstelling.";
constexpr std::string_view kContinuityAssociation =
    "Het bestuur verklaart dat de continuïteit van de vereniging voor ten minste 12 maanden vanaf "
    "de datum van vaststelling van deze jaarrekening is gewaarborgd. De jaarrekening is opgesteld "
    "op basis van de continuïteitsveronderstelling.";
constexpr std::string_view kContinuityOwner =
    "De ondernemer verklaart dat de continuïteit van de onderneming voor ten minste 12 maanden "
    "vanaf de datum van vaststelling van deze jaarrekening is gewaarborgd. De jaarrekening is "
    "opgesteld op basis van de continuïteitsveronderstelling.";

// One row of the wording table: the code is the lookup key and the other four fields are the texts
// that vary per legal form. A default-made row has empty views, which is what legal_form_texts
// falls back on.
struct LegalFormWording {
  std::string_view code;
  std::string_view name;
  std::string_view activity;
  std::string_view profit;
  std::string_view continuity;
};

// Kept apart from the table because the bv and nv rows use the same sentence.
constexpr std::string_view kShareholdersDecide =
    "De algemene vergadering van aandeelhouders beslist over de bestemming van het resultaat.";

// The codes must match LEGAL_FORMS byte for byte, and a form added there needs a row here as well.
// No code ties the two lists together: a form present only in LEGAL_FORMS would pass the check and
// still get empty texts.
constexpr std::array<LegalFormWording, 9> kLegalFormWordings = {{
    {"eenmanszaak", "Eenmanszaak", "De onderneming houdt zich bezig met...",
     "Het resultaat komt volledig ten gunste van de ondernemer.", kContinuityOwner},
    {"vof", "Vennootschap onder firma", "De onderneming houdt zich bezig met...",
     "Het resultaat wordt verdeeld conform de in de vennootschapsakte vastgelegde winstverdeling "
     "tussen de vennoten.",
     kContinuityPartners},
    {"maatschap", "Maatschap", "De maatschap houdt zich bezig met...",
     "Het resultaat wordt verdeeld conform de in de maatschapsovereenkomst vastgelegde verdeling "
     "tussen de maten.",
     kContinuityPartners},
    {"cv", "Commanditaire vennootschap", "De onderneming houdt zich bezig met...",
     "Het resultaat wordt verdeeld conform de vennootschapsakte tussen beherende en commanditaire "
     "vennoten.",
     kContinuityPartners},
    {"bv", "Besloten vennootschap", "De vennootschap houdt zich bezig met...", kShareholdersDecide,
     kContinuityBoard},
    {"nv", "Naamloze vennootschap", "De vennootschap houdt zich bezig met...", kShareholdersDecide,
     kContinuityBoard},
    {"stichting", "Stichting", "De stichting heeft ten doel...",
     "Het resultaat wordt toegevoegd aan het eigen vermogen van de stichting.",
     kContinuityFoundation},
    {"vereniging", "Vereniging", "De vereniging heeft ten doel...",
     "Het resultaat wordt toegevoegd aan het eigen vermogen van de vereniging.",
     kContinuityAssociation},
    {"cooperatie", "Cooperatie", "De cooperatie houdt zich bezig met...",
     "Het resultaat wordt verdeeld conform de statuten tussen de leden.", kContinuityBoard},
}};

}  // namespace

// Order counts, because sections are numbered per parent in the order they stand here:
// "Voorraden", second under balance_assets, gets 20. "Bruto-marge" is the only calculated section;
// it leads pl_expenses and so gets 10, which moves "Afschrijvingen" to 20. The array is const, yet
// other source files can link to it because the header declares it extern.
const std::array<TemplateSection, 23> TEMPLATE_SECTIONS = {{
    {"balance_assets", "Materiele vaste activa", true, false, std::nullopt},
    {"balance_assets", "Voorraden", false, false, std::nullopt},
    {"balance_assets", "Handelsdebiteuren", false, false, std::nullopt},
    {"balance_assets", "Te vorderen Omzetbelasting", false, false, std::nullopt},
    {"balance_assets", "Overlopende activa", false, false, std::nullopt},
    {"balance_assets", "Liquide middelen", true, false, std::nullopt},
    {"balance_liabilities", "Eigen vermogen", true, false, std::nullopt},
    {"balance_liabilities", "Langlopende schulden", false, false, std::nullopt},
    {"balance_liabilities", "Handelscrediteuren", false, false, std::nullopt},
    {"balance_liabilities", "Belastingen en premies sociale verzekeringen", false, false,
     std::nullopt},
    {"balance_liabilities", "Overige schulden en overlopende passiva", false, false, std::nullopt},
    {"pl_revenue", "Netto-omzet", true, false, std::nullopt},
    {"pl_cost_of_sales", "Kostprijs van de omzet", false, false, std::nullopt},
    {"pl_expenses", "Bruto-marge", false, true, "pl_revenue - pl_cost_of_sales"},
    {"pl_expenses", "Afschrijvingen", false, false, std::nullopt},
    {"pl_expenses", "Huisvestingskosten", false, false, std::nullopt},
    {"pl_expenses", "Administratie- en advieskosten", false, false, std::nullopt},
    {"pl_expenses", "Kantoorkosten", false, false, std::nullopt},
    {"pl_expenses", "Vervoerskosten", false, false, std::nullopt},
    {"pl_expenses", "Verkoopkosten", false, false, std::nullopt},
    {"pl_expenses", "Algemene kosten", false, false, std::nullopt},
    {"pl_financial", "Financiele baten", false, false, std::nullopt},
    {"pl_financial", "Financiele lasten", false, false, std::nullopt},
}};

// A linear search over nine short codes; "BV" or "bv " is refused, and so is an empty code.
bool is_known_legal_form(std::string_view code) {
  return std::ranges::find(LEGAL_FORMS, code) != LEGAL_FORMS.end();
}

// Lists the codes from LEGAL_FORMS itself, so the message follows that list when it changes. The
// refused code is quoted unchanged; an empty one shows as ''.
std::string invalid_legal_form_message(std::string_view code) {
  std::string text = "Invalid legal_form '";
  text += code;
  text += "' (must be one of: ";
  for (std::size_t i = 0; i < LEGAL_FORMS.size(); ++i) {
    // The separator goes before every code but the first, so none trails before the closing
    // bracket.
    if (i > 0) text += ", ";
    text += LEGAL_FORMS[i];
  }
  text += ")";
  return text;
}

// For "vof" this gives its name, activity and profit sentence from the table, the two shared
// principles texts, an empty fourth-from-last entry and the partners' continuity statement.
std::array<ReportText, 7> legal_form_texts(std::string_view code) {
  // Starts out empty so that a failed lookup needs no branch of its own in the return below.
  LegalFormWording wording{};
  // The projection compares only the code field of each row with the argument.
  auto found = std::ranges::find(kLegalFormWordings, code, &LegalFormWording::code);
  if (found != kLegalFormWordings.end()) wording = *found;
  // Keys are taken by index, so the values must stay in the order of REPORT_TEXT_KEYS; reordering
  // that array without this list would put texts under the wrong keys. The off-balance text at
  // index 4 is empty for every legal form.
  return {{{REPORT_TEXT_KEYS[0], wording.name},
           {REPORT_TEXT_KEYS[1], wording.activity},
           {REPORT_TEXT_KEYS[2], kValuationPrinciples},
           {REPORT_TEXT_KEYS[3], kResultPrinciples},
           {REPORT_TEXT_KEYS[4], ""},
           {REPORT_TEXT_KEYS[5], wording.profit},
           {REPORT_TEXT_KEYS[6], wording.continuity}}};
}

}  // namespace tallvane::annual_report
