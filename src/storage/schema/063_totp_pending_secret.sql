-- A TOTP secret that was set up but not yet confirmed by a first code. It is
-- kept apart from totp_secret so that sign-in goes on using the secret in
-- force (or none) until the new one is confirmed; sealed like totp_secret.
ALTER TABLE users ADD COLUMN totp_pending_secret TEXT;
