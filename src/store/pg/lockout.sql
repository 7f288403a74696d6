-- One lock kind's failed attempt in one statement, and its lock check, in
-- functions so that each server connection keeps their plans; the names in
-- braces are the kind's (store_pg_schema.cpp). The attempt takes the
-- subject's own advisory lock (sign-ins of other subjects never wait for
-- it), reads the settings as stored (their low 32 bits, as the library reads
-- them), drops the subject's expired lock and old failures, records the
-- failure and counts it, and at the threshold sets or restarts the lock.
-- Others' old rows go a handful at a time, oldest first by the time index (a
-- plan that scans the table would make every attempt pay for its size), by
-- one attempt at a time: one that finds another cleaning skips it rather
-- than wait, or fight over the same oldest rows.
-- What the caller needs comes back: whether a lock began (none was in force
-- before), whether the threshold was met, the lock's time, the failures in
-- the window and the three settings. The line in braces after the lock is
-- what else a lock that begins writes (from the outbox step on, the account
-- kind's notice).
CREATE FUNCTION {schema}.{function}_failed(p_{key} {type}, p_ip bytea, p_agent bytea,
  OUT began boolean, OUT met boolean, OUT since bigint, OUT failures bigint,
  OUT attempts bigint, OUT window_min bigint, OUT lock_min bigint)
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp SET lock_timeout = 30000 AS $f$
DECLARE t bigint := floor(extract(epoch FROM now()))::bigint;
BEGIN
  PERFORM pg_advisory_xact_lock({subject_locks}, {subject});
  SELECT coalesce(max(value) FILTER (WHERE key = {attempts_key}), {attempts}) & 4294967295,
         coalesce(max(value) FILTER (WHERE key = {window_key}), {window}) & 4294967295,
         coalesce(max(value) FILTER (WHERE key = {lock_key}), {lock}) & 4294967295
    INTO attempts, window_min, lock_min FROM {schema}.config
    WHERE key IN ({attempts_key}, {window_key}, {lock_key});
  DELETE FROM {schema}.{jail} WHERE {key} = p_{key} AND time < t - lock_min * 60;
  DELETE FROM {schema}.{fail} WHERE {key} = p_{key} AND time < t - window_min * 120;
  IF pg_try_advisory_xact_lock({store_locks}, {sweep}) THEN
    DELETE FROM {schema}.{fail} WHERE ctid = ANY (ARRAY(SELECT ctid FROM {schema}.{fail}
      WHERE time < t - window_min * 120 ORDER BY time LIMIT {sweep_rows}
      FOR UPDATE SKIP LOCKED));
    DELETE FROM {schema}.{jail} WHERE {key} = ANY (ARRAY(SELECT {key} FROM {schema}.{jail}
      WHERE time < t - lock_min * 60 ORDER BY time LIMIT {sweep_rows}
      FOR UPDATE SKIP LOCKED));
  END IF;
  INSERT INTO {schema}.{fail} VALUES (p_{key}, t);
  SELECT count(1) INTO failures FROM {schema}.{fail}
    WHERE {key} = p_{key} AND time >= t - window_min * 60;
  met := failures >= attempts;
  began := met AND NOT EXISTS (SELECT 1 FROM {schema}.{jail} WHERE {key} = p_{key});
  IF met THEN
    INSERT INTO {schema}.{jail} VALUES (p_{key}, t, p_ip, p_agent) ON CONFLICT ({key})
      DO UPDATE SET time = EXCLUDED.time, ip = EXCLUDED.ip, agent = EXCLUDED.agent;
  END IF;
  {on_lock}
  SELECT j.time INTO since FROM {schema}.{jail} j WHERE j.{key} = p_{key};
END $f$;
CREATE FUNCTION {schema}.{function}_locked(p_{key} {type}) RETURNS bigint
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $f$
BEGIN
  RETURN (SELECT count(1) FROM {schema}.{jail} WHERE {key} = p_{key} AND time >=
    floor(extract(epoch FROM now()))::bigint - 60 * (SELECT coalesce(max(value), {lock}) &
    4294967295 FROM {schema}.config WHERE key = {lock_key}));
END $f$;
