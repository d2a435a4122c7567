-- The tables and views of the data API.

create table public.accounts (
  id uuid primary key default gen_random_uuid(),
  name text,
  slug text not null unique,
  is_personal_account boolean not null default false,
  primary_owner_user_id uuid references auth.users (id),
  created_at timestamptz not null default app.now()
);

create table public.accounts_memberships (
  user_id uuid not null references auth.users (id) on delete cascade,
  account_id uuid not null references public.accounts (id) on delete cascade,
  account_role text not null check (account_role in ('owner', 'manager', 'member', 'viewer')),
  -- Set while an administrator has withdrawn the member's access.
  suspended_at timestamptz,
  created_at timestamptz not null default app.now(),
  primary key (user_id, account_id)
);
create index on public.accounts_memberships (account_id);

-- Desktop permissions held beyond what the account role gives.
create table public.desktop_user_permissions (
  account_id uuid not null references public.accounts (id) on delete cascade,
  user_id uuid not null references auth.users (id) on delete cascade,
  permission text not null,
  primary key (account_id, user_id, permission)
);

create table public.providers (
  id uuid primary key default gen_random_uuid(),
  slug text not null unique,
  display_name text not null
);

create table public.account_providers (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts (id) on delete cascade,
  provider_id text not null references public.providers (slug),
  enabled boolean not null default true,
  created_at timestamptz not null default app.now(),
  unique (account_id, provider_id)
);

create table public.account_scim_configs (
  account_id uuid primary key references public.accounts (id) on delete cascade,
  scim_endpoint_url text not null,
  enabled boolean not null default true,
  created_at timestamptz not null default app.now(),
  updated_at timestamptz not null default app.now()
);

create table public.desktop_projects (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts (id) on delete cascade,
  owner_id uuid not null references auth.users (id),
  name text not null check (length(btrim(name)) > 0),
  description text,
  status text not null default 'active',
  system_prompt text,
  created_at timestamptz not null default app.now(),
  updated_at timestamptz not null default app.now()
);

create table public.desktop_project_members (
  project_id uuid not null references public.desktop_projects (id) on delete cascade,
  user_id uuid not null references auth.users (id) on delete cascade,
  role text not null default 'contributor' check (role in ('contributor', 'viewer')),
  invited_by uuid references auth.users (id),
  invited_at timestamptz not null default app.now(),
  primary key (project_id, user_id)
);

create table public.desktop_project_files (
  id uuid primary key default gen_random_uuid(),
  project_id uuid not null references public.desktop_projects (id) on delete cascade,
  uploader_id uuid not null references auth.users (id),
  filename text not null,
  storage_path text not null,
  size_bytes bigint not null default 0,
  mime_type text,
  scan_status text,
  created_at timestamptz not null default app.now()
);
create index on public.desktop_project_files (project_id, created_at desc);

create table public.desktop_chats (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts (id) on delete cascade,
  owner_id uuid not null references auth.users (id),
  project_id uuid references public.desktop_projects (id) on delete set null,
  title text not null default 'New Chat',
  is_team_chat boolean not null default false,
  created_at timestamptz not null default app.now(),
  updated_at timestamptz not null default app.now()
);
create index on public.desktop_chats (owner_id);
create index on public.desktop_chats (project_id);

create table public.desktop_chat_members (
  chat_id uuid not null references public.desktop_chats (id) on delete cascade,
  user_id uuid not null references auth.users (id) on delete cascade,
  role text not null default 'member' check (role in ('member', 'contributor', 'viewer')),
  invited_by uuid references auth.users (id),
  invited_at timestamptz not null default app.now(),
  primary key (chat_id, user_id)
);
create index on public.desktop_chat_members (user_id);

create table public.desktop_messages (
  id uuid primary key default gen_random_uuid(),
  chat_id uuid not null references public.desktop_chats (id) on delete cascade,
  sender_id uuid references auth.users (id),
  content jsonb not null,
  role text not null default 'user',
  tokens_used integer,
  provider text,
  model text,
  created_at timestamptz not null default app.now()
);
create index on public.desktop_messages (chat_id, created_at);

create table public.desktop_direct_messages (
  id uuid primary key default gen_random_uuid(),
  sender_id uuid not null references auth.users (id),
  recipient_id uuid not null references auth.users (id),
  content jsonb not null,
  read_at timestamptz,
  created_at timestamptz not null default app.now(),
  dm_audit_metadata jsonb,
  -- Both set by the service when the row is written: the two user ids in
  -- ascending order joined by ":", and the row's number in that conversation.
  conversation_id text not null,
  seq bigint not null,
  unique (conversation_id, seq)
);
create index on public.desktop_direct_messages (sender_id, created_at desc);
create index on public.desktop_direct_messages (recipient_id, created_at desc);

