-- Language tag (BCP 47) the front-end uses to format dates and amounts.

ALTER TABLE users ADD COLUMN locale TEXT NOT NULL DEFAULT 'nl-NL';
