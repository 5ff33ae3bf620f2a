-- The recap counts what came since a reader's last visit: each count seeks
-- the company's rows from that moment on instead of reading every booking
-- (or bank line, or mail) the company has.
CREATE INDEX IF NOT EXISTS idx_transactions_created
    ON transactions (company_id, created_at, journal_id);
CREATE INDEX IF NOT EXISTS idx_bank_staging_imported
    ON bank_staging_lines (company_id, imported_at);
CREATE INDEX IF NOT EXISTS idx_mailbox_created
    ON mailbox_messages (company_id, created_at);
