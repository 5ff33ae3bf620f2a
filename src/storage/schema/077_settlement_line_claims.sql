-- A provider payout waiting for its bank line claims that line when it is
-- found: one line pays one payout, so a second payout with the same reference
-- and amount cannot be proposed against money already spoken for. The claim
-- is made in the transaction that turns the payout into a draft; booking the
-- draft marks the line booked, rejecting it frees the line.

CREATE TABLE IF NOT EXISTS settlement_line_claims (
    staging_line_id INTEGER PRIMARY KEY,
    company_id TEXT NOT NULL,
    event_id TEXT NOT NULL UNIQUE,
    claimed_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_settlement_line_claims_company
    ON settlement_line_claims (company_id);

CREATE TRIGGER IF NOT EXISTS trg_settlement_line_claims_company_fk
BEFORE INSERT ON settlement_line_claims
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;
