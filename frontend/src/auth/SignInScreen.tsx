// The sign-in screen: a title bar with the window buttons, the product panel
// and the form, a footer. While a sign-in waits for the browser the form says
// so and offers Cancel; a sign-in that failed shows why.
import { LoaderCircle, LogIn, Mail, Shield, UserRound } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent } from "react";
import { WindowButtons, dragRegionProps, settings } from "../shared";
import { appVersion, log } from "../bridge";
import { APP_LOGO, Button, Input, Separator } from "../ui";
import { BROWSER_UNAVAILABLE } from "./auth";

type SignInOutcome = Promise<{ error: Error | null }>;

export interface SignInScreenProps {
  onSignIn: (email: string) => SignInOutcome;
  onSso: () => SignInOutcome;
  // Abandons the sign-in under way; its outcome is then a cancellation.
  onCancel: () => void;
  // The development service's demo sign-in without a browser (dev profile only).
  onDemoSignIn?: () => SignInOutcome;
}

type Phase = { kind: "idle" } | { kind: "waiting" } | { kind: "failed"; message: string; noBrowser: boolean };

const isCancellation = (error: Error) => (error as { code?: unknown }).code === "SIGN_IN_CANCELLED";
const isNoBrowser = (error: unknown) =>
  error !== null && typeof error === "object" && (error as { code?: unknown }).code === BROWSER_UNAVAILABLE;

// Said under the failure when no browser could be opened and the demo sign-in is there.
// (Only a dev-profile bundle has it, as it has the button.)
export const DEMO_SIGN_IN_HINT = __HS_DEV_PROFILE__ ? "No browser here? Use “Demo sign-in (no browser)” above." : "";

const BULLETS = [
  "All AI traffic routed through the Orvane Gateway",
  "Immutable audit log for every session",
  "UK infrastructure · UK law · your data",
];

