// @vitest-environment node
// What a send decides from what is known, as a table: each row is what the
// send knows at a step and what it does next (read, refuse, stream, queue);
// then what becomes of a streamed reply after its insert.
import { describe, expect, it } from "vitest";
import { SESSION_ENDED_TEXT } from "../auth";
import {
  afterReplySave,
  ENCRYPTED_OFFLINE_TEXT,
  ENCRYPTED_UNREACHABLE_TEXT,
  NO_PROVIDER_CHOSEN_TEXT,
  NO_PROVIDERS_TEXT,
  planSend,
  PROVIDERS_UNKNOWN_TEXT,
  SKILL_UNAVAILABLE_TEXT,
  type SaveOutcome,
  type SendKnown,
  type SendStep,
} from "./sendPlan";
import { CHAT_NOT_FOUND_TEXT, CHAT_UNREADABLE_TEXT } from "./request";
import { UNREADABLE_QUESTION_TEXT } from "./reshape";

const PLAIN = { account_id: "A", project_id: null, is_team_chat: false };
const TEAM = { account_id: "B", project_id: null, is_team_chat: true };
const LISTED = [{ id: "anthropic" }, { id: "openai" }];

// A send in a plain chat with Anthropic chosen, the channel online, everything read.
const base: SendKnown = {
  sessionEnded: false,
  unreadableRerun: false,
  skill: null,
  picked: { provider: "anthropic", model: null },
  pickersSetting: false,
  providers: LISTED,
  chat: PLAIN,
  channel: "online",
};

type Expected =
  | { do: "read"; what: string }
  | { do: "refuse"; reason: string }
  | { do: "stream" | "queue"; provider?: string; model?: string; encrypted?: boolean };

