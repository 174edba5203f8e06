-- Accounts with their captioning time, one row per usage report, and the
-- answers of usage reports by idempotency key.
CREATE TABLE accounts (
    uid             text PRIMARY KEY,
    email           text NOT NULL DEFAULT '',
    plan            text NOT NULL DEFAULT 'free' CHECK (plan IN ('free', 'paid')),
    remaining_sec   bigint NOT NULL CHECK (remaining_sec >= 0),
    -- paid plan: the current billing period ends here and the allowance renews
    period_end      timestamptz,
    last_report_at  timestamptz,
    last_charge_sec bigint NOT NULL DEFAULT 0,
    created_at      timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE usage_reports (
    id           bigserial PRIMARY KEY,
    uid          text NOT NULL REFERENCES accounts (uid) ON DELETE CASCADE,
    reported_sec bigint NOT NULL,
    charged_sec  bigint NOT NULL,
    reported_at  timestamptz NOT NULL DEFAULT now(),
    instance     text NOT NULL
);
CREATE INDEX usage_reports_uid_at ON usage_reports (uid, reported_at);

CREATE TABLE heartbeat_keys (
    uid        text NOT NULL,
    key        text NOT NULL,
    status     integer,
    answer     text,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (uid, key)
);
CREATE INDEX heartbeat_keys_created_at ON heartbeat_keys (created_at);
