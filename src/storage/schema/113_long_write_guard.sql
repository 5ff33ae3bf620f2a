-- While a long write of a company is registered, no other write may change
-- a row of that company: the guard triggers (made at every start for every
-- table with a company_id column, see storage::ensure_long_write_guards)
-- refuse it unless the registration's `writing` is 1. The long write sets
-- it in each of its own transactions and back to 0 before each commit, so
-- no other writer, which can only write between those transactions, ever
-- sees 1.
ALTER TABLE long_writes ADD COLUMN writing INTEGER NOT NULL DEFAULT 0;
