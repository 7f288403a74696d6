-- One lock kind's reads and the forgetting of its failures on the sign-in
-- path, for the sign-in role (signin.sql): the lock state as the library
-- reads it (its bounds the library's; {held} the streak's clause of a kind
-- whose locks escalate, empty for the others), and a success's forget of
-- the failures and ({forget_streak}) the streak, in one statement under the
-- subject's advisory lock, as its attempts run (a forget that took the
-- rows' locks first could wait for an attempt that waits for it).
CREATE FUNCTION {schema}.{function}_state(p_{key} {type}, p_lock bigint, p_window bigint,
  OUT since bigint, OUT failures bigint)
LANGUAGE sql STABLE AS $f$
  SELECT (SELECT time FROM {schema}.{jail} j WHERE j.{key} = p_{key}
            AND (j.time >= floor(extract(epoch FROM now()))::bigint - p_lock{held})
            AND j.time <= floor(extract(epoch FROM now()))::bigint + p_lock),
         (SELECT count(1) FROM {schema}.{fail} WHERE {key} = p_{key}
            AND time >= floor(extract(epoch FROM now()))::bigint - p_window) $f$;
CREATE FUNCTION {schema}.{function}_forget(p_{key} {type}) RETURNS SETOF integer
LANGUAGE plpgsql AS $f$
BEGIN
  PERFORM pg_advisory_xact_lock({subject_locks}, {subject});
  DELETE FROM {schema}.{fail} WHERE {key} = p_{key};
  {forget_streak}
  RETURN;
END $f$;
