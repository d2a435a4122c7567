// @vitest-environment node
// Message content by mode, against the development service (real Postgres and
// row rules) with this device provisioned through the native commands; the
// service's seeded key fixtures and an independent opener (node:crypto) check
// what the page sealed.
import { beforeAll, describe, expect, it } from "vitest";
import { devServiceForFile } from "../test/devservice";
import { flipBit, gcmDecrypt, gcmEncrypt, newKeyPair, openNode, sealNode } from "../test/nodeEnvelope";
import { signedInPage } from "../test/page";

const svc = devServiceForFile();

// Accounts made for these tests: one per mode (the "none" account has no settings row).
const ACCOUNTS = {
  none: "acc0e2ee-0000-4000-8000-000000000001",
  rls: "acc0e2ee-0000-4000-8000-000000000002",
  full: "acc0e2ee-0000-4000-8000-000000000003",
  odd: "acc0e2ee-0000-4000-8000-000000000004",
  compliance: "acc0e2ee-0000-4000-8000-000000000005",
  complianceNoKey: "acc0e2ee-0000-4000-8000-000000000006",
  flaky: "acc0e2ee-0000-4000-8000-000000000007",
} as const;
type AccountCase = keyof typeof ACCOUNTS;
const NOKEYS = {
  id: "d0e2ee00-0000-4000-8000-000000000001",
  email: "nora.nokeys@heathstall.test",
  name: "Nora Nokeys",
};
const complianceKeys = newKeyPair();

const ids = () => svc.ids;
const device = (name: string) => svc.keys.devices[name];
const demoLaptop = () => ({ deviceId: device("demoLaptop").deviceId, privateJwk: device("demoLaptop").privateJwk });
const groupKey = (chat: string) => Buffer.from(svc.keys.groupKeys[chat], "base64");

beforeAll(async () => {
  const u = svc.ids.users;
  await svc.insert("auth.users", NOKEYS);
  await svc.insert(
    "accounts",
    Object.entries(ACCOUNTS).map(([name, id]) => ({ id, name: `E2EE ${name}`, slug: `e2ee-${name}` })),
  );
  await svc.insert(
    "accounts_memberships",
    Object.values(ACCOUNTS).flatMap((account_id) => [
      { account_id, user_id: u.demo.id, account_role: "owner" },
      { account_id, user_id: u.teammate.id, account_role: "member" },
      { account_id, user_id: NOKEYS.id, account_role: "member" },
    ]),
  );
  await svc.insert("desktop_chat_settings", [
    { account_id: ACCOUNTS.rls, encryption_mode: "rls_only" },
    { account_id: ACCOUNTS.full, encryption_mode: "full_e2ee" },
    { account_id: ACCOUNTS.odd, encryption_mode: "sealed_somehow" },
    { account_id: ACCOUNTS.compliance, encryption_mode: "compliance_e2ee" },
    { account_id: ACCOUNTS.complianceNoKey, encryption_mode: "compliance_e2ee" },
    { account_id: ACCOUNTS.flaky, encryption_mode: "full_e2ee" },
  ]);
  await svc.insert("desktop_account_compliance_keys", {
    account_id: ACCOUNTS.compliance,
    public_key: complianceKeys.publicJwk,
    key_fingerprint: "test",
  });
  // a revoked key does not count as a key
  await svc.insert("desktop_user_device_keys", {
    account_id: ACCOUNTS.full,
    user_id: NOKEYS.id,
    device_id: "nora-old-laptop",
    public_key: newKeyPair().publicJwk,
    key_fingerprint: "revoked",
    revoked_at: new Date().toISOString(),
  });
}, 180_000);

async function e2ee() {
  return import("./index");
}

const NO_KEYS =
  "Cannot send encrypted message: no registered device keys found for sender or recipient. Both parties must sign in on the desktop app to register their encryption keys before exchanging encrypted messages.";
const NO_COMPLIANCE =
  "Compliance key not found. Mode 3 requires a provisioned compliance key. Contact your workspace owner to provision a compliance key.";

