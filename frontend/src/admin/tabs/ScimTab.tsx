// The account's SCIM provisioning endpoint and its bearer token's rotation.
// A new token lives only in this tab's state: shown once, hidden after 60 s,
// after a successful copy or when the tab goes. It is never logged, never a
// query key, and the rotation's result is dropped from the mutation cache as
// soon as the tab holds it.
import { ClipboardCopy, Key } from "lucide-react";
import { useEffect, useState } from "react";
import { copyWithRetention } from "../../files";
import { Button } from "../../ui";
import type { AdminTabProps } from "../tabProps";
import { shownText } from "../errors";
import { useRotateScimToken, useScimConfig } from "../queries";
import { CardHeader, EmptyState, ErrorBanner, gbDate, Loading, Panel } from "../ui";

export const TOKEN_SHOWN_SECONDS = 60;
const CLIPBOARD_SECONDS = 300;
const COPIED_LABEL_MS = 2000;

function Row({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="grid grid-cols-[8rem_1fr] items-center gap-3 py-1.5 text-sm">
      <dt className="text-hs-text-muted">{label}</dt>
      <dd className="min-w-0 text-hs-text">{children}</dd>
    </div>
  );
}

// A revealed token is the account's: another account starts the tab afresh.
export function AdminScimTab({ accountId }: AdminTabProps) {
  return <ScimOfAccount key={accountId} accountId={accountId} />;
}

function ScimOfAccount({ accountId }: AdminTabProps) {
  const config = useScimConfig(accountId);
  const rotation = useRotateScimToken(accountId);
  const [token, setToken] = useState<string | null>(null);
  const [secondsLeft, setSecondsLeft] = useState(0);
  const [copiedNote, setCopiedNote] = useState(false);
  const [urlCopied, setUrlCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // The revealed token's countdown: one second at a time, hidden at 0.
  useEffect(() => {
    if (token === null) return;
    if (secondsLeft <= 0) {
      setToken(null);
      return;
    }
    const timer = setTimeout(() => setSecondsLeft((s) => s - 1), 1000);
    return () => clearTimeout(timer);
  }, [token, secondsLeft]);

  useEffect(() => {
    if (!urlCopied) return;
    const timer = setTimeout(() => setUrlCopied(false), COPIED_LABEL_MS);
    return () => clearTimeout(timer);
  }, [urlCopied]);

  const rotate = () => {
    rotation.mutate(undefined, {
      onSuccess: (result) => {
        setCopiedNote(false);
        setSecondsLeft(TOKEN_SHOWN_SECONDS);
        setToken(result.token);
        rotation.reset();
      },
      onError: (err) => setError(shownText(err, "Operation failed")),
    });
  };

  const copyToken = async () => {
    if (token === null) return;
    if (await copyWithRetention(token, CLIPBOARD_SECONDS)) {
      setCopiedNote(true);
      setToken(null);
    }
  };

  const copyUrl = async (url: string) => {
    if (await copyWithRetention(url, CLIPBOARD_SECONDS)) setUrlCopied(true);
  };

  if (config.isLoading) return <Loading fixed />;
  const scim = config.data;
  if (!scim) return <EmptyState icon={Key}>SCIM is not provisioned for this account.</EmptyState>;
  return (
    <>
      {error && <ErrorBanner>{error}</ErrorBanner>}
      <Panel>
        <dl>
          <Row label="Endpoint URL">
            <div className="flex items-center gap-2">
              <code
                className="min-w-0 flex-1 truncate rounded-md bg-hs-surface-alt px-2 py-1 font-mono text-xs"
                title={scim.endpointUrl}
              >
                {scim.endpointUrl}
              </code>
              <Button variant="outline" size="sm" onClick={() => void copyUrl(scim.endpointUrl)}>
                <ClipboardCopy aria-hidden="true" />
                {urlCopied ? "Copied" : "Copy"}
              </Button>
            </div>
          </Row>
          <Row label="Status">{scim.enabled ? "Enabled" : "Disabled"}</Row>
          <Row label="Created">{scim.createdAt ? gbDate(scim.createdAt) : "N/A"}</Row>
          <Row label="Last updated">{scim.updatedAt ? gbDate(scim.updatedAt) : "Never"}</Row>
        </dl>
      </Panel>
      <Panel>
        <CardHeader title="Token rotation" />
        {token === null ? (
          <div className="flex flex-col items-start gap-2">
            <Button variant="outline" size="sm" disabled={rotation.isPending} onClick={rotate}>
              <Key aria-hidden="true" />
              {rotation.isPending ? "Rotating..." : "Rotate token"}
            </Button>
            {copiedNote && (
              <p className="text-xs text-hs-text-muted">
                Token copied and cleared. Rotate again to reveal a new token.
              </p>
            )}
          </div>
        ) : (
          <div className="flex flex-col gap-2">
            <p className="text-sm font-medium text-hs-warning">{`New token — copy it now. Auto-clearing in ${secondsLeft}s.`}</p>
            <code className="rounded-md border border-hs-border bg-hs-surface-alt px-2 py-1.5 font-mono text-xs break-all">
              {token}
            </code>
            <div>
              <Button variant="outline" size="sm" onClick={() => void copyToken()}>
                <ClipboardCopy aria-hidden="true" />
                Copy
              </Button>
            </div>
          </div>
        )}
      </Panel>
    </>
  );
}
