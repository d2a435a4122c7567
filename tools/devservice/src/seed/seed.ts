// The seed: a demo world with fixed ids (seed/ids.json), written as the
// service. Times of live rows (expiries, last-seen, recent activity) are
// relative to the seeding moment and moved forward when an instance starts
// from the cached template; the audit trail has fixed dates.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { ClientBase as PoolClient } from "pg";
import { encryptWithGroupKey, groupKeyFor, keyPairFor, sealFor, type KeyPair, type PrivateJwk, type PublicJwk } from "./keys.js";

export const PACKAGE_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const SEED_DIR = join(PACKAGE_DIR, "seed");

// The files whose content the template depends on besides the schema.
const OWN_EXT = fileURLToPath(import.meta.url).endsWith(".ts") ? ".ts" : ".js";
export const SEED_SOURCES = [
  join(SEED_DIR, "ids.json"),
  fileURLToPath(import.meta.url),
  fileURLToPath(new URL(`./keys${OWN_EXT}`, import.meta.url)),
];

type UserKey = "demo" | "teammate" | "viewer" | "ownerB" | "outsider" | "complianceA" | "complianceB";
type AccountKey = "A" | "B" | "C" | "personal";

export interface SeedIds {
  users: Record<UserKey, { id: string; email: string; name: string }>;
  fleetUsers: { count: number; idPrefix: string; emailPattern: string; devicesEach: number };
  accounts: Record<AccountKey, { id: string; slug: string; name: string }>;
  memberships: Record<AccountKey, Partial<Record<UserKey, string>>>;
  permissions: Partial<Record<AccountKey, Partial<Record<UserKey, string[]>>>>;
  chats: Record<string, string>;
  messages: Record<string, string>;
  directMessages: Record<string, string>;
  projects: Record<string, { id: string; name: string; fileId?: string; storagePath?: string }>;
  skills: Record<string, string>;
  sessions: Record<string, string>;
  devices: Record<string, { keyId: string; deviceId: string; user: UserKey; account: AccountKey }>;
  fleetDeviceKeys: { account: AccountKey; idPrefix: string; count: number; revokedEvery: number };
  notifications: Record<string, string>;
  alerts: Record<string, string>;
  releases: Record<string, string>;
  checkpoints: Record<string, string>;
  invitations: Record<string, string>;
  inspectionRules: Record<string, string>;
  audit: {
    bulk: Record<"A" | "B", { count: number; idPrefix: string; newest: string; stepMinutes: number }>;
    dayEdges: { eventType: string; account: AccountKey; rows: { id: string; created_at: string }[] };
  };
  mcpNamespaces: Partial<Record<AccountKey, string[]>>;
  storage: { bucket: string };
}

let cachedIds: SeedIds | undefined;
export function seedIds(): SeedIds {
  cachedIds ??= JSON.parse(readFileSync(join(SEED_DIR, "ids.json"), "utf8")) as SeedIds;
  return cachedIds;
}

function hex12(n: number): string {
  return n.toString(16).padStart(12, "0");
}

export function fleetUserId(i: number): string {
  return seedIds().fleetUsers.idPrefix + hex12(i);
}

// Key pairs of the seeded devices, compliance keys and fleet devices.
export function deviceKeyPair(deviceId: string, userId: string): KeyPair {
  return keyPairFor(`device:${userId}:${deviceId}`);
}
export function complianceKeyPair(accountId: string): KeyPair {
  return keyPairFor(`compliance:${accountId}`);
}

// The test fixture of seed/device-keys.json: every named device's key pair,
// the compliance keys and the group keys (private halves included).
export function deviceKeyFixtures(): unknown {
  const ids = seedIds();
  const devices: Record<string, unknown> = {};
  for (const [name, d] of Object.entries(ids.devices)) {
    const userId = ids.users[d.user].id;
    const pair = d.deviceId === "__compliance__" ? complianceKeyPair(ids.accounts[d.account].id) : deviceKeyPair(d.deviceId, userId);
    devices[name] = {
      keyId: d.keyId,
      deviceId: d.deviceId,
      userId,
      accountId: ids.accounts[d.account].id,
      fingerprint: pair.fingerprint,
      publicJwk: pair.publicJwk,
      privateJwk: pair.privateJwk,
    };
  }
  const groupKeys: Record<string, string> = {};
  for (const chat of GROUP_KEY_CHATS) groupKeys[chat] = groupKeyFor(ids.chats[chat]!).toString("base64");
  return {
    comment:
      "TEST key material of the development service's seed (derived from fixed labels; never used outside development). " +
      "groupKeys are the raw 32-byte AES-256-GCM keys of the seeded team chats, base64.",
    devices,
    groupKeys,
  };
}

// Team chats that hold group keys, and the devices they are wrapped for.
const GROUP_KEY_CHATS = ["teamA", "projectChat", "teamB"] as const;
const GROUP_KEY_DEVICES: Record<(typeof GROUP_KEY_CHATS)[number], string[]> = {
  teamA: ["demoLaptop", "demoWorkstation", "teammateLaptop"],
  projectChat: ["demoLaptop", "demoWorkstation", "teammateLaptop"],
  teamB: ["demoLaptop", "demoWorkstation", "ownerBLaptop"],
};

