-- Fewer index entries per line. The relation's history reads and the count of
-- a relation's lines go through the dated relation index, which holds every
-- column of idx_tl_relation_history under the same (company, relation)
-- prefix; no read looks lines up by their effective date; and every read of
-- the dated index names one relation, so the lines without one (most of them:
-- the revenue, VAT and bank lines of a booking) need no entry in it. A
-- relation's invoice is found on the invoice reference index (an invoice
-- number names a line or two, whichever relation it is of), a relation's
-- referenced lines on the dated relation index. Every
-- write of a line paid for all of them, and a scenario copies every line of
-- its company at once. The scripts that made the old ones no longer do;
-- databases that have them lose them here.

DROP INDEX IF EXISTS idx_tl_relation_history;
DROP INDEX IF EXISTS idx_transaction_lines_date;
DROP INDEX IF EXISTS idx_tl_relation_dated;
DROP INDEX IF EXISTS idx_tl_relation_invoice;

CREATE INDEX IF NOT EXISTS idx_tl_with_relation_dated ON transaction_lines
    (company_id, relation_id, booking_date, account_id, debit_credit, transaction_id, amount)
    WHERE relation_id IS NOT NULL;