export default function SignInScreen({ onSignIn, onSso, onCancel, onDemoSignIn }: SignInScreenProps) {
  const [email, setEmail] = useState("");
  const [version, setVersion] = useState("");
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  // Only the latest press's outcome counts (a cancelled one ends later).
  const press = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const start = (run: () => SignInOutcome) => {
    const mine = ++press.current;
    setPhase({ kind: "waiting" });
    run().then(
      ({ error }) => {
        if (!mounted.current || mine !== press.current) return;
        if (error && !isCancellation(error))
          setPhase({ kind: "failed", message: error.message, noBrowser: isNoBrowser(error) });
        else setPhase({ kind: "idle" });
      },
      (err: unknown) => {
        if (!mounted.current || mine !== press.current) return;
        setPhase({
          kind: "failed",
          message: err instanceof Error ? err.message : String(err),
          noBrowser: isNoBrowser(err),
        });
      },
    );
  };

  const cancel = () => {
    press.current += 1;
    onCancel();
    setPhase({ kind: "idle" });
  };
  const waiting = phase.kind === "waiting";
  const demoShown = __HS_DEV_PROFILE__ && onDemoSignIn !== undefined;
  // The wait or the error, scrolled into sight when the window is short.
  const shown = (node: HTMLElement | null) => node?.scrollIntoView?.({ block: "nearest" });

  useEffect(() => {
    let live = true;
    appVersion().then(
      (v) => live && setVersion(v),
      () => undefined,
    );
    performance.mark("hs:signin-painted");
    log.debug("[auth] Sign-in screen shown");
    return () => {
      live = false;
    };
  }, []);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (email.trim() === "" || waiting) return;
    const typed = email.trim();
    start(() => onSignIn(typed));
  };

  return (
    <div className="flex h-screen flex-col bg-hs-surface text-hs-text">
      <header
        {...dragRegionProps()}
        className="flex h-9 shrink-0 items-center justify-between border-b border-hs-titlebar-border bg-hs-titlebar select-none"
      >
        <div className="flex items-center gap-2 pl-3">
          <APP_LOGO size={14} />
          <span className="text-xs font-medium text-hs-titlebar-text">HeathStall</span>
        </div>
        <WindowButtons />
      </header>

      <div className="flex min-h-0 flex-1">
        {/* The brand panel gives way to the form: narrower in a small window, gone below 768 px. */}
        <aside className="hidden shrink-0 flex-col items-center justify-center gap-3 bg-hs-accent px-8 text-center text-hs-accent-fg md:flex md:w-[clamp(280px,40%,420px)]">
          <APP_LOGO size={72} white />
          <h1 className="mt-2 text-[28px] font-semibold text-hs-accent-fg">HeathStall</h1>
          <p className="text-[13px] text-hs-accent-fg/90">Sovereign AI governance for the UK compliance market</p>
          <div className="my-3 h-px w-12 bg-hs-accent-fg/40" />
          <ul className="flex flex-col gap-2 text-left text-[13px] text-hs-accent-fg/90">
            {BULLETS.map((line) => (
              <li key={line} className="flex items-start gap-2">
                <span className="mt-1.5 size-1.5 shrink-0 rounded-full bg-hs-accent-fg/70" aria-hidden="true" />
                {line}
              </li>
            ))}
          </ul>
        </aside>

        <main className="flex flex-1 justify-center overflow-y-auto bg-white px-8 py-4 dark:bg-background">
          <form className="my-auto flex w-full max-w-xs flex-col gap-4" onSubmit={submit}>
            <h2 className="text-[22px] font-semibold text-foreground">Sign in</h2>
            <div className="flex flex-col gap-1.5">
              <label htmlFor="signin-email" className="text-sm font-medium text-foreground">
                Email address
              </label>
              <div className="relative">
                <Mail
                  className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted-foreground"
                  aria-hidden="true"
                />
                <Input
                  id="signin-email"
                  type="email"
                  autoComplete="email"
                  placeholder="you@company.co.uk"
                  value={email}
                  onChange={(e) => setEmail(e.target.value)}
                  className="h-9 pl-8"
                />
              </div>
            </div>
            <Button
              type="submit"
              size="lg"
              disabled={email.trim() === "" || waiting}
              className="w-full bg-hs-accent text-hs-accent-fg hover:bg-hs-accent-hover"
            >
              <LogIn aria-hidden="true" />
              Sign in
            </Button>
            <p className="text-xs text-muted-foreground">A browser window will open to complete sign-in securely.</p>
            <div className="flex items-center gap-3 text-xs text-muted-foreground">
              <Separator className="flex-1" />
              <span>or</span>
              <Separator className="flex-1" />
            </div>
            <Button
              type="button"
              variant="outline"
              size="lg"
              className="w-full"
              disabled={waiting}
              onClick={() => start(onSso)}
            >
              <Shield aria-hidden="true" />
              Continue with SSO
            </Button>
            {demoShown && (
              <Button
                type="button"
                variant="outline"
                size="lg"
                className="h-auto min-h-9 w-full py-1.5 whitespace-normal"
                disabled={waiting}
                onClick={() => onDemoSignIn && start(onDemoSignIn)}
              >
                <UserRound aria-hidden="true" />
                Demo sign-in (no browser)
              </Button>
            )}
            {waiting && (
              <div
                ref={shown}
                role="status"
                className="flex items-center gap-2 rounded-md border border-border px-3 py-2 text-sm text-foreground"
              >
                <LoaderCircle className="size-4 shrink-0 animate-spin" aria-hidden="true" />
                <span className="flex-1">Waiting for the sign-in to finish in the browser…</span>
                <Button type="button" variant="ghost" size="sm" onClick={cancel}>
                  Cancel
                </Button>
              </div>
            )}
            {phase.kind === "failed" && (
              <p
                ref={shown}
                role="alert"
                className="rounded-md border border-destructive/50 px-3 py-2 text-sm break-words text-destructive"
              >
                {phase.message}
                {phase.noBrowser && demoShown && <span className="mt-1 block">{DEMO_SIGN_IN_HINT}</span>}
              </p>
            )}
          </form>
        </main>
      </div>

      <footer className="flex h-[26px] shrink-0 items-center justify-between bg-hs-accent px-3 text-[11px] text-hs-accent-fg">
        <span>HeathStall Desktop v{version}</span>
        <span>{settings.serviceDomain}</span>
      </footer>
    </div>
  );
}
