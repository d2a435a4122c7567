// The translation resource (one language, "en") and the translation library's
// set-up. A key is a group name, a dot and a key name ("nav.aiChat"); a key the
// resource lacks shows the call's default value, or the key itself.
import i18next from "i18next";
import { initReactI18next } from "react-i18next";

export const EN_RESOURCE = {
  auth: { signOut: "Sign Out" },
  chat: {
    newChat: "New Chat",
    regenerate: "Regenerate",
    copy: "Copy",
    pin: "Pin",
    search: "Search chats…",
    noChats: "No chats yet. Start a conversation.",
    pickChat: "Pick a chat from the list or start a new one.",
    contextWarning: "Approaching context limit. Consider summarising or starting a new chat.",
  },
  nav: {
    workspace: "Workspace",
    compliance: "Compliance",
    account: "Account",
    aiChat: "AI Chat",
    teamChat: "Team Chat",
    projects: "Projects",
    mcpTools: "MCP Tools",
    auditLog: "Audit Log",
    notifications: "Notifications",
    adminPanel: "Admin Panel",
    settings: "Settings",
    collapse: "Collapse",
  },
  sidebar: { projects: "Projects", skills: "Skills", settings: "Settings" },
  project: { archive: "Archive", invite: "Invite Members", files: "Project Files" },
  admin: {
    title: "Admin Panel",
    team: "Team Management",
    gateway: "Gateway",
    audit: "Audit & Compliance",
    monitoring: "Monitoring",
  },
  notifications: { title: "Notifications", clearAll: "Clear All", empty: "No notifications." },
  common: { save: "Save", cancel: "Cancel", delete: "Delete", loading: "Loading…" },
} as const;

export const i18n = i18next.createInstance();

void i18n.use(initReactI18next).init({
  lng: "en",
  fallbackLng: "en",
  resources: { en: { translation: EN_RESOURCE } },
  // The key is a group, a dot and a name; nothing else separates.
  keySeparator: ".",
  nsSeparator: false,
  interpolation: { escapeValue: false },
  initAsync: false,
});

export const t = i18n.t.bind(i18n);
