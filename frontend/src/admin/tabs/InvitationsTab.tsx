// Bulk invitation by CSV (previewed by the web application before sending)
// and the account's invitations with resend and cancel.
import { CircleCheck, CircleX, Mail, Upload } from "lucide-react";
import { Fragment, useRef, useState } from "react";
import { Button } from "../../ui";
import type { AdminTabProps } from "../tabProps";
import { previewBulkInvite, sendBulkInvite } from "../api";
import { shownText } from "../errors";
import { useCancelInvitation, useInvitationStatus, useResendInvitation } from "../queries";
import type { BulkInvitePreviewRow, BulkInviteResult } from "../records";
import {
  Badge,
  CardHeader,
  EmptyState,
  ErrorBanner,
  gbDate,
  Loading,
  Panel,
  Table,
  Td,
  Th,
  type BadgeTone,
} from "../ui";

function BulkInvite({ accountId }: AdminTabProps) {
  const input = useRef<HTMLInputElement>(null);
  const [file, setFile] = useState<File | null>(null);
  const [preview, setPreview] = useState<BulkInvitePreviewRow[] | null>(null);
  const [result, setResult] = useState<BulkInviteResult | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const choose = (chosen: File | undefined) => {
    if (input.current) input.current.value = "";
    if (!chosen) return;
    setFile(chosen);
    setPreview(null);
    setResult(null);
    setError(null);
  };

  const runPreview = async () => {
    if (!file) return;
    setBusy(true);
    setError(null);
    try {
      setPreview(await previewBulkInvite(accountId, file));
    } catch (err) {
      setError(shownText(err, "Preview failed"));
    } finally {
      setBusy(false);
    }
  };

  const send = async () => {
    if (!file) return;
    setBusy(true);
    setError(null);
    try {
      setResult(await sendBulkInvite(accountId, file));
      setPreview(null);
      setFile(null);
    } catch (err) {
      setError(shownText(err, "Bulk invite failed"));
    } finally {
      setBusy(false);
    }
  };

  const valid = preview?.filter((r) => r.status === "valid").length ?? 0;
  return (
    <Panel>
      <CardHeader icon={Upload} title="Bulk invite via CSV" />
      <p className="mb-3 text-xs text-hs-text-muted">
        Upload a CSV with columns: email, display_name, role. Maximum 1 MB.
      </p>
      <input
        ref={input}
        type="file"
        accept=".csv,text/csv"
        className="hidden"
        aria-label="CSV file"
        tabIndex={-1}
        onChange={(e) => choose(e.target.files?.[0])}
      />
      <div className="flex flex-wrap items-center gap-2">
        <Button variant="outline" size="sm" disabled={busy} onClick={() => input.current?.click()}>
          <Upload aria-hidden="true" />
          <span className="max-w-64 truncate">{file ? file.name : "Select CSV"}</span>
        </Button>
        {file && !preview && (
          <Button
            size="sm"
            className="bg-hs-accent text-hs-accent-fg hover:bg-hs-accent-hover"
            disabled={busy}
            onClick={() => void runPreview()}
          >
            {busy ? "Validating…" : "Preview"}
          </Button>
        )}
        {file && (
          <button
            type="button"
            className="text-xs font-medium text-hs-text-muted hover:text-hs-text hover:underline"
            onClick={() => {
              setFile(null);
              setPreview(null);
              setResult(null);
            }}
          >
            Clear
          </button>
        )}
      </div>
      {error && (
        <div className="mt-3">
          <ErrorBanner>{error}</ErrorBanner>
        </div>
      )}
      {preview && preview.length > 0 && (
        <div className="mt-3 flex flex-col gap-3">
          <Table className="max-h-48 overflow-y-auto">
            <thead>
              <tr>
                <Th>Email</Th>
                <Th>Name</Th>
                <Th>Role</Th>
                <Th>Status</Th>
              </tr>
            </thead>
            <tbody>
              {preview.map((r, i) => (
                <tr key={`${r.email}-${i}`}>
                  <Td className="font-mono text-xs">{r.email}</Td>
                  <Td>{r.displayName}</Td>
                  <Td>{r.role}</Td>
                  <Td>
                    {r.status === "valid" ? (
                      <CircleCheck className="size-4 text-hs-accent" aria-label="valid" />
                    ) : (
                      <span className="inline-flex items-center gap-1 text-xs text-hs-danger">
                        <CircleX className="size-4 shrink-0" aria-hidden="true" />
                        {r.reason || r.status}
                      </span>
                    )}
                  </Td>
                </tr>
              ))}
            </tbody>
          </Table>
          <div className="flex items-center gap-3">
            <Button
              size="sm"
              className="bg-hs-accent text-hs-accent-fg hover:bg-hs-accent-hover"
              disabled={busy || valid === 0}
              onClick={() => void send()}
            >
              {busy ? "Sending…" : `Send ${valid} invitations`}
            </Button>
            <button
              type="button"
              className="text-xs font-medium text-hs-text-muted hover:text-hs-text hover:underline"
              onClick={() => setPreview(null)}
            >
              Cancel
            </button>
          </div>
        </div>
      )}
      {result && (
        <p
          role="status"
          className="mt-3 inline-flex items-center gap-1.5 rounded-lg bg-hs-accent-light px-3 py-2 text-sm text-hs-accent"
        >
          <CircleCheck className="size-4" aria-hidden="true" />
          {`${result.issued} invited · ${result.skipped} skipped · ${result.failed} failed`}
        </p>
      )}
    </Panel>
  );
}

