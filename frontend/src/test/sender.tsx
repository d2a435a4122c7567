// The AI chat's send hook in a mounted component, inside the page's queries,
// for tests of a page loaded with its modules imported afresh (pass those).
import { render } from "@testing-library/react";

type SendArea = typeof import("../chat/send");
type AppArea = typeof import("../shared");

// Mounts the hook; the answer gives its latest value.
export function mountSender(send: SendArea, app: AppArea): () => ReturnType<SendArea["useSendMessage"]> {
  let latest: ReturnType<SendArea["useSendMessage"]> | null = null;
  function Probe() {
    latest = send.useSendMessage();
    return null;
  }
  render(
    <app.QueryProvider>
      <Probe />
    </app.QueryProvider>,
  );
  return () => latest!;
}
