-- A long write's undo names each row by its key (the primary key's columns,
-- the company's with them), not by its rowid: a table without an INTEGER
-- PRIMARY KEY hands a freed top rowid to the next insert, another write's
-- row. With the key goes row_digest() of the row as the write left it
-- (left_digest; NULL: the write left no row there), so the undo sets back
-- only a row still so. row_name is the key as a JSON array; a record of
-- several rows keeps in row_keys an array of their keys, each with its digest
-- last. Records made before this script name rows by rowid (named_by
-- 'rowid') and are set back as they were.
ALTER TABLE long_write_undo ADD COLUMN named_by TEXT NOT NULL DEFAULT 'rowid';
ALTER TABLE long_write_undo ADD COLUMN row_name TEXT;
ALTER TABLE long_write_undo ADD COLUMN left_digest INTEGER;

-- Why an undo stopped: it met a row another write changed since the long
-- write left it, and set back nothing of that row. The registration stays
-- (the company's long writes refused) for an administrator; the sweep
-- leaves it alone.
ALTER TABLE long_writes ADD COLUMN stopped TEXT;
