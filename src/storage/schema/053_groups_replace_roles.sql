-- Groups replace roles: every approver and every user becomes reachable
-- through group membership, and the role columns of the approval tables go.
-- users.role stays with its check; only this conversion reads it. The two
-- membership statements run only in the start that still finds
-- approval_rules.approver_role, so a user later removed from every group of a
-- company is not put back.

UPDATE approval_rules
SET approver_group_id = (
    SELECT g.id FROM groups g
    WHERE g.company_id = approval_rules.company_id
      AND g.is_system = 1
      AND g.name = approval_rules.approver_role
    ORDER BY g.rowid
    LIMIT 1
)
WHERE (approver_group_id IS NULL OR approver_group_id = '')
  AND approver_role IS NOT NULL AND approver_role <> '';

UPDATE approval_requests
SET required_group_id = (
    SELECT g.id FROM groups g
    WHERE g.company_id = approval_requests.company_id
      AND g.is_system = 1
      AND g.name = approval_requests.required_role
    ORDER BY g.rowid
    LIMIT 1
)
WHERE (required_group_id IS NULL OR required_group_id = '')
  AND required_role IS NOT NULL AND required_role <> '';

INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id)
SELECT uc.company_id, u.id, g.id
FROM users u
JOIN user_companies uc ON uc.user_id = u.id
JOIN groups g ON g.company_id = uc.company_id AND g.is_system = 1 AND g.name = u.role
WHERE u.active = 1
  AND NOT EXISTS (
      SELECT 1 FROM user_groups ug WHERE ug.company_id = uc.company_id AND ug.user_id = u.id
  );

INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id)
SELECT 'default', u.id, g.id
FROM users u
JOIN groups g ON g.company_id = 'default' AND g.is_system = 1 AND g.name = u.role
WHERE u.active = 1
  AND NOT EXISTS (SELECT 1 FROM user_companies uc WHERE uc.user_id = u.id)
  AND NOT EXISTS (SELECT 1 FROM user_groups ug WHERE ug.user_id = u.id);

-- The pending index covers required_role, which blocks dropping the column.
DROP INDEX IF EXISTS idx_approval_requests_pending;
ALTER TABLE approval_rules DROP COLUMN approver_role;
ALTER TABLE approval_requests DROP COLUMN required_role;
CREATE INDEX IF NOT EXISTS idx_approval_requests_pending
    ON approval_requests (company_id, status, required_group_id) WHERE status = 'pending';
