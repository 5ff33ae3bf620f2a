-- One sync run per integration, across every process on the database: a run
-- takes the lease with one conditional update (free, or expired), renews it
-- while the connector works and gives it back when it has recorded the run.
-- The lease ends by itself at `sync_lease_until` (RFC 3339 text in UTC, the
-- server's "+00:00" form, compared as text), so a run whose process crashed
-- holds the integration for one lease period at most.

ALTER TABLE integrations ADD COLUMN sync_lease_owner TEXT;
ALTER TABLE integrations ADD COLUMN sync_lease_until TEXT;
