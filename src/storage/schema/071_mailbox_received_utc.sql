-- A message's received_at is one text form for every road: the UTC instant as
-- RFC 3339 with the offset written +00:00 ("2025-04-01T08:00:00+00:00"), so
-- that ordering and week windows compare instants. Captured receipts were
-- stored as "2024-03-12 10:00:00" (UTC) and older mail kept the Date header's
-- own offset; both are rewritten to the UTC form. Texts that name no time are
-- left as they are.

UPDATE mailbox_messages
   SET received_at = strftime('%Y-%m-%dT%H:%M:%S', received_at) || '+00:00'
 WHERE received_at NOT GLOB
       '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]*+00:00'
   AND strftime('%Y-%m-%dT%H:%M:%S', received_at) IS NOT NULL;
