-- Row rules: what each signed-in user may read and write.
--
-- The rules call the set-returning helpers below once per query (uncorrelated
-- sub-selects), so a list of many rows costs one evaluation, not one per row.
-- They are PL/pgSQL so that each connection plans their queries once.
-- The helpers run as the schema owner so that the tables' own rules do not
-- recurse into each other.

-- Accounts the user belongs to (suspended memberships excluded).
create function private.my_accounts() returns setof uuid
  language plpgsql stable security definer set search_path = '' rows 10
  as $$ begin return query select m.account_id from public.accounts_memberships m
        where m.user_id = (select auth.uid()) and m.suspended_at is null; end $$;

-- Accounts the user administers (owner or manager).
create function private.my_admin_accounts() returns setof uuid
  language plpgsql stable security definer set search_path = '' rows 10
  as $$ begin return query select m.account_id from public.accounts_memberships m
        where m.user_id = (select auth.uid()) and m.suspended_at is null
          and m.account_role in ('owner', 'manager'); end $$;

-- Accounts in which the user holds a desktop permission (administrators hold all).
create function private.my_permission_accounts(p_permission text) returns setof uuid
  language plpgsql stable security definer set search_path = '' rows 10
  as $$ begin return query select a from private.my_admin_accounts() a
        union
        select p.account_id from public.desktop_user_permissions p
        where p.user_id = (select auth.uid()) and p.permission = p_permission
          and p.account_id in (select private.my_accounts()); end $$;

-- Users who share an account with the user (the user included).
create function private.co_members() returns setof uuid
  language plpgsql stable security definer set search_path = '' rows 50
  as $$ begin return query select distinct m.user_id from public.accounts_memberships m
        where m.suspended_at is null and m.account_id in (select private.my_accounts()); end $$;

create function private.is_member(p_account uuid) returns boolean
  language plpgsql stable security definer set search_path = ''
  as $$ begin return exists (select 1 from public.accounts_memberships m
        where m.user_id = (select auth.uid()) and m.account_id = p_account and m.suspended_at is null); end $$;

create function private.is_admin(p_account uuid) returns boolean
  language plpgsql stable security definer set search_path = ''
  as $$ begin return exists (select 1 from public.accounts_memberships m
        where m.user_id = (select auth.uid()) and m.account_id = p_account and m.suspended_at is null
          and m.account_role in ('owner', 'manager')); end $$;

create function private.has_permission(p_account uuid, p_permission text) returns boolean
  language plpgsql stable security definer set search_path = ''
  as $$ begin return p_account in (select private.my_permission_accounts(p_permission)); end $$;

-- Whether a given user (not the caller) belongs to an account.
create function private.user_in_account(p_user uuid, p_account uuid) returns boolean
  language plpgsql stable security definer set search_path = ''
  as $$ begin return exists (select 1 from public.accounts_memberships m
        where m.user_id = p_user and m.account_id = p_account and m.suspended_at is null); end $$;

-- Projects the user may read: its owner, its members and the account's administrators.
create function private.readable_projects() returns setof uuid
  language plpgsql stable security definer set search_path = '' rows 20
  as $$ begin return query select p.id from public.desktop_projects p
        where p.account_id in (select private.my_accounts())
          and (p.owner_id = (select auth.uid())
               or p.account_id in (select private.my_admin_accounts())
               or exists (select 1 from public.desktop_project_members pm
                          where pm.project_id = p.id and pm.user_id = (select auth.uid()))); end $$;

-- Projects the user may add files and chats to: owner, contributors, administrators.
create function private.writable_projects() returns setof uuid
  language plpgsql stable security definer set search_path = '' rows 20
  as $$ begin return query select p.id from public.desktop_projects p
        where p.account_id in (select private.my_accounts())
          and (p.owner_id = (select auth.uid())
               or p.account_id in (select private.my_admin_accounts())
               or exists (select 1 from public.desktop_project_members pm
                          where pm.project_id = p.id and pm.user_id = (select auth.uid()) and pm.role = 'contributor')); end $$;

