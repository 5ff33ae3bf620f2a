-- Companies whose rows are being written or removed a slice at a time, so
-- other writers get the write turn in between: a copy (a scenario) is built
-- before its company row exists and shows when one short transaction
-- inserts that row and deletes this one; a removal deletes the company row
-- first and its rows afterwards. While a row is here no company of that id
-- can be made (the rows under it are not its own), and what a failure or a
-- stop leaves of a build or a removal is removed by the sweep at start-up
-- and in the integrity loop. No company_id column: the purge and the
-- company copy see no company-scoped table here.
CREATE TABLE IF NOT EXISTS company_builds (
    id TEXT PRIMARY KEY NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('build', 'removal')),
    started_at TEXT NOT NULL
);

CREATE TRIGGER IF NOT EXISTS trg_companies_not_while_built
BEFORE INSERT ON companies
WHEN EXISTS (SELECT 1 FROM company_builds WHERE id = NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'UNIQUE constraint failed: companies.id (its rows are being built or removed)');
END;
