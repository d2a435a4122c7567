// Writing a new skill: name, description, system prompt, and optionally the
// provider and model it prefers; account administrators may share it with
// the whole account.
import { useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { useUiStore } from "../shared";
import { useAuth } from "../auth";
import { useTenantProviders } from "../providers";
import { Button, Input, Textarea } from "../ui";
import { useCreateSkill } from "./data";

export interface SkillEditorProps {
  onDone: () => void;
}

const SELECT =
  "h-8 w-full rounded-lg border border-input bg-transparent px-2 text-sm outline-none focus-visible:border-ring " +
  "focus-visible:ring-3 focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50 dark:bg-input/30";

export function SkillEditor({ onDone }: SkillEditorProps) {
  const { t } = useTranslation();
  const accountId = useUiStore((s) => s.activeAccountId);
  const { user } = useAuth();
  const providers = useTenantProviders(accountId);
  const create = useCreateSkill();
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [systemPrompt, setSystemPrompt] = useState("");
  const [provider, setProvider] = useState("");
  const [model, setModel] = useState("");
  const [tenantWide, setTenantWide] = useState(false);
  const mayShare = user?.role === "admin" || user?.role === "owner";
  const models = providers.data?.find((p) => p.id === provider)?.models ?? [];

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!accountId || !name.trim() || !systemPrompt.trim()) return;
    const trimmedDescription = description.trim();
    create.mutate(
      {
        accountId,
        name: name.trim(),
        description: trimmedDescription ? trimmedDescription : undefined,
        systemPrompt: systemPrompt.trim(),
        provider: provider || undefined,
        model: model || undefined,
        isTenantWide: mayShare ? tenantWide : false,
      },
      { onSuccess: () => onDone() },
    );
  };

  return (
    <form className="flex flex-col gap-3" onSubmit={submit}>
      <h3 className="text-sm font-semibold text-hs-text">{t("common.save", "Create Skill")}</h3>
      <label className="flex flex-col gap-1 text-xs font-medium text-hs-text-muted">
        Name
        <Input required value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="flex flex-col gap-1 text-xs font-medium text-hs-text-muted">
        Description
        <Input value={description} onChange={(e) => setDescription(e.target.value)} />
      </label>
      <label className="flex flex-col gap-1 text-xs font-medium text-hs-text-muted">
        System prompt
        <Textarea required rows={6} value={systemPrompt} onChange={(e) => setSystemPrompt(e.target.value)} />
      </label>
      <div className="grid grid-cols-2 gap-3">
        <label className="flex flex-col gap-1 text-xs font-medium text-hs-text-muted">
          Provider
          <select
            className={SELECT}
            value={provider}
            onChange={(e) => {
              setProvider(e.target.value);
              setModel("");
            }}
          >
            <option value="">Default (user picks)</option>
            {(providers.data ?? []).map((p) => (
              <option key={p.id} value={p.id}>
                {p.displayName}
              </option>
            ))}
          </select>
        </label>
        <label className="flex flex-col gap-1 text-xs font-medium text-hs-text-muted">
          Model
          <select className={SELECT} value={model} disabled={!provider} onChange={(e) => setModel(e.target.value)}>
            <option value="">Default (user picks)</option>
            {models.map((m) => (
              <option key={m.id} value={m.id}>
                {m.displayName}
              </option>
            ))}
          </select>
        </label>
      </div>
      {mayShare && (
        <label className="flex items-center gap-2 text-sm text-hs-text">
          <input type="checkbox" checked={tenantWide} onChange={(e) => setTenantWide(e.target.checked)} />
          Make available to all team members (tenant-wide)
        </label>
      )}
      <div className="flex gap-2">
        <Button type="submit" disabled={create.isPending}>
          {create.isPending ? t("common.loading") : t("common.save")}
        </Button>
        <Button type="button" variant="outline" onClick={onDone}>
          {t("common.cancel")}
        </Button>
      </div>
    </form>
  );
}
