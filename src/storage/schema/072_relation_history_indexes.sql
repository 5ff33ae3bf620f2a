-- A new booking is compared with its relation's earlier bookings: the same
-- invoice, the usual amount on an account and side, the usual VAT share.
-- These reads go from the relation's lines to their bookings' dates. The
-- first index holds all they need of a line (account, side, booking, amount)
-- under its relation, the second a booking's date under its number, so both
-- steps read an index alone and never look up a row.

CREATE INDEX IF NOT EXISTS idx_tl_relation_history
    ON transaction_lines (company_id, relation_id, account_id, debit_credit, transaction_id, amount);

CREATE INDEX IF NOT EXISTS idx_transactions_id_date ON transactions (company_id, id, date);