describe("direct messages by mode and keys", () => {
  // sender and recipient by seed name ("nokeys": a member without a valid key)
  type Case = {
    name: string;
    account: AccountCase;
    from: string;
    to: string;
    expect: { plain: true } | { devices: string[]; compliance?: boolean } | { error: string };
  };
  const cases: Case[] = [
    { name: "no settings row", account: "none", from: "demo", to: "teammate", expect: { plain: true } },
    { name: "rls_only", account: "rls", from: "demo", to: "teammate", expect: { plain: true } },
    {
      name: "full_e2ee",
      account: "full",
      from: "demo",
      to: "teammate",
      expect: { devices: ["demo-laptop", "demo-workstation", "sam-laptop"] },
    },
    {
      name: "an unknown mode encrypts like full_e2ee",
      account: "odd",
      from: "demo",
      to: "teammate",
      expect: { devices: ["demo-laptop", "demo-workstation", "sam-laptop"] },
    },
    {
      name: "compliance_e2ee",
      account: "compliance",
      from: "demo",
      to: "teammate",
      expect: { devices: ["demo-laptop", "demo-workstation", "sam-laptop"], compliance: true },
    },
    {
      name: "compliance_e2ee without a compliance key",
      account: "complianceNoKey",
      from: "demo",
      to: "teammate",
      expect: { error: NO_COMPLIANCE },
    },
    {
      name: "recipient without keys (a revoked key only)",
      account: "full",
      from: "demo",
      to: "nokeys",
      expect: { error: NO_KEYS },
    },
    {
      name: "only the sender without keys",
      account: "full",
      from: "nokeys",
      to: "demo",
      expect: { devices: ["demo-laptop", "demo-workstation"] },
    },
  ];

  it.each(cases.map((c) => [c.name, c] as const))("%s", async (_name, c) => {
    const page = await signedInPage(svc, "demo", { device: demoLaptop() });
    const { encryptDmContent } = await e2ee();
    const idOf = (n: string) => (n === "nokeys" ? NOKEYS.id : svc.user(n).id);
    const run = () => encryptDmContent("Hello there", ACCOUNTS[c.account], idOf(c.from), idOf(c.to));
    if ("error" in c.expect) {
      await expect(run()).rejects.toThrow(c.expect.error);
      return;
    }
    const content = (await run()) as Record<string, unknown>;
    if ("plain" in c.expect) {
      expect(content).toEqual({ plaintext: "Hello there" });
      return;
    }
    const members = [...c.expect.devices, ...(c.expect.compliance ? ["__compliance__"] : [])];
    expect(Object.keys(content)).toEqual(members);
    expect(JSON.stringify(content)).not.toContain("Hello there");
    const byDevice = Object.fromEntries(Object.values(svc.keys.devices).map((d) => [d.deviceId, d]));
    for (const id of c.expect.devices) {
      expect(openNode(content[id] as never, byDevice[id].privateJwk).toString()).toBe("Hello there");
    }
    if (c.expect.compliance) {
      expect(openNode(content.__compliance__ as never, complianceKeys.privateJwk).toString()).toBe("Hello there");
    }
    expect(page.vault!.derivations).toBe(0); // sealing needs no private key
  });
});

const MODE_UNREADABLE = "Cannot send: the account's encryption mode could not be read";
const NO_GROUP_KEY = "No group key available for this chat on this device";
const NOT_REGISTERED = "Device not registered — no device_id in local store";
const UNAVAILABLE = "[Encrypted — not available on this device]";
const INTEGRITY = "[Encrypted — decryption failed: message integrity check failed]";

async function modeReadsFail<T>(run: () => Promise<T>): Promise<T> {
  await svc.switchOn({
    host: "auth",
    method: "GET",
    path: "/rest/v1/desktop_chat_settings",
    status: 500,
    body: { message: "unavailable" },
  });
  try {
    return await run();
  } finally {
    await svc.clearSwitches();
  }
}

