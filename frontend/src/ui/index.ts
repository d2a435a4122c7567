export { cn, prepareClassMerge } from "./cn";
export { Button, buttonVariants, type ButtonProps, type ButtonSize, type ButtonVariant } from "./button";
export { Input, Textarea } from "./input";
export { Separator } from "./separator";
export { Tooltip, TooltipContent, TooltipProvider, TooltipTrigger, createTooltipHandle } from "./tooltip";
export { Tabs, TabsContent, TabsList, TabsTrigger } from "./tabs";
export { APP_LOGO } from "./logo";
export {
  THEME_STORAGE_KEY,
  applyTheme,
  currentThemeMode,
  effectiveTheme,
  readStoredTheme,
  setThemeMode,
  startTheme,
  storeTheme,
  subscribeThemeMode,
  systemTheme,
  useTheme,
  type EffectiveTheme,
  type ThemeState,
  type ThemeMode,
} from "./theme";
export { formatDateTime } from "./dateTime";
export { useCloseOnEscape } from "./escape";
