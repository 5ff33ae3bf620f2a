-- Per rule, the three pattern fields are LIKE patterns (every rule from
-- before) or regular expressions.

ALTER TABLE bank_match_rules ADD COLUMN match_mode TEXT NOT NULL DEFAULT 'like'
    CHECK (match_mode IN ('like', 'regex'));
