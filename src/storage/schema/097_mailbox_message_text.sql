-- The text a message carries besides its attachments: a client's note sent
-- with a portal upload. NULL for mail and uploads without one.
ALTER TABLE mailbox_messages ADD COLUMN body_text TEXT;
