// One tool invocation in the conversation: its name and verdict, the masked
// arguments, and its outcome. While a call is held for approval or blocked,
// none of its content is drawn (not even hidden): only the notice. The hub's
// texts are drawn as plain text, never as markup.
import { CircleCheck, Plug, ShieldBan, TriangleAlert } from "lucide-react";
import { useTranslation } from "react-i18next";
import type { ToolCallResult } from "./client";
import { maskSensitiveArgs } from "./mask";
import { TaintBadge } from "./TaintBadge";

export interface ToolCallCardProps {
  toolName: string;
  inputArgs: Record<string, unknown>;
  result?: ToolCallResult;
  taintVerdict?: string;
  taintCategory?: string;
  taintMessage?: string;
  checkpointPending?: boolean;
  isLoading?: boolean;
}

export const BLOCKED_TEXT = "This tool invocation was blocked by compliance policy.";
export const AWAITING_TEXT = "Awaiting human oversight approval";
export const PASSED_TEXT = "Orvane inspection passed";

const itemText = (item: unknown): string | undefined => {
  const text = item !== null && typeof item === "object" ? (item as { text?: unknown }).text : undefined;
  return typeof text === "string" ? text : undefined;
};

const asJson = (value: unknown, indent?: number): string => JSON.stringify(value, null, indent) ?? String(value);

function Body({
  result,
  taintVerdict,
  taintMessage,
  checkpointPending,
  isLoading,
}: Omit<ToolCallCardProps, "toolName" | "inputArgs">) {
  const { t } = useTranslation();
  if (isLoading) return <p className="animate-pulse text-xs text-hs-text-muted">{t("common.loading")}</p>;
  if (checkpointPending) {
    return (
      <p className="flex items-center gap-1.5 text-xs font-medium text-amber-700 dark:text-amber-300">
        <TriangleAlert aria-hidden="true" className="size-3.5 text-hs-warning" />
        {AWAITING_TEXT}
      </p>
    );
  }
  if (taintVerdict === "BLOCK") {
    return (
      <p className="flex items-center gap-1.5 text-xs font-medium text-hs-danger">
        <ShieldBan aria-hidden="true" className="size-3.5" />
        {taintMessage || BLOCKED_TEXT}
      </p>
    );
  }
  if (!result) return null;
  return (
    <div className="flex flex-col gap-1">
      <div className="text-[10px] font-semibold tracking-wide text-hs-text-muted uppercase">Result</div>
      {result.isError ? (
        <div className="rounded-md border border-destructive/30 bg-destructive/10 p-2 text-xs whitespace-pre-wrap break-words text-destructive">
          {result.content.map((item) => itemText(item) ?? asJson(item)).join("")}
        </div>
      ) : (
        result.content.map((item, i) => {
          const text = itemText(item);
          return (
            <div
              key={i}
              className="max-h-60 overflow-auto rounded-md bg-hs-surface-alt p-2 font-mono text-xs whitespace-pre-wrap break-words text-hs-text"
            >
              {text ?? asJson(item, 2)}
            </div>
          );
        })
      )}
      {taintVerdict === "PASS" && (
        <p className="flex items-center gap-1.5 text-xs text-hs-accent">
          <CircleCheck aria-hidden="true" className="size-3.5" />
          {PASSED_TEXT}
        </p>
      )}
    </div>
  );
}

export function ToolCallCard({ toolName, inputArgs, ...rest }: ToolCallCardProps) {
  return (
    <div
      role="group"
      aria-label={`Tool call ${toolName}`}
      className="flex w-full max-w-[75%] flex-col gap-2 rounded-xl border border-hs-border bg-hs-surface p-3"
    >
      <div className="flex items-center gap-2 text-sm font-medium text-hs-text">
        <Plug aria-hidden="true" className="size-4 text-hs-text-muted" />
        <span className="min-w-0 truncate">{toolName}</span>
        {rest.taintVerdict && <TaintBadge verdict={rest.taintVerdict} category={rest.taintCategory} />}
      </div>
      <div className="flex flex-col gap-1">
        <div className="text-[10px] font-semibold tracking-wide text-hs-text-muted uppercase">Input</div>
        <pre className="max-h-32 overflow-auto rounded-md bg-hs-surface-alt p-2 font-mono text-xs text-hs-text">
          {JSON.stringify(maskSensitiveArgs(inputArgs), null, 2)}
        </pre>
      </div>
      <Body {...rest} />
    </div>
  );
}
