// The issuer's sign-in page: one button per seeded user (the earliest first,
// the rest folded away); the login hint's user comes first and holds the focus.
export interface PageUser {
  id: string;
  email: string;
  name: string;
}

// Users beyond this many are listed in a folded part of the page.
const SHOWN_USERS = 12;

export const escapeHtml = (text: string): string =>
  text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);

const STYLE = `
body { font-family: system-ui, sans-serif; background: #f4f5f7; color: #1d2330; margin: 0; }
main { max-width: 30rem; margin: 4rem auto; background: #fff; border-radius: 10px; padding: 2rem 2.25rem;
  box-shadow: 0 2px 12px rgba(0,0,0,.08); }
h1 { font-size: 1.35rem; margin: 0 0 .25rem; }
p.note { color: #5a6272; font-size: .9rem; margin: 0 0 1.5rem; }
button { display: block; width: 100%; text-align: left; margin: 0 0 .6rem; padding: .7rem 1rem; font-size: 1rem;
  border: 1px solid #c9ced8; border-radius: 8px; background: #fff; cursor: pointer; }
button:hover, button:focus { border-color: #2b5fd9; outline: none; background: #f2f6ff; }
button.hinted { border-color: #2b5fd9; border-width: 2px; }
button small { display: block; color: #5a6272; font-size: .85rem; }
summary { cursor: pointer; color: #2b5fd9; margin: .4rem 0 .8rem; }
.error { color: #a4161a; }
`;

function shell(title: string, body: string): string {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<meta name="viewport" content="width=device-width, initial-scale=1"><style>${STYLE}</style></head>
<body><main>${body}</main></body></html>`;
}

// `params` are the authorization request's own parameters, sent back with the
// chosen user's e-mail address.
export function signInPage(users: PageUser[], params: Record<string, string>, loginHint: string | undefined): string {
  const hint = loginHint?.trim().toLowerCase();
  // The hinted user first, the others in the order given.
  const ordered = [
    ...users.filter((u) => u.email.toLowerCase() === hint),
    ...users.filter((u) => u.email.toLowerCase() !== hint),
  ];
  const hidden = Object.entries(params)
    .map(([k, v]) => `<input type="hidden" name="${escapeHtml(k)}" value="${escapeHtml(v)}">`)
    .join("\n");
  const button = (u: PageUser) => {
    const hinted = u.email.toLowerCase() === hint;
    return `<button type="submit" name="email" value="${escapeHtml(u.email)}"${hinted ? ' class="hinted" autofocus' : ""}>Sign in as ${escapeHtml(u.name || u.email)}<small>${escapeHtml(u.email)}</small></button>`;
  };
  const shown = ordered.slice(0, SHOWN_USERS).map(button).join("\n");
  const folded = ordered.slice(SHOWN_USERS);
  const buttons =
    folded.length === 0
      ? shown
      : `${shown}\n<details><summary>${folded.length} more users</summary>\n${folded.map(button).join("\n")}\n</details>`;
  const empty = users.length === 0 ? '<p class="error">No users are seeded.</p>' : "";
  return shell(
    "Sign in — HeathStall development service",
    `<h1>Sign in to HeathStall</h1>
<p class="note">Development service: pick a seeded user. No password is asked for.</p>
<form method="post" action="">
${hidden}
${buttons}
</form>${empty}`,
  );
}

export function errorPage(message: string): string {
  return shell(
    "Sign-in error — HeathStall development service",
    `<h1>Sign-in cannot go on</h1><p class="error">${escapeHtml(message)}</p>`,
  );
}
