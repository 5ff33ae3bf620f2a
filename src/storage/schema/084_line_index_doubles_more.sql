-- Two more line indexes that no read needs any longer. The relation's history
-- reads and the count of a relation's lines go through idx_tl_relation_dated,
-- which holds every column of idx_tl_relation_history under the same
-- (company, relation) prefix; no read looks lines up by their effective date.
-- Every write of a line paid for both, and a scenario copies every line of its
-- company at once. The scripts that made them no longer do; databases that
-- have them lose them here.

DROP INDEX IF EXISTS idx_tl_relation_history;
DROP INDEX IF EXISTS idx_transaction_lines_date;
