// The file gate against the development service: size limit, accepted types,
// the gateway's verdicts, storage and the project row; the composer's
// attachment list; the platform defaults; the clipboard with its clearing timer.
import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { until } from "../test/harness";
import { devServiceForFile, http } from "../test/devservice";
import { signedInPage } from "../test/page";

type FilesArea = typeof import("./index");
type AppArea = typeof import("../shared");

const service = devServiceForFile();
let files: FilesArea;
let app: AppArea;
let token = "";

async function start(signedIn = true) {
  const { auth } = await signedInPage(service, signedIn ? "demo" : null);
  token = (await auth.getAccessToken()) ?? "";
  app = await import("../shared");
  files = await import("./index");
}

beforeEach(async () => {
  await service.reset();
  await start();
});

const A = () => service.ids.accounts.A.id as string;
const PROJECT = () => service.ids.projects.alpha.id as string;

async function stored(path: string) {
  const r = await http(`${service.origins.auth}/storage/v1/object/desktop-files/${path}`, {
    headers: { apikey: service.settings().supabaseAnonKey, authorization: `Bearer ${token}` },
  });
  return { status: r.status, text: r.text, type: String(r.headers["content-type"] ?? "") };
}

const textFile = (body: string, name = "notes.txt", type = "text/plain") => new File([body], name, { type });