type Row = Record<string, unknown>;

function cell(v: unknown): unknown {
  if (v === undefined || v === null) return null;
  if (typeof v === "object" && !(v instanceof Date) && !Buffer.isBuffer(v)) return JSON.stringify(v);
  return v;
}

// Multi-row insert with bound values; rows of one call share their keys.
export async function insertRows(c: PoolClient, table: string, rows: Row[]): Promise<void> {
  if (rows.length === 0) return;
  const cols = Object.keys(rows[0]!);
  const perChunk = Math.max(1, Math.floor(30000 / cols.length));
  const quoted = table
    .split(".")
    .map((p) => `"${p}"`)
    .join(".");
  for (let start = 0; start < rows.length; start += perChunk) {
    const chunk = rows.slice(start, start + perChunk);
    const values: unknown[] = [];
    const tuples = chunk.map((r) => {
      const ps = cols.map((col) => {
        values.push(cell(r[col]));
        return `$${values.length}`;
      });
      return `(${ps.join(", ")})`;
    });
    await c.query(`insert into ${quoted} (${cols.map((x) => `"${x}"`).join(", ")}) values ${tuples.join(", ")}`, values);
  }
}

const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

const CARE_GUIDELINES = `# Care guidelines (excerpt)

1. Confirm the patient's identity with two identifiers before any handover.
2. Record allergies at the top of every discharge letter.
3. Escalate a NEWS2 score of 5 or more to the on-call registrar within 30 minutes.
`;

