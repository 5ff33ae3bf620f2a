-- The heading titles of a bank CSV profile's description columns, as a JSON
-- array of texts ("Omschrijving-1", "Omschrijving-2", ...). A file whose
-- heading holds the first of them takes its description from the columns so
-- titled, joined in that order; a file without that heading reads the
-- profile's description column. NULL: the description column alone.
ALTER TABLE bank_profiles ADD COLUMN description_titles TEXT;
