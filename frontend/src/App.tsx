import { useEffect, useState } from "react";
import { invoke, listen, vdk_connection_state, type UnlistenFn } from "./bridge";

// Events shown in the log while the real screens are not there yet.
const WATCHED_EVENTS = ["outbox://connection", "outbox://enqueued", "outbox://backpressure_warn", "tray://new-chat"];

interface LoggedEvent {
  seq: number;
  name: string;
  payload: string;
}

function describe(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

export default function App() {
  const [version, setVersion] = useState<string | null>(null);
  const [status, setStatus] = useState("Contacting the native side…");
  const [events, setEvents] = useState<LoggedEvent[]>([]);

  useEffect(() => {
    let live = true;
    invoke<string>("plugin:app|version").then(
      (v) => live && setVersion(v),
      () => live && setVersion(null),
    );
    vdk_connection_state().then(
      (state) => live && setStatus(`Bridge ok: ai ${state.ai}, im ${state.im}`),
      (err) => live && setStatus(`Bridge answered with an error: ${describe(err)}`),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    let seq = 0;
    const stops: UnlistenFn[] = [];
    let live = true;
    for (const name of WATCHED_EVENTS) {
      listen(name, (payload) => {
        seq += 1;
        const entry = { seq, name, payload: describe(payload) };
        setEvents((list) => [...list.slice(-49), entry]);
      }).then(
        (stop) => (live ? stops.push(stop) : stop()),
        () => undefined,
      );
    }
    return () => {
      live = false;
      for (const stop of stops) stop();
    };
  }, []);

  return (
    <main className="scaffold">
      <h1 data-testid="app-title">HeathStall</h1>
      <p className="version" data-testid="app-version">
        {version ? `Version ${version}` : "Version unknown"}
      </p>
      <p className="secure" data-testid="secure-context">
        {window.isSecureContext && globalThis.crypto?.subtle ? "Secure context: yes" : "Secure context: no"}
      </p>
      <p className="status" data-testid="bridge-status">
        {status}
      </p>
      <ul className="events" data-testid="event-log">
        {events.map((e) => (
          <li key={e.seq}>
            <span className="event-name">{e.name}</span> {e.payload}
          </li>
        ))}
      </ul>
    </main>
  );
}
