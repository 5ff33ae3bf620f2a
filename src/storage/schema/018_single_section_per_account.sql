-- An account belongs to at most one annual-report section: of several
-- mappings of one account, the one inserted last survives.

DELETE FROM annual_report_section_accounts
WHERE rowid NOT IN (
    SELECT MAX(rowid) FROM annual_report_section_accounts GROUP BY company_id, account_id
);
