-- The lines a foreign-currency revaluation books on open invoice items, with
-- the currency of the item each revalued. Such a booking is in the base
-- currency, yet its item lines belong to the item's booked base value: the
-- next revaluation starts from the value this one left and books only the
-- change since. Deleting the booking deletes its marks.

CREATE TABLE IF NOT EXISTS revaluation_lines (
    company_id TEXT NOT NULL,
    transaction_id INTEGER NOT NULL,
    line_nr INTEGER NOT NULL,
    currency TEXT NOT NULL,
    PRIMARY KEY (company_id, transaction_id, line_nr),
    FOREIGN KEY (company_id, transaction_id) REFERENCES transactions (company_id, id)
        ON DELETE CASCADE
);

CREATE TRIGGER IF NOT EXISTS trg_revaluation_lines_company_fk
BEFORE INSERT ON revaluation_lines
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;
