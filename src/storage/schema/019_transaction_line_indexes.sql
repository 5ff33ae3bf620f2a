-- Fresh planner statistics, so that the indexes made so far are used at once.
-- (The relation-and-invoice index this script made is served by later ones.)

ANALYZE;
