-- Long writes inside one company that give the write turn back between
-- slices (a bulk move of booking lines, a CSV import, a depreciation run):
-- what each slice changed is kept in long_write_undo, so a failure sets it
-- back and what a stop leaves is undone by the sweep at start-up and in the
-- integrity loop. One running write per company: a second one is refused
-- while this row stands. The last short transaction of a write deletes its
-- row; its undo records are then garbage, deleted in slices. No company_id
-- column: the purge and the company copy see no company-scoped table here.
CREATE TABLE IF NOT EXISTS long_writes (
    id TEXT PRIMARY KEY NOT NULL,
    company TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL,
    started_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%S', 'now'))
);

-- One change: column_name and old_value a column's value before the write,
-- or column_name '*' and old_value the whole row as JSON (a row changed or
-- deleted), or column_name NULL for a row the write inserted (undone by
-- deleting it). row_key is the row's rowid; row_keys, when set, a JSON array
-- of the rowids of several rows that had one old value (row_key then the
-- first). old_value is declared BLOB so a value keeps its own type (no
-- affinity turns a text into a number).
CREATE TABLE IF NOT EXISTS long_write_undo (
    id INTEGER PRIMARY KEY,
    write_id TEXT NOT NULL,
    table_name TEXT NOT NULL,
    column_name TEXT,
    row_key INTEGER NOT NULL,
    row_keys TEXT,
    old_value BLOB
);

CREATE INDEX IF NOT EXISTS idx_long_write_undo_write ON long_write_undo (write_id);
