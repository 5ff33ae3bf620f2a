-- Receipts captured on a phone go through the mailbox pipeline (folder
-- MOBILE); this table holds what the user typed. It carries company_id itself
-- so the company trigger and the start-up check apply.

CREATE TABLE IF NOT EXISTS mobile_captures (
    mailbox_message_id INTEGER PRIMARY KEY,
    company_id TEXT NOT NULL,
    amount TEXT,
    currency TEXT NOT NULL DEFAULT 'EUR',
    category TEXT,
    receipt_date TEXT,
    notes TEXT,
    captured_at TEXT NOT NULL DEFAULT (datetime('now')),
    captured_by TEXT,
    FOREIGN KEY (mailbox_message_id) REFERENCES mailbox_messages (id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_mobile_captures_company ON mobile_captures (company_id);

CREATE TRIGGER IF NOT EXISTS trg_mobile_captures_company_fk
BEFORE INSERT ON mobile_captures
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

-- mailbox_attachments has no company_id (its message carries the company), so
-- a company trigger on it would refuse every insert.
DROP TRIGGER IF EXISTS trg_mailbox_attachments_company_fk;
