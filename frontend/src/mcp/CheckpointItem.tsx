// One tool call the hub holds until a person approves or rejects it. Each item
// keeps its own reason, open state and resolution; once a resolution has
// succeeded both buttons stay disabled until the item leaves the list, so a
// second click cannot send a contrary decision.
import { Check, ShieldAlert, X } from "lucide-react";
import { useState } from "react";
import { Button, Input, cn, formatDateTime } from "../ui";
import { useResolveCheckpoint, type McpCheckpoint } from "./data";
import { maskSensitiveArgs } from "./mask";

export interface CheckpointItemProps {
  checkpoint: McpCheckpoint;
  accountId: string;
}

export function CheckpointItem({ checkpoint, accountId }: CheckpointItemProps) {
  const [reason, setReason] = useState("");
  const [open, setOpen] = useState(false);
  const resolve = useResolveCheckpoint(accountId);
  // judged when drawn, not by a timer
  const expired = Date.parse(checkpoint.expiresAt) < Date.now();
  const disabled = resolve.isPending || resolve.isSuccess || expired;

  const decide = (approved: boolean) => {
    resolve.mutate({
      checkpointId: checkpoint.id,
      approved,
      reason: reason.trim() || (approved ? "Approved" : "Rejected"),
    });
  };

  return (
    <li
      className="flex flex-col gap-2 rounded-lg border border-hs-border bg-hs-surface p-3"
      aria-label={`Checkpoint ${checkpoint.toolNamespace}`}
    >
      <div className="flex items-start gap-2">
        <div className="flex min-w-0 flex-1 flex-col gap-0.5">
          <div className="flex min-w-0 items-center gap-1.5 text-sm font-medium text-hs-text">
            <ShieldAlert aria-hidden="true" className="size-4 shrink-0 text-amber-500" />
            <span className="truncate">{checkpoint.toolNamespace}</span>
          </div>
          <div className="text-xs text-hs-text-muted">
            {`Agent: ${checkpoint.agentId.slice(0, 12)}... · Session: ${checkpoint.sessionId.slice(0, 8)}...`}
          </div>
          <div className="text-xs text-hs-text-muted">
            {`Created: ${formatDateTime(checkpoint.createdAt)} `}
            {expired ? (
              <span className="text-destructive">(expired)</span>
            ) : (
              `· Expires: ${formatDateTime(checkpoint.expiresAt)}`
            )}
          </div>
        </div>
        <Button variant="link" size="xs" onClick={() => setOpen((o) => !o)} aria-expanded={open}>
          {open ? "Collapse" : "Details"}
        </Button>
      </div>
      {open && (
        <div className="flex flex-col gap-1">
          <h4 className="text-xs font-semibold text-hs-text">Taint context</h4>
          <pre className="max-h-48 overflow-auto rounded-md bg-hs-surface-alt p-2 font-mono text-xs text-hs-text">
            {JSON.stringify(maskSensitiveArgs(checkpoint.taintContext), null, 2)}
          </pre>
        </div>
      )}
      <div className="flex items-center gap-2">
        <Input
          className="h-7 flex-1 text-xs md:text-xs"
          placeholder="Reason (optional)"
          value={reason}
          onChange={(e) => setReason(e.target.value)}
        />
        <Button
          size="sm"
          className="bg-hs-accent text-hs-accent-fg hover:bg-hs-accent-hover"
          disabled={disabled}
          onClick={() => decide(true)}
        >
          <Check aria-hidden="true" />
          Approve
        </Button>
        <Button size="sm" variant="destructive" disabled={disabled} onClick={() => decide(false)}>
          <X aria-hidden="true" />
          Reject
        </Button>
      </div>
      {resolve.isError && (
        <p role="alert" className={cn("text-xs text-destructive")}>
          {resolve.error?.message || "Resolution failed"}
        </p>
      )}
    </li>
  );
}
