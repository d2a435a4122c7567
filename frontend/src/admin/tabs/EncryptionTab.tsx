// The account's message encryption mode, its compliance key and the
// registered device keys.
import { useCallback, useEffect, useRef, useState } from "react";
import { Button, cn } from "../../ui";
import type { AdminTabProps } from "../tabProps";
import {
  fetchComplianceKeyInfo,
  fetchDeviceKeys,
  fetchEncryptionStatus,
  revokeDeviceKey,
  setEncryptionMode,
} from "../api";
import { AdminError } from "../errors";
import { useLatestLoads } from "../latest";
import type { ComplianceKeyInfo, DeviceKeyEntry, EncryptionStatus } from "../records";
import { gbDate, Loading, Panel, Table, Td, Th } from "../ui";

export const ENCRYPTION_MODE_LABELS: ReadonlyArray<{ mode: string; label: string; icon: string }> = [
  { mode: "rls_only", label: "Mode 1 — RLS Only", icon: "🔓" },
  { mode: "full_e2ee", label: "Mode 2 — Full E2EE", icon: "🔒" },
  { mode: "compliance_e2ee", label: "Mode 3 — Compliance E2EE", icon: "🔒🛡️" },
];

const modeEntry = (mode: string | undefined) =>
  ENCRYPTION_MODE_LABELS.find((m) => m.mode === mode) ?? ENCRYPTION_MODE_LABELS[0]!;

interface Loaded {
  status: EncryptionStatus;
  compliance: ComplianceKeyInfo | null;
  keys: DeviceKeyEntry[];
}

// The text of a failed load: the layer's own text, else the device key read's.
const loadFailure = (err: unknown, deviceKeyText: string) => (err instanceof AdminError ? err.message : deviceKeyText);

