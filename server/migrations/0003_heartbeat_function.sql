-- The account is created, or a paid plan whose period is over renews (the
-- period end moves on by whole months until it lies ahead); answers the
-- account's time and plan. One rule for every caller: /api/me, the billing seam
-- and the usage report below.
CREATE FUNCTION norvale_ensure_account(
    p_uid text, p_email text, p_free_allowance bigint, p_paid_allowance bigint,
    OUT o_remaining_sec bigint, OUT o_plan text)
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO accounts (uid, email, remaining_sec) VALUES (p_uid, p_email, p_free_allowance)
    ON CONFLICT (uid) DO UPDATE SET
        remaining_sec = p_paid_allowance,
        period_end = accounts.period_end + make_interval(months =>
            (date_part('year', age(now(), accounts.period_end)) * 12
             + date_part('month', age(now(), accounts.period_end)))::int + 1)
    WHERE accounts.plan = 'paid' AND accounts.period_end <= now()
    RETURNING accounts.remaining_sec, accounts.plan INTO o_remaining_sec, o_plan;
    IF NOT FOUND THEN
        SELECT a.remaining_sec, a.plan INTO o_remaining_sec, o_plan
          FROM accounts a WHERE a.uid = p_uid;
    END IF;
END
$$;

-- A usage report in one round trip: the key's claim, the account's creation or
-- renewal, the charge, the usage row and the stored answer, all inside the
-- caller's statement. Its plans are kept per connection, so a report costs the
-- database one call instead of six statements parsed and planned anew.
-- An empty key means none. A key already claimed answers what its first report
-- answered (claiming waits until that report has committed).
CREATE FUNCTION norvale_heartbeat(
    p_uid text, p_email text, p_seconds bigint, p_instance text, p_margin bigint,
    p_key text, p_free_allowance bigint, p_paid_allowance bigint,
    OUT o_status integer, OUT o_answer text)
LANGUAGE plpgsql AS $$
DECLARE
    v_remaining bigint;
    v_plan text;
BEGIN
    IF p_key <> '' THEN
        INSERT INTO heartbeat_keys (uid, key) VALUES (p_uid, p_key) ON CONFLICT DO NOTHING;
        IF NOT FOUND THEN
            SELECT k.status, k.answer INTO o_status, o_answer
              FROM heartbeat_keys k WHERE k.uid = p_uid AND k.key = p_key;
            RETURN;
        END IF;
    END IF;

    PERFORM norvale_ensure_account(p_uid, p_email, p_free_allowance, p_paid_allowance);

    -- The time comes off (never below 0) and what was really taken is kept
    -- beside it. A report longer than the time since the previous one plus the
    -- margin changes nothing.
    WITH upd AS (
        UPDATE accounts a SET
            remaining_sec = GREATEST(0, a.remaining_sec - p_seconds),
            last_charge_sec = LEAST(p_seconds, a.remaining_sec),
            last_report_at = now()
        WHERE a.uid = p_uid
          AND (a.last_report_at IS NULL
               OR p_seconds <= EXTRACT(EPOCH FROM now() - a.last_report_at) + p_margin)
        RETURNING a.uid, a.remaining_sec, a.plan, a.last_charge_sec),
    ins AS (
        INSERT INTO usage_reports (uid, reported_sec, charged_sec, instance)
        SELECT upd.uid, p_seconds, upd.last_charge_sec, p_instance FROM upd)
    SELECT upd.remaining_sec, upd.plan INTO v_remaining, v_plan FROM upd;

    IF v_plan IS NULL THEN
        o_status := 400;
        o_answer := '{"error":"report_too_long"}';
    ELSE
        o_status := 200;
        o_answer := format('{"remainingSec":%s,"allowanceSec":%s,"plan":"%s","exhausted":%s}',
                           v_remaining,
                           CASE WHEN v_plan = 'paid' THEN p_paid_allowance ELSE p_free_allowance END,
                           v_plan,
                           CASE WHEN v_remaining <= 0 THEN 'true' ELSE 'false' END);
    END IF;

    IF p_key <> '' THEN
        UPDATE heartbeat_keys k SET status = o_status, answer = o_answer
         WHERE k.uid = p_uid AND k.key = p_key;
    END IF;
END
$$;
