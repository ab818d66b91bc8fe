-- Offline queue of remote procedure calls the backend must arbitrate.

CREATE TABLE IF NOT EXISTS sync_rpc_queue (
    id TEXT PRIMARY KEY,
    fn TEXT NOT NULL,
    args TEXT NOT NULL,
    enqueued_at INTEGER NOT NULL,
    retry_count INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'pending',
    last_error TEXT
);

CREATE INDEX IF NOT EXISTS idx_sync_rpc_queue_enqueued_at ON sync_rpc_queue(enqueued_at);
CREATE INDEX IF NOT EXISTS idx_sync_rpc_queue_status ON sync_rpc_queue(status);
