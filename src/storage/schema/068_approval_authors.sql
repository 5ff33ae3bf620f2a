-- Who wrote a booking: the user who booked it ('created') and every user who
-- changed it since ('edited'). None of them may decide an approval request
-- on it.
CREATE TABLE IF NOT EXISTS transaction_authors (
    company_id TEXT NOT NULL,
    transaction_id INTEGER NOT NULL,
    user_id TEXT NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('created', 'edited')),
    written_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, transaction_id, user_id)
);

CREATE TRIGGER IF NOT EXISTS trg_transaction_authors_company_fk
BEFORE INSERT ON transaction_authors
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;

-- A rejected hard request keeps its booking out of the books until the
-- booking is changed; the change raises a request for the new content and
-- marks the rejection answered (1), so that a decision on the new request
-- can release it.
ALTER TABLE approval_requests ADD COLUMN superseded INTEGER NOT NULL DEFAULT 0
    CHECK (superseded IN (0, 1));
