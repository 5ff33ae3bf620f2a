-- Monthly budget per account and fiscal year. The primary key lets a writer
-- upsert a cell with ON CONFLICT.

CREATE TABLE IF NOT EXISTS budgets (
    company_id TEXT NOT NULL,
    fiscal_year INTEGER NOT NULL,
    account_id TEXT NOT NULL,
    month INTEGER NOT NULL,
    amount TEXT NOT NULL,
    note TEXT,
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (company_id, fiscal_year, account_id, month),
    CHECK (month BETWEEN 1 AND 12)
);

CREATE INDEX IF NOT EXISTS idx_budgets_year ON budgets (company_id, fiscal_year);
