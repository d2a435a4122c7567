// A project's team chats and the form that starts one with chosen members.
// A "Start" that fails part-way keeps the chat it made and the members it
// added: pressing it again retries only what failed.
import { Plus } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { NAVIGATE_EVENT, useUiStore } from "../shared";
import { Button, Input, cn } from "../ui";
import { useCreateProjectChat, useProjectChats, useProjectMembers } from "./data";
import { EmptyState, ErrorBox, messageOf } from "./pieces";
import { useAccountMembers, useAddChatMember } from "../team";

// Day/month/year, as in the United Kingdom.
const DAY = new Intl.DateTimeFormat("en-GB", { day: "2-digit", month: "2-digit", year: "numeric" });

function dayOf(value: string | null | undefined): string {
  const ms = value ? Date.parse(value) : Number.NaN;
  return Number.isNaN(ms) ? "" : DAY.format(ms);
}

function openChat(chatId: string) {
  useUiStore.getState().setActiveChat(chatId);
  window.dispatchEvent(new CustomEvent(NAVIGATE_EVENT, { detail: "team-chat" }));
}

interface StartChatFormProps {
  projectId: string;
  accountId: string;
  // the project's members, undefined until they have loaded
  initialSelection: string[] | undefined;
  createChat: ReturnType<typeof useCreateProjectChat>;
  onClose: () => void;
}

function StartChatForm({ projectId, accountId, initialSelection, createChat, onClose }: StartChatFormProps) {
  const accountMembers = useAccountMembers(accountId);
  const { membersById } = accountMembers;
  const addMember = useAddChatMember();
  const [title, setTitle] = useState("");
  const [selected, setSelected] = useState<Set<string>>(() => new Set());
  // The project's members who are active members of the account are chosen
  // at first, once both lists have loaded (also after the form opened). A
  // project member who has left the account or is suspended cannot be added
  // to a chat: listed apart, never chosen.
  const directoryLoaded = !accountMembers.isLoading && !accountMembers.error;
  const unaddable = useMemo(
    () => (directoryLoaded && initialSelection ? initialSelection.filter((userId) => !membersById.has(userId)) : []),
    [directoryLoaded, initialSelection, membersById],
  );
  const seeded = useRef(false);
  useEffect(() => {
    if (seeded.current || initialSelection === undefined || !directoryLoaded) return;
    seeded.current = true;
    setSelected((prev) => new Set([...prev, ...initialSelection.filter((userId) => membersById.has(userId))]));
  }, [initialSelection, directoryLoaded, membersById]);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // What this form has made so far: the chat, and the members added to it.
  const made = useRef<{ chatId: string | null; added: Set<string> }>({ chatId: null, added: new Set() });
  const busy = useRef(false);
  const titleRef = useRef<HTMLInputElement>(null);
  useEffect(() => titleRef.current?.focus(), []);

  const toggle = (userId: string) =>
    setSelected((prev) => {
      const next = new Set(prev);
      if (next.has(userId)) next.delete(userId);
      else next.add(userId);
      return next;
    });

  const start = async () => {
    if (busy.current || title.trim() === "") return;
    busy.current = true;
    setRunning(true);
    setError(null);
    try {
      if (!made.current.chatId) {
        const chat = await createChat.mutateAsync({ accountId, projectId, title: title.trim() });
        made.current.chatId = chat.id;
      }
      const chatId = made.current.chatId;
      const toAdd = [...selected].filter((userId) => !made.current.added.has(userId));
      const results = await Promise.allSettled(
        toAdd.map((userId) => addMember.mutateAsync({ chatId, userId, role: "contributor" })),
      );
      results.forEach((r, i) => {
        if (r.status === "fulfilled") made.current.added.add(toAdd[i]);
      });
      const failed = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
      if (failed) throw failed.reason;
      onClose();
      openChat(chatId);
    } catch (err) {
      setError(messageOf(err, "Failed to start chat"));
    } finally {
      busy.current = false;
      setRunning(false);
    }
  };

  const members = [...membersById.values()];

  return (
    <div className="flex flex-col gap-2 rounded-lg border border-hs-border p-3">
      <Input
        ref={titleRef}
        className="h-8"
        placeholder="Chat title…"
        value={title}
        onChange={(e) => setTitle(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            void start();
          }
        }}
      />
      <ul aria-label="Members" className="flex max-h-48 flex-col gap-0.5 overflow-auto">
        {members.map((m) => {
          const on = selected.has(m.userId);
          return (
            <li key={m.userId}>
              <button
                type="button"
                aria-pressed={on}
                onClick={() => toggle(m.userId)}
                className={cn(
                  "flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm transition-colors",
                  on ? "bg-hs-accent/10 text-hs-text" : "text-hs-text hover:bg-hs-surface-hover",
                )}
              >
                <span
                  aria-hidden="true"
                  className={cn(
                    "flex size-4 shrink-0 items-center justify-center rounded border text-[10px] leading-none",
                    on ? "border-hs-accent bg-hs-accent text-hs-accent-fg" : "border-hs-border",
                  )}
                >
                  {on ? "✓" : ""}
                </span>
                <span className="truncate">{m.name || m.userId.slice(0, 8)}</span>
              </button>
            </li>
          );
        })}
      </ul>
      {unaddable.length > 0 && (
        <p role="note" className="text-xs text-hs-text-muted">
          {/* by their ids as the Members tab shows them: the account's directory no longer names them */}
          {`Not active in the account, so not added: ${unaddable.map((userId) => `${userId.slice(0, 12)}...`).join(", ")}`}
        </p>
      )}
      {error && <ErrorBox>{error}</ErrorBox>}
      <div className="flex gap-2">
        <Button size="sm" disabled={title.trim() === "" || running} onClick={() => void start()}>
          Start
        </Button>
        <Button size="sm" variant="ghost" onClick={onClose}>
          Cancel
        </Button>
      </div>
    </div>
  );
}

export function ProjectChatsTab({ projectId, accountId }: { projectId: string; accountId: string }) {
  const { t } = useTranslation();
  const chats = useProjectChats(projectId);
  const projectMembers = useProjectMembers(projectId);
  const createChat = useCreateProjectChat();
  const [formOpen, setFormOpen] = useState(false);

  const list = chats.data ?? [];
  const memberIds = useMemo(() => projectMembers.data?.map((m) => m.user_id), [projectMembers.data]);

  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center justify-between">
        <h3 className="text-sm font-semibold text-hs-text">Project Chats</h3>
        <Button variant="outline" size="sm" disabled={createChat.isPending} onClick={() => setFormOpen(true)}>
          <Plus aria-hidden="true" />
          Start team chat
        </Button>
      </div>
      {formOpen && (
        <StartChatForm
          projectId={projectId}
          accountId={accountId}
          initialSelection={memberIds}
          createChat={createChat}
          onClose={() => setFormOpen(false)}
        />
      )}
      {chats.isLoading ? (
        <p className="text-sm text-hs-text-muted">{t("common.loading")}</p>
      ) : list.length === 0 ? (
        <EmptyState>No project chats yet.</EmptyState>
      ) : (
        <ul className="flex flex-col divide-y divide-hs-border-light rounded-lg border border-hs-border">
          {list.map((c) => (
            <li key={c.id}>
              <button
                type="button"
                onClick={() => openChat(c.id)}
                className="flex w-full items-center justify-between gap-3 px-3 py-2 text-left hover:bg-hs-surface-hover"
              >
                <span className="truncate text-sm text-hs-text">{c.title}</span>
                <span className="shrink-0 text-xs text-hs-text-muted">{dayOf(c.updated_at ?? c.created_at)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
