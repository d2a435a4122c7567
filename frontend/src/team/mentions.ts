// @-mentions: "@" followed by a double-quoted name or by a handle (a word
// character, then word characters, dots and hyphens). A member offers two
// handles, its lower-cased name and the lower-cased part of its e-mail before
// the "@"; a handle offered by one member maps to it, one offered by several
// members to nobody.
import type { AccountMember } from "./members";

export const MENTION_PATTERN = /@(?:"([^"]+)"|([A-Za-z0-9_][A-Za-z0-9_.-]*))/g;

export interface Mention {
  raw: string;
  handle: string;
  start: number;
  end: number;
  member: AccountMember | null;
}

export function buildHandleIndex(members: ReadonlyMap<string, AccountMember>): Map<string, AccountMember | null> {
  const offers = new Map<string, Map<string, AccountMember>>();
  const offer = (handle: string, member: AccountMember) => {
    if (handle === "") return;
    let by = offers.get(handle);
    if (!by) offers.set(handle, (by = new Map()));
    // the same member offering a handle twice (name and e-mail) is one offer
    by.set(member.userId, member);
  };
  for (const member of members.values()) {
    offer(member.name.toLowerCase(), member);
    const at = member.email.indexOf("@");
    offer((at === -1 ? member.email : member.email.slice(0, at)).toLowerCase(), member);
  }
  const index = new Map<string, AccountMember | null>();
  for (const [handle, by] of offers) index.set(handle, by.size === 1 ? [...by.values()][0] : null);
  return index;
}

export function parseMentions(text: string, members: ReadonlyMap<string, AccountMember>): Mention[] {
  const index = buildHandleIndex(members);
  const mentions: Mention[] = [];
  for (const m of text.matchAll(MENTION_PATTERN)) {
    const handle = m[1] ?? m[2];
    mentions.push({
      raw: m[0],
      handle,
      start: m.index,
      end: m.index + m[0].length,
      member: index.get(handle.toLowerCase()) ?? null,
    });
  }
  return mentions;
}

export function mentionsUser(text: string, userId: string, members: ReadonlyMap<string, AccountMember>): boolean {
  return parseMentions(text, members).some((m) => m.member?.userId === userId);
}