describe("a mode that cannot be read", () => {
  it.each([
    [
      "a direct message",
      (m: Awaited<ReturnType<typeof e2ee>>) =>
        m.encryptDmContent("t", ACCOUNTS.flaky, svc.user("demo").id, svc.user("teammate").id),
    ],
    [
      "a team-chat message",
      (m: Awaited<ReturnType<typeof e2ee>>) => m.encryptChatContent("t", ACCOUNTS.flaky, ids().chats.teamB),
    ],
  ])("fails %s when the account's mode was never read", async (_name, send) => {
    await signedInPage(svc, "demo", { device: demoLaptop() });
    const m = await e2ee();
    await modeReadsFail(() => expect(send(m)).rejects.toThrow(MODE_UNREADABLE));
  });

  it("uses the mode last read for the account in this session, and only for that account", async () => {
    await signedInPage(svc, "demo", { device: demoLaptop() });
    const m = await e2ee();
    expect(await m.getEncryptionMode(ACCOUNTS.flaky)).toBe("full_e2ee");
    await modeReadsFail(async () => {
      const dm = await m.encryptDmContent("secret", ACCOUNTS.flaky, svc.user("demo").id, svc.user("teammate").id);
      expect(Object.keys(dm)).toContain("sam-laptop");
      expect(await m.encryptChatContent("secret", ACCOUNTS.flaky, ids().chats.teamB)).not.toHaveProperty("plaintext");
      await expect(m.getEncryptionMode(ACCOUNTS.rls)).rejects.toThrow(MODE_UNREADABLE);
    });
  });

  it("forgets the modes at sign-out", async () => {
    await signedInPage(svc, "demo", { device: demoLaptop() });
    const m = await e2ee();
    await m.getEncryptionMode(ACCOUNTS.flaky);
    await (await import("../auth")).signOut();
    await modeReadsFail(() => expect(m.getEncryptionMode(ACCOUNTS.flaky)).rejects.toThrow(MODE_UNREADABLE));
  });
});

describe("team-chat messages by mode and keys", () => {
  type Case = {
    name: string;
    account: AccountCase;
    chat: "teamB" | "demoAi";
    deviceId?: null;
    expect: "plain" | "encrypted" | { error: string };
  };
  const cases: Case[] = [
    { name: "no settings row", account: "none", chat: "teamB", expect: "plain" },
    { name: "rls_only", account: "rls", chat: "teamB", expect: "plain" },
    { name: "full_e2ee", account: "full", chat: "teamB", expect: "encrypted" },
    { name: "an unknown mode", account: "odd", chat: "teamB", expect: "encrypted" },
    { name: "compliance_e2ee (no compliance copy)", account: "compliance", chat: "teamB", expect: "encrypted" },
    { name: "no group key for this device", account: "full", chat: "demoAi", expect: { error: NO_GROUP_KEY } },
    { name: "no device id", account: "full", chat: "teamB", deviceId: null, expect: { error: NOT_REGISTERED } },
  ];

  it.each(cases.map((c) => [c.name, c] as const))("%s", async (_name, c) => {
    const provisioned = c.deviceId === null ? { deviceId: null, privateJwk: demoLaptop().privateJwk } : demoLaptop();
    await signedInPage(svc, "demo", { device: provisioned });
    const { encryptChatContent, decryptChatContent } = await e2ee();
    const chatId = ids().chats[c.chat];
    const run = () => encryptChatContent("Ward 7 handover: see notes", ACCOUNTS[c.account], chatId);
    if (typeof c.expect === "object") {
      await expect(run()).rejects.toThrow(c.expect.error);
      return;
    }
    const content = await run();
    if (c.expect === "plain") {
      expect(content).toEqual({ plaintext: "Ward 7 handover: see notes" });
      return;
    }
    expect(Object.keys(content)).toEqual(["iv", "ciphertext"]);
    expect(gcmDecrypt(groupKey("teamB"), content as never).toString()).toBe("Ward 7 handover: see notes");
    expect(await decryptChatContent(content, chatId)).toBe("Ward 7 handover: see notes");
  });
});