-- Projects the user may change and invite to: owner and administrators.
create function private.managed_projects() returns setof uuid
  language plpgsql stable security definer set search_path = '' rows 20
  as $$ begin return query select p.id from public.desktop_projects p
        where p.account_id in (select private.my_accounts())
          and (p.owner_id = (select auth.uid()) or p.account_id in (select private.my_admin_accounts())); end $$;

-- Chats the user may read: its owner, its members, and readers of its project;
-- always within an account the user belongs to.
create function private.readable_chats() returns setof uuid
  language plpgsql stable security definer set search_path = '' rows 50
  as $$ begin return query select c.id from public.desktop_chats c
        where c.account_id in (select private.my_accounts())
          and (c.owner_id = (select auth.uid())
               or exists (select 1 from public.desktop_chat_members cm
                          where cm.chat_id = c.id and cm.user_id = (select auth.uid()))
               or (c.project_id is not null and c.project_id in (select private.readable_projects()))); end $$;

-- Chats the user may write messages to: owner, members other than viewers,
-- and those who may write to its project.
create function private.writable_chats() returns setof uuid
  language plpgsql stable security definer set search_path = '' rows 50
  as $$ begin return query select c.id from public.desktop_chats c
        where c.account_id in (select private.my_accounts())
          and (c.owner_id = (select auth.uid())
               or exists (select 1 from public.desktop_chat_members cm
                          where cm.chat_id = c.id and cm.user_id = (select auth.uid()) and cm.role <> 'viewer')
               or (c.project_id is not null and c.project_id in (select private.writable_projects()))); end $$;

-- Chats the user owns.
create function private.owned_chats() returns setof uuid
  language plpgsql stable security definer set search_path = '' rows 50
  as $$ begin return query select c.id from public.desktop_chats c
        where c.owner_id = (select auth.uid()) and c.account_id in (select private.my_accounts()); end $$;

grant execute on all functions in schema private to anon, authenticated;

-- Every table of the data API has row rules; no rule means no access.
do $$
declare t text;
begin
  for t in select tablename from pg_tables where schemaname = 'public' loop
    execute format('alter table public.%I enable row level security', t);
  end loop;
end $$;

-- Grants: what each role may do at all; the rules below narrow it to rows.
grant select on all tables in schema public to authenticated;
grant insert, update, delete on public.desktop_chats, public.desktop_messages, public.desktop_chat_members,
  public.desktop_projects, public.desktop_project_members, public.desktop_project_files,
  public.desktop_skills, public.desktop_onboarding_status, public.desktop_notification_prefs to authenticated;
grant insert on public.desktop_direct_messages to authenticated;
grant update (read_at) on public.desktop_direct_messages to authenticated;
grant update (dismissed) on public.notifications to authenticated;
grant update (acknowledged, acknowledged_by) on public.gateway_alerts to authenticated;

-- accounts and memberships
create policy read on public.accounts for select to authenticated
  using (id in (select private.my_accounts()));
create policy read on public.accounts_memberships for select to authenticated
  using (user_id = (select auth.uid()) and suspended_at is null
         or account_id in (select private.my_accounts()));
create policy read on public.desktop_user_permissions for select to authenticated
  using (user_id = (select auth.uid()) or account_id in (select private.my_admin_accounts()));

-- providers
create policy read on public.providers for select to authenticated using (true);
create policy read on public.account_providers for select to authenticated
  using (account_id in (select private.my_accounts()));
create policy read on public.account_scim_configs for select to authenticated
  using (account_id in (select private.my_permission_accounts('desktop.admin.panel')));

-- projects
-- The owner test comes first and inline: a row just inserted (and returned)
-- is not yet visible to the helpers' snapshot.
create policy read on public.desktop_projects for select to authenticated
  using ((owner_id = (select auth.uid()) and account_id in (select private.my_accounts()))
         or id in (select private.readable_projects()));
create policy add on public.desktop_projects for insert to authenticated
  with check (owner_id = (select auth.uid()) and account_id in (select private.my_accounts())
              and not exists (select 1 from public.accounts_memberships m where m.user_id = (select auth.uid())
                              and m.account_id = desktop_projects.account_id and m.account_role = 'viewer'));
