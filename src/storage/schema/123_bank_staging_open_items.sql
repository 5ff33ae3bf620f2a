-- A staging line that pays several open invoices of its relation keeps them
-- (a JSON array of objects with "invoice_ref" and "amount", the form of a
-- booking's splits), so that booking it from the list of waiting lines
-- settles each. NULL: one invoice (suggested_invoice_ref) or none.

ALTER TABLE bank_staging_lines ADD COLUMN suggested_open_items TEXT;
