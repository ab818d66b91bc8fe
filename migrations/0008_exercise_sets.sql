-- Per-set programming of an exercise.

CREATE TABLE IF NOT EXISTS exercise_sets (
    id TEXT PRIMARY KEY,
    exercise_id TEXT NOT NULL,
    set_number INTEGER NOT NULL,
    reps TEXT NOT NULL,
    target_weight TEXT,
    target_rpe INTEGER,
    rest_seconds INTEGER,
    set_type TEXT NOT NULL DEFAULT 'working',
    notes TEXT,
    synced_at INTEGER,
    pending_sync INTEGER NOT NULL DEFAULT 0,
    deleted_at INTEGER
);

CREATE INDEX IF NOT EXISTS idx_exercise_sets_exercise_id ON exercise_sets(exercise_id);
