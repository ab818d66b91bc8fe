-- Clinical-services mirrors. Appointments, attendees and packs are written on
-- the backend by procedures only: they carry synced_at but no pending_sync.

CREATE TABLE IF NOT EXISTS gym_services (
    id TEXT PRIMARY KEY,
    gym_id TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    kind TEXT NOT NULL DEFAULT 'individual',
    duration_min INTEGER NOT NULL,
    price REAL NOT NULL DEFAULT 0,
    currency TEXT NOT NULL DEFAULT 'USD',
    capacity INTEGER NOT NULL DEFAULT 1,
    color TEXT,
    active INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    synced_at INTEGER,
    pending_sync INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS gym_service_practitioners (
    id TEXT PRIMARY KEY,
    gym_id TEXT NOT NULL,
    service_id TEXT NOT NULL,
    practitioner_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    synced_at INTEGER,
    pending_sync INTEGER NOT NULL DEFAULT 0,
    deleted_at INTEGER
);

CREATE TABLE IF NOT EXISTS gym_practitioner_availability (
    id TEXT PRIMARY KEY,
    gym_id TEXT NOT NULL,
    practitioner_id TEXT NOT NULL,
    weekday INTEGER NOT NULL,
    start_time TEXT NOT NULL,
    end_time TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    synced_at INTEGER,
    pending_sync INTEGER NOT NULL DEFAULT 0,
    deleted_at INTEGER
);

CREATE TABLE IF NOT EXISTS gym_practitioner_time_off (
    id TEXT PRIMARY KEY,
    gym_id TEXT NOT NULL,
    practitioner_id TEXT NOT NULL,
    starts_at INTEGER NOT NULL,
    ends_at INTEGER NOT NULL,
    reason TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    synced_at INTEGER,
    pending_sync INTEGER NOT NULL DEFAULT 0,
    deleted_at INTEGER
);

CREATE TABLE IF NOT EXISTS gym_service_patients (
    id TEXT PRIMARY KEY,
    gym_id TEXT NOT NULL,
    profile_id TEXT,
    full_name TEXT,
    phone TEXT,
    email TEXT,
    notes TEXT,
    created_by TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    synced_at INTEGER,
    pending_sync INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS gym_service_appointments (
    id TEXT PRIMARY KEY,
    gym_id TEXT NOT NULL,
    service_id TEXT NOT NULL,
    practitioner_id TEXT NOT NULL,
    starts_at INTEGER NOT NULL,
    ends_at INTEGER NOT NULL,
    capacity INTEGER NOT NULL DEFAULT 1,
    price REAL NOT NULL DEFAULT 0,
    currency TEXT NOT NULL DEFAULT 'USD',
    status TEXT NOT NULL DEFAULT 'scheduled',
    location TEXT,
    created_by TEXT,
    cancelled_at INTEGER,
    cancelled_by TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    synced_at INTEGER
);

CREATE TABLE IF NOT EXISTS gym_service_attendees (
    id TEXT PRIMARY KEY,
    gym_id TEXT NOT NULL,
    appointment_id TEXT NOT NULL,
    patient_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'booked',
    booked_by TEXT,
    booked_at INTEGER NOT NULL,
    cancelled_at INTEGER,
    cancelled_by TEXT,
    pack_id TEXT,
    finance_id TEXT,
    paid_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    synced_at INTEGER
);

CREATE TABLE IF NOT EXISTS gym_service_packs (
    id TEXT PRIMARY KEY,
    gym_id TEXT NOT NULL,
    patient_id TEXT NOT NULL,
    service_id TEXT,
    sessions_total INTEGER NOT NULL,
    sessions_used INTEGER NOT NULL DEFAULT 0,
    price REAL NOT NULL DEFAULT 0,
    currency TEXT NOT NULL DEFAULT 'USD',
    expires_on TEXT,
    finance_id TEXT,
    paid_at INTEGER,
    sold_by TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    synced_at INTEGER
);

CREATE INDEX IF NOT EXISTS idx_gym_services_gym_id ON gym_services(gym_id);
CREATE INDEX IF NOT EXISTS idx_gym_service_practitioners_service_id ON gym_service_practitioners(service_id);
CREATE INDEX IF NOT EXISTS idx_gym_practitioner_availability_practitioner ON gym_practitioner_availability(practitioner_id);
CREATE INDEX IF NOT EXISTS idx_gym_practitioner_time_off_practitioner ON gym_practitioner_time_off(practitioner_id, starts_at);
CREATE INDEX IF NOT EXISTS idx_gym_service_patients_gym_id ON gym_service_patients(gym_id);
CREATE INDEX IF NOT EXISTS idx_gym_service_appointments_gym_starts ON gym_service_appointments(gym_id, starts_at);
CREATE INDEX IF NOT EXISTS idx_gym_service_attendees_appointment ON gym_service_attendees(appointment_id);
CREATE INDEX IF NOT EXISTS idx_gym_service_attendees_patient ON gym_service_attendees(patient_id, status);
CREATE INDEX IF NOT EXISTS idx_gym_service_packs_patient ON gym_service_packs(patient_id);