describe("scanAndUploadFile, per verdict", () => {
  it.each([
    { marker: "", verdict: "pass", stored: "clean text\n", type: "text/markdown", blockReason: undefined },
    {
      marker: "HS-VERDICT: PASS",
      verdict: "pass",
      stored: "clean text\nHS-VERDICT: PASS\n",
      type: "text/markdown",
      blockReason: undefined,
    },
    {
      marker: "HS-VERDICT: WARN",
      verdict: "pass",
      stored: "clean text\nHS-VERDICT: WARN\n",
      type: "text/markdown",
      blockReason: undefined,
    },
    {
      marker: "HS-VERDICT: SANITISE",
      verdict: "sanitised",
      stored: "clean text\n[removed by the development gateway]\n",
      type: "text/plain",
      blockReason: undefined,
    },
    { marker: "HS-VERDICT: BLOCK", verdict: "blocked", stored: null, type: null, blockReason: "dev-marker-block" },
  ])(
    "a project file marked $marker is $verdict, stored as $type",
    async ({ marker, verdict, stored: body, type, blockReason }) => {
      const content = marker ? `clean text\n${marker}\n` : "clean text\n";
      const result = await files.scanAndUploadFile(
        textFile(content, "Care plan – ward 7.md", "text/markdown"),
        A(),
        PROJECT(),
      );
      expect(result.verdict).toBe(verdict);
      expect(result.blockReason).toBe(blockReason);
      if (body === null) {
        expect(result).toEqual({ success: false, verdict: "blocked", blockReason });
        const rows = await service.rows("demo", "desktop_project_files", `project_id=eq.${PROJECT()}&select=filename`);
        expect(rows.map((r) => r.filename)).not.toContain("Care plan – ward 7.md");
        return;
      }
      expect(result.success).toBe(true);
      expect(result.storagePath).toMatch(new RegExp(`^projects/${PROJECT()}/\\d+-Care_plan___ward_7\\.md$`));
      const object = await stored(result.storagePath!);
      expect(object.text).toBe(body);
      expect(object.type).toContain(type);
      const [row] = await service.rows("demo", "desktop_project_files", `id=eq.${result.fileId}&select=*`);
      expect(row).toMatchObject({
        project_id: PROJECT(),
        uploader_id: service.ids.users.demo.id,
        filename: "Care plan – ward 7.md",
        storage_path: result.storagePath,
        size_bytes: new TextEncoder().encode(body).length,
        mime_type: type,
        scan_status: verdict,
      });
    },
  );

  it("stores a chat attachment under the account's ephemeral folder without a row, and sends the gateway the file", async () => {
    await service.clearLog();
    const result = await files.scanAndUploadFile(textFile("hello", "Résumé final v2.txt"), A());
    expect(result).toMatchObject({ success: true, verdict: "pass", fileId: undefined });
    expect(result.storagePath).toMatch(new RegExp(`^ephemeral/${A()}/\\d+-R_sum__final_v2\\.txt$`));
    const [call] = await service.log({ host: "gateway" });
    expect(call).toMatchObject({ method: "POST", path: "/analyse", status: 200 });
    expect(call.headers.authorization).toBe("Bearer (token)");
    expect(call.headers["content-type"]).toMatch(/^multipart\/form-data/);
  });

  it("a SANITISE answer without replacement stores the file unchanged under its own type", async () => {
    await service.switchOn({ host: "gateway", path: "/analyse", status: 200, body: { verdict: "SANITISE" } });
    const result = await files.scanAndUploadFile(textFile('{"a":1}', "data.json", "application/json"), A(), PROJECT());
    expect(result).toMatchObject({ success: true, verdict: "sanitised", storedType: "application/json", sizeBytes: 7 });
    expect((await stored(result.storagePath!)).text).toBe('{"a":1}');
  });

  it.each([
    { name: "empty.txt", type: "", error: "File type  is not supported" },
    { name: "run.exe", type: "application/x-msdownload", error: "File type application/x-msdownload is not supported" },
    { name: "page.html", type: "text/html", error: "File type text/html is not supported" },
  ])("refuses $name ($type) before any call", async ({ name, type, error }) => {
    await service.clearLog();
    expect(await files.scanAndUploadFile(new File(["x"], name, { type }), A())).toEqual({
      success: false,
      verdict: "blocked",
      error,
    });
    expect(await service.log({ host: "gateway" })).toEqual([]);
  });

  it("checks the size against the service's limit, read afresh for each file", async () => {
    const size = (n: number) => new File([new Uint8Array(n)], "big.pdf", { type: "application/pdf" });
    // the seeded limit is 10 MiB
    expect(await files.scanAndUploadFile(size(10 * 1024 * 1024 + 1), A())).toEqual({
      success: false,
      verdict: "blocked",
      error: "File exceeds maximum size of 10 MB",
    });
    // a 2 MiB limit applies to the very next file
    await service.insert(
      "desktop_platform_defaults",
      { setting_key: "file_size_limit_bytes", setting_value: "2097152" },
      "setting_key",
    );
    expect((await files.scanAndUploadFile(size(2 * 1024 * 1024 + 1), A())).error).toBe(
      "File exceeds maximum size of 2 MB",
    );
  });

  it.each([
    { label: "no row", row: null },
    { label: "an empty value", row: "" },
    { label: "a value that is no number", row: "lots" },
  ])(
    "with $label the 25 MiB fallback holds: 26,214,400 bytes pass the size check, one more does not",
    async ({ row }) => {
      if (row === null) {
        await service.switchOn({
          host: "auth",
          method: "GET",
          path: "/rest/v1/desktop_platform_defaults",
          status: 200,
          body: [],
        });
      } else {
        await service.insert(
          "desktop_platform_defaults",
          { setting_key: "file_size_limit_bytes", setting_value: row },
          "setting_key",
        );
      }
      // the gateway is asked only once the size check has passed
      await service.switchOn({
        host: "gateway",
        path: "/analyse",
        status: 200,
        body: { verdict: "BLOCK", rule: "size check passed" },
      });
      const size = (n: number) => new File([new Uint8Array(n)], "big.pdf", { type: "application/pdf" });
      expect(await files.scanAndUploadFile(size(26_214_401), A())).toEqual({
        success: false,
        verdict: "blocked",
        error: "File exceeds maximum size of 25 MB",
      });
      expect((await files.scanAndUploadFile(size(26_214_400), A())).blockReason).toBe("size check passed");
    },
  );

  it("answers Not authenticated without a session", async () => {
    await start(false);
    expect(await files.scanAndUploadFile(textFile("x"), A())).toEqual({
      success: false,
      verdict: "blocked",
      error: "Not authenticated",
    });
  });

  it("passes a gateway failure on as a rejection", async () => {
    await service.switchOn({ host: "gateway", path: "/analyse", status: 503, body: { error: "down" } });
    await expect(files.scanAndUploadFile(textFile("x"), A())).rejects.toThrow("Orvane Gateway returned 503");
  });

  it("reports a refused upload with the storage's message", async () => {
    await service.switchOn({
      host: "auth",
      method: "POST",
      path: "/storage/v1/object/desktop-files/",
      status: 400,
      body: { statusCode: "400", error: "Bad", message: "bucket is read-only" },
    });
    expect(await files.scanAndUploadFile(textFile("x"), A())).toEqual({
      success: false,
      verdict: "pass",
      error: "Storage upload failed: bucket is read-only",
    });
  });

  it("removes the stored object when the project row cannot be written", async () => {
    await service.switchOn({
      host: "auth",
      method: "POST",
      path: "/rest/v1/desktop_project_files",
      status: 500,
      body: { code: "XX000", message: "no space" },
    });
    await service.clearLog();
    const result = await files.scanAndUploadFile(textFile("x", "gone.txt"), A(), PROJECT());
    expect(result).toEqual({ success: false, verdict: "pass", error: "Metadata write failed: no space" });
    const calls = await service.log({ host: "auth", path: "/storage/v1/object/desktop-files" });
    const uploaded = calls.find((c) => c.method === "POST")!;
    const removed = calls.find((c) => c.method === "DELETE")!;
    expect(removed.status).toBe(200);
    const path = uploaded.path.slice("/storage/v1/object/desktop-files/".length);
    expect((await stored(path)).status).not.toBe(200);
  });
});

