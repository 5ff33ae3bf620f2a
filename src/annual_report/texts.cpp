#include "annual_report/texts.hpp"

#include <array>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tallvane::annual_report {

namespace {

// What depends on the legal form: its name in words, the sentence on the
// business for the user to complete, where the result goes and the
// going-concern statement.
struct LegalFormTexts {
  std::string_view code;
  std::string_view name;
  std::string_view activity;
  std::string_view destination;
  std::string_view continuity;
};

constexpr std::string_view kTextsValuationPrinciples =
    "Activa en passiva worden gewaardeerd tegen nominale waarde, tenzij anders vermeld. Materiele "
    "vaste activa worden gewaardeerd tegen verkrijgingsprijs, verminderd met lineaire "
    "afschrijvingen op basis van de verwachte gebruiksduur. Vorderingen worden gewaardeerd tegen "
    "nominale waarde, onder aftrek van een voorziening voor oninbaarheid waar nodig.";
constexpr std::string_view kTextsResultPrinciples =
    "Het resultaat wordt bepaald als het verschil tussen de opbrengsten en de daaraan toe te "
    "rekenen kosten over het boekjaar. Opbrengsten worden verantwoord in het jaar waarin zij zijn "
    "gerealiseerd; verliezen worden genomen zodra zij voorzienbaar zijn.";

constexpr std::string_view kTextsContinuityDefault =
    "De jaarrekening is opgesteld uitgaande van de continuiteit van de onderneming.";

constexpr std::array<LegalFormTexts, 9> kLegalFormTexts = {{
    {"eenmanszaak", "Eenmanszaak", "De onderneming houdt zich bezig met ...",
     "Het resultaat komt ten gunste van het ondernemingsvermogen van de eigenaar.",
     kTextsContinuityDefault},
    {"vof", "Vennootschap onder firma", "De vennootschap houdt zich bezig met ...",
     "Het resultaat wordt verdeeld over de vennoten volgens de winstverdeling in de "
     "vennootschapsovereenkomst.",
     kTextsContinuityDefault},
    {"maatschap", "Maatschap", "De maatschap houdt zich bezig met ...",
     "Het resultaat wordt verdeeld over de maten volgens de winstverdeling in de "
     "maatschapsovereenkomst.",
     kTextsContinuityDefault},
    {"cv", "Commanditaire vennootschap", "De vennootschap houdt zich bezig met ...",
     "Het resultaat wordt verdeeld over de beherend en de commanditaire vennoten volgens de "
     "vennootschapsovereenkomst.",
     kTextsContinuityDefault},
    {"bv", "Besloten vennootschap met beperkte aansprakelijkheid",
     "De vennootschap houdt zich bezig met ...",
     "De algemene vergadering besluit over de bestemming van het resultaat; vooruitlopend daarop "
     "is het resultaat toegevoegd aan de overige reserves.",
     "De jaarrekening is opgesteld uitgaande van de continuiteit van de vennootschap."},
    {"nv", "Naamloze vennootschap", "De vennootschap houdt zich bezig met ...",
     "De algemene vergadering besluit over de bestemming van het resultaat; vooruitlopend daarop "
     "is het resultaat toegevoegd aan de overige reserves.",
     "De jaarrekening is opgesteld uitgaande van de continuiteit van de vennootschap."},
    {"stichting", "Stichting", "De stichting heeft ten doel ...",
     "Het resultaat wordt toegevoegd aan de algemene reserve van de stichting.",
     "De jaarrekening is opgesteld uitgaande van de continuiteit van de stichting."},
    {"vereniging", "Vereniging", "De vereniging heeft ten doel ...",
     "Het resultaat wordt toegevoegd aan de algemene reserve van de vereniging.",
     "De jaarrekening is opgesteld uitgaande van de continuiteit van de vereniging."},
    {"cooperatie", "Cooperatie", "De cooperatie heeft ten doel ...",
     "De algemene vergadering besluit over de bestemming van het resultaat, met inachtneming van "
     "de statutaire regeling voor uitkeringen aan de leden.",
     "De jaarrekening is opgesteld uitgaande van de continuiteit van de cooperatie."},
}};

const LegalFormTexts* texts_of_legal_form(std::string_view code) {
  for (const LegalFormTexts& t : kLegalFormTexts) {
    if (t.code == code) return &t;
  }
  return nullptr;
}

}  // namespace

bool is_known_legal_form(std::string_view code) { return texts_of_legal_form(code) != nullptr; }

storage::Result<std::vector<AnnualReportText>> list_annual_report_texts(storage::Connection& conn,
                                                                        std::string_view company) {
  auto rows =
      conn.query("SELECT key, value FROM annual_report_texts WHERE company_id = ?1 ORDER BY key",
                 {std::string(company)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<AnnualReportText> out;
  out.reserve(rows->size());
  for (const storage::Row& r : *rows) out.emplace_back(r.str(0), r.str(1));
  return out;
}

storage::Result<void> upsert_annual_report_text(storage::Connection& conn, std::string_view company,
                                                std::string_view key, std::string_view value) {
  if (core::trim(key).empty()) {
    return std::unexpected(storage::DomainError::validation("key is required"));
  }
  auto r = conn.execute(R"sql(
    INSERT INTO annual_report_texts (company_id, key, value, updated_at)
    VALUES (?1, ?2, ?3, datetime('now'))
    ON CONFLICT (company_id, key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')
  )sql",
                        {std::string(company), std::string(key), std::string(value)});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

storage::Result<std::vector<AnnualReportText>> annual_report_text_defaults(
    std::string_view legal_form) {
  const LegalFormTexts* t = texts_of_legal_form(legal_form);
  if (t == nullptr) {
    return std::unexpected(
        storage::DomainError::validation(fmt::format("Invalid legal_form '{}'", legal_form)));
  }
  return std::vector<AnnualReportText>{
      {"legal_form", std::string(t->name)},
      {"business_activity", std::string(t->activity)},
      {"valuation_principles", std::string(kTextsValuationPrinciples)},
      {"result_principles", std::string(kTextsResultPrinciples)},
      {"off_balance_obligations", ""},
      {"profit_destination", std::string(t->destination)},
      {"continuity_statement", std::string(t->continuity)},
  };
}

}  // namespace tallvane::annual_report