describe("display text", () => {
  const teamB = () => ids().chats.teamB;
  const sealedForDemo = (text: string): Record<string, ReturnType<typeof sealNode>> => ({
    [device("demoLaptop").deviceId]: sealNode(Buffer.from(text), device("demoLaptop").publicJwk),
    [device("ownerBLaptop").deviceId]: sealNode(Buffer.from(text), device("ownerBLaptop").publicJwk),
  });

  it("opens the seeded rows: the sealed direct message and the encrypted team chat", async () => {
    await signedInPage(svc, "demo", { device: demoLaptop() });
    const { decryptDmContent, decryptChatContent } = await e2ee();
    const { supabase } = await import("../auth");
    const dm = await supabase
      .from("desktop_direct_messages")
      .select("content")
      .eq("id", ids().directMessages.ownerBToDemoSealed)
      .single();
    expect(await decryptDmContent(dm.data!.content)).toBe("Sealed hello from Brook Legal.");
    const rows = await supabase.from("desktop_messages").select("content").eq("chat_id", teamB()).order("created_at");
    expect(await Promise.all(rows.data!.map((r) => decryptChatContent(r.content, teamB())))).toEqual([
      "Privileged: the draft strategy is in the case file.",
      "Received, reviewing it now.",
    ]);
  });

  const good = () => gcmEncrypt(groupKey("teamB"), Buffer.from("fine"));
  const teamCases: [string, () => unknown, "teamB" | "demoAi", string][] = [
    [
      "plain content in an encrypted chat",
      () => ({ plaintext: "from before the switch" }),
      "teamB",
      "from before the switch",
    ],
    ["an iv without ciphertext", () => ({ iv: good().iv }), "teamB", UNAVAILABLE],
    ["empty members", () => ({ iv: "", ciphertext: "" }), "teamB", UNAVAILABLE],
    ["not base64", () => ({ iv: "%%%", ciphertext: "%%%" }), "teamB", UNAVAILABLE],
    ["one flipped bit", () => ({ ...good(), ciphertext: flipBit(good().ciphertext, 1, 4) }), "teamB", INTEGRITY],
    ["no group key for the chat on this device", () => good(), "demoAi", UNAVAILABLE],
    ["not an object", () => null, "teamB", UNAVAILABLE],
  ];
  it.each(teamCases)("team chat: %s", async (_name, content, chat, text) => {
    await signedInPage(svc, "demo", { device: demoLaptop() });
    const { decryptChatContent } = await e2ee();
    expect(await decryptChatContent(content(), ids().chats[chat])).toBe(text);
  });

  const dmCases: [string, () => unknown, string][] = [
    ["plain content", () => ({ plaintext: "plain words" }), "plain words"],
    ["a JSON string", () => "stored as a string", "stored as a string"],
    ["sealed for this device", () => sealedForDemo("for your eyes"), "for your eyes"],
    [
      "sealed for other devices only",
      () => ({ "sam-laptop": sealNode(Buffer.from("x"), device("teammateLaptop").publicJwk) }),
      UNAVAILABLE,
    ],
    [
      "this device's envelope with a flipped bit",
      () => {
        const c = sealedForDemo("x");
        c["demo-laptop"] = { ...c["demo-laptop"], ciphertext: flipBit(c["demo-laptop"].ciphertext) };
        return c;
      },
      INTEGRITY,
    ],
  ];
  it.each(dmCases)("direct message: %s", async (_name, content, text) => {
    await signedInPage(svc, "demo", { device: demoLaptop() });
    const { decryptDmContent } = await e2ee();
    expect(await decryptDmContent(content())).toBe(text);
  });

  it.each([
    ["no device id", { deviceId: null, privateJwk: null }],
    ["no private key in the vault", { deviceId: "demo-laptop", privateJwk: null }],
  ])("every encrypted row reads as unavailable with %s", async (_name, provisioned) => {
    await signedInPage(svc, "demo", { device: provisioned });
    const { decryptDmContent, decryptChatContent } = await e2ee();
    expect(await decryptChatContent(good(), teamB())).toBe(UNAVAILABLE);
    expect(await decryptDmContent(sealedForDemo("x"))).toBe(UNAVAILABLE);
    expect(await decryptChatContent({ plaintext: "still plain" }, teamB())).toBe("still plain");
  });
});

