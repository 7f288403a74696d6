-- The account's functions of earlier steps, their signatures kept, made
-- over the escalating ones: a host of an earlier release sharing the
-- server counts into the same streak and holds the same locks.
CREATE OR REPLACE FUNCTION {schema}.account_failed(p_uid bigint, p_ip bytea, p_agent bytea,
  OUT began boolean, OUT met boolean, OUT since bigint, OUT failures bigint,
  OUT attempts bigint, OUT window_min bigint, OUT lock_min bigint)
LANGUAGE sql SET search_path = pg_catalog, pg_temp AS $f$
  SELECT a.began, a.met, a.since, a.failures, a.attempts, a.window_min, a.lock_min
    FROM {schema}.account_attempt(p_uid, p_ip, p_agent) a
$f$;
CREATE OR REPLACE FUNCTION {schema}.account_locked(p_uid bigint) RETURNS bigint
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $f$
  SELECT {schema}.account_held(p_uid)
$f$;
