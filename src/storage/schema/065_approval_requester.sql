-- Who asked for a booking's approval: the user whose booking raised the
-- request, so that user cannot decide it. NULL for requests made before.
ALTER TABLE approval_requests ADD COLUMN requested_by TEXT;
