-- A failed attempt of a kind whose locks escalate, in one statement under
-- the subject's advisory lock, as the library runs it against SQLite: the
-- short and the long window, the streak's doubling up to its longest, the
-- consecutive cap, and the streak ended by a long window without a lock.
-- The settings are read as stored, with their defaults filled in from the
-- library's table (store_pg_schema.cpp); a kind without a long threshold
-- or a cap has 0 in their place. Failures are kept as long as the long
-- window needs them. The streak's until holds an escalated lock past the
-- plain lock's minutes (2^62 for the cap, which holds until an unlock).
-- What comes back: began, met, since, failures, the three settings of the
-- short window, and the streak after the attempt (locks, run) with the
-- lock's end (0 when none is in force, 2^63-1 for the cap).
CREATE FUNCTION {schema}.{function}_attempt(p_{key} {type}, p_ip bytea, p_agent bytea,
  OUT began boolean, OUT met boolean, OUT since bigint, OUT failures bigint,
  OUT attempts bigint, OUT window_min bigint, OUT lock_min bigint,
  OUT o_locks bigint, OUT o_run bigint, OUT o_until bigint)
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp SET lock_timeout = 30000 AS $f$
DECLARE
  t bigint := floor(extract(epoch FROM now()))::bigint;
  v_long_attempts bigint; v_long_min bigint; v_max_min bigint; v_consecutive bigint;
  v_keep_min bigint; v_last bigint; v_until bigint; v_capped boolean; v_cap_met boolean;
  v_before boolean; v_n bigint; v_minutes bigint;
BEGIN
  PERFORM pg_advisory_xact_lock({subject_locks}, {subject});
  SELECT coalesce(max(value) FILTER (WHERE key = {attempts_key}), {attempts}) & 4294967295,
         coalesce(max(value) FILTER (WHERE key = {window_key}), {window}) & 4294967295,
         coalesce(max(value) FILTER (WHERE key = {lock_key}), {lock}) & 4294967295,
         {long_attempts}, {long_window}, {lock_max}, {consecutive}
    INTO attempts, window_min, lock_min, v_long_attempts, v_long_min, v_max_min, v_consecutive
    FROM {schema}.config WHERE key IN ({keys});
  v_keep_min := window_min;
  IF v_long_min > 2 * v_keep_min THEN v_keep_min := v_long_min / 2 + 1; END IF;
  DELETE FROM {schema}.{jail} j WHERE j.{key} = p_{key} AND j.time < t - lock_min * 60
    AND NOT EXISTS (SELECT 1 FROM {schema}.{streak} s WHERE s.{key} = j.{key} AND s.until >= t);
  DELETE FROM {schema}.{fail} f WHERE f.{key} = p_{key} AND f.time < t - v_keep_min * 120;
  IF pg_try_advisory_xact_lock({store_locks}, {sweep}) THEN
    DELETE FROM {schema}.{fail} WHERE ctid = ANY (ARRAY(SELECT f.ctid FROM {schema}.{fail} f
      WHERE f.time < t - v_keep_min * 120 ORDER BY f.time LIMIT {sweep_rows}
      FOR UPDATE SKIP LOCKED));
    DELETE FROM {schema}.{jail} WHERE {key} = ANY (ARRAY(SELECT j.{key} FROM {schema}.{jail} j
      WHERE j.time < t - lock_min * 60 AND NOT EXISTS (SELECT 1 FROM {schema}.{streak} s
      WHERE s.{key} = j.{key} AND s.until >= t) ORDER BY j.time LIMIT {sweep_rows}
      FOR UPDATE OF j SKIP LOCKED));
  END IF;
  INSERT INTO {schema}.{fail} VALUES (p_{key}, t);
  SELECT count(1) INTO failures FROM {schema}.{fail} f
    WHERE f.{key} = p_{key} AND f.time >= t - window_min * 60;
  met := failures >= attempts;
  SELECT s.locks, s.last, s.run, s.until INTO o_locks, v_last, o_run, v_until
    FROM {schema}.{streak} s WHERE s.{key} = p_{key};
  o_locks := coalesce(o_locks, 0); v_last := coalesce(v_last, 0);
  o_run := coalesce(o_run, 0); v_until := coalesce(v_until, 0);
  v_capped := v_until >= 4611686018427387904;
  v_before := EXISTS (SELECT 1 FROM {schema}.{jail} j WHERE j.{key} = p_{key}
    AND (j.time >= t - lock_min * 60 OR v_until >= t));
  IF o_locks > 0 AND v_last < t - v_long_min * 60 AND v_until < t THEN o_locks := 0; END IF;
  IF o_run < 4294967295 THEN o_run := o_run + 1; END IF;
  v_cap_met := v_consecutive > 0 AND o_run >= v_consecutive;
  IF NOT met AND v_long_attempts > 0 THEN
    met := (SELECT count(1) FROM {schema}.{fail} f WHERE f.{key} = p_{key}
      AND f.time >= t - v_long_min * 60) >= v_long_attempts;
  END IF;
  began := false;
  IF met OR v_cap_met THEN
    -- A lock that begins extends the streak; one in force is restarted with
    -- the length it had, and the cap met under it makes it hold.
    IF NOT v_before THEN
      IF o_locks < 4294967295 THEN o_locks := o_locks + 1; END IF;
      v_last := t;
    END IF;
    v_n := greatest(o_locks, 1);
    v_minutes := lock_min;
    FOR i IN 2..v_n LOOP
      EXIT WHEN v_minutes >= v_max_min;
      v_minutes := v_minutes * 2;
    END LOOP;
    v_minutes := greatest(least(v_minutes, v_max_min), lock_min);
    v_until := CASE WHEN v_n > 1 THEN t + v_minutes * 60 ELSE 0 END;
    v_capped := v_capped OR v_cap_met;
    INSERT INTO {schema}.{jail} VALUES (p_{key}, t, p_ip, p_agent) ON CONFLICT ({key})
      DO UPDATE SET time = EXCLUDED.time, ip = EXCLUDED.ip, agent = EXCLUDED.agent;
    began := NOT v_before;
  END IF;
  IF v_capped THEN v_until := 4611686018427387904; END IF;
  INSERT INTO {schema}.{streak} VALUES (p_{key}, o_locks, v_last, o_run, v_until)
    ON CONFLICT ({key}) DO UPDATE SET locks = EXCLUDED.locks, last = EXCLUDED.last,
    run = EXCLUDED.run, until = EXCLUDED.until;
  SELECT j.time INTO since FROM {schema}.{jail} j WHERE j.{key} = p_{key}
    AND (j.time >= t - lock_min * 60 OR v_until >= t);
  o_until := CASE WHEN since IS NULL THEN 0 WHEN v_capped THEN 9223372036854775807
    ELSE greatest(v_until, since + lock_min * 60) END;
  {on_lock}
END $f$;
-- The lock check: a lock holds within the plain lock's minutes or while its
-- streak's until has not passed.
CREATE FUNCTION {schema}.{function}_held(p_{key} {type}) RETURNS bigint
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $f$
DECLARE t bigint := floor(extract(epoch FROM now()))::bigint;
BEGIN
  RETURN (SELECT count(1) FROM {schema}.{jail} j WHERE j.{key} = p_{key} AND (j.time >=
    t - 60 * (SELECT coalesce(max(value), {lock}) & 4294967295 FROM {schema}.config
    WHERE key = {lock_key}) OR EXISTS (SELECT 1 FROM {schema}.{streak} s
    WHERE s.{key} = j.{key} AND s.until >= t)));
END $f$;
