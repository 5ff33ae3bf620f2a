-- Deleting an integration used to leave the claims of its deleted payout
-- drafts behind, keeping their bank lines spoken for: such claims go.

DELETE FROM settlement_line_claims
WHERE NOT EXISTS (SELECT 1 FROM integration_events e WHERE e.id = settlement_line_claims.event_id);
