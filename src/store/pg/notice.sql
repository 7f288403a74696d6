-- The outbox of lock notices: a row written in the lock's own transaction,
-- deleted by the host that sends it; the random tag tells one server's rows
-- from another's of the same id.
CREATE TABLE {schema}.notice(id bigserial PRIMARY KEY, uid bigint NOT NULL,
  attempts bigint NOT NULL, window_min bigint NOT NULL, lock_min bigint NOT NULL,
  time bigint NOT NULL, ip bytea,
  tag bigint NOT NULL DEFAULT floor((random() - 0.5) * 9.2e18)::bigint);
