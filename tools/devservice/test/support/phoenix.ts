// A bare realtime socket (Phoenix vsn 2.0.0 frames) for cases the client
// library does not send: a token push of null, a join under any presence key.
// Every frame received is kept in order.
import WebSocket from "ws";

export type Frame = [string | null, string | null, string, string, Record<string, unknown>];

export class PhoenixSocket {
  readonly frames: Frame[] = [];
  private ref = 0;
  private waiters: { test: (f: Frame) => boolean; resolve: (f: Frame) => void }[] = [];

  private constructor(private readonly ws: WebSocket) {
    ws.on("message", (data) => {
      const frame = JSON.parse(data.toString()) as Frame;
      this.frames.push(frame);
      this.waiters = this.waiters.filter((w) => {
        if (!w.test(frame)) return true;
        w.resolve(frame);
        return false;
      });
    });
  }

  static open(authOrigin: string, apikey: string): Promise<PhoenixSocket> {
    const ws = new WebSocket(
      `${authOrigin.replace(/^http/, "ws")}/realtime/v1/websocket?apikey=${encodeURIComponent(apikey)}&vsn=2.0.0`,
    );
    return new Promise((resolve, reject) => {
      ws.once("open", () => resolve(new PhoenixSocket(ws)));
      ws.once("error", reject);
    });
  }

  // The first frame (already received or still to come) that passes the test.
  next(test: (f: Frame) => boolean, from = 0): Promise<Frame> {
    const seen = this.frames.slice(from).find(test);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve) => this.waiters.push({ test, resolve }));
  }

  // Sends a frame; answers its ref.
  send(topic: string, event: string, payload: Record<string, unknown>, joinRef: string | null = null): string {
    const ref = String(++this.ref);
    this.ws.send(JSON.stringify([joinRef ?? ref, ref, topic, event, payload]));
    return ref;
  }

  // Sends a frame and waits for its reply.
  push(topic: string, event: string, payload: Record<string, unknown>, joinRef: string | null = null): Promise<Frame> {
    const ref = this.send(topic, event, payload, joinRef);
    return this.next((f) => f[1] === ref && f[3] === "phx_reply");
  }

  // Joins a channel; answers the join's reply and the join ref to push with.
  async join(name: string, payload: Record<string, unknown>): Promise<{ reply: Frame; joinRef: string }> {
    const joinRef = String(this.ref + 1);
    const reply = await this.push(`realtime:${name}`, "phx_join", payload);
    return { reply, joinRef };
  }

  // Resolves once every frame the service sent before this call has arrived.
  async settled(): Promise<void> {
    await this.push("phoenix", "heartbeat", {});
  }

  // Frames of one topic and event.
  of(name: string, event: string): Frame[] {
    return this.frames.filter((f) => f[2] === `realtime:${name}` && f[3] === event);
  }

  close(): void {
    this.ws.close();
  }
}

// The join payload of a presence channel as the client library sends it.
export const presenceJoin = (key: string, token?: string | null): Record<string, unknown> => ({
  config: {
    broadcast: { ack: false, self: false },
    presence: { key, enabled: true },
    postgres_changes: [],
    private: false,
  },
  ...(token === undefined ? {} : { access_token: token }),
});