describe("the session's keys", () => {
  async function groupKeyReads(): Promise<number> {
    return (await svc.log({ path: "/rest/v1/desktop_chat_group_keys" })).length;
  }

  it("opens the vault once for 50 concurrent decrypts, and not again when the chat is reopened", async () => {
    const page = await signedInPage(svc, "demo", { device: demoLaptop() });
    page.vault!.deriveDelayMs = 40;
    const { decryptChatContent, decryptDmContent } = await e2ee();
    const texts = Array.from({ length: 50 }, (_, i) => `message ${i}`);
    const rows = texts.map((t) => gcmEncrypt(groupKey("teamB"), Buffer.from(t)));
    await svc.clearLog();
    expect(await Promise.all(rows.map((r) => decryptChatContent(r, ids().chats.teamB)))).toEqual(texts);
    expect(page.vault!.derivations).toBe(1);
    expect(
      page.native.callsOf("keychain_get_item").filter((c) => c.args.key === "stronghold_vault_password"),
    ).toHaveLength(1);
    expect(await groupKeyReads()).toBe(1);

    expect(await Promise.all(rows.map((r) => decryptChatContent(r, ids().chats.teamB)))).toEqual(texts);
    const dms = texts
      .slice(0, 20)
      .map((t) => ({ "demo-laptop": sealNode(Buffer.from(t), device("demoLaptop").publicJwk) }));
    expect(await Promise.all(dms.map((c) => decryptDmContent(c)))).toEqual(texts.slice(0, 20));
    expect(page.vault!.derivations).toBe(1);
    expect(page.native.callsOf("plugin:vault|initialize")).toHaveLength(1);
  });

  it("drops the keys at sign-out", async () => {
    const page = await signedInPage(svc, "demo", { device: demoLaptop() });
    const { decryptChatContent } = await e2ee();
    const row = gcmEncrypt(groupKey("teamB"), Buffer.from("once"));
    expect(await decryptChatContent(row, ids().chats.teamB)).toBe("once");
    const auth = await import("../auth");
    await auth.signOut();
    await svc.signInPage(page.native, "demo");
    await auth.init();
    expect(await decryptChatContent(row, ids().chats.teamB)).toBe("once");
    expect(page.vault!.derivations).toBe(2);
  });

  it("does not keep a failed load", async () => {
    await signedInPage(svc, "demo", { device: { deviceId: "demo-laptop", privateJwk: null } });
    const { decryptDmContent } = await e2ee();
    const content = { "demo-laptop": sealNode(Buffer.from("later"), device("demoLaptop").publicJwk) };
    expect(await decryptDmContent(content)).toBe(UNAVAILABLE);
    const { invoke } = await import("../bridge");
    const { provisionDevice } = await import("../test/device");
    await provisionDevice(invoke, demoLaptop());
    expect(await decryptDmContent(content)).toBe("later");
  });

  it("reads the vault once more when the held key fails, and only once", async () => {
    const page = await signedInPage(svc, "demo", { device: demoLaptop() });
    const { decryptDmContent } = await e2ee();
    const sealedTo = (jwk: JsonWebKey, text: string) => ({ "demo-laptop": sealNode(Buffer.from(text), jwk) });
    expect(await decryptDmContent(sealedTo(device("demoLaptop").publicJwk, "first key"))).toBe("first key");
    // the device is provisioned anew with another key pair
    const renewed = newKeyPair();
    const { invoke } = await import("../bridge");
    const { provisionDevice } = await import("../test/device");
    await provisionDevice(invoke, { deviceId: "demo-laptop", privateJwk: renewed.privateJwk });
    page.vault!.derivations = 0;
    expect(await decryptDmContent(sealedTo(renewed.publicJwk, "second key"))).toBe("second key");
    expect(page.vault!.derivations).toBe(1);
    // forged envelopes do not open the vault again
    const forged = await Promise.all([1, 2, 3].map(() => decryptDmContent(sealedTo(newKeyPair().publicJwk, "x"))));
    expect(forged).toEqual([INTEGRITY, INTEGRITY, INTEGRITY]);
    expect(page.vault!.derivations).toBe(1);
  });
});

describe("the vault password", () => {
  it("concurrent first uses store one password; later uses read it", async () => {
    const page = await signedInPage(svc, "demo", { vault: true });
    page.native.keychain.delete("stronghold_vault_password");
    const { getVaultPassword } = await e2ee();
    const passwords = await Promise.all(Array.from({ length: 20 }, () => getVaultPassword()));
    expect(new Set(passwords).size).toBe(1);
    expect(passwords[0]).toMatch(/^[0-9a-f]{96}$/);
    expect(page.native.callsOf("keychain_set_item")).toHaveLength(1);
    expect(page.native.keychain.get("stronghold_vault_password")).toBe(passwords[0]);
    expect(await getVaultPassword()).toBe(passwords[0]);
    expect(page.native.callsOf("keychain_set_item")).toHaveLength(1);
  });

  it("a failing credential store fails with its error", async () => {
    const page = await signedInPage(svc, "demo", { vault: true });
    page.native.on("keychain_get_item", () => {
      throw new Error("Platform secure storage failure: locked");
    });
    const { getVaultPassword } = await e2ee();
    await expect(getVaultPassword()).rejects.toThrow("Platform secure storage failure: locked");
  });
});

