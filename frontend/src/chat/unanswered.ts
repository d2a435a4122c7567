// The user's own questions of an AI chat that are stored without an answer:
// no reply follows them before the next question, no request of theirs waits
// in the outbox, they are not being asked now (streaming), and the outbox
// keeps no reply for them (their answer on its way: said by the outbox, not
// guessed from a time). Until what the outbox keeps is known (its first
// listing of the session), none is. A question the compliance policy blocked
// is marked as such by its bubble instead. Team chats are left out: their
// members' messages are questions to each other as much as to the AI.
import type { DisplayMessage } from "./types";

export interface UnansweredInputs {
  // the signed-in user
  me: string | null;
  // questions being asked now (a send under way)
  asking: ReadonlySet<string>;
  // questions whose reply the outbox keeps to write back; null while not known
  onTheirWay: ReadonlySet<string> | null;
  isTeamChat: boolean;
}

export function unansweredQuestions(
  messages: readonly DisplayMessage[],
  { me, asking, onTheirWay, isTeamChat }: UnansweredInputs,
): ReadonlySet<string> {
  const out = new Set<string>();
  if (isTeamChat || onTheirWay === null) return out;
  messages.forEach((m, i) => {
    if (m.role !== "user" || m.pending || m.outboxId) return;
    if (m.senderId && m.senderId !== me) return;
    if (asking.has(m.id) || onTheirWay.has(m.id)) return;
    if (messages[i + 1]?.role === "assistant") return;
    out.add(m.id);
  });
  return out;
}
