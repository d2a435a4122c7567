// A project's members and the invitation by user id.
import { UserPlus, Users } from "lucide-react";
import { useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { Button, Input } from "../ui";
import { useAccountMembers, type AccountMember } from "../team";
import { useAddProjectMember, useProjectMembers, type ProjectRole } from "./data";
import { EmptyState, ErrorBox, Pill, messageOf } from "./pieces";

export function ProjectMembersTab({ projectId, accountId }: { projectId: string; accountId: string }) {
  const { t } = useTranslation();
  const members = useProjectMembers(projectId);
  // members are named from the project's account, as the team screens name them
  const { membersById } = useAccountMembers(accountId);
  const add = useAddProjectMember();
  const [userId, setUserId] = useState("");
  const [role, setRole] = useState<ProjectRole>("contributor");
  const [error, setError] = useState<string | null>(null);

  const disabled = userId.trim() === "" || add.isPending;

  const invite = async (e: FormEvent) => {
    e.preventDefault();
    if (disabled) return;
    setError(null);
    try {
      await add.mutateAsync({ projectId, userId: userId.trim(), role });
      setUserId("");
    } catch (err) {
      setError(messageOf(err, "Failed to invite member"));
    }
  };

  const list = members.data ?? [];

  return (
    <div className="flex flex-col gap-3">
      <form className="flex flex-wrap items-end gap-2" onSubmit={(e) => void invite(e)}>
        <label className="flex min-w-[16rem] flex-1 flex-col gap-1">
          <span className="text-xs font-medium text-hs-text-muted">User ID</span>
          <Input
            className="h-8 font-mono"
            placeholder="User UUID"
            value={userId}
            onChange={(e) => setUserId(e.target.value)}
          />
        </label>
        <select
          aria-label="Role"
          className="h-8 rounded-lg border border-input bg-transparent px-2 text-sm text-hs-text"
          value={role}
          onChange={(e) => setRole(e.target.value as ProjectRole)}
        >
          <option value="contributor">Contributor</option>
          <option value="viewer">Viewer</option>
        </select>
        <Button type="submit" size="sm" className="h-8" disabled={disabled}>
          <UserPlus aria-hidden="true" />
          {t("project.invite")}
        </Button>
      </form>
      {error && <ErrorBox>{error}</ErrorBox>}
      {members.isLoading ? (
        <p className="text-sm text-hs-text-muted">{t("common.loading")}</p>
      ) : list.length === 0 ? (
        <EmptyState icon={Users}>No members yet. Invite someone to collaborate.</EmptyState>
      ) : (
        <ul className="flex flex-col divide-y divide-hs-border-light rounded-lg border border-hs-border">
          {list.map((m) => (
            <li key={m.user_id} className="flex items-center justify-between gap-3 px-3 py-2">
              <MemberName member={membersById.get(m.user_id)} userId={m.user_id} />
              <Pill>{m.role}</Pill>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// The member's name and e-mail; the start of the id while the account's members
// are not known. The tooltip names the member (never the id).
function MemberName({ member, userId }: { member: AccountMember | undefined; userId: string }) {
  if (!member?.name) return <span className="font-mono text-sm text-hs-text">{`${userId.slice(0, 12)}...`}</span>;
  return (
    <span className="flex min-w-0 flex-col" title={member.email ? `${member.name} · ${member.email}` : member.name}>
      <span className="truncate text-sm text-hs-text">{member.name}</span>
      {member.email && <span className="truncate text-xs text-hs-text-muted">{member.email}</span>}
    </span>
  );
}
