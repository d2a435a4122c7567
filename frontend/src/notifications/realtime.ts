// The page's realtime channels are opened through the data-API client's
// `openChannel` (auth area), which keeps each one alive; this area's screens
// and providers take it from here.
export { openChannel, type FreshChannel, type ChannelHooks, type ChannelStatus } from "../auth";
