-- Exchange rate of a transaction and the base-currency amount of each line,
-- frozen at posting. Rows from before are in euro at 1:1 and read
-- COALESCE(base_amount, amount).

ALTER TABLE transactions ADD COLUMN exchange_rate TEXT;
ALTER TABLE transaction_lines ADD COLUMN base_amount TEXT;