// Writes the whole seed. Runs as the service inside the caller's transaction.
export async function writeSeed(c: PoolClient, opts: { audit?: boolean } = {}): Promise<void> {
  const ids = seedIds();
  const U = (k: UserKey) => ids.users[k].id;
  const A = (k: AccountKey) => ids.accounts[k].id;
  await c.query("select set_config('app.seeding', 'on', true)");
  const baseRow = await c.query<{ now: Date }>("select app.now() as now");
  const base = baseRow.rows[0]!.now.getTime();
  const at = (offsetMs: number) => new Date(base + offsetMs).toISOString();

  // users
  await insertRows(
    c,
    "auth.users",
    (Object.keys(ids.users) as UserKey[]).map((k) => ({
      id: U(k),
      email: ids.users[k].email,
      name: ids.users[k].name,
      picture_url: null,
      user_metadata: { full_name: ids.users[k].name },
      created_at: at(-90 * DAY),
    })),
  );
  const fleet: Row[] = [];
  for (let i = 1; i <= ids.fleetUsers.count; i++) {
    fleet.push({
      id: fleetUserId(i),
      email: ids.fleetUsers.emailPattern.replace("<n>", String(i)),
      name: `Fleet User ${i}`,
      picture_url: null,
      user_metadata: {},
      created_at: at(-60 * DAY),
    });
  }
  await insertRows(c, "auth.users", fleet);

  // accounts, memberships, permissions
  await insertRows(
    c,
    "public.accounts",
    (Object.keys(ids.accounts) as AccountKey[]).map((k) => ({
      id: A(k),
      name: ids.accounts[k].name,
      slug: ids.accounts[k].slug,
      is_personal_account: k === "personal",
      primary_owner_user_id: U((Object.entries(ids.memberships[k]).find(([, r]) => r === "owner")![0]) as UserKey),
      created_at: at(-120 * DAY),
    })),
  );
  const memberships: Row[] = [];
  for (const k of Object.keys(ids.memberships) as AccountKey[]) {
    for (const [user, role] of Object.entries(ids.memberships[k])) {
      memberships.push({ user_id: U(user as UserKey), account_id: A(k), account_role: role, created_at: at(-100 * DAY) });
    }
  }
  await insertRows(c, "public.accounts_memberships", memberships);
  const permissions: Row[] = [];
  for (const [k, byUser] of Object.entries(ids.permissions)) {
    for (const [user, perms] of Object.entries(byUser ?? {})) {
      for (const p of perms ?? []) permissions.push({ account_id: A(k as AccountKey), user_id: U(user as UserKey), permission: p });
    }
  }
  await insertRows(c, "public.desktop_user_permissions", permissions);

  // providers
  await insertRows(c, "public.providers", [
    { slug: "anthropic", display_name: "Anthropic" },
    { slug: "openai", display_name: "OpenAI" },
    { slug: "mistral", display_name: "Mistral AI" },
  ]);
  await insertRows(c, "public.account_providers", [
    { account_id: A("A"), provider_id: "anthropic", enabled: true },
    { account_id: A("A"), provider_id: "openai", enabled: true },
    { account_id: A("A"), provider_id: "mistral", enabled: false },
    { account_id: A("B"), provider_id: "anthropic", enabled: true },
    { account_id: A("C"), provider_id: "mistral", enabled: true },
    { account_id: A("personal"), provider_id: "anthropic", enabled: true },
  ]);
  await insertRows(c, "public.account_scim_configs", [
    {
      account_id: A("A"),
      scim_endpoint_url: `https://scim.heathstall.test/v2/${ids.accounts.A.slug}`,
      enabled: true,
      created_at: at(-30 * DAY),
      updated_at: at(-30 * DAY),
    },
  ]);

  // projects
  const P = ids.projects;
  await insertRows(c, "public.desktop_projects", [
    {
      id: P.alpha!.id,
      account_id: A("A"),
      owner_id: U("demo"),
      name: P.alpha!.name,
      description: "Drafting and checking clinical documentation against the trust's guidelines.",
      status: "active",
      system_prompt: "You are a careful clinical documentation assistant. Cite the project's guidelines.",
      created_at: at(-20 * DAY),
      updated_at: at(-2 * DAY),
    },
    {
      id: P.teammateOnly!.id,
      account_id: A("A"),
      owner_id: U("teammate"),
      name: P.teammateOnly!.name,
      description: null,
      status: "active",
      system_prompt: null,
      created_at: at(-10 * DAY),
      updated_at: at(-3 * DAY),
    },
    {
      id: P.outsider!.id,
      account_id: A("C"),
      owner_id: U("outsider"),
      name: P.outsider!.name,
      description: null,
      status: "active",
      system_prompt: "Outside prompt",
      created_at: at(-10 * DAY),
      updated_at: at(-1 * DAY),
    },
  ]);
  await insertRows(c, "public.desktop_project_members", [
    { project_id: P.alpha!.id, user_id: U("teammate"), role: "contributor", invited_by: U("demo"), invited_at: at(-19 * DAY) },
  ]);
  const guidelines = Buffer.from(CARE_GUIDELINES, "utf8");
  await insertRows(c, "public.desktop_project_files", [
    {
      id: P.alpha!.fileId,
      project_id: P.alpha!.id,
      uploader_id: U("demo"),
      filename: "care-guidelines.md",
      storage_path: P.alpha!.storagePath,
      size_bytes: guidelines.length,
      mime_type: "text/markdown",
      scan_status: "pass",
      created_at: at(-19 * DAY),
    },
  ]);
  await insertRows(c, "storage.objects", [
    {
      bucket_id: ids.storage.bucket,
      name: P.alpha!.storagePath,
      owner: U("demo"),
      content: guidelines,
      content_type: "text/markdown",
      cache_control: "max-age=3600",
      size: guidelines.length,
      created_at: at(-19 * DAY),
      updated_at: at(-19 * DAY),
    },
  ]);

  // chats and their members
  const C = ids.chats;
  const chat = (id: string, account: AccountKey, owner: UserKey, title: string, team: boolean, project: string | null, ageDays: number) => ({
    id,
    account_id: A(account),
    owner_id: U(owner),
    project_id: project,
    title,
    is_team_chat: team,
    created_at: at(-ageDays * DAY),
    updated_at: at(-ageDays * DAY + 2 * HOUR),
  });
  await insertRows(c, "public.desktop_chats", [
    chat(C.demoAi!, "A", "demo", "Welcome to HeathStall", false, null, 3),
    chat(C.demoAiSecond!, "A", "demo", "Drafting a discharge letter", false, null, 5),
    chat(C.teamA!, "A", "demo", "Care team", true, null, 4),
    chat(C.projectChat!, "A", "demo", "Guideline review", true, P.alpha!.id, 6),
    chat(C.teammatePrivate!, "A", "teammate", "Sam's private notes", false, null, 2),
    chat(C.teamB!, "B", "ownerB", "Case strategy", true, null, 7),
    chat(C.outsider!, "C", "outsider", "Outside chat", false, null, 1),
  ]);
  await insertRows(c, "public.desktop_chat_members", [
    { chat_id: C.teamA, user_id: U("teammate"), role: "contributor", invited_by: U("demo"), invited_at: at(-4 * DAY) },
    { chat_id: C.teamA, user_id: U("viewer"), role: "member", invited_by: U("demo"), invited_at: at(-4 * DAY) },
    { chat_id: C.projectChat, user_id: U("teammate"), role: "contributor", invited_by: U("demo"), invited_at: at(-6 * DAY) },
    { chat_id: C.teamB, user_id: U("demo"), role: "contributor", invited_by: U("ownerB"), invited_at: at(-7 * DAY) },
  ]);

  // device keys
  const D = ids.devices;
  const deviceRows: Row[] = [];
  const pairs: Record<string, KeyPair> = {};
  for (const [name, d] of Object.entries(D)) {
    const compliance = d.deviceId === "__compliance__";
    const pair = compliance ? complianceKeyPair(A(d.account)) : deviceKeyPair(d.deviceId, U(d.user));
    pairs[name] = pair;
    deviceRows.push({
      id: d.keyId,
      account_id: A(d.account),
      user_id: U(d.user),
      device_id: d.deviceId,
      public_key: pair.publicJwk,
      key_fingerprint: pair.fingerprint,
      platform: compliance ? null : name.includes("Workstation") ? "Windows" : "Linux",
      created_at: at(-50 * DAY),
      // The compliance vault of A checks in daily; B's has been silent for 40 days.
      last_seen_at: name === "complianceB" ? at(-40 * DAY) : at(-1 * HOUR),
      revoked_at: null,
    });
  }
  const fleetKeys = ids.fleetDeviceKeys;
  for (let i = 1; i <= fleetKeys.count; i++) {
    const userIndex = 1 + Math.floor((i - 1) / ids.fleetUsers.devicesEach);
    const deviceId = `fleet-${userIndex}-${((i - 1) % ids.fleetUsers.devicesEach) + 1}`;
    const pair = deviceKeyPair(deviceId, fleetUserId(userIndex));
    deviceRows.push({
      id: fleetKeys.idPrefix + hex12(i),
      account_id: A(fleetKeys.account),
      user_id: fleetUserId(userIndex),
      device_id: deviceId,
      public_key: pair.publicJwk,
      key_fingerprint: pair.fingerprint,
      platform: ["Linux", "Windows", "macOS"][i % 3],
      created_at: at(-45 * DAY + i * MIN),
      last_seen_at: at(-(i % 30) * DAY),
      revoked_at: i % fleetKeys.revokedEvery === 0 ? at(-(i % 7) * DAY) : null,
    });
  }
  await insertRows(c, "public.desktop_user_device_keys", deviceRows);
  await insertRows(c, "public.desktop_account_compliance_keys", [
    { account_id: A("A"), public_key: pairs.complianceA!.publicJwk, key_fingerprint: pairs.complianceA!.fingerprint, created_at: at(-50 * DAY), created_by: U("demo"), rotated_at: null },
    { account_id: A("B"), public_key: pairs.complianceB!.publicJwk, key_fingerprint: pairs.complianceB!.fingerprint, created_at: at(-50 * DAY), created_by: U("ownerB"), rotated_at: at(-10 * DAY) },
  ]);
  await insertRows(c, "public.desktop_chat_settings", [
    { account_id: A("A"), encryption_mode: "rls_only", mode_set_at: at(-60 * DAY), mode_set_by: U("demo") },
    { account_id: A("B"), encryption_mode: "full_e2ee", mode_set_at: at(-60 * DAY), mode_set_by: U("ownerB") },
  ]);
  const groupKeyRows: Row[] = [];
  for (const chatName of GROUP_KEY_CHATS) {
    const key = groupKeyFor(C[chatName]!);
    for (const dev of GROUP_KEY_DEVICES[chatName]) {
      groupKeyRows.push({
        chat_id: C[chatName],
        device_id: D[dev]!.deviceId,
        wrapped_key: sealFor(key, pairs[dev]!.publicJwk, `wrap:${chatName}:${dev}`),
        created_at: at(-7 * DAY),
      });
    }
  }
  await insertRows(c, "public.desktop_chat_group_keys", groupKeyRows);

  // messages
  const M = ids.messages;
  const msg = (id: string, chatId: string, sender: UserKey | null, content: unknown, role: string, ageMs: number, provider: string | null = null, model: string | null = null) => ({
    id,
    chat_id: chatId,
    sender_id: sender ? U(sender) : null,
    content,
    role,
    tokens_used: role === "assistant" ? 96 : null,
    provider,
    model,
    created_at: at(-ageMs),
  });
  const teamBKey = groupKeyFor(C.teamB!);
  await insertRows(c, "public.desktop_messages", [
    msg(M.demoAiQuestion!, C.demoAi!, "demo", { plaintext: "What can you help me with?" }, "user", 3 * DAY, "anthropic", "claude-sonnet-4-5-20250929"),
    msg(M.demoAiAnswer!, C.demoAi!, null, { plaintext: "I can draft, summarise and check documents for your team." }, "assistant", 3 * DAY - MIN, "anthropic", "claude-sonnet-4-5-20250929"),
    msg(M.demoAiFollowUp!, C.demoAi!, "demo", { plaintext: "Summarise the handover notes for ward 7." }, "user", 3 * DAY - 2 * MIN, "anthropic", "claude-sonnet-4-5-20250929"),
    // the welcome chat ends with an answer, as a newcomer expects to find it
    msg(M.demoAiFollowUpAnswer!, C.demoAi!, null, { plaintext: "In short: two patients need a review before noon, one discharge is planned for today and the medicines fridge log is up to date." }, "assistant", 3 * DAY - 3 * MIN, "anthropic", "claude-sonnet-4-5-20250929"),
    msg(M.demoAiSecondQuestion!, C.demoAiSecond!, "demo", { plaintext: "Draft a discharge letter for a patient with a penicillin allergy." }, "user", 5 * DAY, "openai", "gpt-4o"),
    msg(M.teamAFromDemo!, C.teamA!, "demo", { plaintext: 'Morning all, @"Sam Taylor" can you review the handover notes?' }, "user", 4 * DAY),
    msg(M.teamAFromTeammate!, C.teamA!, "teammate", { plaintext: "On it, I will post a summary by noon." }, "user", 4 * DAY - 5 * MIN),
    msg(M.projectChatFromDemo!, C.projectChat!, "demo", { plaintext: "Which guideline covers NEWS2 escalation?" }, "user", 6 * DAY),
    msg(M.teammatePrivate!, C.teammatePrivate!, "teammate", { plaintext: "Private note of Sam" }, "user", 2 * DAY),
    msg(M.teamBEncryptedFromOwner!, C.teamB!, "ownerB", encryptWithGroupKey("Privileged: the draft strategy is in the case file.", teamBKey, "teamB:1"), "user", 7 * DAY),
    msg(M.teamBEncryptedFromDemo!, C.teamB!, "demo", encryptWithGroupKey("Received, reviewing it now.", teamBKey, "teamB:2"), "user", 7 * DAY - 10 * MIN),
    msg(M.outsider!, C.outsider!, "outsider", { plaintext: "Outside message" }, "user", 1 * DAY),
  ]);

  // direct messages (numbered per conversation)
  const DM = ids.directMessages;
  const conv = (a: UserKey, b: UserKey) => [U(a), U(b)].sort().join(":");
  const dm = (id: string, from: UserKey, to: UserKey, content: unknown, seq: number, ageMs: number, read: boolean) => ({
    id,
    sender_id: U(from),
    recipient_id: U(to),
    content,
    read_at: read ? at(-ageMs + MIN) : null,
    created_at: at(-ageMs),
    dm_audit_metadata: null,
    conversation_id: conv(from, to),
    seq,
  });
  const sealedText = "Sealed hello from Brook Legal.";
  const sealed: Record<string, unknown> = {};
  for (const dev of ["demoLaptop", "demoWorkstation", "ownerBLaptop"]) {
    sealed[D[dev]!.deviceId] = sealFor(Buffer.from(sealedText, "utf8"), pairs[dev]!.publicJwk, `dm:ownerBToDemo:${dev}`);
  }
  await insertRows(c, "public.desktop_direct_messages", [
    dm(DM.demoToTeammate!, "demo", "teammate", { plaintext: "Hi Sam, have you got a minute?" }, 1, 2 * DAY, true),
    dm(DM.teammateToDemo!, "teammate", "demo", { plaintext: "Sure, what's up?" }, 2, 2 * DAY - 5 * MIN, true),
    dm(DM.teammateToDemoUnread!, "teammate", "demo", { plaintext: "Sent you the notes." }, 3, 1 * DAY, false),
    dm(DM.ownerBToDemoSealed!, "ownerB", "demo", sealed, 1, 1 * DAY, false),
    dm(DM.outsiderToTeammate!, "outsider", "teammate", { plaintext: "Outside DM" }, 1, 1 * DAY, false),
  ]);

  // sessions
  const S = ids.sessions;
  await insertRows(c, "public.desktop_device_sessions", [
    { id: S.demoLaptop, user_id: U("demo"), account_id: A("A"), device_name: "Demo's Laptop", platform: "Linux", app_version: "1.9.7", created_at: at(-10 * DAY), last_seen: at(-5 * MIN), revoked_at: null },
    { id: S.demoWorkstation, user_id: U("demo"), account_id: A("A"), device_name: "Demo's Workstation", platform: "Windows", app_version: "1.9.6", created_at: at(-30 * DAY), last_seen: at(-2 * DAY), revoked_at: null },
    { id: S.teammateLaptop, user_id: U("teammate"), account_id: A("A"), device_name: "Sam's Laptop", platform: "macOS", app_version: "1.9.7", created_at: at(-8 * DAY), last_seen: at(-1 * HOUR), revoked_at: null },
    { id: S.outsiderLaptop, user_id: U("outsider"), account_id: A("C"), device_name: "Olive's Laptop", platform: "Linux", app_version: "1.9.7", created_at: at(-8 * DAY), last_seen: at(-1 * HOUR), revoked_at: null },
  ]);

  // skills
  const K = ids.skills;
  const skill = (id: string, account: AccountKey | null, owner: UserKey | null, name: string, prompt: string, extra: Row = {}) => ({
    id,
    account_id: account ? A(account) : null,
    owner_id: owner ? U(owner) : null,
    name,
    description: null,
    system_prompt: prompt,
    model: null,
    provider: null,
    is_tenant_wide: false,
    is_required: false,
    is_builtin: false,
    created_at: at(-40 * DAY),
    updated_at: at(-40 * DAY),
    ...extra,
  });
  await insertRows(c, "public.desktop_skills", [
    skill(K.builtinSummariser!, null, null, "Summariser", "Summarise the conversation in five bullet points.", { is_builtin: true, description: "Short summaries", provider: "anthropic", model: "claude-sonnet-4-5-20250929" }),
    skill(K.builtinReviewer!, null, null, "Policy reviewer", "Check the text against UK data-protection practice.", { is_builtin: true, description: "Compliance review" }),
    skill(K.tenantA!, "A", "demo", "Acme house style", "Write in Acme Health's house style: plain English, short sentences.", { is_tenant_wide: true, description: "Shared with the team" }),
    skill(K.demoPersonal!, "A", "demo", "Demo's drafting helper", "Draft concise clinical letters.", { provider: "openai", model: "gpt-4o" }),
    skill(K.teammatePersonal!, "A", "teammate", "Sam's secret skill", "Sam only."),
    skill(K.outsiderPersonal!, "C", "outsider", "Outside skill", "Outside only."),
  ]);

  await insertRows(c, "public.desktop_platform_defaults", [
    { setting_key: "clipboard_pii_retention_seconds", setting_value: "300" },
    { setting_key: "critical_grace_period_days", setting_value: "7" },
    { setting_key: "offline_queue_soft_cap", setting_value: "1000" },
    { setting_key: "offline_queue_hard_cap", setting_value: "5000" },
    { setting_key: "file_size_limit_bytes", setting_value: "10485760" },
  ]);
  await insertRows(c, "public.desktop_onboarding_status", [
    { user_id: U("teammate"), step_id: "first_chat", completed: true, updated_at: at(-6 * DAY) },
    { user_id: U("teammate"), step_id: "select_provider", completed: true, updated_at: at(-5 * DAY) },
  ]);
  await insertRows(c, "public.desktop_notification_prefs", [
    { user_id: U("teammate"), type: "mention", enabled: true, silent: true, dnd_start: null, dnd_end: null },
    { user_id: U("teammate"), type: "direct_message", enabled: true, silent: false, dnd_start: "22:00", dnd_end: "07:00" },
  ]);

  // notifications, rules, alerts
  const N = ids.notifications;
  const note = (id: string, account: AccountKey, type: string, body: string, ageMs: number, extra: Row = {}) => ({
    id,
    account_id: A(account),
    type,
    body,
    link: null,
    dismissed: false,
    created_at: at(-ageMs),
    expires_at: at(30 * DAY),
    ...extra,
  });
  await insertRows(c, "public.notifications", [
    note(N.infoA!, "A", "info", "Gateway inspection rules were updated.", 3 * HOUR),
    note(N.warningA!, "A", "warning", "A critical desktop update is waiting for approval.", 2 * HOUR, { link: "heathstall://admin/updates" }),
    note(N.errorA!, "A", "error", "A file upload was blocked by the gateway.", 1 * HOUR),
    note(N.dismissedA!, "A", "info", "An old, dismissed notice.", 5 * DAY, { dismissed: true }),
    note(N.expiredA!, "A", "info", "An expired notice.", 5 * DAY, { expires_at: at(-1 * HOUR) }),
    note(N.infoB!, "B", "info", "Welcome to Brook Legal.", 1 * DAY),
    note(N.infoC!, "C", "info", "Outside notice.", 1 * DAY),
  ]);
  const R = ids.inspectionRules;
  await insertRows(c, "public.inspection_rules", [
    { id: R.piiA, account_id: A("A"), name: "Patient identifiers", description: "NHS numbers, dates of birth and addresses", rule_type: "pii", severity: "high", enabled: true },
    { id: R.secretsA, account_id: A("A"), name: "Credentials", description: "API keys and passwords", rule_type: "secrets", severity: "medium", enabled: true },
    { id: R.disabledA, account_id: A("A"), name: "Profanity", description: "Switched off", rule_type: "content", severity: "low", enabled: false },
    { id: R.outsiderC, account_id: A("C"), name: "Outside rule", description: null, rule_type: "pii", severity: "high", enabled: true },
  ]);
  const AL = ids.alerts;
  await insertRows(c, "public.gateway_alerts", [
    { id: AL.highA, account_id: A("A"), severity: "high", message: "Blocked upload: patient identifiers in a PDF.", created_at: at(-1 * HOUR), acknowledged: false, acknowledged_by: null },
    { id: AL.mediumA, account_id: A("A"), severity: "medium", message: "Rate limit reached for the OpenAI provider.", created_at: at(-3 * HOUR), acknowledged: false, acknowledged_by: null },
    { id: AL.acknowledgedA, account_id: A("A"), severity: "low", message: "A new device signed in.", created_at: at(-2 * DAY), acknowledged: true, acknowledged_by: U("demo") },
    { id: AL.outsiderC, account_id: A("C"), severity: "high", message: "Outside alert.", created_at: at(-1 * HOUR), acknowledged: false, acknowledged_by: null },
  ]);

  // updates
  await insertRows(c, "public.desktop_update_policy", [
    { account_id: A("A"), update_mode: "admin_gated", updated_at: at(-20 * DAY) },
    { account_id: A("B"), update_mode: "auto", updated_at: at(-20 * DAY) },
  ]);
  const RL = ids.releases;
  const release = (id: string, version: string, status: string, detectedAgo: number, extra: Row = {}) => ({
    id,
    account_id: A("A"),
    release_version: version,
    release_tag: `v${version}`,
    release_notes: null,
    is_critical: false,
    critical_grace_expires_at: null,
    detected_at: at(-detectedAgo),
    status,
    approved_by: null,
    approved_at: null,
    rejected_by: null,
    rejected_at: null,
    rejection_reason: null,
    ...extra,
  });
  await insertRows(c, "public.desktop_release_approvals", [
    release(RL.pendingCritical!, "2.0.1", "pending", 1 * DAY, {
      is_critical: true,
      critical_grace_expires_at: at(3 * DAY),
      release_notes: "## Security\n\n- Fixes a certificate check in the updater.\n",
    }),
    release(RL.pending!, "2.0.0", "pending", 3 * DAY, { release_notes: "## New\n\n- Project chats\n- Faster search\n" }),
    release(RL.approved!, "1.9.7", "approved", 30 * DAY, { approved_by: U("demo"), approved_at: at(-29 * DAY) }),
    release(RL.rejected!, "1.9.6", "rejected", 40 * DAY, { rejected_by: U("demo"), rejected_at: at(-39 * DAY), rejection_reason: "Regression in the outbox" }),
  ]);

  // gateway usage
  const usage: Row[] = [];
  const today = new Date(base);
  for (let d = 0; d < 7; d++) {
    const day = new Date(Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate() - d)).toISOString().slice(0, 10);
    usage.push({ account_id: A("A"), usage_date: day, total_requests: 1200 + d * 37, blocked_requests: 12 + d, avg_latency_ms: 180 + d * 3.5 });
    if (d < 3) usage.push({ account_id: A("C"), usage_date: day, total_requests: 99, blocked_requests: 9, avg_latency_ms: 999 });
  }
  await insertRows(c, "public.heathstall_mgmt_usage_daily", usage);

  // invitations
  const I = ids.invitations;
  await insertRows(c, "public.desktop_invitations", [
    { id: I.pending, account_id: A("A"), email: "new.hire@heathstall.test", display_name: "New Hire", role: "member", status: "pending", invited_by: U("demo"), created_at: at(-2 * DAY), expires_at: at(5 * DAY) },
    { id: I.expired, account_id: A("A"), email: "late.joiner@heathstall.test", display_name: "Late Joiner", role: "viewer", status: "expired", invited_by: U("demo"), created_at: at(-10 * DAY), expires_at: at(-3 * DAY) },
    { id: I.accepted, account_id: A("A"), email: ids.users.viewer.email, display_name: ids.users.viewer.name, role: "viewer", status: "accepted", invited_by: U("demo"), created_at: at(-100 * DAY), expires_at: at(-93 * DAY) },
  ]);

  // MCP hub
  const ns: Record<string, { display: string; description: string | null; tools: number; status: string }> = {
    "clinical-records": { display: "Clinical records", description: "Read-only access to the patient record system", tools: 4, status: "connected" },
    "document-store": { display: "Document store", description: "The trust's policy documents", tools: 4, status: "connected" },
    "web-search": { display: "Web search", description: null, tools: 2, status: "disconnected" },
    "case-files": { display: "Case files", description: "Brook Legal's case management", tools: 2, status: "connected" },
  };
  const nsRows: Row[] = [];
  for (const [k, list] of Object.entries(ids.mcpNamespaces)) {
    for (const n of list ?? []) {
      const info = ns[n]!;
      nsRows.push({ account_id: A(k as AccountKey), namespace: n, display_name: info.display, description: info.description, tool_count: info.tools, connection_status: info.status });
    }
  }
  await insertRows(c, "public.mcp_namespaces", nsRows);
  const CP = ids.checkpoints;
  await insertRows(c, "public.mcp_checkpoints", [
    {
      id: CP.pending, account_id: A("A"), session_id: "mcp-session-seeded", agent_id: "heathstall-desktop", tool_namespace: "clinical-records",
      tool_name: "clinical-records.lookup_patient",
      taint_context: { source: "clinical-records", reason: "Patient identifiers in the tool output", arguments: { patient: "ward-7-bed-3", api_token: "seeded-secret-token" } },
      status: "pending", expires_at: at(2 * HOUR), created_at: at(-10 * MIN), resolved_by: null, resolved_at: null, resolution_reason: null,
    },
    {
      id: CP.expired, account_id: A("A"), session_id: "mcp-session-seeded", agent_id: "heathstall-desktop", tool_namespace: "document-store",
      tool_name: "document-store.export", taint_context: { source: "document-store", reason: "Bulk export" },
      status: "pending", expires_at: at(-1 * HOUR), created_at: at(-2 * HOUR), resolved_by: null, resolved_at: null, resolution_reason: null,
    },
    {
      id: CP.resolved, account_id: A("A"), session_id: "mcp-session-seeded", agent_id: "heathstall-desktop", tool_namespace: "document-store",
      tool_name: "document-store.read", taint_context: { source: "document-store" },
      status: "approved", expires_at: at(-1 * DAY), created_at: at(-2 * DAY), resolved_by: U("demo"), resolved_at: at(-2 * DAY + 5 * MIN), resolution_reason: "ok",
    },
  ]);

  if (opts.audit !== false) await writeAudit(c);
  await c.query("insert into private.seed_meta (seeded_at) values ($1)", [new Date(base).toISOString()]);
}