describe("the attachment list", () => {
  function Composer() {
    const a = files.useAttachments(A());
    return (
      <div>
        <input
          aria-label="attach"
          type="file"
          multiple
          onChange={(e) => {
            for (const f of Array.from(e.target.files ?? [])) void a.attachFile(f);
          }}
        />
        <span data-testid="scanning">{String(a.isScanning)}</span>
        <span data-testid="blocked">{String(a.hasBlockedAttachment)}</span>
        <span data-testid="ready">{a.readyAttachments.map((x) => x.file.name).join(",")}</span>
        <ul>
          {a.attachments.map((x, i) => (
            <li key={i}>
              {x.file.name}:{x.status}:{x.blockReason ?? x.error ?? ""}
              <button type="button" onClick={() => a.removeAttachment(x.file)}>
                remove {x.file.name}
              </button>
            </li>
          ))}
        </ul>
        <button type="button" onClick={a.clearAttachments}>
          clear
        </button>
      </div>
    );
  }

  const mountComposer = () =>
    render(
      <app.QueryProvider>
        <Composer />
      </app.QueryProvider>,
    );
  const attach = (...list: File[]) => {
    const input = screen.getByLabelText("attach") as HTMLInputElement;
    Object.defineProperty(input, "files", { value: list, configurable: true });
    input.dispatchEvent(new Event("change", { bubbles: true }));
  };
  const items = () => screen.getAllByRole("listitem").map((li) => li.textContent!.replace(/remove .*$/, ""));

  it("scans files attached together each on its own; the scanning flag clears when the first ends", async () => {
    // the first file to reach the gateway waits there
    await service.switchOn({ host: "gateway", path: "/analyse", delayMs: 1500, times: 1 });
    mountComposer();
    await act(async () => attach(textFile("one", "a.txt"), textFile("two\nHS-VERDICT: SANITISE\n", "b.txt")));
    expect(items()).toEqual(["a.txt:scanning:", "b.txt:scanning:"]);
    expect(screen.getByTestId("scanning").textContent).toBe("true");
    await until(() => items().some((i) => !i.includes(":scanning:")), "the first scan");
    expect(screen.getByTestId("scanning").textContent).toBe("false");
    expect(items().filter((i) => i.includes(":scanning:"))).toHaveLength(1);
    await until(() => items().every((i) => !i.includes(":scanning:")), "both scans", 20000);
    expect(items().sort()).toEqual(["a.txt:ready:", "b.txt:sanitised:"]);
    expect(screen.getByTestId("ready").textContent!.split(",").sort()).toEqual(["a.txt", "b.txt"]);
  });

  it("keeps a blocked file until it is removed, by its file object", async () => {
    mountComposer();
    const blocked = textFile("HS-VERDICT: BLOCK\n", "same.txt");
    const fine = textFile("fine", "same.txt");
    await act(async () => attach(blocked, fine));
    await until(() => items().every((i) => !i.includes(":scanning:")), "the scans");
    expect(items()).toEqual(["same.txt:blocked:dev-marker-block", "same.txt:ready:"]);
    expect(screen.getByTestId("blocked").textContent).toBe("true");
    await act(async () => screen.getAllByRole("button", { name: "remove same.txt" })[0].click());
    expect(items()).toEqual(["same.txt:ready:"]);
    expect(screen.getByTestId("blocked").textContent).toBe("false");
    await act(async () => screen.getByRole("button", { name: "clear" }).click());
    expect(screen.queryAllByRole("listitem")).toEqual([]);
  });

  it.each([
    {
      name: "a refused type",
      file: () => new File(["x"], "a.exe", { type: "application/x-msdownload" }),
      status: "blocked:File type application/x-msdownload is not supported",
    },
    { name: "a gateway failure", file: () => textFile("x"), status: "error:Orvane Gateway returned 500", gateway: 500 },
    {
      name: "a storage failure",
      file: () => textFile("x"),
      status: "error:Storage upload failed: full",
      storage: true,
    },
  ])("shows $name", async ({ file, status, gateway, storage }) => {
    if (gateway) await service.switchOn({ host: "gateway", path: "/analyse", status: gateway, body: { error: "x" } });
    if (storage)
      await service.switchOn({
        host: "auth",
        method: "POST",
        path: "/storage/v1/object/",
        status: 400,
        body: { statusCode: "400", error: "Full", message: "full" },
      });
    mountComposer();
    const f = file();
    await act(async () => attach(f));
    await until(() => !items()[0].includes(":scanning:"), "the scan");
    expect(items()).toEqual([`${f.name}:${status}`]);
  });
});

