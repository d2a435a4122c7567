// @vitest-environment node
// The demo sign-in is offered only by a dev-profile page whose issuer is on
// this machine, and it posts its form only to an address on this machine.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { devSettings } from "../test/devSettings";

const original = (window as { __heathstall_settings?: unknown }).__heathstall_settings;

// The module as a page with these settings loads it.
async function moduleWith(overrides: Record<string, string>) {
  vi.resetModules();
  (window as { __heathstall_settings?: unknown }).__heathstall_settings = Object.freeze({
    ...devSettings(),
    ...overrides,
  });
  try {
    return await import("./demoSignIn");
  } finally {
    (window as { __heathstall_settings?: unknown }).__heathstall_settings = original;
  }
}

describe("the demo sign-in is offered", () => {
  it.each([
    ["an issuer at 127.0.0.1", { oidcIssuer: "http://127.0.0.1:5431/auth/v1" }, true],
    ["an issuer at localhost", { oidcIssuer: "http://localhost:5431/auth/v1" }, true],
    ["an issuer at [::1]", { oidcIssuer: "http://[::1]:5431/auth/v1" }, true],
    ["an issuer on another machine", { oidcIssuer: "https://auth.heathstall.example/auth/v1" }, false],
    ["an issuer at another loopback-looking name", { oidcIssuer: "http://127.0.0.1.example/auth/v1" }, false],
    ["the production profile", { profile: "production", oidcIssuer: "http://127.0.0.1:5431/auth/v1" }, false],
  ])("with %s", async (_, overrides, offered) => {
    const { demoSignInAvailable } = await moduleWith(overrides);
    expect(demoSignInAvailable()).toBe(offered);
  });
});

describe("the demo sign-in posts its form", () => {
  let server: Server;
  let posts: string[] = [];
  let origin = "";

  beforeAll(async () => {
    server = createServer((req, res) => {
      posts.push(`${req.method} ${req.url}`);
      res.writeHead(400, { "content-type": "application/json" });
      res.end("{}");
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

  it.each([
    ["https, even on this machine", (o: string) => o.replace("http:", "https:")],
    ["to another machine", () => "http://auth.heathstall.example"],
    ["to a loopback-looking name", () => "http://127.0.0.1.example"],
  ])("never %s", async (_, base) => {
    const { demoLogin } = await moduleWith({});
    const fetched = vi.spyOn(globalThis, "fetch");
    try {
      await expect(demoLogin(`${base(origin)}/auth/v1/authorize?client_id=x`)).rejects.toThrow(
        "The demo sign-in works only with the development service on this machine",
      );
      expect(fetched).not.toHaveBeenCalled();
    } finally {
      fetched.mockRestore();
    }
  });

  it("to the issuer on this machine, as the demo user", async () => {
    posts = [];
    const { demoLogin } = await moduleWith({});
    await expect(demoLogin(`${origin}/auth/v1/authorize?client_id=x&login_hint=someone`)).rejects.toThrow(
      "The development service refused the demo sign-in (HTTP 400)",
    );
    expect(posts).toEqual(["POST /auth/v1/authorize"]);
  });
});
