-- The booking numbers a resolve of a stopped long write has given up so
-- far (the bookings it deleted), as runs of consecutive numbers: each slice
-- adds the numbers of its own deletions to the runs they touch, so a
-- slice's cost does not grow with how far the resolve has come, and a
-- resolve that goes on after a stop names them all in its answer and audit
-- row. No company_id column, as for long_write_resolves.
CREATE TABLE IF NOT EXISTS long_write_resolve_numbers (
    write_id TEXT NOT NULL,
    first INTEGER NOT NULL,
    last INTEGER NOT NULL,
    PRIMARY KEY (write_id, first)
);
