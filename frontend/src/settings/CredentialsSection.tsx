// The three credentials kept in the operating system's credential store. A
// stored value is never shown or logged: the get command only tells whether
// one is there.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../bridge";
import { Button, Input } from "../ui";
import { Card } from "./Card";
import { CREDENTIAL_ROWS, MASKED_VALUE, type CredentialRow } from "./constants";

// The message of a failed save, for the console (an AppError is a plain object).
const failureOf = (err: unknown) => (err instanceof Error ? err.message : err);

// The same as the editor shows it: the refusal's own message where it has one.
function failureText(err: unknown): string {
  const failure = failureOf(err);
  if (typeof failure === "string") return failure;
  const message = (failure as { message?: unknown } | null)?.message;
  return typeof message === "string" ? message : String(failure);
}

export function CredentialsSection() {
  const [set, setSet] = useState<ReadonlySet<string>>(new Set());
  const [editing, setEditing] = useState<string | null>(null);
  const [value, setValue] = useState("");
  const [saving, setSaving] = useState(false);
  // why the last save of the open editor failed
  const [failure, setFailure] = useState<string | null>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    for (const row of CREDENTIAL_ROWS) {
      invoke<string | null>(row.getCmd).then(
        (stored) => {
          if (live.current && typeof stored === "string" && stored !== "") {
            setSet((prev) => new Set(prev).add(row.setCmd));
          }
        },
        () => undefined,
      );
    }
    return () => {
      live.current = false;
    };
  }, []);

  const mark = (row: CredentialRow, isSet: boolean) =>
    setSet((prev) => {
      const next = new Set(prev);
      if (isSet) next.add(row.setCmd);
      else next.delete(row.setCmd);
      return next;
    });

  const open = (row: CredentialRow) => {
    setEditing(row.setCmd);
    setValue("");
    setFailure(null);
  };
  const close = () => {
    setEditing(null);
    setValue("");
    setFailure(null);
  };

  const save = async (row: CredentialRow) => {
    const trimmed = value.trim();
    if (trimmed === "" || saving) return;
    setSaving(true);
    setFailure(null);
    try {
      await invoke(row.setCmd, { [row.setArg]: trimmed });
      if (!live.current) return;
      mark(row, true);
      close();
    } catch (err) {
      console.error("Failed to save credential:", failureOf(err));
      if (live.current) setFailure(failureText(err));
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const remove = (row: CredentialRow) => {
    invoke(row.deleteCmd).then(
      () => live.current && mark(row, false),
      () => undefined,
    );
  };

  return (
    <Card title="Credentials">
      <p className="mb-4 text-xs text-hs-text-muted">
        Stored securely in your OS keychain. Never sent to HeathStall servers.
      </p>
      <ul className="divide-y divide-hs-border-light">
        {CREDENTIAL_ROWS.map((row) => {
          const isSet = set.has(row.setCmd);
          const id = `credential-${row.setArg}-${row.setCmd}`;
          return (
            <li key={row.setCmd} className="flex min-h-11 items-center gap-3 py-2 text-sm">
              <span id={id} className="w-44 shrink-0 font-medium text-hs-text">
                {row.label}
              </span>
              {editing === row.setCmd ? (
                <form
                  className="flex min-w-0 flex-1 flex-wrap items-center gap-2"
                  onSubmit={(e) => {
                    e.preventDefault();
                    void save(row);
                  }}
                >
                  <Input
                    type="password"
                    aria-labelledby={id}
                    placeholder="Paste token…"
                    autoFocus
                    autoComplete="off"
                    value={value}
                    onChange={(e) => setValue(e.target.value)}
                    aria-invalid={failure !== null || undefined}
                    aria-describedby={failure !== null ? `${id}-failure` : undefined}
                    className="h-8 min-w-32 flex-1"
                  />
                  <Button
                    type="submit"
                    size="sm"
                    className="bg-hs-accent text-hs-accent-fg hover:bg-hs-accent-hover"
                    disabled={saving || value.trim() === ""}
                  >
                    Save
                  </Button>
                  <Button type="button" size="sm" variant="outline" onClick={close}>
                    Cancel
                  </Button>
                  {failure !== null && (
                    <p id={`${id}-failure`} role="alert" className="basis-full text-xs text-hs-danger">
                      {`Failed to save credential: ${failure}`}
                    </p>
                  )}
                </form>
              ) : (
                <>
                  <span
                    className={isSet ? "flex-1 font-mono tracking-widest text-hs-text" : "flex-1 text-hs-text-muted"}
                  >
                    {isSet ? MASKED_VALUE : "Not set"}
                  </span>
                  <button
                    type="button"
                    className="text-xs font-medium text-hs-accent hover:underline"
                    onClick={() => open(row)}
                    aria-describedby={id}
                  >
                    {isSet ? "Update" : "Set"}
                  </button>
                  {isSet && (
                    <button
                      type="button"
                      className="text-xs font-medium text-hs-danger hover:underline"
                      onClick={() => remove(row)}
                      aria-describedby={id}
                    >
                      Remove
                    </button>
                  )}
                </>
              )}
            </li>
          );
        })}
      </ul>
    </Card>
  );
}
