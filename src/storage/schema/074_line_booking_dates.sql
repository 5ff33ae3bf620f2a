-- A new booking is compared with its relation's bookings of the months
-- before it. Each line carries its booking's date, so that one index range of
-- the relation's lines in a date window (idx_tl_with_relation_dated, made by
-- a later script) holds all those reads need, instead of one lookup of a
-- booking's date per earlier line, each on a page of its own. The database keeps the copy equal to the booking's date, whatever
-- writes the line or changes the date: the triggers correct any line whose
-- copy differs, so the writer may fill it or leave it NULL.

ALTER TABLE transaction_lines ADD COLUMN booking_date TEXT;

-- Every start runs the scripts again; once the triggers are there, the copy
-- is kept and the fill is skipped without reading a line. The check stands
-- in a one-row table that the CROSS JOIN puts outside the loop over the
-- lines: as a plain WHERE term SQLite would test it once but still read every
-- line.
UPDATE transaction_lines SET booking_date = (
    SELECT t.date FROM transactions t
    WHERE t.company_id = transaction_lines.company_id AND t.id = transaction_lines.transaction_id)
WHERE rowid IN (
    SELECT l.rowid
      FROM (SELECT 1 WHERE NOT EXISTS (
                SELECT 1 FROM sqlite_master
                 WHERE type = 'trigger' AND name = 'trg_transaction_lines_booking_date_insert'))
           AS fill_pending
     CROSS JOIN transaction_lines AS l);

CREATE TRIGGER IF NOT EXISTS trg_transaction_lines_booking_date_insert
AFTER INSERT ON transaction_lines
FOR EACH ROW
WHEN NEW.booking_date IS NOT (
    SELECT date FROM transactions WHERE company_id = NEW.company_id AND id = NEW.transaction_id)
BEGIN
    UPDATE transaction_lines SET booking_date = (
        SELECT date FROM transactions WHERE company_id = NEW.company_id AND id = NEW.transaction_id)
    WHERE company_id = NEW.company_id AND transaction_id = NEW.transaction_id
      AND line_nr = NEW.line_nr;
END;

CREATE TRIGGER IF NOT EXISTS trg_transaction_lines_booking_date_update
AFTER UPDATE OF company_id, transaction_id, booking_date ON transaction_lines
FOR EACH ROW
WHEN NEW.booking_date IS NOT (
    SELECT date FROM transactions WHERE company_id = NEW.company_id AND id = NEW.transaction_id)
BEGIN
    UPDATE transaction_lines SET booking_date = (
        SELECT date FROM transactions WHERE company_id = NEW.company_id AND id = NEW.transaction_id)
    WHERE company_id = NEW.company_id AND transaction_id = NEW.transaction_id
      AND line_nr = NEW.line_nr;
END;

CREATE TRIGGER IF NOT EXISTS trg_transactions_booking_date_lines
AFTER UPDATE OF date ON transactions
FOR EACH ROW
WHEN NEW.date IS NOT OLD.date
BEGIN
    UPDATE transaction_lines SET booking_date = NEW.date
    WHERE company_id = NEW.company_id AND transaction_id = NEW.id;
END;
