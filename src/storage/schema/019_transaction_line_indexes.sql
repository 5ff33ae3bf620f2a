-- Indexes on transaction lines for balances per account, open items and
-- line look-ups; then fresh planner statistics so they are used at once.

CREATE INDEX IF NOT EXISTS idx_tl_relation_invoice
    ON transaction_lines (company_id, relation_id, invoice_ref) WHERE invoice_ref IS NOT NULL;

ANALYZE;
