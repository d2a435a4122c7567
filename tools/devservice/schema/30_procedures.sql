-- Remote procedures of the data API (POST /rest/v1/rpc/<name>).
--
-- Each runs as the schema owner and checks the caller itself: reads of the
-- admin panel need the permission desktop.admin.panel (administrators hold
-- it), changes need the owner or manager role. A refusal is SQLSTATE 42501,
-- which the data API answers with 403. A row the caller may not even read is
-- answered as one that does not exist, so an id of another account tells
-- nothing an unknown id does not.

create function private.refuse(p_message text) returns void
  language plpgsql
  as $$ begin raise exception using errcode = '42501', message = p_message; end $$;

create function private.require_admin(p_account uuid) returns void
  language plpgsql stable security definer set search_path = ''
  as $$ begin
    if auth.uid() is null or not private.is_admin(p_account) then
      perform private.refuse('Only owners and managers of the account may do this');
    end if;
  end $$;

create function private.require_permission(p_account uuid, p_permission text) returns void
  language plpgsql stable security definer set search_path = ''
  as $$ begin
    if auth.uid() is null or not private.has_permission(p_account, p_permission) then
      perform private.refuse('Permission ' || p_permission || ' required');
    end if;
  end $$;

-- An administrative change, written to the account's audit trail.
create function private.audit(p_account uuid, p_event text, p_resource text, p_description text,
                              p_attribution jsonb default null) returns void
  language sql security definer set search_path = ''
  as $$
    insert into public.audit_logs (account_id, event_type, user_id, resource_type, description)
    values (p_account, p_event, auth.uid(), p_resource,
            p_description || coalesce(' (platform ' || (p_attribution ->> 'platform') || ')', ''))
  $$;

-- Desktop permissions of the caller in an account: administrators hold all.
create function public.get_current_user_desktop_permissions(p_account_id uuid) returns jsonb
  language sql stable security definer set search_path = ''
  as $$
    select case
      when private.is_admin(p_account_id) then '["desktop.admin.panel", "desktop.mcp.view"]'::jsonb
      when private.is_member(p_account_id) then coalesce(
        (select jsonb_agg(p.permission order by p.permission) from public.desktop_user_permissions p
         where p.account_id = p_account_id and p.user_id = auth.uid()), '[]'::jsonb)
      else '[]'::jsonb end
  $$;

-- The members of an account the caller belongs to.
create function public.get_account_members(account_slug text)
  returns table (user_id uuid, name text, email text, picture_url text, role text)
  language sql stable security definer set search_path = ''
  as $$
    select u.id, u.name, u.email, u.picture_url, m.account_role
    from public.accounts a
    join public.accounts_memberships m on m.account_id = a.id and m.suspended_at is null
    join auth.users u on u.id = m.user_id
    where a.slug = account_slug and private.is_member(a.id)
    order by u.name nulls last, u.email
  $$;

create function public.write_desktop_dm_audit_metadata(
    p_account_id uuid, p_sender_id uuid, p_recipient_id uuid, p_message_length_chars integer,
    p_has_attachment boolean, p_attachment_scan_status text) returns void
  language plpgsql security definer set search_path = ''
  as $$ begin
    if auth.uid() is null or p_sender_id is distinct from auth.uid() or not private.is_member(p_account_id) then
      perform private.refuse('The sender must be the caller, in one of the caller''s accounts');
    end if;
    insert into public.desktop_dm_audit_metadata
      (account_id, sender_id, recipient_id, message_length_chars, has_attachment, attachment_scan_status)
    values (p_account_id, p_sender_id, p_recipient_id, coalesce(p_message_length_chars, 0),
            coalesce(p_has_attachment, false), p_attachment_scan_status);
  end $$;