const AUDIT_EVENTS = ["chat_message_sent", "usage_exported", "login", "file_uploaded", "member_invited", "mcp_tool_called", "file_blocked", "settings_changed"];
const AUDIT_RESOURCES = ["desktop_messages", "usage", "session", "desktop_project_files", "desktop_invitations", "mcp_tool", "gateway", "settings"];

// The audit trail: bulk rows (fixed dates, one every few minutes back from a
// fixed newest entry) and the rows that sit on day edges.
export async function writeAudit(c: PoolClient): Promise<void> {
  const ids = seedIds();
  for (const key of ["A", "B"] as const) {
    const bulk = ids.audit.bulk[key];
    const users = key === "A" ? [ids.users.demo.id, ids.users.teammate.id, ids.users.viewer.id] : [ids.users.ownerB.id, ids.users.demo.id];
    await c.query(
      `insert into public.audit_logs (id, account_id, event_type, user_id, resource_type, description, created_at)
       select ($1 || lpad(to_hex(i), 12, '0'))::uuid, $2::uuid,
              ($3::text[])[1 + i % array_length($3::text[], 1)],
              ($4::uuid[])[1 + i % array_length($4::uuid[], 1)],
              ($5::text[])[1 + i % array_length($5::text[], 1)],
              'Seeded audit event #' || i,
              $6::timestamptz - (i - 1) * ($7::int * interval '1 minute')
       from generate_series(1, $8::int) as i`,
      [bulk.idPrefix, ids.accounts[key].id, AUDIT_EVENTS, users, AUDIT_RESOURCES, bulk.newest, bulk.stepMinutes, bulk.count],
    );
  }
  await writeAuditEdges(c);
}

