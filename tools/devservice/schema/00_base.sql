-- Roles, schemas and the request context every rule and procedure reads.
--
-- A request runs as role `authenticated` (a bearer token) or `anon` (the
-- publishable key alone); the caller's claims sit in the transaction setting
-- request.jwt.claims, and the service clock's offset from the engine's clock
-- in request.clock_offset_ms.

create schema extensions;
create extension pgcrypto schema extensions;

create role anon nologin noinherit;
create role authenticated nologin noinherit;

create schema auth;
create schema app;
create schema private;
create schema realtime;
create schema storage;

revoke all on schema public from public;
grant usage on schema public to anon, authenticated;
grant usage on schema auth, app, private, storage to anon, authenticated;

-- Nothing is executable by everyone unless granted below.
alter default privileges revoke execute on functions from public;
alter default privileges in schema public revoke execute on functions from public;
alter default privileges in schema private revoke execute on functions from public;

-- The claims of the request's token, or an empty object.
create function auth.jwt() returns jsonb
  language sql stable
  as $$ select coalesce(nullif(current_setting('request.jwt.claims', true), ''), '{}')::jsonb $$;

-- The signed-in user, or null for anon.
create function auth.uid() returns uuid
  language sql stable
  as $$ select nullif(auth.jwt() ->> 'sub', '')::uuid $$;

-- The device session the token belongs to, or null.
create function auth.session_id() returns text
  language sql stable
  as $$ select nullif(auth.jwt() ->> 'session_id', '') $$;

-- The service clock (moved by the test controls' clock offset). Volatile on
-- purpose: rows written in one statement get distinct, increasing times.
create function app.now() returns timestamptz
  language sql volatile
  as $$ select clock_timestamp()
           + coalesce(nullif(current_setting('request.clock_offset_ms', true), '')::bigint, 0) * interval '1 millisecond' $$;

grant execute on function auth.jwt(), auth.uid(), auth.session_id(), app.now() to anon, authenticated;

-- Users of the service: the issuer signs them in, the data API joins them in.
create table auth.users (
  id uuid primary key default gen_random_uuid(),
  email text not null unique,
  name text,
  picture_url text,
  app_metadata jsonb not null default '{}',
  user_metadata jsonb not null default '{}',
  created_at timestamptz not null default app.now()
);

-- True while the seed is written (by the service itself, never under a
-- request's role): triggers then keep the rows as given and announce nothing.
create function app.seeding() returns boolean
  language sql stable
  as $$ select coalesce(current_setting('app.seeding', true), '') = 'on'
           and current_setting('role') = 'none' $$;
grant execute on function app.seeding() to anon, authenticated;

-- Keeps updated_at current on every update.
create function app.touch_updated_at() returns trigger
  language plpgsql
  as $$ begin
    if not app.seeding() then new.updated_at := app.now(); end if;
    return new;
  end $$;

-- The data API's check that a single-object answer has exactly one row; its
-- error undoes the statement (a change included).
create function app.require_single(n integer) returns integer
  language plpgsql immutable
  as $$ begin
    if n <> 1 then
      raise exception using errcode = 'PT116', message = 'JSON object requested, multiple (or no) rows returned',
        detail = format('The result contains %s rows', n);
    end if;
    return n;
  end $$;
grant execute on function app.require_single(integer) to anon, authenticated;
