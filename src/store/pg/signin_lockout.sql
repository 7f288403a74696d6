-- One lock kind's reads and the forgetting of its failures on the sign-in
-- path, for the sign-in role (signin.sql); the bounds are the library's.
CREATE FUNCTION {schema}.{function}_state(p_{key} {type}, p_lock bigint, p_window bigint,
  OUT since bigint, OUT failures bigint)
LANGUAGE sql STABLE AS $f$
  SELECT (SELECT time FROM {schema}.{jail} WHERE {key} = p_{key}
            AND time >= floor(extract(epoch FROM now()))::bigint - p_lock),
         (SELECT count(1) FROM {schema}.{fail} WHERE {key} = p_{key}
            AND time >= floor(extract(epoch FROM now()))::bigint - p_window) $f$;
CREATE FUNCTION {schema}.{function}_failing(p_{key} {type}, p_attempts bigint,
  p_seconds bigint) RETURNS boolean
LANGUAGE sql STABLE AS $f$
  SELECT count(1) >= p_attempts FROM {schema}.{fail} WHERE {key} = p_{key}
    AND time >= floor(extract(epoch FROM now()))::bigint - p_seconds $f$;
CREATE FUNCTION {schema}.{function}_forget(p_{key} {type}) RETURNS SETOF integer
LANGUAGE plpgsql AS $f$
BEGIN
  DELETE FROM {schema}.{fail} WHERE {key} = p_{key};
  RETURN;
END $f$;
