-- What the sign-in path reads and writes, as functions that run with the
-- owner's rights: a host's sign-in role may call these and touch no table.
-- Each does one narrow thing to rows it is named (a subject, a nonce); none
-- lists, none changes a setting. Writes return no rows.
CREATE FUNCTION {schema}.schema_version() RETURNS bigint
LANGUAGE sql STABLE AS $f$ SELECT max(version) FROM {schema}.version $f$;
CREATE FUNCTION {schema}.config_value(p_key bigint, p_default bigint) RETURNS bigint
LANGUAGE sql STABLE AS $f$
  SELECT coalesce(max(value), p_default) FROM {schema}.config WHERE key = p_key $f$;
-- The sealed signing key: a host needs it to issue and check tokens, and
-- only a host with the wrapping key can open it.
CREATE FUNCTION {schema}.signing_key(OUT key bytea, OUT nonce bytea) RETURNS SETOF record
LANGUAGE sql STABLE AS $f$ SELECT key, nonce FROM {schema}.sig LIMIT 2 $f$;
CREATE FUNCTION {schema}.token_issue(p_nonce bytea, p_uid bigint, p_ip bytea, p_agent bytea)
RETURNS SETOF integer LANGUAGE plpgsql AS $f$
DECLARE t bigint := floor(extract(epoch FROM now()))::bigint;
BEGIN
  INSERT INTO {schema}.token VALUES (p_nonce, t, p_uid, t, p_ip, p_agent) ON CONFLICT (nonce)
    DO UPDATE SET ctime = EXCLUDED.ctime, uid = EXCLUDED.uid, atime = EXCLUDED.atime,
      ip = EXCLUDED.ip, agent = EXCLUDED.agent;
  RETURN;
END $f$;
CREATE FUNCTION {schema}.token_get(p_nonce bytea, OUT ctime bigint, OUT atime bigint,
  OUT ip bytea, OUT agent bytea, OUT uid bigint) RETURNS SETOF record
LANGUAGE sql STABLE AS $f$
  SELECT ctime, atime, ip, agent, uid FROM {schema}.token WHERE nonce = p_nonce LIMIT 1 $f$;
CREATE FUNCTION {schema}.token_touch(p_nonce bytea, p_uid bigint, p_ip bytea, p_agent bytea)
RETURNS SETOF integer LANGUAGE plpgsql AS $f$
BEGIN
  UPDATE {schema}.token SET uid = p_uid, atime = floor(extract(epoch FROM now()))::bigint,
    ip = p_ip, agent = p_agent WHERE nonce = p_nonce;
  RETURN;
END $f$;
CREATE FUNCTION {schema}.trust_add(p_uid bigint, p_nonce bytea, p_ip bytea, p_agent bytea)
RETURNS SETOF integer LANGUAGE plpgsql AS $f$
BEGIN
  INSERT INTO {schema}.trust VALUES (p_uid, p_nonce, floor(extract(epoch FROM now()))::bigint,
    p_ip, p_agent) ON CONFLICT (uid, nonce)
    DO UPDATE SET time = EXCLUDED.time, ip = EXCLUDED.ip, agent = EXCLUDED.agent;
  RETURN;
END $f$;
CREATE FUNCTION {schema}.trust_holds(p_uid bigint, p_nonce bytea) RETURNS bigint
LANGUAGE sql STABLE AS $f$
  SELECT count(1) FROM {schema}.trust WHERE uid = p_uid AND nonce = p_nonce $f$;
-- The settings change only through these, which the administrator's role
-- may call: the table itself is the owner's alone.
CREATE FUNCTION {schema}.config_put(p_key bigint, p_value bigint) RETURNS SETOF integer
LANGUAGE plpgsql AS $f$
BEGIN
  INSERT INTO {schema}.config VALUES (p_key, p_value)
    ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value;
  RETURN;
END $f$;
CREATE FUNCTION {schema}.config_drop(p_key bigint) RETURNS SETOF integer
LANGUAGE plpgsql AS $f$
BEGIN
  DELETE FROM {schema}.config WHERE key = p_key;
  RETURN;
END $f$;
-- A sign-in's history record, with the server's clock.
CREATE FUNCTION {schema}.history_add(p_uid bigint, p_name bytea, p_rhost bytea,
  p_service bytea, p_ruser bytea, p_tty bytea, p_host bytea, p_outcome bigint)
RETURNS SETOF integer LANGUAGE plpgsql AS $f$
BEGIN
  INSERT INTO {schema}.history(time, uid, name, rhost, service, ruser, tty, host, outcome)
    VALUES (floor(extract(epoch FROM now()))::bigint, NULLIF(p_uid, -1), p_name, p_rhost,
      p_service, p_ruser, p_tty, p_host, p_outcome);
  RETURN;
END $f$;
-- The outbox of lock notices: a lock's notice queued, whether any waits,
-- and one taken (deleted in the caller's transaction, which sends it
-- before its commit); hosts sharing the server each take a different one.
CREATE FUNCTION {schema}.notice_add(p_uid bigint, p_attempts bigint, p_window bigint,
  p_lock bigint, p_ip bytea) RETURNS SETOF integer LANGUAGE plpgsql AS $f$
BEGIN
  INSERT INTO {schema}.notice(uid, attempts, window_min, lock_min, time, ip)
    VALUES (p_uid, p_attempts, p_window, p_lock, floor(extract(epoch FROM now()))::bigint, p_ip);
  RETURN;
END $f$;
CREATE FUNCTION {schema}.notice_any() RETURNS bigint
LANGUAGE sql STABLE AS $f$ SELECT count(1) FROM (SELECT 1 FROM {schema}.notice LIMIT 1) n $f$;
CREATE FUNCTION {schema}.notice_take(OUT uid bigint, OUT attempts bigint, OUT window_min bigint,
  OUT lock_min bigint, OUT "time" bigint, OUT id bigint, OUT ip bytea, OUT tag bigint)
RETURNS SETOF record LANGUAGE sql AS $f$
  DELETE FROM {schema}.notice WHERE id = (SELECT id FROM {schema}.notice ORDER BY id LIMIT 1
    FOR UPDATE SKIP LOCKED)
  RETURNING uid, attempts, window_min, lock_min, time, id, ip, tag $f$