-- The owner and the account's administrators change a project; the row must
-- stay one they could have written (owner and account do not move).
create policy change on public.desktop_projects for update to authenticated
  using (id in (select private.managed_projects()))
  with check (account_id in (select private.my_admin_accounts())
              or (owner_id = (select auth.uid()) and account_id in (select private.my_accounts())
                  and not exists (select 1 from public.accounts_memberships m where m.user_id = (select auth.uid())
                                  and m.account_id = desktop_projects.account_id and m.account_role = 'viewer')));
create policy remove on public.desktop_projects for delete to authenticated
  using (id in (select private.managed_projects()));

create policy read on public.desktop_project_members for select to authenticated
  using (project_id in (select private.readable_projects()));
create policy add on public.desktop_project_members for insert to authenticated
  with check (project_id in (select private.managed_projects()) and invited_by = (select auth.uid())
              and private.user_in_account(user_id,
                    (select p.account_id from public.desktop_projects p where p.id = project_id)));
create policy change on public.desktop_project_members for update to authenticated
  using (project_id in (select private.managed_projects()))
  with check (project_id in (select private.managed_projects())
              and private.user_in_account(user_id,
                    (select p.account_id from public.desktop_projects p where p.id = project_id)));
create policy remove on public.desktop_project_members for delete to authenticated
  using (project_id in (select private.managed_projects()) or user_id = (select auth.uid()));

create policy read on public.desktop_project_files for select to authenticated
  using (project_id in (select private.readable_projects()));
create policy add on public.desktop_project_files for insert to authenticated
  with check (uploader_id = (select auth.uid()) and project_id in (select private.writable_projects()));
create policy remove on public.desktop_project_files for delete to authenticated
  using (uploader_id = (select auth.uid()) or project_id in (select private.managed_projects()));

-- chats and messages
create policy read on public.desktop_chats for select to authenticated
  using ((owner_id = (select auth.uid()) and account_id in (select private.my_accounts()))
         or id in (select private.readable_chats()));
create policy add on public.desktop_chats for insert to authenticated
  with check (owner_id = (select auth.uid()) and account_id in (select private.my_accounts())
              and (project_id is null or project_id in (select private.writable_projects())));
-- Only its owner changes a chat (renames it), and the row stays one the owner
-- could have written (owner, account and project do not move).
create policy change on public.desktop_chats for update to authenticated
  using (id in (select private.owned_chats()))
  with check (owner_id = (select auth.uid()) and account_id in (select private.my_accounts())
              and (project_id is null or project_id in (select private.writable_projects())));
create policy remove on public.desktop_chats for delete to authenticated
  using (id in (select private.owned_chats()));

create policy read on public.desktop_chat_members for select to authenticated
  using (chat_id in (select private.readable_chats()));
-- A chat's owner alone adds and removes its members.
create policy add on public.desktop_chat_members for insert to authenticated
  with check (chat_id in (select private.owned_chats()) and invited_by = (select auth.uid())
              and private.user_in_account(user_id,
                    (select c.account_id from public.desktop_chats c where c.id = chat_id)));
create policy remove on public.desktop_chat_members for delete to authenticated
  using (chat_id in (select private.owned_chats()));

create policy read on public.desktop_messages for select to authenticated
  using (chat_id in (select private.readable_chats()));
-- A user writes as themself; an AI reply (no sender) is written by a member of the chat.
create policy add on public.desktop_messages for insert to authenticated
  with check (chat_id in (select private.writable_chats())
              and (sender_id = (select auth.uid()) or (sender_id is null and role = 'assistant')));
-- A writer changes their own messages and the AI's; chat and sender do not move.
create policy change on public.desktop_messages for update to authenticated
  using (chat_id in (select private.writable_chats())
         and (sender_id = (select auth.uid()) or (sender_id is null and role = 'assistant')))
  with check (chat_id in (select private.writable_chats())
              and (sender_id = (select auth.uid()) or (sender_id is null and role = 'assistant')));
