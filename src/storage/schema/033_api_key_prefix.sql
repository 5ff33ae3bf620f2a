-- The first 8 characters of the raw API key, so a presented key is found by
-- one look-up and verified once. Older keys have NULL and are filled in after
-- their next successful check.

ALTER TABLE api_keys ADD COLUMN key_prefix TEXT;

CREATE INDEX IF NOT EXISTS idx_api_keys_prefix ON api_keys (key_prefix) WHERE key_prefix IS NOT NULL;
