-- A single supplier suggestion can be dismissed while the others stay; the
-- time is kept so dismissed rules can be reported.

ALTER TABLE ocr_supplier_rules ADD COLUMN dismissed_at TEXT;

CREATE INDEX IF NOT EXISTS idx_ocr_supplier_rules_active
    ON ocr_supplier_rules (company_id) WHERE dismissed_at IS NULL;
