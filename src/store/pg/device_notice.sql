-- The devices' outbox, as the accounts' (notice.sql): event 0 is a device
-- token's lock, for the token's owner; 1 and 2 a device issued to or
-- trusted by uid. Written in the transaction that made the event, deleted
-- by the host that sends it.
CREATE TABLE {schema}.dnotice(id bigserial PRIMARY KEY, event bigint NOT NULL,
  uid bigint NOT NULL, nonce bytea NOT NULL, attempts bigint NOT NULL,
  window_min bigint NOT NULL, lock_min bigint NOT NULL, time bigint NOT NULL, ip bytea,
  agent bytea, tag bigint NOT NULL DEFAULT floor((random() - 0.5) * 9.2e18)::bigint);
-- A device token's failed attempt as token_failed has it, which also queues
-- the notice of a lock it began (never of a renewal) for the token's owner.
CREATE FUNCTION {schema}.token_failed_told(p_nonce bytea, p_ip bytea, p_agent bytea,
  OUT began boolean, OUT met boolean, OUT since bigint, OUT failures bigint,
  OUT attempts bigint, OUT window_min bigint, OUT lock_min bigint)
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
  SELECT f.began, f.met, f.since, f.failures, f.attempts, f.window_min, f.lock_min
    INTO began, met, since, failures, attempts, window_min, lock_min
    FROM {schema}.token_failed(p_nonce, p_ip, p_agent) f;
  IF began THEN
    INSERT INTO {schema}.dnotice(event, uid, nonce, attempts, window_min, lock_min, time, ip,
      agent)
      SELECT 0, t.uid, t.nonce, attempts, window_min, lock_min, since, p_ip, p_agent
        FROM {schema}.token t WHERE t.nonce = p_nonce;
  END IF;
END $f$;
-- A new device's notice; the caller has made the trust in its transaction.
CREATE FUNCTION {schema}.device_notice_add(p_event bigint, p_uid bigint, p_nonce bytea,
  p_ip bytea, p_agent bytea) RETURNS SETOF integer
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
  INSERT INTO {schema}.dnotice(event, uid, nonce, attempts, window_min, lock_min, time, ip, agent)
    VALUES (p_event, p_uid, p_nonce, 0, 0, 0, floor(extract(epoch FROM now()))::bigint, p_ip,
      p_agent);
  RETURN;
END $f$;
CREATE FUNCTION {schema}.device_notice_any() RETURNS bigint
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $f$
  SELECT count(1) FROM (SELECT 1 FROM {schema}.dnotice LIMIT 1) n $f$;
-- The oldest notice no other sender holds, deleted; its row stays locked
-- until the caller's commit, so hosts sharing the server each take another.
CREATE FUNCTION {schema}.device_notice_take(OUT o_event bigint, OUT o_uid bigint,
  OUT o_nonce bytea, OUT o_attempts bigint, OUT o_window_min bigint, OUT o_lock_min bigint,
  OUT o_time bigint, OUT o_ip bytea, OUT o_agent bytea, OUT o_id bigint, OUT o_tag bigint)
RETURNS SETOF record
LANGUAGE sql SET search_path = pg_catalog, pg_temp AS $f$
  DELETE FROM {schema}.dnotice d WHERE d.id = (SELECT n.id FROM {schema}.dnotice n
    ORDER BY n.id LIMIT 1 FOR UPDATE SKIP LOCKED)
  RETURNING d.event, d.uid, d.nonce, d.attempts, d.window_min, d.lock_min, d.time, d.ip,
    d.agent, d.id, d.tag $f$;
