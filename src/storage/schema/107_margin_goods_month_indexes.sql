-- A month's margin totals read the goods bought in the month and those sold
-- in it, and their prices: both from an index of their own, the price in it,
-- so recomputing a month reads that month's entries only, not every good of
-- the company and its row.
CREATE INDEX IF NOT EXISTS idx_margin_goods_status_sale
    ON margin_goods (company_id, status, sale_date, sale_price);
CREATE INDEX IF NOT EXISTS idx_margin_goods_purchase
    ON margin_goods (company_id, purchase_date, purchase_price);
