-- Requests counted per key and one-minute window of the database's clock, so
-- every instance counts in one place. `granted` is what the last claim got
-- (RETURNING sees only the new row). Unlogged: a crash forgets at most the
-- current minute's counts, and no claim waits for a WAL flush.
CREATE UNLOGGED TABLE rate_windows (
    key text NOT NULL,
    win bigint NOT NULL,
    used integer NOT NULL,
    granted integer NOT NULL,
    PRIMARY KEY (key, win)
);