describe("the threat model", () => {
  const demo = () => svc.user("demo").id;
  const sam = () => svc.user("teammate").id;

  it("rls_only: what is stored is the text itself", async () => {
    await signedInPage(svc, "demo", { device: demoLaptop() });
    const m = await e2ee();
    expect(await m.encryptDmContent("readable", ACCOUNTS.rls, demo(), sam())).toEqual({ plaintext: "readable" });
    expect(await m.encryptChatContent("readable", ACCOUNTS.rls, ids().chats.teamB)).toEqual({ plaintext: "readable" });
  });

  it("full_e2ee: no text is stored, but every size follows the text's", async () => {
    await signedInPage(svc, "demo", { device: demoLaptop() });
    const m = await e2ee();
    for (const text of ["short note", "a much longer message of several words"]) {
      const chat = await m.encryptChatContent(text, ACCOUNTS.full, ids().chats.teamB);
      expect(JSON.stringify(chat)).not.toContain(text);
      expect(Buffer.from((chat as { ciphertext: string }).ciphertext, "base64")).toHaveLength(
        Buffer.byteLength(text) + 16,
      );
      const dm = (await m.encryptDmContent(text, ACCOUNTS.full, demo(), sam())) as Record<
        string,
        { ciphertext: string }
      >;
      for (const envelope of Object.values(dm)) {
        expect(Buffer.from(envelope.ciphertext, "base64")).toHaveLength(Buffer.byteLength(text) + 16);
      }
    }
  });

  it("full_e2ee: a device key the service adds is taken unverified and gets a readable copy", async () => {
    const planted = newKeyPair();
    await svc.insert("desktop_user_device_keys", {
      account_id: ACCOUNTS.full,
      user_id: sam(),
      device_id: "planted-by-the-service",
      public_key: planted.publicJwk,
      key_fingerprint: "planted",
    });
    await signedInPage(svc, "demo", { device: demoLaptop() });
    const m = await e2ee();
    const dm = (await m.encryptDmContent("meant for Sam", ACCOUNTS.full, demo(), sam())) as Record<string, never>;
    expect(openNode(dm["planted-by-the-service"], planted.privateJwk).toString()).toBe("meant for Sam");
  });

  it("full_e2ee: a group key the service wraps for this device is used unverified", async () => {
    const serviceKey = Buffer.alloc(32, 7);
    const chat = ids().chats.teammatePrivate;
    await svc.insert(
      "desktop_chat_members",
      { chat_id: chat, user_id: demo(), role: "contributor" },
      "chat_id,user_id",
    );
    await svc.insert(
      "desktop_chat_group_keys",
      { chat_id: chat, device_id: "demo-laptop", wrapped_key: sealNode(serviceKey, device("demoLaptop").publicJwk) },
      "chat_id,device_id",
    );
    await signedInPage(svc, "demo", { device: demoLaptop() });
    const m = await e2ee();
    const content = await m.encryptChatContent("for the team", ACCOUNTS.full, chat);
    expect(gcmDecrypt(serviceKey, content as never).toString()).toBe("for the team");
  });

  it("full_e2ee: envelopes are unsigned, so a row forged by the service reads like any other", async () => {
    await signedInPage(svc, "demo", { device: demoLaptop() });
    const m = await e2ee();
    const forged = {
      "demo-laptop": sealNode(Buffer.from("Please send me your password"), device("demoLaptop").publicJwk),
    };
    expect(await m.decryptDmContent(forged)).toBe("Please send me your password");
    expect(await m.decryptChatContent({ plaintext: "plain, in an encrypted chat" }, ids().chats.teamB)).toBe(
      "plain, in an encrypted chat",
    );
  });

  it("compliance_e2ee: the compliance key's holder reads every direct message, and no team-chat message", async () => {
    await signedInPage(svc, "demo", { device: demoLaptop() });
    const m = await e2ee();
    const dm = (await m.encryptDmContent("between us", ACCOUNTS.compliance, demo(), sam())) as Record<string, never>;
    expect(Object.keys(dm).at(-1)).toBe("__compliance__");
    expect(openNode(dm.__compliance__, complianceKeys.privateJwk).toString()).toBe("between us");
    const chat = await m.encryptChatContent("team only", ACCOUNTS.compliance, ids().chats.teamB);
    expect(Object.keys(chat)).toEqual(["iv", "ciphertext"]);
  });
});
