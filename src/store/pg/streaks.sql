-- Since 6.4: an account's streak of locks and its failures since the last
-- reset, and the sources (an address's prefix as a CIDR text): their
-- failures, locks and streaks. Only tables are added: a host of 6.3 reads
-- and writes the tables it knows as before.
CREATE TABLE {schema}.ustreak(uid bigint PRIMARY KEY,locks bigint NOT NULL,
  last bigint NOT NULL,run bigint NOT NULL,until bigint NOT NULL);
CREATE TABLE {schema}.sfail(prefix bytea NOT NULL,time bigint NOT NULL);
CREATE INDEX ix_sfail ON {schema}.sfail(prefix,time DESC);
CREATE INDEX ix_sfail_time ON {schema}.sfail(time);
CREATE TABLE {schema}.sjail(prefix bytea PRIMARY KEY,time bigint NOT NULL,
  ip bytea NOT NULL,agent bytea NOT NULL);
CREATE INDEX ix_sjail_time ON {schema}.sjail(time);
CREATE TABLE {schema}.sstreak(prefix bytea PRIMARY KEY,locks bigint NOT NULL,
  last bigint NOT NULL,run bigint NOT NULL,until bigint NOT NULL)
