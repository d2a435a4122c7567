import { useTranslation } from "react-i18next";

export default function AuditLogScreen() {
  const { t } = useTranslation();
  return (
    <section className="flex h-full flex-col gap-2 p-6">
      <h1 className="text-lg font-semibold text-hs-text">{t("nav.auditLog")}</h1>
    </section>
  );
}
