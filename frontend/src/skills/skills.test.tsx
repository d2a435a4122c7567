// The skill list and editor against the development service (the model
// lists played by the native stand-in).
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { until } from "../test/harness";
import { devServiceForFile } from "../test/devservice";
import { signedInPage } from "../test/page";

type SkillsArea = typeof import("./index");
type AppArea = typeof import("../shared");
type AuthArea = typeof import("../auth");

const service = devServiceForFile();
let skills: SkillsArea;
let app: AppArea;
let auth: AuthArea;

beforeEach(async () => {
  await service.reset();
  ({ auth } = await signedInPage(service, "demo", {
    handlers: {
      list_models: (args) =>
        args.provider === "openai"
          ? [
              { id: "gpt-4o", display_name: "GPT-4o", type: "model" },
              { id: "gpt-4o-mini", display_name: "GPT-4o Mini", type: "model" },
            ]
          : [{ id: "claude-sonnet-4-5-20250929", display_name: "Claude Sonnet 4.5", type: "model" }],
    },
  }));
  app = await import("../shared");
  skills = await import("./index");
  app.useUiStore.getState().setActiveAccount(service.ids.accounts.A.id);
  app.useUiStore.getState().setActiveSkill(null);
});

const S = () => service.ids.skills;

function withProviders(children: ReactNode, role = "authenticated") {
  const user = { ...auth.getUserFromToken()!, role };
  return (
    <app.QueryProvider>
      <auth.AuthContext.Provider
        value={{
          isLoading: false,
          isAuthenticated: true,
          user,
          accessToken: null,
          accounts: [],
          activeAccountId: service.ids.accounts.A.id,
          activeAccountRole: "owner",
          setActiveAccount: () => undefined,
        }}
      >
        {children}
      </auth.AuthContext.Provider>
    </app.QueryProvider>
  );
}

function mountList() {
  const chosen: string[] = [];
  const newSkill = vi.fn();
  render(withProviders(<skills.SkillList onSelectSkill={(id) => chosen.push(id)} onNewSkill={newSkill} />));
  return { chosen, newSkill };
}

const row = (name: string) => screen.getByText(name).closest("li") as HTMLElement;

