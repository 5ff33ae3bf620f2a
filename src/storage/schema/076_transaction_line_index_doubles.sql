-- Four indexes that others already serve: on the lines one the same as
-- idx_transaction_lines_account, one a prefix of the primary key, one a prefix
-- of idx_tl_relation_history; on the bookings one a prefix of
-- idx_transactions_journal_year. Each write paid for them all, and a scenario
-- copies every booking and line of its company at once. The scripts that made
-- them no longer do; databases that have them lose them here.

DROP INDEX IF EXISTS idx_tl_account_year;
DROP INDEX IF EXISTS idx_tl_transaction;
DROP INDEX IF EXISTS idx_transaction_lines_relation;
DROP INDEX IF EXISTS idx_transactions_journal;
