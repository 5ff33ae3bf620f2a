-- The goods bought in a month, found by their date: a month's margin totals
-- read its purchases by this range (its sales by idx_margin_goods_sale), so
-- recomputing one month costs that month's goods, not every good of the
-- company.
CREATE INDEX IF NOT EXISTS idx_margin_goods_purchase ON margin_goods (company_id, purchase_date);
