-- Subscriptions through the payment provider, its webhook events stored once
-- by id, and the admin command's record of who changed what.
ALTER TABLE accounts
    ADD COLUMN stripe_customer text UNIQUE,
    -- who gave the paid plan: the provider's subscription, or an admin by hand
    ADD COLUMN plan_source text CHECK (plan_source IN ('billing', 'admin'));

CREATE TABLE billing_events (
    id          text PRIMARY KEY,
    type        text NOT NULL,
    created     bigint NOT NULL,
    outcome     text NOT NULL,
    received_at timestamptz NOT NULL DEFAULT now()
);

-- The newest state the provider reported for each subscription. Events come
-- out of order: a state replaces the stored one only when its event is newer
-- (state_at), or as new and further on (status_rank).
CREATE TABLE subscriptions (
    id           text PRIMARY KEY,
    uid          text NOT NULL REFERENCES accounts (uid) ON DELETE CASCADE,
    status       text NOT NULL,
    status_rank  integer NOT NULL,
    state_at     bigint NOT NULL,
    period_end   bigint,
    -- end of the latest paid period whose allowance was given
    paid_through bigint NOT NULL DEFAULT 0
);
CREATE INDEX subscriptions_uid ON subscriptions (uid);

CREATE TABLE admin_actions (
    id         bigserial PRIMARY KEY,
    operator   text NOT NULL,
    action     text NOT NULL,
    uid        text NOT NULL,
    detail     text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX admin_actions_uid ON admin_actions (uid, created_at);

-- One-off payments for translated subtitles: a job is paid for `minutes` of
-- captions in each of `languages`; lines_used counts the lines translated per
-- language against what those minutes can hold.
CREATE TABLE subtitle_jobs (
    id           uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    uid          text NOT NULL REFERENCES accounts (uid) ON DELETE CASCADE,
    minutes      integer NOT NULL CHECK (minutes >= 1),
    languages    text[] NOT NULL,
    amount_cents bigint NOT NULL,
    paid         boolean NOT NULL DEFAULT false,
    created_at   timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX subtitle_jobs_uid ON subtitle_jobs (uid);

CREATE TABLE subtitle_lines_used (
    job_id uuid NOT NULL REFERENCES subtitle_jobs (id) ON DELETE CASCADE,
    lang   text NOT NULL,
    lines  bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (job_id, lang)
);
