-- The state of the record a held change of master data was asked against: a
-- digest taken when the change is held and compared when it is carried out,
-- so an approved change never overwrites what was changed in between.
ALTER TABLE pending_changes ADD COLUMN base_fingerprint TEXT;
