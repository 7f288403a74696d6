-- Every sign-in's record. The texts are the caller's bytes, kept as given;
-- the listing's filters are each the first column of an index that orders
-- by time, and the sweep drops the oldest by the time index.
CREATE TABLE {schema}.history(id bigserial PRIMARY KEY, time bigint NOT NULL, uid integer,
  name bytea NOT NULL, rhost bytea NOT NULL, service bytea NOT NULL, ruser bytea NOT NULL,
  tty bytea NOT NULL, host bytea NOT NULL, outcome integer NOT NULL);
CREATE INDEX ix_history_time ON {schema}.history(time);
CREATE INDEX ix_history_uid ON {schema}.history(uid, time);
CREATE INDEX ix_history_rhost ON {schema}.history(rhost, time)
