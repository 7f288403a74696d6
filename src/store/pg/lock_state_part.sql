  IF {named} THEN
    kind := {kind};
    SELECT {attempts}, {window}, {lock}, {long_window}
      INTO attempts, window_min, lock_min, long_min FROM {schema}.config WHERE key IN ({keys});
    since := (SELECT j.time FROM {schema}.{jail} j WHERE j.{key} = a_{key}
      AND (j.time >= t - lock_min * 60{held}) AND j.time <= t + lock_min * 60);
    failures := (SELECT count(1) FROM {schema}.{fail} f WHERE f.{key} = a_{key}
      AND f.time >= t - window_min * 60);
    locks := 0; last := 0; run := 0; until := 0;
    {streak_read}
    long_failures := 0;
    IF a_long <> 0 AND long_min > 0 THEN
      long_failures := (SELECT count(1) FROM {schema}.{fail} f WHERE f.{key} = a_{key}
        AND f.time >= t - long_min * 60);
    END IF;
    RETURN NEXT;
  END IF;
