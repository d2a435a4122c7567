-- File storage: bucket "desktop-files", objects kept in the database.
--
-- "projects/<project>/..." is for the project's readers (upload: those who
-- may add files to it), "ephemeral/<account>/..." for the account's members.

create table storage.buckets (
  id text primary key,
  file_size_limit bigint not null
);

create table storage.objects (
  id uuid primary key default gen_random_uuid(),
  bucket_id text not null references storage.buckets (id),
  name text not null,
  owner uuid,
  content bytea not null,
  content_type text,
  cache_control text,
  size bigint not null,
  created_at timestamptz not null default app.now(),
  updated_at timestamptz not null default app.now(),
  unique (bucket_id, name)
);

create function private.storage_allowed(p_bucket text, p_name text, p_write boolean) returns boolean
  language plpgsql stable security definer set search_path = ''
  as $$
declare
  folder text := split_part(p_name, '/', 1);
  owner_id text := split_part(p_name, '/', 2);
begin
  if p_bucket <> 'desktop-files' or auth.uid() is null
     or owner_id !~ '^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$'
     or split_part(p_name, '/', 3) = '' then
    return false;
  end if;
  if folder = 'projects' then
    if p_write then
      return owner_id::uuid in (select private.writable_projects());
    end if;
    return owner_id::uuid in (select private.readable_projects());
  elsif folder = 'ephemeral' then
    return owner_id::uuid in (select private.my_accounts());
  end if;
  return false;
end $$;
grant execute on function private.storage_allowed(text, text, boolean) to authenticated;

alter table storage.objects enable row level security;
grant select, insert, delete on storage.objects to authenticated;
grant select on storage.buckets to authenticated;
create policy read on storage.objects for select to authenticated
  using (private.storage_allowed(bucket_id, name, false));
create policy add on storage.objects for insert to authenticated
  with check (owner = auth.uid() and private.storage_allowed(bucket_id, name, true));
create policy remove on storage.objects for delete to authenticated
  using (private.storage_allowed(bucket_id, name, true));

insert into storage.buckets (id, file_size_limit) values ('desktop-files', 10485760);
