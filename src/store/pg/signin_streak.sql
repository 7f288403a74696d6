-- A kind's streak as the lock state and the lock's notice read it, with
-- the server's clock (no row: zeros).
CREATE FUNCTION {schema}.{function}_streak(p_{key} {type}, OUT now bigint, OUT locks bigint,
  OUT last bigint, OUT run bigint, OUT until bigint)
LANGUAGE sql STABLE AS $f$
  SELECT floor(extract(epoch FROM pg_catalog.now()))::bigint, s.locks, s.last, s.run, s.until
    FROM (SELECT 1) d LEFT JOIN {schema}.{streak} s ON s.{key} = p_{key} $f$;
