import { useTranslation } from "react-i18next";

export interface McpToolsScreenProps {
  hasPermission: (permission: string) => boolean;
  permissionsLoading: boolean;
}

export default function McpToolsScreen(_props: McpToolsScreenProps) {
  const { t } = useTranslation();
  return (
    <section className="flex h-full flex-col gap-2 p-6">
      <h1 className="text-lg font-semibold text-hs-text">{t("nav.mcpTools")}</h1>
    </section>
  );
}