describe("the skill list", () => {
  it("lists the readable skills by name with their kind and provider chip; choosing one hands its id over", async () => {
    const { chosen, newSkill } = mountList();
    await until(() => screen.queryByText("Summariser") !== null, "the skills");
    const names = screen.getAllByRole("listitem").map((li) => within(li).getAllByText(/.+/)[0].textContent);
    expect(names).toEqual([...names].sort((a, b) => (a! < b! ? -1 : 1)));
    expect(screen.queryByText("Sam's secret skill")).toBeNull();
    expect(within(row("Summariser")).getByText("Built-in")).toBeInTheDocument();
    expect(within(row("Summariser")).getByText("anthropic / claude-sonnet-4-5-20250929")).toBeInTheDocument();
    expect(within(row("Acme house style")).getByText("Tenant-wide")).toBeInTheDocument();
    expect(within(row("Acme house style")).getByLabelText("Shared with the team")).toBeInTheDocument();
    expect(within(row("Demo's drafting helper")).getByText("Personal")).toBeInTheDocument();
    await userEvent.click(
      within(row("Demo's drafting helper")).getByRole("button", { name: /Demo's drafting helper/ }),
    );
    expect(chosen).toEqual([S().demoPersonal]);
    await userEvent.click(screen.getByRole("button", { name: "+ New" }));
    expect(newSkill).toHaveBeenCalledOnce();
  });

  it("shows only the provider in the chip of a skill without a model", async () => {
    await service.insert("desktop_skills", {
      account_id: service.ids.accounts.A.id,
      owner_id: service.ids.users.demo.id,
      name: "Provider only",
      system_prompt: "x",
      provider: "openai",
    });
    mountList();
    await until(() => screen.queryByText("Provider only") !== null, "the skills");
    expect(within(row("Provider only")).getByText("openai")).toBeInTheDocument();
  });

  it("highlights the active skill", async () => {
    app.useUiStore.getState().setActiveSkill(S().tenantA);
    mountList();
    await until(() => screen.queryByText("Acme house style") !== null, "the skills");
    expect(within(row("Acme house style")).getByRole("button", { name: /Acme house style/ })).toHaveAttribute(
      "aria-current",
      "true",
    );
    expect(within(row("Summariser")).getByRole("button", { name: /Summariser/ })).not.toHaveAttribute("aria-current");
  });

  it("offers Clone on built-in skills and Delete on the others", async () => {
    mountList();
    await until(() => screen.queryByText("Summariser") !== null, "the skills");
    for (const name of ["Summariser", "Policy reviewer"]) {
      expect(within(row(name)).queryByRole("button", { name: "Clone" })).toBeInTheDocument();
      expect(within(row(name)).queryByRole("button", { name: "Delete" })).toBeNull();
    }
    for (const name of ["Acme house style", "Demo's drafting helper"]) {
      expect(within(row(name)).queryByRole("button", { name: "Delete" })).toBeInTheDocument();
      expect(within(row(name)).queryByRole("button", { name: "Clone" })).toBeNull();
    }
  });

  it("clones a built-in skill as a personal copy in the active account", async () => {
    mountList();
    await until(() => screen.queryByText("Summariser") !== null, "the skills");
    await userEvent.click(within(row("Summariser")).getByRole("button", { name: "Clone" }));
    await until(() => screen.queryByText("Summariser (Copy)") !== null, "the copy");
    expect(within(row("Summariser (Copy)")).getByText("Personal")).toBeInTheDocument();
    const [copy] = await service.rows("demo", "desktop_skills", "name=eq.Summariser%20(Copy)&select=*");
    expect(copy).toMatchObject({
      account_id: service.ids.accounts.A.id,
      owner_id: service.ids.users.demo.id,
      system_prompt: "Summarise the conversation in five bullet points.",
      provider: "anthropic",
      model: "claude-sonnet-4-5-20250929",
      is_tenant_wide: false,
      is_required: false,
      is_builtin: false,
    });
  });

  it("deletes a skill at once", async () => {
    mountList();
    await until(() => screen.queryByText("Demo's drafting helper") !== null, "the skills");
    await userEvent.click(within(row("Demo's drafting helper")).getByRole("button", { name: "Delete" }));
    await until(() => screen.queryByText("Demo's drafting helper") === null, "the deletion");
    expect(await service.rows("demo", "desktop_skills", `id=eq.${S().demoPersonal}&select=id`)).toEqual([]);
  });

  it.each([
    { label: "without an active account", setup: async () => app.useUiStore.getState().setActiveAccount(null) },
    {
      label: "when the skills cannot be read and were never read before",
      setup: async () => {
        localStorage.clear();
        await service.switchOn({
          host: "auth",
          method: "GET",
          path: "/rest/v1/desktop_skills",
          status: 500,
          body: { message: "down" },
        });
      },
    },
  ])('shows "No skills yet." $label', async ({ setup }) => {
    await setup();
    mountList();
    await until(() => screen.queryByText("No skills yet.") !== null, "the empty list", 20000);
  });

  it("shows the skills last read when they cannot be read, so one can be chosen without the network", async () => {
    localStorage.clear();
    mountList();
    await until(() => screen.queryByText("Summariser") !== null, "the skills read");
    cleanup();
    await service.switchOn({
      host: "auth",
      method: "GET",
      path: "/rest/v1/desktop_skills",
      status: 500,
      body: { message: "down" },
    });
    // a page started again
    await app.queryClient.resetQueries();
    const { chosen } = mountList();
    await until(() => screen.queryByText("Summariser") !== null, "the skills last read", 30000);
    await userEvent.click(screen.getByText("Summariser"));
    expect(chosen).toEqual([S().builtinSummariser]);
  });
});

describe("the skill editor", () => {
  function mountEditor(role?: string) {
    const done = vi.fn();
    render(withProviders(<skills.SkillEditor onDone={done} />, role));
    return done;
  }
  const field = (name: string) => screen.getByLabelText(name) as HTMLInputElement;

  it("creates a trimmed skill with the chosen provider and model, then is done", async () => {
    const done = mountEditor();
    expect(screen.getByRole("heading", { name: "Save" })).toBeInTheDocument();
    await userEvent.type(field("Name"), "  Triage helper  ");
    await userEvent.type(field("Description"), "   ");
    await userEvent.type(field("System prompt"), "  Sort by urgency.  ");
    await until(
      () => screen.queryByRole("option", { name: "OpenAI" }) !== null || screen.getAllByRole("option").length > 2,
      "the providers",
    );
    await userEvent.selectOptions(field("Provider"), "openai");
    await userEvent.selectOptions(field("Model"), "gpt-4o-mini");
    await userEvent.click(screen.getByRole("button", { name: "Save" }));
    await until(() => done.mock.calls.length === 1, "done");
    const [created] = await service.rows("demo", "desktop_skills", "name=eq.Triage%20helper&select=*");
    expect(created).toMatchObject({
      account_id: service.ids.accounts.A.id,
      owner_id: service.ids.users.demo.id,
      description: null,
      system_prompt: "Sort by urgency.",
      provider: "openai",
      model: "gpt-4o-mini",
      is_tenant_wide: false,
      is_builtin: false,
    });
  });

  it("resets the model when another provider is chosen; the model waits for a provider", async () => {
    mountEditor();
    expect(field("Model")).toBeDisabled();
    await until(() => screen.getAllByRole("option").length > 3, "the providers");
    await userEvent.selectOptions(field("Provider"), "openai");
    await userEvent.selectOptions(field("Model"), "gpt-4o");
    await userEvent.selectOptions(field("Provider"), "anthropic");
    expect(field("Model").value).toBe("");
    expect(
      within(field("Model"))
        .getAllByRole("option")
        .map((o) => o.textContent),
    ).toEqual(["Default (user picks)", "Claude Sonnet 4.5"]);
  });

  it("creates nothing when the name or the prompt is blank", async () => {
    const done = mountEditor();
    await service.clearLog();
    fireEvent.change(field("Name"), { target: { value: "   " } });
    fireEvent.change(field("System prompt"), { target: { value: "prompt" } });
    await act(async () => fireEvent.submit(field("Name").closest("form")!));
    fireEvent.change(field("Name"), { target: { value: "Name" } });
    fireEvent.change(field("System prompt"), { target: { value: "  " } });
    await act(async () => fireEvent.submit(field("Name").closest("form")!));
    expect(done).not.toHaveBeenCalled();
    expect(await service.log({ method: "POST", path: "/rest/v1/desktop_skills" })).toEqual([]);
  });

  it.each([
    { role: "authenticated", shown: false },
    { role: "member", shown: false },
    { role: "admin", shown: true },
    { role: "owner", shown: true },
  ])("a token role $role shows the tenant-wide box: $shown", async ({ role, shown }) => {
    mountEditor(role);
    expect(screen.queryByLabelText("Make available to all team members (tenant-wide)") !== null).toBe(shown);
  });

  it("Cancel is done without creating", async () => {
    const done = mountEditor();
    await userEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(done).toHaveBeenCalledOnce();
  });
});
