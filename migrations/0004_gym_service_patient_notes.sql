-- A practitioner's private notes about a patient.

CREATE TABLE IF NOT EXISTS gym_service_patient_notes (
    id TEXT PRIMARY KEY,
    gym_id TEXT NOT NULL,
    patient_id TEXT NOT NULL,
    author_id TEXT NOT NULL,
    body TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    synced_at INTEGER,
    pending_sync INTEGER NOT NULL DEFAULT 0,
    deleted_at INTEGER
);

CREATE INDEX IF NOT EXISTS idx_gym_service_patient_notes_patient ON gym_service_patient_notes(patient_id, author_id);
