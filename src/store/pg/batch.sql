-- A batch of failed attempts in one statement, one round trip: each
-- attempt's source ({source}_attempt) and its account or token, as the
-- library runs them one by one, each undone alone when it fails (a token
-- without a row). Every subject's advisory lock is taken first, in one
-- order for every batch (sources, then accounts and tokens, each by id), so
-- that batches naming the same subjects in any order never wait for each
-- other in a circle; a single attempt of an earlier library takes its
-- source's and then its subject's, in the same order. The caller names the
-- source prefixes it computed (a_v4, a_v6 bits; -1 when it names no
-- prefix): when the settings differ nothing is done and one row (kind -1)
-- gives them, attempts the IPv4 and window_min the IPv6 one. Otherwise a
-- row per part of each attempt n: kind 0 an account, 1 a token, 2 its
-- source, 3 the attempt failed; and last a row of kind 4 whose failures
-- is 1 when lock notices wait in the outbox (its read saves the caller
-- another round trip).
CREATE FUNCTION {schema}.attempts(a_uid bigint[], a_nonce bytea[], a_prefix bytea[],
  a_ip bytea[], a_agent bytea[], a_v4 bigint, a_v6 bigint,
  OUT n integer, OUT kind integer, OUT began boolean, OUT met boolean, OUT since bigint,
  OUT failures bigint, OUT attempts bigint, OUT window_min bigint, OUT lock_min bigint,
  OUT o_locks bigint, OUT o_run bigint, OUT o_until bigint)
RETURNS SETOF record
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp SET lock_timeout = 30000 AS $f$
DECLARE
  v4 bigint; v6 bigint; r record; s record; m record; k integer; src boolean;
BEGIN
  IF a_v4 >= 0 THEN
    SELECT coalesce(max(value) FILTER (WHERE key = {v4_key}), {v4}) & 4294967295,
           coalesce(max(value) FILTER (WHERE key = {v6_key}), {v6}) & 4294967295
      INTO v4, v6 FROM {schema}.config WHERE key IN ({v4_key}, {v6_key});
    IF v4 <> a_v4 OR v6 <> a_v6 THEN
      n := 0; kind := -1; attempts := v4; window_min := v6;
      RETURN NEXT;
      RETURN;
    END IF;
  END IF;
  FOR r IN SELECT DISTINCT l.o, l.c, l.id FROM (
      SELECT 0 AS o, {source_locks} AS c, {source_subject} AS id
        FROM unnest(a_prefix) AS x(p_prefix) WHERE p_prefix IS NOT NULL
      UNION ALL SELECT 1, {account_locks}, {account_subject}
        FROM unnest(a_uid, a_nonce) AS x(p_uid, t) WHERE p_uid IS NOT NULL AND t IS NULL
      UNION ALL SELECT 1, {token_locks}, {token_subject}
        FROM unnest(a_nonce) AS x(p_nonce) WHERE p_nonce IS NOT NULL) l
    ORDER BY l.o, l.c, l.id LOOP
    PERFORM pg_advisory_xact_lock(r.c, r.id);
  END LOOP;
  FOR k IN 1 .. coalesce(array_length(a_ip, 1), 0) LOOP
    src := a_prefix[k] IS NOT NULL;
    s := NULL;
    m := NULL;
    BEGIN
      IF src THEN
        SELECT * INTO s FROM {schema}.source_attempt(a_prefix[k], a_ip[k], a_agent[k]);
      END IF;
      IF a_nonce[k] IS NOT NULL THEN
        SELECT f.*, NULL::bigint AS o_locks, NULL::bigint AS o_run, NULL::bigint AS o_until
          INTO m FROM {schema}.token_failed(a_nonce[k], a_ip[k], a_agent[k]) f;
      ELSIF a_uid[k] IS NOT NULL THEN
        SELECT * INTO m FROM {schema}.account_attempt(a_uid[k], a_ip[k], a_agent[k]);
      END IF;
    EXCEPTION WHEN OTHERS THEN
      n := k; kind := 3;
      began := NULL; met := NULL; since := NULL; failures := NULL; attempts := NULL;
      window_min := NULL; lock_min := NULL; o_locks := NULL; o_run := NULL; o_until := NULL;
      RETURN NEXT;
      CONTINUE;
    END;
    IF src THEN
      n := k; kind := 2;
      began := s.began; met := s.met; since := s.since; failures := s.failures;
      attempts := s.attempts; window_min := s.window_min; lock_min := s.lock_min;
      o_locks := s.o_locks; o_run := s.o_run; o_until := s.o_until;
      RETURN NEXT;
    END IF;
    IF a_nonce[k] IS NOT NULL OR a_uid[k] IS NOT NULL THEN
      n := k; kind := CASE WHEN a_nonce[k] IS NOT NULL THEN 1 ELSE 0 END;
      began := m.began; met := m.met; since := m.since; failures := m.failures;
      attempts := m.attempts; window_min := m.window_min; lock_min := m.lock_min;
      o_locks := m.o_locks; o_run := m.o_run; o_until := m.o_until;
      RETURN NEXT;
    END IF;
  END LOOP;
  n := 0; kind := 4;
  began := NULL; met := NULL; since := NULL; attempts := NULL; window_min := NULL;
  lock_min := NULL; o_locks := NULL; o_run := NULL; o_until := NULL;
  failures := (SELECT count(1) FROM (SELECT 1 FROM {schema}.notice LIMIT 1) q);
  RETURN NEXT;
END $f$
