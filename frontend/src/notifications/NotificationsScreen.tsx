import { useTranslation } from "react-i18next";

export default function NotificationsScreen() {
  const { t } = useTranslation();
  return (
    <section className="flex h-full flex-col gap-2 p-6">
      <h1 className="text-lg font-semibold text-hs-text">{t("notifications.title")}</h1>
      <p className="text-sm text-hs-text-muted">{t("notifications.empty")}</p>
    </section>
  );
}