-- MCP hub
create function public.mcp_hub_admin_summary(p_account_id uuid) returns jsonb
  language plpgsql stable security definer set search_path = ''
  as $$ begin
    perform private.require_permission(p_account_id, 'desktop.mcp.view');
    return jsonb_build_object(
      'namespaces', coalesce((select jsonb_agg(jsonb_build_object(
          'namespace', n.namespace, 'display_name', n.display_name, 'description', n.description,
          'tool_count', n.tool_count, 'connection_status', n.connection_status) order by n.namespace)
        from public.mcp_namespaces n where n.account_id = p_account_id), '[]'::jsonb),
      'pending_checkpoints', (select count(*) from public.mcp_checkpoints c
        where c.account_id = p_account_id and c.status = 'pending' and c.expires_at > app.now()));
  end $$;

-- Pending checkpoints, expired ones included (the screen marks them).
create function public.mcp_checkpoint_pending(p_account_id uuid)
  returns table (id uuid, session_id text, agent_id text, tool_namespace text, taint_context jsonb,
                 status text, expires_at timestamptz, created_at timestamptz)
  language plpgsql stable security definer set search_path = ''
  as $$ begin
    perform private.require_permission(p_account_id, 'desktop.mcp.view');
    return query select c.id, c.session_id, c.agent_id, c.tool_namespace, c.taint_context, c.status,
                        c.expires_at, c.created_at
      from public.mcp_checkpoints c
      where c.account_id = p_account_id and c.status = 'pending'
      order by c.created_at desc;
  end $$;

create function public.resolve_checkpoint(p_checkpoint_id uuid, p_approved boolean, p_reason text) returns void
  language plpgsql security definer set search_path = ''
  as $$
declare c public.mcp_checkpoints;
begin
  select * into c from public.mcp_checkpoints where id = p_checkpoint_id for update;
  if not found or auth.uid() is null or not private.has_permission(c.account_id, 'desktop.mcp.view') then
    raise exception 'Checkpoint not found';
  end if;
  if c.status <> 'pending' then
    raise exception 'Checkpoint already resolved';
  end if;
  if c.expires_at <= app.now() then
    raise exception 'Checkpoint expired';
  end if;
  if p_approved is null then
    raise exception 'p_approved is required';
  end if;
  update public.mcp_checkpoints
    set status = case when p_approved then 'approved' else 'rejected' end,
        resolved_by = auth.uid(), resolved_at = app.now(), resolution_reason = p_reason
    where id = p_checkpoint_id;
  perform private.audit(c.account_id, case when p_approved then 'checkpoint_approved' else 'checkpoint_rejected' end,
                        'mcp_checkpoint', 'Checkpoint ' || p_checkpoint_id || ' resolved');
end $$;

-- Admin panel: encryption, devices, gateway
create function public.set_desktop_encryption_mode(p_account_id uuid, p_mode text, p_attribution jsonb default null)
  returns void
  language plpgsql security definer set search_path = ''
  as $$ begin
    perform private.require_admin(p_account_id);
    if p_mode is null or p_mode not in ('rls_only', 'full_e2ee', 'compliance_e2ee') then
      raise exception using errcode = '22023', message = 'Unknown encryption mode: ' || coalesce(p_mode, 'null');
    end if;
    insert into public.desktop_chat_settings as s (account_id, encryption_mode, mode_set_at, mode_set_by)
      values (p_account_id, p_mode, app.now(), auth.uid())
      on conflict (account_id) do update
        set encryption_mode = excluded.encryption_mode, mode_set_at = excluded.mode_set_at,
            mode_set_by = excluded.mode_set_by;
    perform private.audit(p_account_id, 'encryption_mode_changed', 'desktop_chat_settings',
                          'Encryption mode set to ' || p_mode, p_attribution);
  end $$;

create function public.desktop_revoke_device_key(p_account_id uuid, p_key_id uuid, p_attribution jsonb default null)
  returns void
  language plpgsql security definer set search_path = ''
  as $$ begin
    perform private.require_admin(p_account_id);
    update public.desktop_user_device_keys set revoked_at = coalesce(revoked_at, app.now())
      where id = p_key_id and account_id = p_account_id;
    if not found then
      raise exception 'Device key not found in this account';
    end if;
    perform private.audit(p_account_id, 'device_key_revoked', 'desktop_user_device_keys',
                          'Device key ' || p_key_id || ' revoked', p_attribution);
  end $$;