async function writeAuditEdges(c: PoolClient): Promise<void> {
  const ids = seedIds();
  const edges = ids.audit.dayEdges;
  await insertRows(
    c,
    "public.audit_logs",
    edges.rows.map((r, i) => ({
      id: r.id,
      account_id: ids.accounts[edges.account].id,
      event_type: edges.eventType,
      user_id: ids.users.demo.id,
      resource_type: "probe",
      description: `Day-edge probe ${i + 1} at ${r.created_at}`,
      created_at: r.created_at,
    })),
  );
}

// Tables the seed fills, emptied by a reset (audit_logs is handled apart).
const RESET_TABLES = [
  "auth.users",
  "public.accounts",
  "public.providers",
  "public.desktop_platform_defaults",
  "public.desktop_session_revocations",
  "storage.objects",
  "realtime.changes",
  "private.dm_conversation_seqs",
  "private.seed_meta",
];

// Puts the data back to the seed. The bulk audit rows are kept when intact
// (they are the slow part); everything else is written anew.
export async function resetToSeed(c: PoolClient): Promise<void> {
  const ids = seedIds();
  await c.query("select set_config('app.seeding', 'on', true)");
  await c.query(`truncate ${RESET_TABLES.join(", ")} restart identity cascade`);
  const a = ids.audit.bulk.A;
  const b = ids.audit.bulk.B;
  const range = (p: { idPrefix: string }) => [p.idPrefix + "000000000000", p.idPrefix + "ffffffffffff"];
  const [aLo, aHi] = range(a);
  const [bLo, bHi] = range(b);
  await c.query(
    `delete from public.audit_logs where not (id between $1::uuid and $2::uuid or id between $3::uuid and $4::uuid)`,
    [aLo, aHi, bLo, bHi],
  );
  const count = await c.query<{ n: string }>("select count(*) as n from public.audit_logs");
  const intact = Number(count.rows[0]!.n) === a.count + b.count;
  if (!intact) await c.query("truncate public.audit_logs");
  await writeSeed(c, { audit: false });
  if (intact) await writeAuditEdges(c);
  else await writeAudit(c);
}

