// The other party in the text of ABN AMRO's tab-separated lines: the
// labelled SEPA forms (values run to the next label, also one written
// against the value before it), the subfield form, card payments, and texts
// of no such form left alone.
#include "import_export/bank/text_party.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallvane::import_export::bank {
namespace {

std::string or_dash(const std::optional<std::string>& v) { return v ? *v : "-"; }

TEST(TextParty, AbnAmroFormsGiveAccountNameTextAndReference) {
  struct Case {
    const char* text;
    const char* iban;
    const char* name;
    const char* description;
    const char* reference;
  } cases[] = {
      {"SEPA Overboeking                 IBAN: NL01RABO0123456789        BIC: RABONL2U          "
       "          Naam: Praktijk Foobar           Omschrijving: nota nr 0123456789 0 - Fizzbuzz  "
       "                  Kenmerk: 2026-04-17",
       "NL01RABO0123456789", "Praktijk Foobar", "nota nr 0123456789 0 - Fizzbuzz", "2026-04-17"},
      {"SEPA Incasso algemeen doorlopend Incassant: GB98NFXSDDCHAS01234567890123                "
       "          Naam: NETFLIX INTERNATIONAL B.V.Machtiging: DD-01234567890123456 7-890-123456  "
       "                  Omschrijving: Netflix Monthly   IBAN: NL01ABNA0123456789",
       "NL01ABNA0123456789", "NETFLIX INTERNATIONAL B.V.", "Netflix Monthly", "-"},
      {"SEPA iDEAL                       IBAN: NL01RABO0123456789        BIC: RABONL2U          "
       "          Naam: Next to Pay via Mollie    Omschrijving: M01234567ABCDE0F Order 123456",
       "NL01RABO0123456789", "Next to Pay via Mollie", "M01234567ABCDE0F Order 123456", "-"},
      {"/TRTP/SEPA OVERBOEKING/IBAN/NL01RABO0123456789/BIC/RABONL2U/NAME/FizzBuz Foobar/REMI/"
       "Factuur 2026-014/EREF/Z0123",
       "NL01RABO0123456789", "FizzBuz Foobar", "Factuur 2026-014", "Z0123"},
      {"BEA   NR:A1B23C   30.12.21/09.15 Hema EV123,PAS123               ZAANDAM", "-",
       "Hema EV123", "BEA   NR:A1B23C   30.12.21/09.15 Hema EV123,PAS123               ZAANDAM",
       "-"},
      {"BEA, Betaalpas                   IKEA Amsterdam,PAS123           NR:0ABC0D, 13.02.23/14:37",
       "-", "IKEA Amsterdam",
       "BEA, Betaalpas                   IKEA Amsterdam,PAS123           NR:0ABC0D, 13.02.23/14:37",
       "-"},
      // An old card line whose terminal code fills its eight places.
      {"BEA   NR:AB012345 31.12.21/12.12 CCV TRAVERSE P1,PAS456          LUCHTH SCHIPH", "-",
       "CCV TRAVERSE P1",
       "BEA   NR:AB012345 31.12.21/12.12 CCV TRAVERSE P1,PAS456          LUCHTH SCHIPH", "-"},
      // The reference ends where the text names on whose behalf it was paid.
      {"SEPA Incasso algemeen doorlopend Incassant: NL01ZZZ012345678901  Naam: FOO BAR FIZZ BUZZ "
       "FOOBAR   Machtiging: 012345678901        Omschrijving: Factuur: 012345678 901           "
       "                  IBAN: NL01ABNA0123456789         Kenmerk: 012345678901           Voor: "
       "J SMITH VAN DE FOOBAR CJ",
       "NL01ABNA0123456789", "FOO BAR FIZZ BUZZ FOOBAR", "Factuur: 012345678 901", "012345678901"},
      {"Rente over het tweede kwartaal", "-", "-", "Rente over het tweede kwartaal", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BankEntry entry;
    entry.description = c.text;
    read_party_from_text(entry);
    EXPECT_EQ(or_dash(entry.counterparty_iban), c.iban);
    EXPECT_EQ(or_dash(entry.counterparty_name), c.name);
    EXPECT_EQ(entry.description, c.description);
    EXPECT_EQ(or_dash(entry.reference), c.reference);
  }
}

TEST(TextParty, AnEntryThatNamesItsPartyAlreadyIsLeftAlone) {
  BankEntry entry;
  entry.description = "SEPA Overboeking IBAN: NL01RABO0123456789 Naam: Iemand";
  entry.counterparty_name = "Bakkerij Noord";
  read_party_from_text(entry);
  EXPECT_EQ(entry.counterparty_name, "Bakkerij Noord");
  EXPECT_FALSE(entry.counterparty_iban);
}

// A reference or BIC a column of the file gave stays when the text names
// none, in the labelled and the subfield form alike.
TEST(TextParty, AFieldTheTextDoesNotNameKeepsWhatTheFileGave) {
  for (const char* text :
       {"SEPA iDEAL IBAN: NL01RABO0123456789 Naam: Webwinkel Omschrijving: Order 9",
        "/TRTP/SEPA OVERBOEKING/IBAN/NL01RABO0123456789/NAME/Webwinkel/REMI/Order 9"}) {
    SCOPED_TRACE(text);
    BankEntry entry;
    entry.description = text;
    entry.reference = "REF-42";
    entry.counterparty_bic = "RABONL2U";
    read_party_from_text(entry);
    EXPECT_EQ(or_dash(entry.counterparty_name), "Webwinkel");
    EXPECT_EQ(or_dash(entry.reference), "REF-42");
    EXPECT_EQ(or_dash(entry.counterparty_bic), "RABONL2U");
  }
}

}  // namespace
}  // namespace tallvane::import_export::bank
