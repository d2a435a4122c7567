// The project digest against the development service: goldens of the text
// for the file mixes the budget rules produce, and the size formatting.
import { beforeEach, describe, expect, it } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { signedInPage } from "../test/page";

type ChatArea = typeof import("./index");
type FilesArea = typeof import("../files");

const service = devServiceForFile();
let chat: ChatArea;
let files: FilesArea;

beforeEach(async () => {
  await service.reset();
  await signedInPage(service);
  chat = await import("./index");
  files = await import("../files");
});

// A new project of the demo user in account A, with the given files uploaded in order.
async function projectWith(list: Array<{ name: string; type: string; body: string | Uint8Array }>): Promise<string> {
  const [project] = await service.insert("desktop_projects", {
    account_id: service.ids.accounts.A.id,
    owner_id: service.ids.users.demo.id,
    name: `digest ${Math.random()}`,
  });
  for (const f of list) {
    const result = await files.scanAndUploadFile(
      new File([f.body as BlobPart], f.name, { type: f.type }),
      service.ids.accounts.A.id,
      project.id,
    );
    if (!result.success) throw new Error(`upload of ${f.name}: ${result.error}`);
  }
  return project.id;
}

const repeat = (unit: string, n: number) => unit.repeat(Math.ceil(n / unit.length)).slice(0, n);

describe("buildProjectContext", () => {
  it("gives no digest for a project without files", async () => {
    expect(await chat.buildProjectContext(await projectWith([]))).toBeNull();
  });

  it("holds a text file's first 50,000 characters and lists the files after it by type and size", async () => {
    const big = repeat("abcdefghij", 70_000);
    const id = await projectWith([
      { name: "big.txt", type: "text/plain", body: big },
      { name: "later.md", type: "text/markdown", body: "# later" },
      { name: "scan.pdf", type: "application/pdf", body: new Uint8Array(1536) },
    ]);
    expect(await chat.buildProjectContext(id)).toBe(
      `Project files available for reference:\n\n--- big.txt ---\n${big.slice(0, 50_000)}\n\n- later.md (text/markdown, 7 B)\n- scan.pdf (application/pdf, 1.5 KB)`,
    );
  });

  it("gives each text file what is left of the budget, a 0-byte file an empty block", async () => {
    const id = await projectWith([
      { name: "empty.txt", type: "text/plain", body: "" },
      { name: "a.csv", type: "text/csv", body: repeat("1,2\n", 49_990) },
      { name: "b.json", type: "application/json", body: '{"key": "value"}' },
      { name: "c.txt", type: "text/plain", body: "never read" },
    ]);
    expect(await chat.buildProjectContext(id)).toBe(
      [
        "Project files available for reference:\n",
        "--- empty.txt ---\n\n",
        `--- a.csv ---\n${repeat("1,2\n", 49_990)}\n`,
        '--- b.json ---\n{"key": "v\n',
        "- c.txt (text/plain, 10 B)",
      ].join("\n"),
    );
  });

  it.each([
    { label: "an emoji across the cut", text: `${repeat("a", 49_999)}😀 and more`, kept: repeat("a", 49_999) },
    {
      label: "an emoji just before the cut",
      text: `${repeat("a", 49_998)}😀 and more`,
      kept: `${repeat("a", 49_998)}😀`,
    },
    { label: "an emoji as the whole rest", text: `${repeat("a", 49_999)}😀`, kept: repeat("a", 49_999) },
  ])("never ends its text on half a character: $label", async ({ text, kept }) => {
    const id = await projectWith([
      { name: "emoji.md", type: "text/markdown", body: text },
      { name: "next.txt", type: "text/plain", body: "😀x" },
    ]);
    const digest = (await chat.buildProjectContext(id))!;
    const rest = 50_000 - kept.length;
    expect(digest).toBe(
      `Project files available for reference:\n\n--- emoji.md ---\n${kept}\n\n` +
        (rest > 0 ? `--- next.txt ---\n${chat.cutText("😀x", rest)}\n` : "- next.txt (text/plain, 5 B)"),
    );
    // the digest is whole UTF-16: it survives a round trip through UTF-8
    expect(new TextDecoder().decode(new TextEncoder().encode(digest))).toBe(digest);
    expect(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(digest)).toBe(false);
  });

  it("lists a text file it cannot load, whether the download fails or answers with no content", async () => {
    const id = await projectWith([
      { name: "first.txt", type: "text/plain", body: "first" },
      { name: "second.txt", type: "text/plain", body: "second file" },
      { name: "third.txt", type: "text/plain", body: "third" },
    ]);
    const rows = await service.rows(
      "demo",
      "desktop_project_files",
      `project_id=eq.${id}&select=storage_path&order=created_at.asc`,
    );
    await service.switchOn({
      host: "auth",
      method: "GET",
      path: `/storage/v1/object/desktop-files/${rows[0].storage_path}`,
      status: 500,
      body: { message: "gone" },
    });
    await service.switchOn({
      host: "auth",
      method: "GET",
      path: `/storage/v1/object/desktop-files/${rows[1].storage_path}`,
      status: 200,
      body: "",
    });
    expect(await chat.buildProjectContext(id)).toBe(
      "Project files available for reference:\n\n- first.txt (5 B, could not load)\n- second.txt (11 B, could not load)\n--- third.txt ---\nthird\n",
    );
  });

  it("gives the seeded project's digest", async () => {
    const digest = (await chat.buildProjectContext(service.ids.projects.alpha.id))!;
    expect(digest.startsWith("Project files available for reference:\n\n--- care-guidelines.md ---\n")).toBe(true);
    expect(digest.endsWith("\n")).toBe(true);
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"],
    [2_097_152, "2.0 MB"],
    [26_214_400, "25.0 MB"],
  ])("%i is %s", (n, text) => {
    expect(chat.formatBytes(n)).toBe(text);
  });
});
