-- An administrator's resolve of a stopped long write works in slices, the
-- registration standing (so the company's reads and writes stay refused)
-- until its last short transaction. What it decided in its first slice and
-- how far it came are kept here, so a resolve stopped between slices (a
-- kill, a failure) is finished by the next one with the same outcome.
-- `state` is JSON: the rows set back per table, the rows kept (and the
-- first names), the bookings removed and the booking numbers given up.
-- `long_write_resolve_kept` names each row the resolve keeps as it stands
-- (its table and key, as the undo names rows). No company_id column: the
-- company copy, the purge and the guard see no company-scoped table here.
CREATE TABLE IF NOT EXISTS long_write_resolves (
    write_id TEXT PRIMARY KEY NOT NULL,
    state TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS long_write_resolve_kept (
    write_id TEXT NOT NULL,
    name TEXT NOT NULL,
    PRIMARY KEY (write_id, name)
);
