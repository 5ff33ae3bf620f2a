-- Indexes for the weekly summary's message window and for held-back bookings
-- (nearly all bookings are posted); then fresh planner statistics.

CREATE INDEX IF NOT EXISTS idx_mailbox_received ON mailbox_messages (company_id, received_at);
CREATE INDEX IF NOT EXISTS idx_transactions_unposted
    ON transactions (company_id, fiscal_year) WHERE is_posted = 0;

ANALYZE;
