// Realtime channels that can be opened again under the same name right after
// they were closed. The client hands back a channel of the same topic until the
// service has acknowledged its leave, and such a channel refuses new bindings;
// so a channel opens only once the previous one of its name has gone.
import type { RealtimeChannel, RealtimeChannelOptions } from "@supabase/supabase-js";
import { supabase } from "../auth";

const closing = new Map<string, Promise<void>>();

export interface FreshChannel {
  // Closes the channel (or cancels its opening); `beforeRemove` runs first on an opened channel.
  stop: (beforeRemove?: (channel: RealtimeChannel) => Promise<unknown>) => void;
}

export function openChannel(
  name: string,
  options: RealtimeChannelOptions | undefined,
  setUp: (channel: RealtimeChannel) => void,
): FreshChannel {
  let stopped = false;
  let channel: RealtimeChannel | null = null;
  const opened = (closing.get(name) ?? Promise.resolve()).then(() => {
    if (stopped) return;
    channel = supabase.channel(name, options);
    setUp(channel);
  });
  return {
    stop(beforeRemove) {
      if (stopped) return;
      stopped = true;
      const done = opened
        .then(async () => {
          const open = channel;
          if (!open) return;
          if (beforeRemove) await beforeRemove(open).catch(() => undefined);
          // The leave's answer (or its time limit) releases the topic.
          await supabase.removeChannel(open).catch(() => undefined);
        })
        .catch(() => undefined);
      closing.set(name, done);
      void done.finally(() => {
        if (closing.get(name) === done) closing.delete(name);
      });
    },
  };
}