create policy remove on public.desktop_messages for delete to authenticated
  using (chat_id in (select private.writable_chats())
         and (sender_id = (select auth.uid()) or sender_id is null or chat_id in (select private.owned_chats())));

-- direct messages: the two parties only
create policy read on public.desktop_direct_messages for select to authenticated
  using (sender_id = (select auth.uid()) or recipient_id = (select auth.uid()));
create policy add on public.desktop_direct_messages for insert to authenticated
  with check (sender_id = (select auth.uid()));
create policy mark_read on public.desktop_direct_messages for update to authenticated
  using (recipient_id = (select auth.uid())) with check (recipient_id = (select auth.uid()));

create policy read on public.desktop_dm_audit_metadata for select to authenticated
  using (account_id in (select private.my_permission_accounts('desktop.admin.panel')));

-- encryption
create policy read on public.desktop_chat_settings for select to authenticated
  using (account_id in (select private.my_accounts()));
create policy read on public.desktop_user_device_keys for select to authenticated
  using (user_id = (select auth.uid()) or user_id in (select private.co_members())
         or account_id in (select private.my_permission_accounts('desktop.admin.panel')));
create policy read on public.desktop_account_compliance_keys for select to authenticated
  using (account_id in (select private.my_accounts()));
create policy read on public.desktop_chat_group_keys for select to authenticated
  using (chat_id in (select private.readable_chats()));

-- sessions
create policy read on public.desktop_device_sessions for select to authenticated
  using (user_id = (select auth.uid()));
create policy read on public.desktop_session_revocations for select to authenticated
  using (user_id = (select auth.uid()));

-- skills: built-in for all, tenant-wide for the account, personal for the owner
create policy read on public.desktop_skills for select to authenticated
  using (is_builtin or owner_id = (select auth.uid())
         or (is_tenant_wide and account_id in (select private.my_accounts())));
create policy add on public.desktop_skills for insert to authenticated
  with check (owner_id = (select auth.uid()) and not is_builtin and account_id in (select private.my_accounts())
              and ((not is_tenant_wide and not is_required) or account_id in (select private.my_admin_accounts())));
-- Tenant-wide and required are for administrators, on insert and update
-- alike; owner and account do not move.
create policy change on public.desktop_skills for update to authenticated
  using (not is_builtin and (owner_id = (select auth.uid())
         or (is_tenant_wide and account_id in (select private.my_admin_accounts()))))
  with check (not is_builtin and account_id in (select private.my_accounts())
              and ((not is_tenant_wide and not is_required) or account_id in (select private.my_admin_accounts())));
create policy remove on public.desktop_skills for delete to authenticated
  using (not is_builtin and (owner_id = (select auth.uid())
         or (is_tenant_wide and account_id in (select private.my_admin_accounts()))));

create policy read on public.desktop_platform_defaults for select to authenticated using (true);

-- per-user settings
create policy own on public.desktop_onboarding_status for all to authenticated
  using (user_id = (select auth.uid())) with check (user_id = (select auth.uid()));
create policy own on public.desktop_notification_prefs for all to authenticated
  using (user_id = (select auth.uid())) with check (user_id = (select auth.uid()));

-- account data
create policy read on public.notifications for select to authenticated
  using (account_id in (select private.my_accounts()));
create policy dismiss on public.notifications for update to authenticated
  using (account_id in (select private.my_accounts()));
create policy read on public.inspection_rules for select to authenticated
  using (account_id in (select private.my_accounts()));
-- The whole trail for holders of the admin panel; everyone else their own entries.
create policy read on public.audit_logs for select to authenticated
  using (account_id in (select private.my_permission_accounts('desktop.admin.panel'))
         or (user_id = (select auth.uid()) and account_id in (select private.my_accounts())));
create policy read on public.gateway_alerts for select to authenticated
  using (account_id in (select private.my_permission_accounts('desktop.admin.panel')));
create policy acknowledge on public.gateway_alerts for update to authenticated
  using (account_id in (select private.my_admin_accounts()))
  with check (acknowledged_by = (select auth.uid()));
create policy read on public.desktop_update_policy for select to authenticated
  using (account_id in (select private.my_accounts()));
