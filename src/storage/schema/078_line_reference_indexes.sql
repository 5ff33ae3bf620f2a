-- A payment provider's payment names its invoice by number ("Factuur
-- 2024-0012"); the payment matcher looks the number up as a line's invoice or
-- document reference, once per payment of every sync. Without these each
-- look-up read every line of the company. Partial: lines without a
-- reference (most of them) cost nothing to write.

CREATE INDEX IF NOT EXISTS idx_tl_invoice_ref
    ON transaction_lines (company_id, invoice_ref) WHERE invoice_ref IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_tl_doc_ref
    ON transaction_lines (company_id, doc_ref) WHERE doc_ref IS NOT NULL;
