-- The reports that group lines by something besides their account (a month,
-- a journal, a dimension value) read their lines in one pass as the ledger
-- reports do: the bookings of a date range from one index, then the lines of
-- those bookings in booking and line order, then the tags of one dimension in
-- the same order, each from an index that holds every column the pass needs,
-- so that no row is looked up. Each replaces an index whose columns it starts
-- with, so a write keeps the same number of index entries; the scripts that
-- made the old ones no longer do, and databases that have them lose them here.

-- A date range's bookings with their posting state, number and journal.
DROP INDEX IF EXISTS idx_transactions_date;
CREATE INDEX IF NOT EXISTS idx_transactions_dated
    ON transactions (company_id, date, is_posted, id, journal_id);

-- The lines in booking and line order, with what every report reads of them.
-- The line number lets the pass meet a line's tags; the relation serves the
-- filter on relations (NULL on most lines, a byte each).
DROP INDEX IF EXISTS idx_tl_report;
CREATE INDEX IF NOT EXISTS idx_tl_report_lines
    ON transaction_lines (company_id, transaction_id, line_nr, account_id, debit_credit, amount,
                          base_amount, relation_id);

-- One dimension's tags in the order of the lines they tag, and one value's
-- tags by booking, for its usage counts.
DROP INDEX IF EXISTS idx_tla_dimension_value;
CREATE INDEX IF NOT EXISTS idx_tla_dimension_lines
    ON transaction_line_analysis (company_id, dimension_id, transaction_id, line_nr, value_id);
DROP INDEX IF EXISTS idx_tla_value;
CREATE INDEX IF NOT EXISTS idx_tla_value_lines
    ON transaction_line_analysis (company_id, value_id, transaction_id);