create policy read on public.desktop_release_approvals for select to authenticated
  using (account_id in (select private.my_permission_accounts('desktop.admin.panel')));
create policy read on public.heathstall_mgmt_usage_daily for select to authenticated
  using (account_id in (select private.my_permission_accounts('desktop.admin.panel')));
create policy read on public.desktop_invitations for select to authenticated
  using (account_id in (select private.my_permission_accounts('desktop.admin.panel')));
create policy read on public.mcp_namespaces for select to authenticated
  using (account_id in (select private.my_permission_accounts('desktop.mcp.view')));
create policy read on public.mcp_checkpoints for select to authenticated
  using (account_id in (select private.my_permission_accounts('desktop.mcp.view')));

-- The columns that place a row (its owner, account, chat, project, sender)
-- are set when it is written: a user's update never moves them. The service
-- itself (and its procedures) may.
create function private.keep_placement() returns trigger
  language plpgsql
  as $$
declare col text;
begin
  if current_user not in ('authenticated', 'anon') then
    return new;
  end if;
  foreach col in array tg_argv loop
    if (to_jsonb(new) -> col) is distinct from (to_jsonb(old) -> col) then
      raise exception using errcode = '42501',
        message = format('%s of a row of %s cannot be changed', col, tg_table_name);
    end if;
  end loop;
  return new;
end $$;
create trigger keep_placement before update on public.desktop_chats
  for each row execute function private.keep_placement('owner_id', 'account_id', 'project_id');
create trigger keep_placement before update on public.desktop_messages
  for each row execute function private.keep_placement('chat_id', 'sender_id');
create trigger keep_placement before update on public.desktop_projects
  for each row execute function private.keep_placement('owner_id', 'account_id');
create trigger keep_placement before update on public.desktop_project_members
  for each row execute function private.keep_placement('project_id', 'user_id', 'invited_by');
create trigger keep_placement before update on public.desktop_skills
  for each row execute function private.keep_placement('owner_id', 'account_id');

-- Direct messages get their conversation id and their number in it.
create function private.number_direct_message() returns trigger
  language plpgsql security definer set search_path = ''
  as $$
begin
  if app.seeding() and new.conversation_id is not null and new.seq is not null then
    insert into private.dm_conversation_seqs as s (conversation_id, last_seq)
      values (new.conversation_id, new.seq)
      on conflict (conversation_id) do update set last_seq = greatest(s.last_seq, excluded.last_seq);
    return new;
  end if;
  new.conversation_id := least(new.sender_id::text, new.recipient_id::text) || ':'
                      || greatest(new.sender_id::text, new.recipient_id::text);
  insert into private.dm_conversation_seqs as s (conversation_id, last_seq)
    values (new.conversation_id, 1)
    on conflict (conversation_id) do update set last_seq = s.last_seq + 1
    returning last_seq into new.seq;
  return new;
end $$;
create trigger number_message before insert on public.desktop_direct_messages
  for each row execute function private.number_direct_message();
-- The two are the service's to set.
create function private.keep_direct_message_numbers() returns trigger
  language plpgsql
  as $$ begin new.conversation_id := old.conversation_id; new.seq := old.seq; return new; end $$;
create trigger keep_numbers before update on public.desktop_direct_messages
  for each row execute function private.keep_direct_message_numbers();

-- A new message moves its chat to the top of the chat list.
create function private.touch_chat() returns trigger
  language plpgsql security definer set search_path = ''
  as $$ begin
    if not app.seeding() then
      update public.desktop_chats set updated_at = app.now() where id = new.chat_id;
    end if;
    return null;
  end $$;
create trigger touch_chat after insert on public.desktop_messages
  for each row execute function private.touch_chat();

-- A revocation ends its device session.
create function private.end_revoked_session() returns trigger
  language plpgsql security definer set search_path = ''
  as $$ begin
    update public.desktop_device_sessions set revoked_at = coalesce(revoked_at, new.created_at)
      where id = new.session_id;
    return null;
  end $$;
create trigger end_session after insert on public.desktop_session_revocations
  for each row execute function private.end_revoked_session();
