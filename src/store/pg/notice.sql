-- The outbox of lock notices: a row written in the lock's own transaction,
-- deleted by the host that sends it.
CREATE TABLE {schema}.notice(id bigserial PRIMARY KEY, uid bigint NOT NULL,
  attempts bigint NOT NULL, window_min bigint NOT NULL, lock_min bigint NOT NULL,
  time bigint NOT NULL);
