// The account's members and their roles, with an invitation form.
import { UserPlus } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button, Input } from "../../ui";
import type { AdminTabProps } from "../tabProps";
import { changeMemberRole, fetchTeamMembers, inviteMember, removeMember, suspendMember } from "../api";
import { shownText } from "../errors";
import { useLatestLoads } from "../latest";
import { useAccountMembers } from "../../team";
import type { TeamMember } from "../records";
import { ErrorBanner, Loading, Panel, Table, Td, Th } from "../ui";

// Non-blank characters without an at sign, one at sign, and a dot after it.
export const EMAIL_SHAPE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

const INVITE_ROLES = [
  { value: "member", label: "Member" },
  { value: "manager", label: "Manager" },
  { value: "viewer", label: "Viewer" },
];

const ROLE_CHOICES = [
  { value: "manager", label: "Manager" },
  { value: "member", label: "Member" },
  { value: "viewer", label: "Viewer" },
];

const SELECT =
  "h-8 rounded-lg border border-input bg-background px-2 text-sm text-hs-text outline-none focus-visible:border-ring " +
  "focus-visible:ring-3 focus-visible:ring-ring/50 dark:bg-input/30";

export function AdminTeamTab({ accountId }: AdminTabProps) {
  const { t } = useTranslation();
  const { membersById } = useAccountMembers(accountId);
  const [members, setMembers] = useState<TeamMember[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [email, setEmail] = useState("");
  const [role, setRole] = useState("member");
  const [sending, setSending] = useState(false);
  const [formError, setFormError] = useState<string | null>(null);
  const [sent, setSent] = useState(false);
  const loads = useLatestLoads();

  // Loads the list; an answer counts only when no later load has started.
  const load = useCallback(async () => {
    const current = loads.begin();
    const list = await fetchTeamMembers(accountId);
    if (current()) setMembers(list);
  }, [accountId, loads]);

  useEffect(() => {
    let live = true;
    load()
      .catch(() => live && setError("Failed to load team members"))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [load]);

  const invite = async () => {
    const address = email.trim();
    if (address === "" || sending) return;
    if (!EMAIL_SHAPE.test(address)) {
      setFormError("Please enter a valid email address");
      return;
    }
    setSending(true);
    setFormError(null);
    setSent(false);
    try {
      await inviteMember(accountId, address, role);
      setSent(true);
      setEmail("");
      await load();
    } catch (err) {
      setFormError(shownText(err, "Failed to send invitation"));
    } finally {
      setSending(false);
    }
  };

  // A member action, then a reload; a refusal shows "Operation failed", a
  // failed reload the action's own text.
  const act = async (action: () => Promise<void>, failure: string) => {
    try {
      await action();
    } catch (err) {
      setError(shownText(err, failure));
      return;
    }
    await load().catch(() => setError(failure));
  };

  const nameOf = (m: TeamMember) => membersById.get(m.userId)?.name || "";

  if (loading) return <Loading />;
  return (
    <>
      <h2 className="text-base font-semibold text-hs-text">{t("admin.team")}</h2>
      {error && <ErrorBanner>{error}</ErrorBanner>}
      <Panel>
        <form
          className="flex flex-wrap items-end gap-3"
          onSubmit={(e) => {
            e.preventDefault();
            void invite();
          }}
        >
          <label className="flex min-w-56 flex-1 flex-col gap-1 text-xs font-medium text-hs-text-muted">
            Email address
            <Input
              type="email"
              placeholder="colleague@example.com"
              value={email}
              onChange={(e) => setEmail(e.target.value)}
            />
          </label>
          <label className="flex flex-col gap-1 text-xs font-medium text-hs-text-muted">
            Role
            <select className={SELECT} value={role} onChange={(e) => setRole(e.target.value)}>
              {INVITE_ROLES.map((r) => (
                <option key={r.value} value={r.value}>
                  {r.label}
                </option>
              ))}
            </select>
          </label>
          <Button
            type="submit"
            className="bg-hs-accent text-hs-accent-fg hover:bg-hs-accent-hover"
            disabled={sending || email.trim() === ""}
          >
            <UserPlus aria-hidden="true" />
            {sending ? "Sending..." : "Invite"}
          </Button>
        </form>
        {formError && <p className="mt-2 text-xs text-hs-danger">{formError}</p>}
        {sent && <p className="mt-2 text-xs text-green-700 dark:text-green-400">Invitation sent successfully.</p>}
      </Panel>
      {members.length === 0 ? (
        <p className="py-6 text-center text-sm text-hs-text-muted">No members found.</p>
      ) : (
        <Table>
          <thead>
            <tr>
              <Th>User</Th>
              <Th>Role</Th>
              <Th right>Actions</Th>
            </tr>
          </thead>
          <tbody>
            {members.map((m) => {
              const name = nameOf(m);
              const short = name || m.userId.slice(0, 8);
              return (
                <tr key={m.userId}>
                  <Td>{name ? name : <span className="font-mono text-xs">{`${m.userId.slice(0, 12)}…`}</span>}</Td>
                  <Td>
                    {m.role === "owner" ? (
                      <span className="text-sm font-medium">Owner</span>
                    ) : (
                      <select
                        aria-label={`Role of ${short}`}
                        className={SELECT}
                        value={m.role}
                        onChange={(e) => {
                          const next = e.target.value;
                          void act(() => changeMemberRole(accountId, m.userId, next), "Failed to change role");
                        }}
                      >
                        {ROLE_CHOICES.map((r) => (
                          <option key={r.value} value={r.value}>
                            {r.label}
                          </option>
                        ))}
                      </select>
                    )}
                  </Td>
                  <Td right>
                    {m.role !== "owner" && (
                      <span className="inline-flex gap-3">
                        <button
                          type="button"
                          className="text-xs font-medium text-hs-text-muted hover:text-hs-warning"
                          onClick={() => {
                            if (window.confirm(`Suspend user ${short}…? They will lose access until reinstated.`)) {
                              void act(() => suspendMember(accountId, m.userId), "Failed to suspend member");
                            }
                          }}
                        >
                          Suspend
                        </button>
                        <button
                          type="button"
                          className="text-xs font-medium text-hs-text-muted hover:text-hs-danger"
                          onClick={() => {
                            if (window.confirm(`Remove user ${short}…? This action cannot be undone.`)) {
                              void act(() => removeMember(accountId, m.userId), "Failed to remove member");
                            }
                          }}
                        >
                          Remove
                        </button>
                      </span>
                    )}
                  </Td>
                </tr>
              );
            })}
          </tbody>
        </Table>
      )}
    </>
  );
}
