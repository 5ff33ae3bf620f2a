-- The last run date the recurring run booked for a template. The save of a
-- template replaces its row whole; this column is carried across that
-- replace, so a save whose next run date was read before a run cannot put
-- the template back on a date that was booked already. A template last run
-- before this column existed takes the day of that run: no date on or before
-- it is due again.

ALTER TABLE booking_templates ADD COLUMN last_booked_run_date TEXT;

UPDATE booking_templates SET last_booked_run_date = last_run_date
 WHERE last_booked_run_date IS NULL AND last_run_date IS NOT NULL;
