-- The reports read every posted line of a fiscal year. These two indexes hold
-- all such a pass needs of a booking (year, date, journal, id) and of its lines
-- (account, side, amounts), so it reads the indexes alone, in booking order,
-- and never looks up a row.

CREATE INDEX IF NOT EXISTS idx_transactions_report
    ON transactions (company_id, is_posted, fiscal_year, id, date, journal_id, period_number);

-- The lines' index, with their line numbers too: idx_tl_report_lines (a
-- later script).

-- Opening bookings (period 0), which the balance sheet looks for in every
-- year before it reads the lines.
CREATE INDEX IF NOT EXISTS idx_transactions_opening
    ON transactions (company_id, fiscal_year) WHERE period_number = 0;
