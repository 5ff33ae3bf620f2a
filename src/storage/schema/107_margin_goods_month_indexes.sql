-- A month's margin totals read the goods bought in the month and those sold
-- in it, and their prices: both from an index of their own, the price in it,
-- so recomputing a month reads that month's entries only, not every good of
-- the company and its row. The goods by status are the sold goods' index's
-- first columns; the index that had them alone no longer is made (script
-- 013), and databases that have it lose it here.
DROP INDEX IF EXISTS idx_margin_goods_company;
CREATE INDEX IF NOT EXISTS idx_margin_goods_status_sale
    ON margin_goods (company_id, status, sale_date, sale_price);
CREATE INDEX IF NOT EXISTS idx_margin_goods_purchase
    ON margin_goods (company_id, purchase_date, purchase_price);
