// What a send of the AI chat does next, decided from what is known so far:
// read something it still needs, refuse with a plain reason, stream the reply,
// or hand the request to the outbox. Pure: the send hook (send.ts) gathers
// what is known, each read within its time limit, and carries out the step.
//
// The order of the decisions: the session (nothing of an ended one goes
// out), a question that cannot be read, the skill's provider, the provider
// and model (waiting for the pickers a chat just opened is having set), the
// chat's own row, the AI channel's state, and for a team chat its account's
// mode. An encrypted team chat never queues (the outbox's write-back stores
// plain text); any other send queues when the channel is down, or when its
// streamed attempt reached nothing.
import { SESSION_ENDED_TEXT } from "../auth";
import { providerEntry, type ProviderEntry } from "../providers";
import { CHAT_NOT_FOUND_TEXT, CHAT_UNREADABLE_TEXT, type ChatRow } from "./request";
import { UNREADABLE_QUESTION_TEXT } from "./reshape";

export const ENCRYPTED_OFFLINE_TEXT = "This encrypted chat cannot queue AI requests while offline";
export const ENCRYPTED_UNREACHABLE_TEXT =
  "The service cannot be reached, and an AI question of this encrypted chat cannot wait to be sent later: its reply would be stored unencrypted. Ask again when the service answers.";
export const SKILL_UNAVAILABLE_TEXT = "Skill provider/model not available";
export const NO_PROVIDER_CHOSEN_TEXT = "Cannot send: no AI provider is chosen. Choose one above the conversation.";
export const NO_PROVIDERS_TEXT = "Cannot send: no AI provider is enabled for this account.";
export const PROVIDERS_UNKNOWN_TEXT =
  "Cannot send: the AI providers of this account could not be read, so none could be chosen.";

export type ChannelState = "online" | "degraded" | "offline" | "connecting";

export interface SendKnown {
  // the session the send began in has ended
  sessionEnded: boolean;
  // a re-run of a kept question this device could not open
  unreadableRerun: boolean;
  // the active skill's provider and model, if a skill is active
  skill: { provider: string | null; model: string | null } | null;
  // the skill's provider check, once read
  skillCheck?: { valid: boolean; reason?: string };
  // the pickers' choice
  picked: { provider: string | null; model: string | null };
  // the pickers of a chat just made or opened are being set
  pickersSetting: boolean;
  // the account's providers as last read (undefined: never read)
  providers: readonly { id: string }[] | undefined;
  // the chat's own row once read: null when the service has none, "unreadable" when it could not be had
  chat?: ChatRow | null | "unreadable";
  // the AI channel's state once asked (null: the question failed)
  channel?: ChannelState | string | null;
  // the chat's account encrypts its team chats (read for a team chat only)
  encrypts?: boolean;
  // the streamed attempt reached nothing of the service
  notReached?: boolean;
}

export type SendRead = "skill-check" | "pickers" | "chat" | "channel" | "mode";

export interface SendTarget {
  provider: ProviderEntry;
  model: string;
  chat: ChatRow;
  // a team chat of an account that encrypts
  encrypted: boolean;
}

export type SendStep =
  | { do: "read"; what: SendRead }
  | { do: "refuse"; reason: string }
  | ({ do: "stream" } & SendTarget)
  | ({ do: "queue" } & SendTarget);

const read = (what: SendRead): SendStep => ({ do: "read", what });
const refuse = (reason: string): SendStep => ({ do: "refuse", reason });

export function planSend(k: SendKnown): SendStep {
  if (k.sessionEnded) return refuse(SESSION_ENDED_TEXT);
  if (k.unreadableRerun) return refuse(UNREADABLE_QUESTION_TEXT);
  if (k.skill && (k.skill.provider || k.skill.model)) {
    if (!k.skillCheck) return read("skill-check");
    if (!k.skillCheck.valid) return refuse(k.skillCheck.reason || SKILL_UNAVAILABLE_TEXT);
  }

  const skillProvider = k.skill?.provider && providerEntry(k.skill.provider) ? k.skill.provider : null;
  const providerId = skillProvider ?? k.picked.provider;
  if (providerId === null) {
    // the pickers of a chat just opened are being set: the send goes with what they are set to
    if (k.pickersSetting) return read("pickers");
    if (k.providers === undefined) return refuse(PROVIDERS_UNKNOWN_TEXT);
    if (!k.providers.some((p) => providerEntry(p.id) !== null)) return refuse(NO_PROVIDERS_TEXT);
    // the user took the choice away: it stays away
    return refuse(NO_PROVIDER_CHOSEN_TEXT);
  }
  const provider = providerEntry(providerId);
  if (!provider) return refuse(`Provider ${providerId} not configured`);
  const model = (k.skill?.model ? k.skill.model : k.picked.model) || provider.defaultModel;

  if (k.chat === undefined) return read("chat");
  if (k.chat === "unreadable") return refuse(CHAT_UNREADABLE_TEXT);
  if (k.chat === null) return refuse(CHAT_NOT_FOUND_TEXT);
  if (k.channel === undefined) return read("channel");
  if (k.chat.is_team_chat && k.encrypts === undefined) return read("mode");

  const encrypted = k.chat.is_team_chat && k.encrypts === true;
  const target: SendTarget = { provider, model, chat: k.chat, encrypted };
  if (encrypted) {
    if (k.channel === "offline") return refuse(ENCRYPTED_OFFLINE_TEXT);
    if (k.notReached) return refuse(ENCRYPTED_UNREACHABLE_TEXT);
    return { do: "stream", ...target };
  }
  const up = k.channel === null || k.channel === "online" || k.channel === "degraded";
  return up && !k.notReached ? { do: "stream", ...target } : { do: "queue", ...target };
}

// How the insert of a streamed reply ended: stored; no answer at all (it may
// not have reached the service); a passing failure of the service (408, 429,
// 5xx); or a refusal.
export type SaveOutcome = "stored" | "no-answer" | "passing" | "refused";

// What becomes of a streamed reply after its insert: nothing more, kept by
// the outbox to be written back when the data API answers (the reply was
// paid for and read), or only a warning: a refusal would refuse it again, and
// an encrypted chat's reply cannot wait (the outbox writes plain text).
export function afterReplySave(outcome: SaveOutcome, encrypted: boolean): "done" | "keep" | "warn" {
  if (outcome === "stored") return "done";
  if (outcome === "refused" || encrypted) return "warn";
  return "keep";
}