export function AdminEncryptionTab({ accountId }: AdminTabProps) {
  const [data, setData] = useState<Loaded | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const loads = useLatestLoads();
  const answered = useRef(false);

  // The three reads together; their results are taken only when all succeed
  // and no later load has started.
  const load = useCallback(async () => {
    const current = loads.begin();
    const [status, compliance, keys] = await Promise.all([
      fetchEncryptionStatus(accountId),
      fetchComplianceKeyInfo(accountId),
      fetchDeviceKeys(accountId),
    ]);
    if (!current()) return;
    if (!answered.current) {
      answered.current = true;
      performance.mark("hs:admin-encryption-answers");
    }
    setData({ status, compliance, keys });
  }, [accountId, loads]);

  // Read by the front-end benchmarks: the first load's start, its answers
  // taken, and the frame that shows them.
  useEffect(() => {
    performance.mark("hs:admin-encryption-start");
  }, []);
  const painted = useRef(false);
  useEffect(() => {
    if (data === null || painted.current) return;
    const frame = requestAnimationFrame(() => {
      painted.current = true;
      performance.mark("hs:admin-encryption-painted");
    });
    return () => cancelAnimationFrame(frame);
  }, [data]);

  useEffect(() => {
    let live = true;
    load()
      .catch((err: unknown) => live && setError(loadFailure(err, "Failed to load encryption data")))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [load]);

  // A change, then a reload: a refusal shows "Operation failed", a failed
  // reload the failing read's text.
  const change = async (action: () => Promise<void>, deviceKeyText: string) => {
    try {
      await action();
    } catch (err) {
      setError(err instanceof AdminError ? err.message : "Operation failed");
      return;
    }
    await load().catch((err: unknown) => setError(loadFailure(err, deviceKeyText)));
  };

  const chooseMode = (mode: string) => {
    setError(null);
    void change(() => setEncryptionMode(accountId, mode), "Failed to change mode");
  };
  const revoke = (key: DeviceKeyEntry) => void change(() => revokeDeviceKey(accountId, key.id), "Failed to revoke key");

  if (loading) return <Loading />;
  const current = modeEntry(data?.status.mode);
  const keys = data?.keys ?? [];
  return (
    <>
      <Panel>
        <h2 className="mb-3 text-sm font-semibold text-hs-text">Encryption Mode</h2>
        <div className="mb-3 flex items-center gap-3">
          <span className="text-3xl leading-none" aria-hidden="true">
            {current.icon}
          </span>
          <span className="text-base font-medium text-hs-text">{current.label}</span>
        </div>
        {error && (
          <div
            role="alert"
            className="mb-3 rounded-lg border border-hs-danger/30 bg-hs-danger-light px-3 py-2 text-xs text-hs-danger"
          >
            {error}
          </div>
        )}
        <div className="flex flex-wrap gap-2">
          {ENCRYPTION_MODE_LABELS.map((m) => {
            const isCurrent = data !== null && m.mode === current.mode;
            return (
              <Button
                key={m.mode}
                size="sm"
                variant={isCurrent ? "default" : "outline"}
                className={cn(isCurrent && "disabled:opacity-100")}
                disabled={isCurrent}
                aria-pressed={isCurrent}
                onClick={() => chooseMode(m.mode)}
              >
                {m.label}
              </Button>
            );
          })}
        </div>
      </Panel>

      <Panel>
        <h2 className="mb-3 text-sm font-semibold text-hs-text">Compliance Key</h2>
        {data?.compliance ? (
          <div className="flex flex-col gap-1.5 rounded-lg border border-hs-border bg-hs-surface-alt p-3 text-sm">
            <p className="flex flex-wrap items-baseline gap-2">
              <strong className="font-semibold">Fingerprint:</strong>
              <code className="font-mono text-xs break-all">{data.compliance.fingerprint}</code>
            </p>
            <p className="text-hs-text-muted">{`Provisioned: ${gbDate(data.compliance.createdAt)}`}</p>
            {data.compliance.rotatedAt && (
              <p className="text-hs-text-muted">{`Rotated: ${gbDate(data.compliance.rotatedAt)}`}</p>
            )}
            <p>
              Health:{" "}
              {data.compliance.healthStatus === "active" ? (
                <span className="font-medium text-green-700 dark:text-green-400">🟢 Active</span>
              ) : (
                <span className="font-medium text-amber-600 dark:text-amber-400">🟡 Warning</span>
              )}
            </p>
          </div>
        ) : (
          <p className="text-sm text-hs-text-muted">No compliance key provisioned. Provision from the desktop app.</p>
        )}
      </Panel>

      <Panel>
        <h2 className="mb-3 text-sm font-semibold text-hs-text">{`Device Keys (${keys.length})`}</h2>
        {keys.length === 0 ? (
          <p className="text-sm text-hs-text-muted">No device keys registered.</p>
        ) : (
          <Table>
            <thead>
              <tr>
                <Th>Device</Th>
                <Th>Platform</Th>
                <Th>Fingerprint</Th>
                <Th>Status</Th>
                <Th right>Actions</Th>
              </tr>
            </thead>
            <tbody>
              {keys.map((k) => (
                <tr key={k.id}>
                  <Td className="font-mono text-xs">{`${k.deviceId.slice(0, 10)}…`}</Td>
                  <Td>{k.platform}</Td>
                  <Td className="max-w-56 truncate font-mono text-xs">{k.fingerprint}</Td>
                  <Td>
                    {k.revokedAt ? (
                      <span className="rounded-full bg-red-100 px-2 py-0.5 text-[11px] font-medium text-red-700 dark:bg-red-950 dark:text-red-300">
                        Revoked
                      </span>
                    ) : (
                      <span className="rounded-full bg-green-100 px-2 py-0.5 text-[11px] font-medium text-green-700 dark:bg-green-950 dark:text-green-300">
                        Active
                      </span>
                    )}
                  </Td>
                  <Td right>
                    {!k.revokedAt && (
                      <button
                        type="button"
                        className="text-xs font-medium text-hs-text-muted hover:text-hs-danger"
                        onClick={() => revoke(k)}
                      >
                        Revoke
                      </button>
                    )}
                  </Td>
                </tr>
              ))}
            </tbody>
          </Table>
        )}
      </Panel>
    </>
  );
}
