-- The sweep removes vanished accounts' tokens by uid (their trust rows go by
-- ix_trust_nonce, which the first layout has).
CREATE INDEX ix_token_uid ON {schema}.token(uid)
