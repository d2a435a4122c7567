// The sign-in screen: a title bar, the product panel and the form, a footer.
// It shows no progress and no error: failures reach only the log.
import { LogIn, Mail, Shield } from "lucide-react";
import { useEffect, useState, type FormEvent } from "react";
import { dragRegionProps, settings } from "../app";
import { appVersion } from "../bridge";
import { APP_LOGO, Button, Input, Separator } from "../ui";

export interface SignInScreenProps {
  onSignIn: (email: string) => void;
  onSso: () => void;
}

const BULLETS = [
  "All AI traffic routed through the Orvane Gateway",
  "Immutable audit log for every session",
  "UK infrastructure · UK law · your data",
];

export default function SignInScreen({ onSignIn, onSso }: SignInScreenProps) {
  const [email, setEmail] = useState("");
  const [version, setVersion] = useState("");

  useEffect(() => {
    let live = true;
    appVersion().then(
      (v) => live && setVersion(v),
      () => undefined,
    );
    performance.mark("hs:signin-painted");
    return () => {
      live = false;
    };
  }, []);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (email.trim() === "") return;
    onSignIn(email.trim());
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
        <div className="flex" aria-hidden="true">
          <span className="size-9" />
          <span className="size-9" />
          <span className="size-9" />
        </div>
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

        <main className="flex flex-1 items-center justify-center bg-white px-8 dark:bg-background">
          <form className="flex w-full max-w-xs flex-col gap-4" onSubmit={submit}>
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
              disabled={email.trim() === ""}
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
            <Button type="button" variant="outline" size="lg" className="w-full" onClick={onSso}>
              <Shield aria-hidden="true" />
              Continue with SSO
            </Button>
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
