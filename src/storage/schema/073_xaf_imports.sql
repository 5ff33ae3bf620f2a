-- The audit files imported into a company, known by the SHA-256 digest of
-- their bytes: importing the same file again would book every booking twice,
-- so a second import of the same bytes into the company is refused.

CREATE TABLE IF NOT EXISTS xaf_imports (
    company_id TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    fiscal_year INTEGER NOT NULL,
    imported_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, sha256)
);

CREATE TRIGGER IF NOT EXISTS trg_xaf_imports_company_fk
BEFORE INSERT ON xaf_imports
FOR EACH ROW
WHEN (SELECT 1 FROM companies WHERE id = NEW.company_id) IS NULL
BEGIN
    SELECT RAISE(ABORT, 'company_id does not reference an existing company');
END;