const cases: Array<[string, Partial<SendKnown>, Expected]> = [
  [
    "everything known, the channel online: streamed",
    {},
    { do: "stream", provider: "anthropic", model: "claude-sonnet-4-5-20250929" },
  ],
  ["the channel degraded: streamed", { channel: "degraded" }, { do: "stream" }],
  ["the channel's state could not be asked: streamed", { channel: null }, { do: "stream" }],
  ["the channel offline: queued", { channel: "offline" }, { do: "queue", provider: "anthropic" }],
  ["the channel connecting: queued", { channel: "connecting" }, { do: "queue" }],
  ["a streamed attempt that reached nothing: queued", { notReached: true }, { do: "queue" }],
  ["the session ended meanwhile: refused", { sessionEnded: true }, { do: "refuse", reason: SESSION_ENDED_TEXT }],
  [
    "a re-run of a question this device cannot read",
    { unreadableRerun: true },
    { do: "refuse", reason: UNREADABLE_QUESTION_TEXT },
  ],

  // the skill
  [
    "a skill naming a provider, not checked yet: its check is read",
    { skill: { provider: "openai", model: null } },
    { do: "read", what: "skill-check" },
  ],
  [
    "a skill whose provider is not enabled: refused with the check's reason",
    { skill: { provider: "openai", model: null }, skillCheck: { valid: false, reason: "not enabled" } },
    { do: "refuse", reason: "not enabled" },
  ],
  [
    "a skill whose check gives no reason",
    { skill: { provider: "openai", model: null }, skillCheck: { valid: false } },
    { do: "refuse", reason: SKILL_UNAVAILABLE_TEXT },
  ],
  [
    "a checked skill: its provider and model over the pickers'",
    { skill: { provider: "openai", model: "gpt-4o-mini" }, skillCheck: { valid: true } },
    { do: "stream", provider: "openai", model: "gpt-4o-mini" },
  ],
  [
    "a skill naming a provider this program cannot ask: the pickers' provider",
    { skill: { provider: "elsewhere", model: null }, skillCheck: { valid: true } },
    { do: "stream", provider: "anthropic" },
  ],
  ["a skill without provider or model: no check", { skill: { provider: null, model: null } }, { do: "stream" }],
  [
    "a skill naming a model only: checked, then that model with the pickers' provider",
    { skill: { provider: null, model: "claude-opus-4-5-20250929" }, skillCheck: { valid: true } },
    { do: "stream", provider: "anthropic", model: "claude-opus-4-5-20250929" },
  ],

  // the provider
  [
    "the pickers' model",
    { picked: { provider: "openai", model: "gpt-4o-mini" } },
    { do: "stream", provider: "openai", model: "gpt-4o-mini" },
  ],
  [
    "no provider chosen while the pickers are being set: they are waited for",
    { picked: { provider: null, model: null }, pickersSetting: true },
    { do: "read", what: "pickers" },
  ],
  [
    "no provider chosen, the providers never read: refused in plain words",
    { picked: { provider: null, model: null }, providers: undefined },
    { do: "refuse", reason: PROVIDERS_UNKNOWN_TEXT },
  ],
  [
    "no provider chosen, the account has none that can be asked",
    { picked: { provider: null, model: null }, providers: [{ id: "elsewhere" }] },
    { do: "refuse", reason: NO_PROVIDERS_TEXT },
  ],
  [
    "no provider chosen, the account has some: the choice the user took away stays away",
    { picked: { provider: null, model: null } },
    { do: "refuse", reason: NO_PROVIDER_CHOSEN_TEXT },
  ],
  [
    "a chosen provider this program cannot ask",
    { picked: { provider: "elsewhere", model: null } },
    { do: "refuse", reason: "Provider elsewhere not configured" },
  ],

  // the chat's own row
  ["the chat's row not read yet", { chat: undefined }, { do: "read", what: "chat" }],
  ["the chat's row could not be had", { chat: "unreadable" }, { do: "refuse", reason: CHAT_UNREADABLE_TEXT }],
  ["the service has no such chat", { chat: null }, { do: "refuse", reason: CHAT_NOT_FOUND_TEXT }],
  ["the channel not asked yet", { channel: undefined }, { do: "read", what: "channel" }],

  // a team chat
  ["a team chat: its account's mode is read", { chat: TEAM }, { do: "read", what: "mode" }],
  [
    "a team chat of a plain account, offline: queued",
    { chat: TEAM, encrypts: false, channel: "offline" },
    { do: "queue", encrypted: false },
  ],
  ["an encrypted team chat online: streamed", { chat: TEAM, encrypts: true }, { do: "stream", encrypted: true }],
  [
    "an encrypted team chat offline: refused",
    { chat: TEAM, encrypts: true, channel: "offline" },
    { do: "refuse", reason: ENCRYPTED_OFFLINE_TEXT },
  ],
  [
    "an encrypted team chat connecting: streamed",
    { chat: TEAM, encrypts: true, channel: "connecting" },
    { do: "stream", encrypted: true },
  ],
  [
    "an encrypted team chat whose attempt reached nothing: refused, never queued",
    { chat: TEAM, encrypts: true, notReached: true },
    { do: "refuse", reason: ENCRYPTED_UNREACHABLE_TEXT },
  ],
];

function shape(step: SendStep): Expected {
  if (step.do === "read") return { do: "read", what: step.what };
  if (step.do === "refuse") return { do: "refuse", reason: step.reason };
  return { do: step.do, provider: step.provider.id, model: step.model, encrypted: step.encrypted };
}

describe("planSend", () => {
  it.each(cases)("%s", (_label, known, expected) => {
    expect(shape(planSend({ ...base, ...known }))).toMatchObject(expected);
  });

  it("never says Provider null", () => {
    for (const providers of [undefined, [], LISTED])
      for (const pickersSetting of [false]) {
        const step = planSend({ ...base, picked: { provider: null, model: null }, providers, pickersSetting });
        expect(step.do === "refuse" && step.reason).not.toMatch(/null/);
      }
  });
});

describe("afterReplySave", () => {
  it.each([
    ["stored", false, "done"],
    ["stored", true, "done"],
    ["no-answer", false, "keep"],
    ["passing", false, "keep"],
    ["refused", false, "warn"],
    // an encrypted chat's reply cannot wait: the outbox writes plain text
    ["no-answer", true, "warn"],
    ["passing", true, "warn"],
    ["refused", true, "warn"],
  ] as Array<[SaveOutcome, boolean, string]>)("%s, encrypted %s: %s", (outcome, encrypted, expected) => {
    expect(afterReplySave(outcome, encrypted)).toBe(expected);
  });
});
