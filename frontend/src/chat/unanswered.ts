// The user's own questions of an AI chat that are stored without an answer:
// no reply follows them before the next question, no request of theirs waits
// in the outbox, and they are not being asked now (streaming) nor have their
// reply on its way (delivered a moment ago). A question the compliance policy
// blocked is marked as such by its bubble instead. Team chats are left out:
// their members' messages are questions to each other as much as to the AI.
import type { DisplayMessage } from "./types";

export interface UnansweredInputs {
  // the signed-in user
  me: string | null;
  // questions being asked now (a send under way)
  asking: ReadonlySet<string>;
  // questions whose request was delivered a moment ago
  expected: ReadonlySet<string>;
  isTeamChat: boolean;
}

export function unansweredQuestions(
  messages: readonly DisplayMessage[],
  { me, asking, expected, isTeamChat }: UnansweredInputs,
): ReadonlySet<string> {
  const out = new Set<string>();
  if (isTeamChat) return out;
  messages.forEach((m, i) => {
    if (m.role !== "user" || m.pending || m.outboxId) return;
    if (m.senderId && m.senderId !== me) return;
    if (asking.has(m.id) || expected.has(m.id)) return;
    if (messages[i + 1]?.role === "assistant") return;
    out.add(m.id);
  });
  return out;
}
