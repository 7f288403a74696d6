-- The two roles a fleet's hosts and administrators are given (members of
-- them, one login per host): made here when missing, which needs the
-- owner to be allowed to (CREATEROLE), or made beforehand by whoever is.
-- Run after every step, so that what a step creates is granted with it.
-- Every function runs as the owner with a search path no caller can steer;
-- none is anyone's to call but the roles named.
DO $g$
DECLARE r text; f regprocedure;
BEGIN
  FOREACH r IN ARRAY ARRAY['{signin_role}', '{admin_role}'] LOOP
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = r) THEN
      BEGIN
        EXECUTE pg_catalog.format('CREATE ROLE %I NOLOGIN', r);
      EXCEPTION
        WHEN duplicate_object OR unique_violation THEN NULL;
        WHEN insufficient_privilege THEN
          RAISE EXCEPTION 'role % is missing and the schema''s owner cannot create it', r
            USING HINT = 'CREATE ROLE ' || r || ' NOLOGIN, then run varnexctl store check again';
      END;
    END IF;
  END LOOP;
  EXECUTE 'REVOKE ALL ON SCHEMA {schema} FROM PUBLIC';
  EXECUTE 'GRANT USAGE ON SCHEMA {schema} TO {signin_role}, {admin_role}';
  FOR f IN SELECT p.oid::regprocedure FROM pg_catalog.pg_proc p
      WHERE p.pronamespace = '{schema}'::regnamespace LOOP
    EXECUTE pg_catalog.format('ALTER FUNCTION %s SECURITY DEFINER '
      'SET search_path = pg_catalog, {schema}, pg_temp', f);
    EXECUTE pg_catalog.format('REVOKE ALL ON FUNCTION %s FROM PUBLIC', f);
  END LOOP;
  FOR f IN SELECT p.oid::regprocedure FROM pg_catalog.pg_proc p
      WHERE p.pronamespace = '{schema}'::regnamespace
        AND p.proname = ANY (ARRAY[{signin_functions}]::text[]) LOOP
    EXECUTE pg_catalog.format('GRANT EXECUTE ON FUNCTION %s TO {signin_role}, {admin_role}', f);
  END LOOP;
  FOR f IN SELECT p.oid::regprocedure FROM pg_catalog.pg_proc p
      WHERE p.pronamespace = '{schema}'::regnamespace
        AND p.proname = ANY (ARRAY[{admin_functions}]::text[]) LOOP
    EXECUTE pg_catalog.format('GRANT EXECUTE ON FUNCTION %s TO {admin_role}', f);
  END LOOP;
  -- The administrator reads everything and changes records; the settings
  -- and the version stay the owner's (config_put and config_drop for the
  -- settings).
  EXECUTE 'REVOKE ALL ON ALL TABLES IN SCHEMA {schema} FROM {signin_role}, PUBLIC';
  EXECUTE 'GRANT SELECT ON ALL TABLES IN SCHEMA {schema} TO {admin_role}';
  FOR r IN SELECT c.relname FROM pg_catalog.pg_class c
      WHERE c.relnamespace = '{schema}'::regnamespace AND c.relkind = 'r'
        AND c.relname <> ALL (ARRAY[{owner_tables}]::text[]) LOOP
    EXECUTE pg_catalog.format('GRANT INSERT, UPDATE, DELETE ON {schema}.%I TO {admin_role}', r);
  END LOOP;
  EXECUTE 'GRANT USAGE ON ALL SEQUENCES IN SCHEMA {schema} TO {admin_role}';
END $g$
