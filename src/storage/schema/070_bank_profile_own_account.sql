-- The column of a bank CSV profile that names the company's own account of
-- each line. An export of several own accounts in one file (ING's "Alle
-- rekeningen") is read as one statement per own account; NULL: the file
-- belongs to the one account the upload names.
ALTER TABLE bank_profiles ADD COLUMN own_account_column INTEGER;
