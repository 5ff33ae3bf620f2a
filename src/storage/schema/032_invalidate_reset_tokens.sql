-- Reset tokens are stored as the SHA-256 of the code (64 lower-case hex
-- digits). Older rows held the code itself, which would be a working token if
-- the database leaked: mark those as used. Rows in the hashed form are left
-- alone, so a reset mail sent before a restart still works after it.

UPDATE password_reset_tokens
SET used = 1
WHERE used = 0
  AND NOT (length(token) = 64 AND token NOT GLOB '*[^0-9a-f]*');
