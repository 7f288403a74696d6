-- The lock states of the subjects named, in one statement, as the library
-- reads each (settings, lock in force, failures in the window, streak and,
-- when a_long is not 0, failures in the long window): a uid (-1 for none),
-- a token's nonce and a source's prefix (empty for none). The source prefix
-- lengths the caller named the prefix by (a_v4, a_v6) are checked first:
-- when the settings differ one row of kind -1 gives them (attempts the
-- IPv4, window_min the IPv6 one) and nothing else. Otherwise a row per
-- subject: kind 0 the account, 1 the token, 2 the source.
CREATE FUNCTION {schema}.lock_states(a_uid bigint, a_nonce bytea, a_prefix bytea,
  a_long bigint, a_v4 bigint, a_v6 bigint,
  OUT kind integer, OUT attempts bigint, OUT window_min bigint, OUT lock_min bigint,
  OUT since bigint, OUT failures bigint, OUT locks bigint, OUT last bigint, OUT run bigint,
  OUT until bigint, OUT long_failures bigint)
RETURNS SETOF record
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $f$
DECLARE
  t bigint := floor(extract(epoch FROM now()))::bigint;
  v4 bigint; v6 bigint; long_min bigint;
BEGIN
  IF length(a_prefix) > 0 THEN
    SELECT coalesce(max(value) FILTER (WHERE key = {v4_key}), {v4}) & 4294967295,
           coalesce(max(value) FILTER (WHERE key = {v6_key}), {v6}) & 4294967295
      INTO v4, v6 FROM {schema}.config WHERE key IN ({v4_key}, {v6_key});
    IF v4 <> a_v4 OR v6 <> a_v6 THEN
      kind := -1; attempts := v4; window_min := v6;
      RETURN NEXT;
      RETURN;
    END IF;
  END IF;
{parts}
END $f$
