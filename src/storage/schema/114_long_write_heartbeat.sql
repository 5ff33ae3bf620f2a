-- Which process runs a long write, and when it last worked on it, so a
-- sweep of another process on the same file tells a running write from a
-- stopped one before it sets anything back. `owner` names the process (its
-- machine, boot, pid and start); `beat_at` (milliseconds since 1970) is
-- refreshed by each of the write's slices, and by each slice of an undo or
-- a resolve, which take the registration over. A registration from before
-- this script has neither: it is judged stopped.
ALTER TABLE long_writes ADD COLUMN owner TEXT;
ALTER TABLE long_writes ADD COLUMN beat_at INTEGER;