-- The last number given out per direct-message conversation.
create table private.dm_conversation_seqs (
  conversation_id text primary key,
  last_seq bigint not null
);

-- The sequence numbers of a direct-message conversation, for the outbox's
-- range fetch; read with the rules of the messages themselves.
create view public.desktop_im_range with (security_invoker = true) as
  select conversation_id, seq, id as message_id, created_at
  from public.desktop_direct_messages;

-- Audit details the sender reports for each direct message.
create table public.desktop_dm_audit_metadata (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts (id) on delete cascade,
  sender_id uuid not null references auth.users (id),
  recipient_id uuid not null references auth.users (id),
  message_length_chars integer not null,
  has_attachment boolean not null default false,
  attachment_scan_status text,
  created_at timestamptz not null default app.now()
);

create table public.desktop_chat_settings (
  account_id uuid primary key references public.accounts (id) on delete cascade,
  encryption_mode text not null default 'rls_only',
  mode_set_at timestamptz,
  mode_set_by uuid references auth.users (id)
);

create table public.desktop_user_device_keys (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts (id) on delete cascade,
  user_id uuid not null references auth.users (id) on delete cascade,
  device_id text not null,
  public_key jsonb not null,
  key_fingerprint text not null,
  platform text,
  created_at timestamptz not null default app.now(),
  last_seen_at timestamptz,
  revoked_at timestamptz,
  unique (account_id, user_id, device_id)
);
create index on public.desktop_user_device_keys (user_id);
create index on public.desktop_user_device_keys (account_id, created_at desc);

create table public.desktop_account_compliance_keys (
  account_id uuid primary key references public.accounts (id) on delete cascade,
  public_key jsonb not null,
  key_fingerprint text not null,
  created_at timestamptz not null default app.now(),
  created_by uuid references auth.users (id),
  rotated_at timestamptz
);

create table public.desktop_chat_group_keys (
  chat_id uuid not null references public.desktop_chats (id) on delete cascade,
  device_id text not null,
  wrapped_key jsonb not null,
  created_at timestamptz not null default app.now(),
  primary key (chat_id, device_id)
);

-- Desktop sessions: one per sign-in on a device. The id is text chosen by the
-- issuer; the token's session_id claim names it.
create table public.desktop_device_sessions (
  id text primary key,
  user_id uuid not null references auth.users (id) on delete cascade,
  account_id uuid references public.accounts (id) on delete set null,
  device_name text,
  platform text,
  app_version text,
  created_at timestamptz not null default app.now(),
  last_seen timestamptz not null default app.now(),
  revoked_at timestamptz
);
create index on public.desktop_device_sessions (user_id);

create table public.desktop_session_revocations (
  id uuid primary key default gen_random_uuid(),
  session_id text not null,
  user_id uuid not null references auth.users (id) on delete cascade,
  created_at timestamptz not null default app.now()
);
create index on public.desktop_session_revocations (session_id);

create table public.desktop_skills (
  id uuid primary key default gen_random_uuid(),
  account_id uuid references public.accounts (id) on delete cascade,
  owner_id uuid references auth.users (id),
  name text not null check (length(btrim(name)) > 0),
  description text,
  system_prompt text not null,
  model text,
  provider text,
  is_tenant_wide boolean not null default false,
  is_required boolean not null default false,
  is_builtin boolean not null default false,
  created_at timestamptz not null default app.now(),
  updated_at timestamptz not null default app.now()
);

create table public.desktop_platform_defaults (
  setting_key text primary key,
  setting_value text
);

create table public.desktop_onboarding_status (
  user_id uuid not null references auth.users (id) on delete cascade,
  step_id text not null,
  completed boolean not null default false,
  updated_at timestamptz not null default app.now(),
  unique (user_id, step_id)
);

create table public.desktop_notification_prefs (
  user_id uuid not null references auth.users (id) on delete cascade,
  type text not null,
  enabled boolean not null default true,
  silent boolean not null default false,
  dnd_start text check (dnd_start is null or dnd_start ~ '^[0-9]{1,2}:[0-9]{2}(:[0-9]{2})?$'),
  dnd_end text check (dnd_end is null or dnd_end ~ '^[0-9]{1,2}:[0-9]{2}(:[0-9]{2})?$'),
  unique (user_id, type)
);

create table public.notifications (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts (id) on delete cascade,
  type text not null default 'info',
  body text not null default '',
  link text,
  dismissed boolean not null default false,
  created_at timestamptz not null default app.now(),
  expires_at timestamptz not null default app.now() + interval '30 days'
);
create index on public.notifications (account_id, created_at desc);