create function public.desktop_refresh_cache(p_account_id uuid, p_attribution jsonb default null) returns void
  language plpgsql security definer set search_path = ''
  as $$ begin
    perform private.require_admin(p_account_id);
    perform private.audit(p_account_id, 'gateway_cache_refreshed', 'gateway', 'Gateway cache refreshed', p_attribution);
  end $$;

-- Admin panel: members
create function private.member_role(p_account uuid, p_user uuid) returns text
  language sql stable security definer set search_path = ''
  as $$ select m.account_role from public.accounts_memberships m where m.account_id = p_account and m.user_id = p_user $$;

-- Owners are changed only by owners, and an account always keeps one owner.
create function private.check_member_change(p_account uuid, p_target uuid) returns text
  language plpgsql stable security definer set search_path = ''
  as $$
declare target_role text;
begin
  perform private.require_admin(p_account);
  target_role := private.member_role(p_account, p_target);
  if target_role is null then
    raise exception 'Not a member of this account';
  end if;
  if p_target = auth.uid() then
    perform private.refuse('Administrators cannot change their own membership here');
  end if;
  if target_role = 'owner' and private.member_role(p_account, auth.uid()) <> 'owner' then
    perform private.refuse('Only an owner may change another owner');
  end if;
  return target_role;
end $$;

create function public.desktop_change_member_role(p_account_id uuid, p_target_user_id uuid, p_new_role text,
                                                  p_attribution jsonb default null) returns void
  language plpgsql security definer set search_path = ''
  as $$ begin
    if p_new_role is null or p_new_role not in ('owner', 'manager', 'member', 'viewer') then
      raise exception using errcode = '22023', message = 'Unknown role: ' || coalesce(p_new_role, 'null');
    end if;
    perform private.check_member_change(p_account_id, p_target_user_id);
    if p_new_role = 'owner' and private.member_role(p_account_id, auth.uid()) <> 'owner' then
      perform private.refuse('Only an owner may make another owner');
    end if;
    update public.accounts_memberships set account_role = p_new_role
      where account_id = p_account_id and user_id = p_target_user_id;
    perform private.audit(p_account_id, 'member_role_changed', 'accounts_memberships',
                          'Role of ' || p_target_user_id || ' set to ' || p_new_role, p_attribution);
  end $$;

create function public.desktop_remove_member(p_account_id uuid, p_target_user_id uuid, p_attribution jsonb default null)
  returns void
  language plpgsql security definer set search_path = ''
  as $$ begin
    perform private.check_member_change(p_account_id, p_target_user_id);
    delete from public.accounts_memberships where account_id = p_account_id and user_id = p_target_user_id;
    perform private.audit(p_account_id, 'member_removed', 'accounts_memberships',
                          'Member ' || p_target_user_id || ' removed', p_attribution);
  end $$;

-- Withdraws a member's access without ending the membership.
create function public.desktop_suspend_member(p_account_id uuid, p_target_user_id uuid, p_attribution jsonb default null)
  returns void
  language plpgsql security definer set search_path = ''
  as $$ begin
    perform private.check_member_change(p_account_id, p_target_user_id);
    update public.accounts_memberships set suspended_at = coalesce(suspended_at, app.now())
      where account_id = p_account_id and user_id = p_target_user_id;
    perform private.audit(p_account_id, 'member_suspended', 'accounts_memberships',
                          'Member ' || p_target_user_id || ' suspended', p_attribution);
  end $$;

-- Admin panel: updates
create function public.desktop_set_update_policy(p_account_id uuid, p_new_mode text, p_attribution jsonb default null)
  returns void
  language plpgsql security definer set search_path = ''
  as $$ begin
    perform private.require_admin(p_account_id);
    if p_new_mode is null or p_new_mode not in ('auto', 'admin_gated', 'disabled') then
      raise exception using errcode = '22023', message = 'Unknown update mode: ' || coalesce(p_new_mode, 'null');
    end if;
    insert into public.desktop_update_policy as u (account_id, update_mode, updated_at)
      values (p_account_id, p_new_mode, app.now())
      on conflict (account_id) do update set update_mode = excluded.update_mode;
    perform private.audit(p_account_id, 'update_policy_changed', 'desktop_update_policy',
                          'Update policy set to ' || p_new_mode, p_attribution);
  end $$;

