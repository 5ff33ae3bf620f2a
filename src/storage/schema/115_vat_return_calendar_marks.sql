-- A VAT filing mark names the calendar month, quarter or year the tax office
-- asks the return for, and keeps that period's first and last day. Marks
-- stored before were keyed by fiscal year and fiscal period number; in a
-- company whose fiscal year starts in January that is the calendar period
-- itself, and only the days are filled in. In a company whose year starts in
-- another month each such mark becomes the calendar marks of exactly the
-- months it covered, so the same bookings stay guarded: the calendar month
-- of a month mark; the calendar quarter of a quarter mark when the year
-- starts at a calendar quarter (April, July, October), else its three
-- months; the twelve months of a year mark. Of marks that fall on one
-- period, the one filed last stands. A mark with a number its type cannot
-- have, or of a company that no longer exists, is left as it is.
-- The conversion is of a table that has no days yet: once the days are
-- columns every mark is written with them, so a mark found without them
-- beside them (a conversion an older start left half done) may be a fiscal
-- mark or a converted calendar one, and in a company whose year starts in
-- another month than January nothing tells which. Such a mark is left as it
-- stands, without days, and named at every start for an administrator: no
-- filed period moves without a word.

DROP TABLE IF EXISTS temp.vat_marks_days_before;
CREATE TEMP TABLE vat_marks_days_before AS
SELECT COUNT(*) AS had FROM pragma_table_info('vat_return_status') WHERE name = 'period_start';

ALTER TABLE vat_return_status ADD COLUMN period_start TEXT;
ALTER TABLE vat_return_status ADD COLUMN period_end TEXT;

DROP TABLE IF EXISTS temp.vat_marks_by_fiscal_period;
DROP TABLE IF EXISTS temp.vat_marks_by_calendar_period;

-- The start month as the fiscal calendar reads the setting: the company's
-- own row, else company default's, else 1; digits with an optional "+",
-- anything else 1; held to 1 to 12.
CREATE TEMP TABLE vat_marks_by_fiscal_period AS
SELECT m.id, m.company_id, m.fiscal_year, m.period_type, m.period_number, m.filed_at,
       m.filed_by, m.reference,
       (SELECT CASE
                 WHEN d = '' OR d GLOB '*[^0-9]*' THEN 1
                 WHEN length(ltrim(d, '0')) > 10 OR CAST(d AS INTEGER) > 4294967295 THEN 1
                 ELSE min(max(CAST(d AS INTEGER), 1), 12)
               END
          FROM (SELECT CASE WHEN substr(v, 1, 1) = '+' THEN substr(v, 2) ELSE v END AS d
                  FROM (SELECT COALESCE(
                                 (SELECT value FROM settings
                                   WHERE company_id = m.company_id
                                     AND key = 'fiscal_year_start_month'),
                                 (SELECT value FROM settings
                                   WHERE company_id = 'default'
                                     AND key = 'fiscal_year_start_month'),
                                 '1') AS v))) AS start_month
  FROM vat_return_status m
 WHERE m.period_start IS NULL
   AND m.company_id IN (SELECT id FROM companies)
   AND ((m.period_type = 'month' AND m.period_number BETWEEN 1 AND 12)
        OR (m.period_type = 'quarter' AND m.period_number BETWEEN 1 AND 4)
        OR (m.period_type = 'year' AND m.period_number = 1));

DELETE FROM temp.vat_marks_by_fiscal_period WHERE start_month = 1;

-- Marks without days beside the days' columns: their kind cannot be told.
DROP TABLE IF EXISTS temp.vat_marks_undetermined;
CREATE TEMP TABLE vat_marks_undetermined AS
SELECT id FROM temp.vat_marks_by_fiscal_period
 WHERE (SELECT had FROM temp.vat_marks_days_before) <> 0;
DELETE FROM temp.vat_marks_by_fiscal_period
 WHERE id IN (SELECT id FROM temp.vat_marks_undetermined);

-- Month k counted from January of the fiscal year's first calendar year.
CREATE TEMP TABLE vat_marks_by_calendar_period AS
WITH RECURSIVE offsets(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM offsets WHERE i < 11),
months AS (
  SELECT o.id, o.company_id, o.fiscal_year, o.filed_at, o.filed_by, o.reference,
         o.start_month - 1 + offsets.i AS k
    FROM temp.vat_marks_by_fiscal_period o
    JOIN offsets
      ON (o.period_type = 'month' AND offsets.i = o.period_number - 1)
      OR (o.period_type = 'quarter' AND (o.start_month - 1) % 3 <> 0
          AND offsets.i BETWEEN 3 * o.period_number - 3 AND 3 * o.period_number - 1)
      OR o.period_type = 'year'
),
converted AS (
  SELECT id, company_id, fiscal_year + k / 12 AS year, 'month' AS period_type,
         k % 12 + 1 AS period_number, filed_at, filed_by, reference
    FROM months
  UNION ALL
  SELECT id, company_id, fiscal_year + (start_month + 3 * period_number - 4) / 12,
         'quarter', ((start_month + 3 * period_number - 4) % 12) / 3 + 1, filed_at, filed_by,
         reference
    FROM temp.vat_marks_by_fiscal_period
   WHERE period_type = 'quarter' AND (start_month - 1) % 3 = 0
)
SELECT id, company_id, year, period_type, period_number, filed_at, filed_by, reference
  FROM converted;

-- The old keys go before the new ones come in: a new key may be the old key
-- of another period.
DELETE FROM vat_return_status WHERE id IN (SELECT id FROM temp.vat_marks_by_fiscal_period);

-- Each mark made here has its days at once: this script runs at every start
-- and takes a mark without days for one still keyed by its fiscal period.
INSERT OR REPLACE INTO vat_return_status
       (company_id, fiscal_year, period_type, period_number, period_start, period_end, filed_at,
        filed_by, reference)
SELECT company_id, year, period_type, period_number,
       printf('%04d-%02d-01', year,
              CASE period_type WHEN 'month' THEN period_number ELSE 3 * period_number - 2 END),
       date(printf('%04d-%02d-01', year,
                   CASE period_type WHEN 'month' THEN period_number ELSE 3 * period_number END),
            '+1 month', '-1 day'),
       filed_at, filed_by, reference
  FROM temp.vat_marks_by_calendar_period ORDER BY filed_at, id;

DROP TABLE IF EXISTS temp.vat_marks_by_fiscal_period;
DROP TABLE IF EXISTS temp.vat_marks_by_calendar_period;

UPDATE vat_return_status
   SET period_start = printf('%04d-%02d-01', fiscal_year,
                             CASE period_type WHEN 'month' THEN period_number
                                              WHEN 'quarter' THEN 3 * period_number - 2
                                              ELSE 1 END),
       period_end = date(printf('%04d-%02d-01', fiscal_year,
                                CASE period_type WHEN 'month' THEN period_number
                                                 WHEN 'quarter' THEN 3 * period_number
                                                 ELSE 12 END),
                         '+1 month', '-1 day')
 WHERE period_start IS NULL AND fiscal_year BETWEEN 1 AND 9999
   AND ((period_type = 'month' AND period_number BETWEEN 1 AND 12)
        OR (period_type = 'quarter' AND period_number BETWEEN 1 AND 4)
        OR (period_type = 'year' AND period_number = 1))
   AND id NOT IN (SELECT id FROM temp.vat_marks_undetermined);

DROP TABLE IF EXISTS temp.vat_marks_undetermined;
DROP TABLE IF EXISTS temp.vat_marks_days_before;