create table public.inspection_rules (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts (id) on delete cascade,
  name text not null,
  description text,
  rule_type text not null,
  severity text not null,
  enabled boolean not null default true
);

-- History: no foreign keys, so rows outlive what they describe.
create table public.audit_logs (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null,
  event_type text not null,
  user_id uuid,
  resource_type text,
  description text,
  created_at timestamptz not null default app.now()
);
create index audit_logs_account_created on public.audit_logs (account_id, created_at desc);

create table public.gateway_alerts (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts (id) on delete cascade,
  severity text not null,
  message text not null,
  created_at timestamptz not null default app.now(),
  acknowledged boolean not null default false,
  acknowledged_by uuid references auth.users (id)
);
create index on public.gateway_alerts (account_id, created_at desc);

create table public.desktop_update_policy (
  account_id uuid primary key references public.accounts (id) on delete cascade,
  update_mode text not null default 'auto' check (update_mode in ('auto', 'admin_gated', 'disabled')),
  updated_at timestamptz not null default app.now()
);

create table public.desktop_release_approvals (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts (id) on delete cascade,
  release_version text not null,
  release_tag text not null,
  release_notes text,
  is_critical boolean not null default false,
  critical_grace_expires_at timestamptz,
  detected_at timestamptz not null default app.now(),
  status text not null default 'pending' check (status in ('pending', 'approved', 'rejected')),
  approved_by uuid references auth.users (id),
  approved_at timestamptz,
  rejected_by uuid references auth.users (id),
  rejected_at timestamptz,
  rejection_reason text
);

-- Daily gateway usage per account; read through the scoped view.
create table public.heathstall_mgmt_usage_daily (
  account_id uuid not null references public.accounts (id) on delete cascade,
  usage_date date not null,
  total_requests bigint not null default 0,
  blocked_requests bigint not null default 0,
  avg_latency_ms numeric not null default 0,
  primary key (account_id, usage_date) deferrable initially immediate
);

create view public.heathstall_mgmt_usage_daily_scoped with (security_invoker = true) as
  select account_id, usage_date, total_requests, blocked_requests, avg_latency_ms
  from public.heathstall_mgmt_usage_daily;

create table public.desktop_invitations (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts (id) on delete cascade,
  email text not null,
  display_name text,
  role text not null default 'member' check (role in ('owner', 'manager', 'member', 'viewer')),
  status text not null default 'pending' check (status in ('pending', 'accepted', 'expired', 'cancelled')),
  invited_by uuid references auth.users (id),
  created_at timestamptz not null default app.now(),
  expires_at timestamptz default app.now() + interval '7 days'
);

-- MCP hub: the namespaces (connected MCP servers) of an account and the tool
-- calls it holds until a person resolves them.
create table public.mcp_namespaces (
  account_id uuid not null references public.accounts (id) on delete cascade,
  namespace text not null,
  display_name text,
  description text,
  tool_count integer not null default 0,
  connection_status text not null default 'connected',
  primary key (account_id, namespace)
);

create table public.mcp_checkpoints (
  id uuid primary key default gen_random_uuid(),
  account_id uuid not null references public.accounts (id) on delete cascade,
  session_id text,
  agent_id text,
  tool_namespace text,
  tool_name text,
  taint_context jsonb not null default '{}',
  status text not null default 'pending' check (status in ('pending', 'approved', 'rejected')),
  expires_at timestamptz not null default app.now() + interval '1 hour',
  created_at timestamptz not null default app.now(),
  resolved_by uuid references auth.users (id),
  resolved_at timestamptz,
  resolution_reason text
);
create index on public.mcp_checkpoints (account_id, status);

-- The SCIM bearer token is kept as a hash only, out of the data API's reach.
create table private.scim_tokens (
  account_id uuid primary key references public.accounts (id) on delete cascade,
  token_hash text not null,
  rotated_at timestamptz not null default app.now()
);

-- When the seed was written (its relative times are moved from there).
create table private.seed_meta (
  seeded_at timestamptz not null
);

-- updated_at follows every update.
create trigger touch before update on public.desktop_chats for each row execute function app.touch_updated_at();
create trigger touch before update on public.desktop_projects for each row execute function app.touch_updated_at();
create trigger touch before update on public.desktop_skills for each row execute function app.touch_updated_at();
create trigger touch before update on public.account_scim_configs for each row execute function app.touch_updated_at();
create trigger touch before update on public.desktop_update_policy for each row execute function app.touch_updated_at();
create trigger touch before update on public.desktop_onboarding_status for each row execute function app.touch_updated_at();
