// import_export::bank other party in a line's text — ABN AMRO's tab-separated
// export (TXT*.TAB) has no columns for the other party: it writes them inside
// the description, in the forms its MT940 :86: texts use.
// Thread-safety: pure functions.
#pragma once

#include "import_export/bank/records.hpp"

namespace tallvane::import_export::bank {

// Reads the other party, the text and the reference from `entry.description`
// when it is written in one of these forms, and leaves the entry alone
// otherwise (also when it already has a name or account):
// - labelled SEPA texts: "SEPA Overboeking IBAN: ... BIC: ... Naam: ...
//   Omschrijving: ... Kenmerk: ...", "SEPA Incasso algemeen doorlopend
//   Incassant: ... Naam: ... Machtiging: ... Omschrijving: ... IBAN: ...",
//   "SEPA iDEAL IBAN: ... Naam: ..." (each value runs to the next label;
//   the description becomes the "Omschrijving:" value where there is one);
// - subfields: "/TRTP/.../IBAN/.../BIC/.../NAME/.../REMI/.../EREF/..." (the
//   description becomes the /REMI/ value where there is one);
// - card payments and withdrawals ("BEA", "GEA"): the name of the shop
//   before ",PAS".
// Else the description stays as written. In the values taken out, blanks
// that pad the bank's columns are written as one.
void read_party_from_text(BankEntry& entry);

}  // namespace tallvane::import_export::bank
