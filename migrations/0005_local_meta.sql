-- Facts about the local database itself (the local data owner). Never synchronised.

CREATE TABLE IF NOT EXISTS local_meta (
    key TEXT PRIMARY KEY,
    value TEXT
);
