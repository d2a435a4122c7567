import { Suspense } from "react";
import { AdminPanel } from "../../admin";
import type { Permissions } from "../../auth";

function Centred({ children, danger }: { children: string; danger?: boolean }) {
  return (
    <div
      className={`flex h-full items-center justify-center p-6 text-sm ${danger ? "text-destructive" : "text-hs-text-muted"}`}
    >
      {children}
    </div>
  );
}

// The admin panel for owners and managers, and for holders of "desktop.admin.panel".
export function AdminGate({ role, permissions }: { role: string | null; permissions: Permissions }) {
  const privileged = role === "owner" || role === "manager";
  if (!privileged && permissions.isLoading) return <Centred>Loading…</Centred>;
  if (!privileged && permissions.error) {
    return <Centred danger>{`Failed to load permissions: ${permissions.error.message}`}</Centred>;
  }
  if (privileged || permissions.has("desktop.admin.panel")) {
    return (
      <Suspense fallback={<Centred>Loading…</Centred>}>
        <AdminPanel />
      </Suspense>
    );
  }
  return <Centred>Access denied — requires admin or owner role</Centred>;
}