create function private.pending_release(p_release uuid) returns public.desktop_release_approvals
  language plpgsql security definer set search_path = ''
  as $$
declare r public.desktop_release_approvals;
begin
  select * into r from public.desktop_release_approvals where id = p_release for update;
  if not found or auth.uid() is null or not private.has_permission(r.account_id, 'desktop.admin.panel') then
    raise exception 'Release not found';
  end if;
  perform private.require_admin(r.account_id);
  if r.status <> 'pending' then
    raise exception 'Release already %', r.status;
  end if;
  return r;
end $$;

create function public.approve_desktop_release(p_release_id uuid, p_attribution jsonb default null) returns void
  language plpgsql security definer set search_path = ''
  as $$
declare r public.desktop_release_approvals;
begin
  r := private.pending_release(p_release_id);
  update public.desktop_release_approvals set status = 'approved', approved_by = auth.uid(), approved_at = app.now()
    where id = p_release_id;
  perform private.audit(r.account_id, 'release_approved', 'desktop_release_approvals',
                        'Release ' || r.release_version || ' approved', p_attribution);
end $$;

create function public.reject_desktop_release(p_release_id uuid, p_reason text, p_attribution jsonb default null)
  returns void
  language plpgsql security definer set search_path = ''
  as $$
declare r public.desktop_release_approvals;
begin
  if p_reason is null or btrim(p_reason) = '' then
    raise exception using errcode = '22023', message = 'Rejection reason is required';
  end if;
  r := private.pending_release(p_release_id);
  update public.desktop_release_approvals
    set status = 'rejected', rejected_by = auth.uid(), rejected_at = app.now(), rejection_reason = p_reason
    where id = p_release_id;
  perform private.audit(r.account_id, 'release_rejected', 'desktop_release_approvals',
                        'Release ' || r.release_version || ' rejected', p_attribution);
end $$;

-- Admin panel: invitations
create function public.desktop_invitation_status(p_account_id uuid)
  returns table (id uuid, email text, role text, status text, created_at timestamptz, expires_at timestamptz)
  language plpgsql stable security definer set search_path = ''
  as $$ begin
    perform private.require_permission(p_account_id, 'desktop.admin.panel');
    return query select i.id, i.email, i.role,
        case when i.status = 'pending' and i.expires_at is not null and i.expires_at <= app.now()
             then 'expired' else i.status end,
        i.created_at, i.expires_at
      from public.desktop_invitations i
      where i.account_id = p_account_id and i.status <> 'cancelled'
      order by i.created_at desc;
  end $$;

create function private.invitation_account(p_invitation uuid) returns uuid
  language plpgsql stable security definer set search_path = ''
  as $$
declare a uuid;
begin
  select account_id into a from public.desktop_invitations where id = p_invitation;
  if a is null or auth.uid() is null or not private.has_permission(a, 'desktop.admin.panel') then
    raise exception 'Invitation not found';
  end if;
  perform private.require_admin(a);
  return a;
end $$;

create function public.desktop_resend_invitation(p_invitation_id uuid) returns void
  language plpgsql security definer set search_path = ''
  as $$
declare a uuid := private.invitation_account(p_invitation_id);
begin
  update public.desktop_invitations set status = 'pending', expires_at = app.now() + interval '7 days'
    where id = p_invitation_id and status in ('pending', 'expired');
  if not found then
    raise exception 'Only pending or expired invitations can be resent';
  end if;
  perform private.audit(a, 'invitation_resent', 'desktop_invitations', 'Invitation ' || p_invitation_id || ' resent');
end $$;

create function public.desktop_cancel_invitation(p_invitation_id uuid) returns void
  language plpgsql security definer set search_path = ''
  as $$
