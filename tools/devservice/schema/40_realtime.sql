-- Row changes for the realtime service: each change of the tables below is
-- recorded and announced on the channel "realtime_changes" with its id; the
-- realtime service reads the row and delivers it to the subscribers allowed
-- to read it.

create table realtime.changes (
  id bigserial primary key,
  table_name text not null,
  type text not null,
  record jsonb,
  old_record jsonb,
  commit_timestamp timestamptz not null default app.now()
);

create function realtime.record_change() returns trigger
  language plpgsql security definer set search_path = ''
  as $$
declare change_id bigint;
begin
  if app.seeding() then
    return null;
  end if;
  insert into realtime.changes (table_name, type, record, old_record)
    values (tg_table_name, tg_op,
            case when tg_op = 'DELETE' then null else to_jsonb(new) end,
            case when tg_op = 'INSERT' then null else to_jsonb(old) end)
    returning id into change_id;
  perform pg_notify('realtime_changes', change_id::text);
  -- Delivered changes are of no further use: keep the table small.
  if change_id % 500 = 0 then
    delete from realtime.changes where commit_timestamp < app.now() - interval '10 minutes';
  end if;
  return null;
end $$;

do $$
declare t text;
begin
  foreach t in array array['accounts_memberships', 'desktop_session_revocations', 'desktop_messages',
                           'desktop_direct_messages', 'notifications', 'desktop_chats', 'desktop_chat_members',
                           'mcp_checkpoints', 'gateway_alerts', 'desktop_user_device_keys', 'desktop_chat_settings',
                           'desktop_device_sessions'] loop
    execute format('create trigger realtime_change after insert or update or delete on public.%I '
                   'for each row execute function realtime.record_change()', t);
  end loop;
end $$;
