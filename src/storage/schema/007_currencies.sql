-- Managed currencies, shared by all companies. The seed never overwrites a
-- currency that exists, so local edits survive every start.

CREATE TABLE IF NOT EXISTS currencies (
    code TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    symbol TEXT NOT NULL DEFAULT '',
    decimals INTEGER NOT NULL DEFAULT 2,
    active INTEGER NOT NULL DEFAULT 1
);

INSERT OR IGNORE INTO currencies (code, name, symbol, decimals) VALUES
    ('EUR', 'Euro', '€', 2),
    ('USD', 'US Dollar', '$', 2),
    ('GBP', 'British Pound', '£', 2),
    ('CHF', 'Swiss Franc', 'CHF', 2),
    ('SEK', 'Swedish Krona', 'kr', 2),
    ('DKK', 'Danish Krone', 'kr', 2),
    ('NOK', 'Norwegian Krone', 'kr', 2),
    ('PLN', 'Polish Zloty', 'zł', 2),
    ('CZK', 'Czech Koruna', 'Kč', 2),
    ('JPY', 'Japanese Yen', '¥', 0),
    ('CNY', 'Chinese Yuan', '¥', 2),
    ('CAD', 'Canadian Dollar', 'C$', 2),
    ('AUD', 'Australian Dollar', 'A$', 2),
    ('HUF', 'Hungarian Forint', 'Ft', 0),
    ('RON', 'Romanian Leu', 'lei', 2),
    ('BGN', 'Bulgarian Lev', 'лв', 2),
    ('HRK', 'Croatian Kuna', 'kn', 2),
    ('TRY', 'Turkish Lira', '₺', 2),
    ('BRL', 'Brazilian Real', 'R$', 2),
    ('INR', 'Indian Rupee', '₹', 2);
