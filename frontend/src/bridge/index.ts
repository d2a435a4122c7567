export { Channel, invoke, listen, unlisten } from "./ipc";
export type { EventCallback, UnlistenFn } from "./ipc";
export * from "./commands";
export * from "./events";
export * from "./plugins";
export { log, withoutQuery } from "./log";