// Moves the seed's relative times to the present: every timestamp of the
// seeded rows by the time since seeding (dates by whole days), the audit
// trail excepted. Run once when an instance is made from the template.
export async function rebaseSeedTimes(c: PoolClient): Promise<void> {
  await c.query("select set_config('app.seeding', 'on', true)");
  const meta = await c.query<{ seeded_at: Date; now: Date }>("select seeded_at, app.now() as now from private.seed_meta");
  const row = meta.rows[0];
  if (!row) return;
  const deltaMs = row.now.getTime() - row.seeded_at.getTime();
  if (deltaMs <= 0) return;
  const cols = await c.query<{ schema: string; table: string; column: string; type: string }>(
    `select c.table_schema as schema, c.table_name as table, c.column_name as column, c.data_type as type
     from information_schema.columns c join information_schema.tables t
       on t.table_schema = c.table_schema and t.table_name = c.table_name and t.table_type = 'BASE TABLE'
     where c.table_schema in ('public', 'auth', 'storage') and c.data_type in ('timestamp with time zone', 'date')
       and not (c.table_schema = 'public' and c.table_name = 'audit_logs')
     order by 1, 2, 3`,
  );
  const byTable = new Map<string, { column: string; type: string }[]>();
  for (const r of cols.rows) {
    const key = `"${r.schema}"."${r.table}"`;
    if (!byTable.has(key)) byTable.set(key, []);
    byTable.get(key)!.push({ column: r.column, type: r.type });
  }
  const days = Math.floor(deltaMs / DAY);
  await c.query("set constraints all deferred");
  for (const [table, list] of byTable) {
    const values: number[] = [];
    const sets = list.map(({ column, type }) => {
      values.push(type === "date" ? days : deltaMs);
      return type === "date"
        ? `"${column}" = "${column}" + $${values.length}::int`
        : `"${column}" = "${column}" + $${values.length}::bigint * interval '1 millisecond'`;
    });
    await c.query(`update ${table} set ${sets.join(", ")}`, values);
  }
  await c.query("update private.seed_meta set seeded_at = $1", [row.now.toISOString()]);
}

export type { PrivateJwk, PublicJwk };