describe("platform defaults", () => {
  it.each([
    { rows: [], key: "clipboard_pii_retention_seconds", value: 300 },
    {
      rows: [{ setting_key: "clipboard_pii_retention_seconds", setting_value: "60" }],
      key: "clipboard_pii_retention_seconds",
      value: 60,
    },
    { rows: [{ setting_key: "offline_queue_soft_cap", setting_value: "" }], key: "offline_queue_soft_cap", value: 0 },
    { rows: [{ setting_key: "offline_queue_soft_cap", setting_value: null }], key: "offline_queue_soft_cap", value: 0 },
    {
      rows: [{ setting_key: "offline_queue_hard_cap", setting_value: "many" }],
      key: "offline_queue_hard_cap",
      value: 5000,
    },
    {
      rows: [{ setting_key: "critical_grace_period_days", setting_value: "Infinity" }],
      key: "critical_grace_period_days",
      value: 7,
    },
    { rows: [{ setting_key: "other", setting_value: "1" }], key: "file_size_limit_bytes", value: 26_214_400 },
  ] as const)("settingOrDefault($rows, $key) is $value", ({ rows, key, value }) => {
    expect(files.settingOrDefault(rows, key)).toBe(value);
  });

  it("reads every setting, 0 for an empty value, and the fallbacks when the read fails", async () => {
    await service.insert(
      "desktop_platform_defaults",
      { setting_key: "offline_queue_soft_cap", setting_value: "" },
      "setting_key",
    );
    function Show() {
      const d = files.usePlatformDefaults();
      return <pre data-testid="out">{d.isLoading ? "loading" : JSON.stringify(d)}</pre>;
    }
    const view = render(
      <app.QueryProvider>
        <Show />
      </app.QueryProvider>,
    );
    await until(() => screen.getByTestId("out").textContent !== "loading", "the defaults");
    expect(JSON.parse(screen.getByTestId("out").textContent!)).toEqual({
      clipboardPiiRetentionSeconds: 300,
      criticalGracePeriodDays: 7,
      offlineQueueSoftCap: 0,
      offlineQueueHardCap: 5000,
      fileSizeLimitBytes: 10_485_760,
      isLoading: false,
    });
    view.unmount();
    await start();
    await service.switchOn({
      host: "auth",
      method: "GET",
      path: "/rest/v1/desktop_platform_defaults",
      status: 500,
      body: { message: "down" },
    });
    render(
      <app.QueryProvider>
        <Show />
      </app.QueryProvider>,
    );
    await until(() => screen.getByTestId("out").textContent !== "loading", "the defaults");
    expect(JSON.parse(screen.getByTestId("out").textContent!)).toMatchObject({
      offlineQueueSoftCap: 1000,
      fileSizeLimitBytes: 26_214_400,
    });
  });
});

describe("copyWithRetention", () => {
  let board: string;
  let failWrite = false;
  beforeEach(() => {
    board = "";
    failWrite = false;
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: {
        writeText: async (t: string) => {
          if (failWrite) throw new Error("denied");
          board = t;
        },
        readText: async () => board,
      },
    });
  });

  it("clears the clipboard after the retention time only when it still holds the copy, one timer for all copies", async () => {
    vi.useFakeTimers();
    try {
      expect(await files.copyWithRetention("secret one", 10)).toBe(true);
      expect(board).toBe("secret one");
      await vi.advanceTimersByTimeAsync(9_999);
      expect(board).toBe("secret one");
      await vi.advanceTimersByTimeAsync(1);
      expect(board).toBe("");

      // changed meanwhile: left alone
      await files.copyWithRetention("secret two", 10);
      board = "something else";
      await vi.advanceTimersByTimeAsync(10_000);
      expect(board).toBe("something else");

      // a later copy replaces the earlier timer; the default is 300 s
      await files.copyWithRetention("first");
      await vi.advanceTimersByTimeAsync(200_000);
      await files.copyWithRetention("second", 300);
      await vi.advanceTimersByTimeAsync(100_000);
      expect(board).toBe("second");
      await vi.advanceTimersByTimeAsync(200_000);
      expect(board).toBe("");
    } finally {
      vi.useRealTimers();
    }
  });

  it("answers false when the clipboard refuses the copy", async () => {
    failWrite = true;
    expect(await files.copyWithRetention("x")).toBe(false);
  });
});