declare a uuid := private.invitation_account(p_invitation_id);
begin
  update public.desktop_invitations set status = 'cancelled'
    where id = p_invitation_id and status = 'pending' and (expires_at is null or expires_at > app.now());
  if not found then
    raise exception 'Only pending invitations can be cancelled';
  end if;
  perform private.audit(a, 'invitation_cancelled', 'desktop_invitations', 'Invitation ' || p_invitation_id || ' cancelled');
end $$;

-- Admin panel: onboarding
create function public.desktop_onboarding_progress(p_account_id uuid)
  returns table (user_id uuid, display_name text, completion_pct numeric, last_activity_at timestamptz)
  language plpgsql stable security definer set search_path = ''
  as $$ begin
    perform private.require_permission(p_account_id, 'desktop.admin.panel');
    return query select u.id, u.name,
        round(100.0 * (select count(*) from public.desktop_onboarding_status s
                       where s.user_id = u.id and s.completed
                         and s.step_id in ('first_chat', 'select_provider', 'explore_settings', 'review_audit')) / 4, 1),
        (select max(s.updated_at) from public.desktop_onboarding_status s where s.user_id = u.id)
      from public.accounts_memberships m join auth.users u on u.id = m.user_id
      where m.account_id = p_account_id
      order by u.name nulls last, u.email;
  end $$;

-- The caller's own desktop sessions; the token's session is marked.
create function public.get_my_desktop_sessions()
  returns table (session_id text, device_name text, platform text, app_version text,
                 created_at timestamptz, last_seen timestamptz, is_current_device boolean)
  language sql stable security definer set search_path = ''
  as $$
    select s.id, s.device_name, s.platform, s.app_version, s.created_at, s.last_seen,
           s.id = coalesce(auth.session_id(), '')
    from public.desktop_device_sessions s
    where s.user_id = auth.uid() and s.revoked_at is null
    order by s.last_seen desc
  $$;

-- A new SCIM bearer token, answered once; only its hash is kept.
create function public.desktop_rotate_scim_token(p_account_id uuid) returns jsonb
  language plpgsql security definer set search_path = ''
  as $$
declare token text;
begin
  perform private.require_admin(p_account_id);
  if not exists (select 1 from public.account_scim_configs where account_id = p_account_id) then
    raise exception 'SCIM is not provisioned for this account';
  end if;
  token := 'scim_' || encode(extensions.gen_random_bytes(32), 'hex');
  insert into private.scim_tokens as t (account_id, token_hash, rotated_at)
    values (p_account_id, encode(sha256(convert_to(token, 'UTF8')), 'hex'), app.now())
    on conflict (account_id) do update set token_hash = excluded.token_hash, rotated_at = excluded.rotated_at;
  update public.account_scim_configs set updated_at = app.now() where account_id = p_account_id;
  perform private.audit(p_account_id, 'scim_token_rotated', 'account_scim_configs', 'SCIM token rotated');
  return jsonb_build_object('token', token);
end $$;

-- Who may call what.
grant execute on function
  public.get_current_user_desktop_permissions(uuid),
  public.get_account_members(text),
  public.write_desktop_dm_audit_metadata(uuid, uuid, uuid, integer, boolean, text),
  public.mcp_hub_admin_summary(uuid),
  public.mcp_checkpoint_pending(uuid),
  public.resolve_checkpoint(uuid, boolean, text),
  public.set_desktop_encryption_mode(uuid, text, jsonb),
  public.desktop_revoke_device_key(uuid, uuid, jsonb),
  public.desktop_refresh_cache(uuid, jsonb),
  public.desktop_change_member_role(uuid, uuid, text, jsonb),
  public.desktop_remove_member(uuid, uuid, jsonb),
  public.desktop_suspend_member(uuid, uuid, jsonb),
  public.desktop_set_update_policy(uuid, text, jsonb),
  public.approve_desktop_release(uuid, jsonb),
  public.reject_desktop_release(uuid, text, jsonb),
  public.desktop_invitation_status(uuid),
  public.desktop_resend_invitation(uuid),
  public.desktop_cancel_invitation(uuid),
  public.desktop_onboarding_progress(uuid),
  public.get_my_desktop_sessions(),
  public.desktop_rotate_scim_token(uuid)
to authenticated;
