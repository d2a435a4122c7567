// @vitest-environment node
import { describe, expect, it } from "vitest";
import { tokenUserFromToken } from "./tokenUser";

const b64url = (text: string) => Buffer.from(text, "utf8").toString("base64url");
const jwt = (middle: string) => `eyJhbGciOiJFUzI1NiJ9.${middle}.c2ln`;

describe("the user from the access token's claims", () => {
  it.each([
    {
      name: "all claims present, non-ASCII text intact",
      token: jwt(
        b64url(
          JSON.stringify({
            sub: "u-1",
            email: "zoë@example.co.uk",
            role: "service",
            aud: "desktop",
            app_metadata: { provider: "sso" },
            user_metadata: { full_name: "Zoë Brontë-Łukasiewicz" },
          }),
        ),
      ),
      user: {
        id: "u-1",
        email: "zoë@example.co.uk",
        role: "service",
        aud: "desktop",
        app_metadata: { provider: "sso" },
        user_metadata: { full_name: "Zoë Brontë-Łukasiewicz" },
      },
    },
    {
      name: "absent claims take their defaults",
      token: jwt(b64url("{}")),
      user: { id: "", email: "", role: "authenticated", aud: "authenticated", app_metadata: {}, user_metadata: {} },
    },
    {
      // "~" and "?>" give "+" and "/" in plain base64, so "-" and "_" here
      name: "a middle part using - and _ and no padding decodes",
      token: jwt(b64url(JSON.stringify({ sub: "~~~??>>>", email: "a@b" }))),
      user: {
        id: "~~~??>>>",
        email: "a@b",
        role: "authenticated",
        aud: "authenticated",
        app_metadata: {},
        user_metadata: {},
      },
    },
    { name: "a token without a second part", token: "abc", user: null },
    { name: "a second part that is not JSON", token: jwt(b64url("not json")), user: null },
    {
      name: "a second part that is not UTF-8",
      token: jwt(Buffer.from([0xff, 0xfe, 0x7b]).toString("base64url")),
      user: null,
    },
    { name: "claims that are not an object", token: jwt(b64url("[1,2]")), user: null },
  ])("$name", ({ token, user }) => {
    expect(tokenUserFromToken(token)).toEqual(user);
  });

  it("the url-safe case really uses - and _", () => {
    const middle = b64url(JSON.stringify({ sub: "~~~??>>>", email: "a@b" }));
    expect(middle).toMatch(/[-_]/);
    expect(middle).not.toMatch(/=/);
  });
});
