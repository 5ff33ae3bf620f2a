-- A staging line keeps what tells two equal-looking bank lines apart (the
-- bank's own reference or entry id) and the currency of its statement, so
-- that a foreign-currency line is converted when it is booked rather than
-- taken as base-currency money. NULL currency: the statement named none.

ALTER TABLE bank_staging_lines ADD COLUMN entry_reference TEXT;
ALTER TABLE bank_staging_lines ADD COLUMN currency TEXT;
