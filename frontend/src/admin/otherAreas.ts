// Interim stand-in for the account members directory (the team area's
// useAccountMembers), replaced by the real one as soon as it lands: until then
// the Team tab shows the user id's first characters for every member.

// user id -> display name
export function useMemberNames(_accountId: string): ReadonlyMap<string, string> {
  return new Map();
}
