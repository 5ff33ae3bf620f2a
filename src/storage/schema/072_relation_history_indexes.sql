-- A new booking is compared with its relation's earlier bookings: the same
-- invoice, the usual amount on an account and side, the usual VAT share.
-- These reads go from the relation's lines to their bookings' dates; this
-- index holds a booking's date under its number, so that step reads an index
-- alone and never looks up a row. (The relation's lines are read through
-- idx_tl_with_relation_dated.)

CREATE INDEX IF NOT EXISTS idx_transactions_id_date ON transactions (company_id, id, date);
