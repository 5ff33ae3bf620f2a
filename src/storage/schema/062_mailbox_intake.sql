-- A folder's UIDs name mails only while its UIDVALIDITY stays the same. For
-- mail from IMAP, imap_uid holds UIDVALIDITY * 2^32 + UID, so the unique key
-- (company, folder, imap_uid) tells a new mail with a reused UID from one
-- stored before; imap_uid_validity keeps the UIDVALIDITY itself (0 for rows of
-- other origins and for mail stored before it was recorded).
ALTER TABLE mailbox_messages ADD COLUMN imap_uid_validity INTEGER NOT NULL DEFAULT 0;
