// The tool-call card and its badge as the user sees them, and the masking of
// arguments the card shows.
import { render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import "../shared";
import type { ToolCallResult } from "./client";
import { MASK, maskSensitiveArgs } from "./mask";
import { TaintBadge } from "./TaintBadge";
import { ToolCallCard, type ToolCallCardProps } from "./ToolCallCard";

const MARKER = "HS-MCP-BLOCKED-CONTENT-7c1e";

const result = (over: Partial<ToolCallResult> = {}): ToolCallResult => ({
  content: [{ type: "text", text: `${MARKER} patient_id,name` }],
  isError: false,
  checkpointPending: false,
  ...over,
});

function card(props: Partial<ToolCallCardProps>) {
  render(<ToolCallCard toolName="export_records" inputArgs={{ ward: "A" }} {...props} />);
  return screen.getByRole("group", { name: "Tool call export_records" });
}

describe("masking", () => {
  it.each([
    {
      name: "a nested Authorization, a top-level apiKey and a list of objects with tokens",
      input: {
        headers: { Authorization: "Bearer x", accept: "json" },
        apiKey: "k",
        items: [{ token: "t1", id: 1 }, { id: 2 }],
      },
      masked: {
        headers: { Authorization: MASK, accept: "json" },
        apiKey: MASK,
        items: [{ token: MASK, id: 1 }, { id: 2 }],
      },
    },
    {
      name: "keys in any mix of cases, whatever their values",
      input: { PASSWORD: { nested: 1 }, Api_Key: ["a"], SeCrEt: null, CREDENTIALS: 7, apikey: "x", record_id: "kept" },
      masked: { PASSWORD: MASK, Api_Key: MASK, SeCrEt: MASK, CREDENTIALS: MASK, apikey: MASK, record_id: "kept" },
    },
    {
      name: "names that hold a secret word, whatever the case and the separator",
      input: {
        api_token: "seeded-secret-token",
        apiKey: "k",
        "X-Api-Key": "k",
        client_secret: "s",
        "Set-Cookie": "c",
        Cookie: "c",
        DB_PASSWORD: "p",
        "proxy-authorization": "Basic x",
        refreshToken: "r",
        aws_credential_id: "a",
        ward: "A",
        passage: "kept",
      },
      masked: {
        api_token: MASK,
        apiKey: MASK,
        "X-Api-Key": MASK,
        client_secret: MASK,
        "Set-Cookie": MASK,
        Cookie: MASK,
        DB_PASSWORD: MASK,
        "proxy-authorization": MASK,
        refreshToken: MASK,
        aws_credential_id: MASK,
        ward: "A",
        passage: "kept",
      },
    },
    {
      name: "a secret name deep inside lists and objects",
      input: { a: [{ b: { c: [[{ session_cookie: "c", n: 1 }]] } }] },
      masked: { a: [{ b: { c: [[{ session_cookie: MASK, n: 1 }]] } }] },
    },
    {
      name: "lists inside lists and objects inside those",
      input: { deep: [[{ secret: "s", keep: [1, { password: "p" }] }], "plain"] },
      masked: { deep: [[{ secret: MASK, keep: [1, { password: MASK }] }], "plain"] },
    },
    {
      name: "a key named __proto__ stays a plain member",
      input: JSON.parse('{"__proto__": {"token": "t"}, "a": 1}') as Record<string, unknown>,
      masked: JSON.parse('{"__proto__": {"token": "••••••"}, "a": 1}') as Record<string, unknown>,
    },
  ])("$name", ({ input, masked }) => {
    const before = JSON.stringify(input);
    const out = maskSensitiveArgs(input);
    expect(JSON.stringify(out)).toBe(JSON.stringify(masked));
    expect(JSON.stringify(input)).toBe(before);
    expect(Object.getPrototypeOf(out)).toBe(Object.prototype);
  });
});

describe("TaintBadge", () => {
  it.each([
    { verdict: "PASS", text: null },
    { verdict: "block", text: null },
    { verdict: "toString", text: null },
    { verdict: undefined, text: null },
    { verdict: "WARN", text: "Warning" },
    { verdict: "SANITISE", category: "CREDENTIALS", text: "Sanitised· CREDENTIALS" },
    { verdict: "BLOCK", category: "DATA_EXFILTRATION", text: "Blocked· DATA_EXFILTRATION" },
  ])("$verdict draws $text", ({ verdict, category, text }) => {
    const { container } = render(<TaintBadge verdict={verdict} category={category} />);
    expect(container.textContent === "" ? null : container.textContent).toBe(text);
  });
});

describe("ToolCallCard", () => {
  it.each([
    {
      name: "loading",
      props: { isLoading: true, checkpointPending: true, taintVerdict: "BLOCK", result: result() },
      shows: "Loading…",
    },
    {
      name: "pending with BLOCK",
      props: {
        checkpointPending: true,
        taintVerdict: "BLOCK",
        taintMessage: "No",
        result: result({ checkpointPending: true }),
      },
      shows: "Awaiting human oversight approval",
    },
    {
      name: "pending",
      props: { checkpointPending: true, taintVerdict: "WARN", result: result() },
      shows: "Awaiting human oversight approval",
    },
    {
      name: "BLOCK with a message",
      props: { taintVerdict: "BLOCK", taintMessage: "Bulk export is blocked", result: result() },
      shows: "Bulk export is blocked",
    },
    {
      name: "BLOCK without a message",
      props: { taintVerdict: "BLOCK", result: result() },
      shows: "This tool invocation was blocked by compliance policy.",
    },
  ])("$name: the content never reaches the page", ({ props, shows }) => {
    const c = card(props);
    expect(within(c).getByText(shows)).toBeInTheDocument();
    expect(document.body.innerHTML).not.toContain(MARKER);
    expect(within(c).queryByText("Result")).toBeNull();
    for (const other of [
      "Loading…",
      "Awaiting human oversight approval",
      "This tool invocation was blocked by compliance policy.",
    ]) {
      if (other !== shows) expect(within(c).queryByText(other)).toBeNull();
    }
  });

  it.each([
    { verdict: "WARN", badge: "Warning· PII", passed: false },
    { verdict: "SANITISE", badge: "Sanitised· PII", passed: false },
    { verdict: "PASS", badge: null, passed: true },
    { verdict: "block", badge: null, passed: false },
    { verdict: undefined, badge: null, passed: false },
  ])("a result with verdict $verdict shows its content", ({ verdict, badge, passed }) => {
    const c = card({
      taintVerdict: verdict,
      taintCategory: "PII",
      taintMessage: "The result holds personal contact details",
      result: result({
        content: [
          { type: "text", text: "line one\n  line two" },
          { type: "resource_link", uri: "mcp://x" },
          { text: 5 },
        ],
      }),
    });
    expect(within(c).getByText("Result")).toBeInTheDocument();
    // the label, then one block per item
    const blocks = Array.from(within(c).getByText("Result").parentElement!.children)
      .filter((el) => el.tagName === "DIV")
      .slice(1);
    const texts = blocks.map((b) => b.textContent);
    expect(texts).toEqual([
      "line one\n  line two",
      JSON.stringify({ type: "resource_link", uri: "mcp://x" }, null, 2),
      JSON.stringify({ text: 5 }, null, 2),
    ]);
    expect(within(c).queryByText("The result holds personal contact details")).toBeNull();
    expect(within(c).queryByText("Orvane inspection passed") !== null).toBe(passed);
    const header = within(c).getByText("export_records").parentElement!;
    expect(header.textContent).toBe(`export_records${badge ?? ""}`);
  });

  it("an error result runs its items together in one box; text that is not a string counts as none", () => {
    const c = card({
      result: result({
        isError: true,
        content: [{ type: "text", text: "The search failed" }, { text: ["x"] }, { type: "text", text: "!" }],
      }),
    });
    expect(within(c).getByText('The search failed{"text":["x"]}!')).toBeInTheDocument();
  });

  it("hub texts are text, never markup", () => {
    const c = card({
      result: result({ content: [{ type: "text", text: "<img src=x onerror=alert(1)><b>bold</b> **not bold**" }] }),
    });
    expect(c.querySelector("img, b, strong")).toBeNull();
    expect(within(c).getByText("<img src=x onerror=alert(1)><b>bold</b> **not bold**")).toBeInTheDocument();
  });

  it("shows the arguments masked, two-space JSON", () => {
    const c = card({ inputArgs: { ward: "A", api_key: "sk-live-123", nested: [{ Token: "t" }] } });
    const input = within(c).getByText("Input").nextElementSibling!;
    expect(input.textContent).toBe(JSON.stringify({ ward: "A", api_key: MASK, nested: [{ Token: MASK }] }, null, 2));
    expect(document.body.innerHTML).not.toContain("sk-live-123");
  });

  it("without a result and not loading shows only the header and the input", () => {
    const c = card({});
    expect(within(c).queryByText("Result")).toBeNull();
    expect(c.children).toHaveLength(2);
  });
});
