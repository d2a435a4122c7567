// @vitest-environment node
// Which of the user's questions the chat calls unanswered, as a table.
import { describe, expect, it } from "vitest";
import type { DisplayMessage } from "./types";
import { unansweredQuestions, type UnansweredInputs } from "./unanswered";

const ME = "me";
const q = (id: string, extra: Partial<DisplayMessage> = {}): DisplayMessage => ({
  id,
  content: id,
  role: "user",
  createdAt: "",
  senderId: ME,
  ...extra,
});
const a = (id: string): DisplayMessage => ({ id, content: id, role: "assistant", createdAt: "" });
const NONE = new Set<string>();
const inputs: UnansweredInputs = { me: ME, asking: NONE, onTheirWay: NONE, isTeamChat: false };

const cases: Array<[string, DisplayMessage[], Partial<UnansweredInputs>, string[]]> = [
  ["an answered exchange", [q("q1"), a("a1")], {}, []],
  ["the last question without an answer", [q("q1"), a("a1"), q("q2")], {}, ["q2"]],
  ["a question followed by another question", [q("q1"), q("q2"), a("a2")], {}, ["q1"]],
  ["a question stored without a sender (an earlier version's row)", [q("q1", { senderId: undefined })], {}, ["q1"]],
  ["another member's question", [q("q1", { senderId: "sam" })], {}, []],
  ["a question not stored yet", [q("q1", { pending: true })], {}, []],
  ["a question whose request waits in the outbox", [q("q1", { outboxId: "r1" })], {}, []],
  ["a question being asked now (its reply streams)", [q("q1")], { asking: new Set(["q1"]) }, []],
  ["a question whose reply the outbox keeps (on its way)", [q("q1")], { onTheirWay: new Set(["q1"]) }, []],
  ["another question's reply kept: this one is still unanswered", [q("q1")], { onTheirWay: new Set(["q0"]) }, ["q1"]],
  ["what the outbox keeps not known yet", [q("q1"), a("a1"), q("q2")], { onTheirWay: null }, []],
  ["a question followed by a reply not saved yet", [q("q1"), { ...a("a1"), pending: true, unsaved: true }], {}, []],
  ["a team chat", [q("q1")], { isTeamChat: true }, []],
];

describe("unansweredQuestions", () => {
  it.each(cases)("%s", (_label, messages, given, expected) => {
    expect([...unansweredQuestions(messages, { ...inputs, ...given })]).toEqual(expected);
  });
});