const statusTone = (status: string): BadgeTone =>
  status === "expired" ? "destructive" : status === "pending" ? "amber" : "muted";

function InvitationList({ accountId }: AdminTabProps) {
  const invitations = useInvitationStatus(accountId);
  const resend = useResendInvitation();
  const cancel = useCancelInvitation();
  const [error, setError] = useState<string | null>(null);
  const onError = (fallback: string) => ({ onError: (err: unknown) => setError(shownText(err, fallback)) });

  if (invitations.isLoading) return <Loading fixed />;
  const list = invitations.data ?? [];
  return (
    <div className="flex flex-col gap-3">
      {error && <ErrorBanner>{error}</ErrorBanner>}
      {list.length === 0 ? (
        <EmptyState icon={Mail}>No invitations found.</EmptyState>
      ) : (
        <Table>
          <thead>
            <tr>
              <Th>Email</Th>
              <Th>Role</Th>
              <Th>Status</Th>
              <Th>Created</Th>
              <Th right>Actions</Th>
            </tr>
          </thead>
          <tbody>
            {list.map((inv) => (
              <tr key={inv.id}>
                <Td>{inv.email}</Td>
                <Td className="capitalize">{inv.role}</Td>
                <Td>
                  <Badge tone={statusTone(inv.status)}>{inv.status}</Badge>
                </Td>
                <Td className="text-hs-text-muted">{gbDate(inv.createdAt)}</Td>
                <Td right>
                  {inv.status === "expired" && (
                    <Button
                      variant="outline"
                      size="xs"
                      disabled={resend.isPending}
                      onClick={() =>
                        resend.mutate({ invitationId: inv.id, accountId }, onError("Failed to resend invitation"))
                      }
                    >
                      Resend
                    </Button>
                  )}
                  {inv.status === "pending" && (
                    <Button
                      variant="destructive"
                      size="xs"
                      disabled={cancel.isPending}
                      onClick={() =>
                        cancel.mutate({ invitationId: inv.id, accountId }, onError("Failed to cancel invitation"))
                      }
                    >
                      Cancel
                    </Button>
                  )}
                </Td>
              </tr>
            ))}
          </tbody>
        </Table>
      )}
    </div>
  );
}

// A chosen file, its preview and the texts shown belong to one account:
// another account starts the tab afresh (a CSV previewed for one is never
// sent to the other).
export function AdminInvitationsTab({ accountId }: AdminTabProps) {
  return (
    <Fragment key={accountId}>
      <BulkInvite accountId={accountId} />
      <InvitationList accountId={accountId} />
    </Fragment>
  );
}
