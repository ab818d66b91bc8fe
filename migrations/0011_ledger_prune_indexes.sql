-- The ledger rows of a gym that the pull may remove (synced, not deleted here),
-- found without visiting the rest of the table.

CREATE INDEX IF NOT EXISTS idx_gym_finances_gym_id_synced ON gym_finances(gym_id, pending_sync, deleted_at);
CREATE INDEX IF NOT EXISTS idx_gym_member_billing_gym_id_synced ON gym_member_billing(gym_id, pending_sync, deleted_at);
