-- The removal of old failures and locks and the token pages go by time.
CREATE INDEX ix_ufail_time ON {schema}.ufail(time);
CREATE INDEX ix_tfail_time ON {schema}.tfail(time);
CREATE INDEX ix_ujail_time ON {schema}.ujail(time);
CREATE INDEX ix_tjail_time ON {schema}.tjail(time);
CREATE INDEX ix_token_atime ON {schema}.token(atime,rowid)
