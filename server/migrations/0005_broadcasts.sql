-- One broadcast per user: the code in its viewer link (renewed on request, the
-- old one dead at once), the publisher's last sequence number, and a bucket
-- of captions per second that every instance draws from.
CREATE TABLE broadcasts (
    id          bigserial PRIMARY KEY,
    uid         text NOT NULL UNIQUE,
    code        text NOT NULL UNIQUE,
    last_seq    bigint NOT NULL DEFAULT 0,
    live        boolean NOT NULL DEFAULT false,
    tokens      double precision NOT NULL DEFAULT 0,
    tokens_at   timestamptz NOT NULL DEFAULT now(),
    created_at  timestamptz NOT NULL DEFAULT now(),
    renewed_at  timestamptz NOT NULL DEFAULT now()
);

-- The last captions of each broadcast, for fan-out (a notification carries
-- only broadcast and seq: payloads are small) and for catch-up on any
-- instance. Pruned to a bound per broadcast as captions arrive.
CREATE TABLE broadcast_captions (
    broadcast   bigint NOT NULL REFERENCES broadcasts (id) ON DELETE CASCADE,
    seq         bigint NOT NULL,
    lang        text NOT NULL,
    kind        text NOT NULL CHECK (kind IN ('line', 'partial', 'clear', 'end')),
    data        text NOT NULL,
    created_at  timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (broadcast, seq)
);
