// End-to-end: the harness's one way of interacting (act and its forms in
// support.mjs), on controls put into the real program's page: each waits
// for the condition it names (displayed, enabled, at rest, not covered)
// before it clicks, chooses or types, and a condition never met fails with
// its name, why and the element. The controls change on the page's own
// timers; the page notes what happened and when (performance.now()), so the
// checks compare the order of events, never durations.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Harness, Teardown, act, choose, click, clickRevealed, hover, typeInto, waitUntil } from "./support.mjs";

const teardown = new Teardown();
let harness;
let driver;

before(async () => {
  harness = await Harness.start();
  teardown.add("harness", () => harness.stop());
  driver = await harness.session();
});

after(() => teardown.run());

// Puts `html` in a layer over the whole page, then runs `script` there (with
// `root`, the layer, and `note(what)`, which records an event); every click on an element with a
// data-name is noted as "click <name>", every input as "input <name>".
async function fixture(html, script = "") {
  await driver.executeScript(
    `document.getElementById("e2e-fixture")?.remove();
     const root = document.createElement("div");
     root.id = "e2e-fixture";
     root.style.cssText = "position: fixed; inset: 0; z-index: 2147483647; background: #fff; font: 14px sans-serif;";
     root.innerHTML = arguments[0];
     document.body.appendChild(root);
     const log = (window.__fixtureLog = []);
     const note = (what) => log.push([what, performance.now()]);
     root.addEventListener("click", (e) => e.target.dataset?.name && note("click " + e.target.dataset.name), true);
     root.addEventListener("input", (e) => e.target.dataset?.name && note("input " + e.target.dataset.name), true);
     root.addEventListener("change", (e) => e.target.dataset?.name && note("change " + e.target.dataset.name), true);
     ${script}`,
    html,
  );
}

// The events noted: [[what, at]].
const noted = () => driver.executeScript("return window.__fixtureLog;");
const at = (log, what) => log.find(([w]) => w === what)?.[1];

// Asserts that `first` was noted, and `then` after it.
function inOrder(log, first, then) {
  const a = at(log, first);
  const b = at(log, then);
  assert.ok(a !== undefined, `"${first}" noted: ${JSON.stringify(log)}`);
  assert.ok(b !== undefined, `"${then}" noted: ${JSON.stringify(log)}`);
  assert.ok(a <= b, `"${first}" before "${then}": ${JSON.stringify(log)}`);
}

const SHOWN_LATER = 800; // ms, on the page's timers

describe("it waits for each condition before it acts", () => {
  test("displayed: a field drawn transparent, then shown", async () => {
    await fixture(
      `<input id="f" data-name="f" style="position: absolute; left: 20px; top: 20px; opacity: 0">`,
      `setTimeout(() => { root.querySelector("#f").style.opacity = "1"; note("shown"); }, ${SHOWN_LATER});`,
    );
    await typeInto(driver, "#f", "typed", "the field shown later");
    inOrder(await noted(), "shown", "input f");
  });

  test("enabled: a disabled button, then enabled", async () => {
    await fixture(
      `<button id="b" data-name="b" disabled style="position: absolute; left: 20px; top: 20px">Later</button>`,
      `setTimeout(() => { root.querySelector("#b").disabled = false; note("enabled"); }, ${SHOWN_LATER});`,
    );
    await click(driver, "#b", "the button enabled later");
    inOrder(await noted(), "enabled", "click b");
  });

  test("at rest: a button sliding into place (its box moves and a transition runs)", async () => {
    await fixture(
      `<button id="b" data-name="b" style="position: absolute; left: 0; top: 20px; transition: left 1.2s linear">Sliding</button>`,
      `const b = root.querySelector("#b");
       b.addEventListener("transitionend", () => note("at rest"));
       getComputedStyle(b).left; // (the transition starts from where it is now)
       b.style.left = "500px";`,
    );
    await click(driver, "#b", "the sliding button");
    inOrder(await noted(), "at rest", "click b");
  });

  test("at rest: a transition on an ancestor that does not move the button", async () => {
    await fixture(
      `<div id="wrap" style="position: absolute; left: 20px; top: 20px; padding: 10px; background: rgb(255, 255, 255); transition: background-color 1.2s linear">
         <button id="b" data-name="b">Inside</button>
       </div>`,
      `const wrap = root.querySelector("#wrap");
       wrap.addEventListener("transitionend", () => note("at rest"));
       getComputedStyle(wrap).backgroundColor; // (the transition starts from the colour it has now)
       wrap.style.backgroundColor = "rgb(0, 0, 255)";`,
    );
    await click(driver, "#b", "the button in the changing box");
    inOrder(await noted(), "at rest", "click b");
  });

  test("at rest: an animation that never ends (a pulsing control) does not hold the click", async () => {
    await fixture(
      `<style>@keyframes e2e-pulse { from { background-color: #fff } to { background-color: #9cf } }</style>
       <button id="b" data-name="b" style="position: absolute; left: 20px; top: 20px; animation: e2e-pulse 0.5s infinite alternate">Pulsing</button>`,
    );
    await click(driver, "#b", "the pulsing button", { limitMs: 5000 });
    assert.ok(at(await noted(), "click b") !== undefined);
  });

  test("not covered: a button under a layer that goes away; a field under one, typed into after", async () => {
    await fixture(
      `<button id="b" data-name="b" style="position: absolute; left: 20px; top: 20px">Under</button>
       <input id="f" data-name="f" style="position: absolute; left: 20px; top: 80px">
       <div id="lid" data-name="lid" style="position: absolute; left: 0; top: 0; width: 400px; height: 140px; background: #ccc"></div>`,
      `setTimeout(() => { root.querySelector("#lid").remove(); note("uncovered"); }, ${SHOWN_LATER});`,
    );
    await typeInto(driver, "#f", "typed", "the field under the layer");
    await click(driver, "#b", "the button under the layer");
    const log = await noted();
    inOrder(log, "uncovered", "input f");
    inOrder(log, "uncovered", "click b");
    assert.equal(at(log, "click lid"), undefined, "the layer took no click");
    assert.equal(await driver.executeScript("return document.querySelector('#f').value;"), "typed");
  });

  test("choose: a select whose option comes later", async () => {
    await fixture(
      `<select id="s" data-name="s" style="position: absolute; left: 20px; top: 20px"><option value="">Pick</option></select>`,
      `setTimeout(() => { root.querySelector("#s").add(new Option("Second", "two")); note("listed"); }, ${SHOWN_LATER});`,
    );
    await choose(driver, "#s", { text: "Second" }, "the late option");
    inOrder(await noted(), "listed", "change s");
    assert.equal(await driver.executeScript("return document.querySelector('#s').value;"), "two");
  });

  test("a control shown only under the pointer: the pointer onto it, then the click", async () => {
    await fixture(
      `<style>#holder button { opacity: 0; transition: opacity 0.2s } #holder:hover button { opacity: 1 }</style>
       <div id="holder" style="position: absolute; left: 20px; top: 20px; width: 300px; padding: 20px; border: 1px solid #999">
         A bubble <button id="b" data-name="b">Action</button>
       </div>
       <div id="away" style="position: absolute; left: 20px; top: 300px; width: 100px; height: 40px">Elsewhere</div>`,
    );
    // the pointer elsewhere first: the action shows only under it
    await hover(driver, "#away", "a spot away from the bubble");
    await waitUntil("the action hidden", async () => (await driver.executeScript("return getComputedStyle(document.querySelector('#b')).opacity;")) === "0");
    await clickRevealed(driver, "#b", "the bubble's action");
    assert.ok(at(await noted(), "click b") !== undefined);
  });

  test("hover: the pointer comes back onto a spot after a click elsewhere moved it", async () => {
    await fixture(
      `<div id="a" style="position: absolute; left: 20px; top: 20px; width: 200px; height: 60px; border: 1px solid #999">Hover here</div>
       <button id="b" data-name="b" style="position: absolute; left: 20px; top: 200px">Elsewhere</button>`,
      `root.querySelector("#a").addEventListener("mouseenter", () => note("enter a"));`,
    );
    await hover(driver, "#a", "the hover spot");
    await click(driver, "#b", "the button elsewhere");
    await hover(driver, "#a", "the hover spot again");
    await waitUntil("the pointer back on the spot", async () => (await noted()).filter(([w]) => w === "enter a").length === 2, 5000);
  });

  test("effect: a click that did nothing is made again", async () => {
    await fixture(
      `<button id="b" data-name="b" style="position: absolute; left: 20px; top: 20px">Twice</button>`,
      `let clicks = 0;
       root.querySelector("#b").addEventListener("click", () => { if (++clicks === 2) note("done"); });`,
    );
    await click(driver, "#b", "the button that needs two clicks", {
      effect: async () => at(await noted(), "done") !== undefined,
      effectMs: 500,
    });
    assert.equal((await noted()).filter(([w]) => w === "click b").length, 2);
  });
});

describe("a condition never met fails with its name, why and the element", () => {
  const LIMIT = { limitMs: 1500 };
  const CASES = [
    {
      name: "found",
      html: "",
      target: "#nothing",
      error: /^the missing button: never found within 1500 ms: no element matches$/,
    },
    {
      name: "displayed",
      html: `<button id="b" style="display: none">Hidden</button>`,
      error: /^the hidden button: never displayed within 1500 ms \(<button id="b".*\): display: none$/,
    },
    {
      name: "displayed (transparent)",
      html: `<button id="b" style="opacity: 0">Clear</button>`,
      error: /^the transparent button: never displayed within 1500 ms \(<button id="b".*\): opacity: 0$/,
    },
    {
      name: "enabled",
      html: `<button id="b" disabled>Off</button>`,
      error: /^the disabled button: never enabled within 1500 ms \(<button id="b".*\): it is disabled$/,
    },
    {
      name: "at rest (its box)",
      html: `<button id="b" style="position: absolute; left: 20px; top: 20px">Restless</button>`,
      script: `const b = root.querySelector("#b"); let x = 20;
               const step = () => { if (!b.isConnected) return; x = x === 20 ? 60 : 20; b.style.left = x + "px"; requestAnimationFrame(step); };
               requestAnimationFrame(step);`,
      error: /^the restless button: never at rest within 1500 ms \(<button id="b".*\): its box went \[/,
    },
    {
      name: "at rest (a transition)",
      html: `<div id="wrap" style="position: absolute; left: 20px; top: 20px; padding: 10px; transition: background-color 30s linear; background: rgb(255, 255, 255)"><button id="b">Inside</button></div>`,
      script: `const wrap = root.querySelector("#wrap"); getComputedStyle(wrap).backgroundColor; wrap.style.backgroundColor = "rgb(0, 0, 255)";`,
      error: /^the button in the slow box: never at rest within 1500 ms \(<button id="b".*\): a transition of background-color runs on <div id="wrap"/,
    },
    {
      name: "not covered",
      html: `<button id="b" style="position: absolute; left: 20px; top: 20px">Buried</button><div id="lid" style="position: absolute; left: 0; top: 0; width: 300px; height: 100px"></div>`,
      error: /^the buried button: never not covered within 1500 ms \(<button id="b".*\): at \(\d+, \d+\) the page has <div id="lid"/,
    },
  ];
  const WHAT = {
    found: "the missing button",
    displayed: "the hidden button",
    "displayed (transparent)": "the transparent button",
    enabled: "the disabled button",
    "at rest (its box)": "the restless button",
    "at rest (a transition)": "the button in the slow box",
    "not covered": "the buried button",
  };
  for (const c of CASES) {
    test(c.name, async () => {
      await fixture(c.html, c.script ?? "");
      await assert.rejects(click(driver, c.target ?? "#b", WHAT[c.name], LIMIT), (err) => {
        assert.match(err.message, c.error);
        return true;
      });
    });
  }

  test("a step that never does what it should: the reason it gave", async () => {
    await fixture(`<button id="b" style="position: absolute; left: 20px; top: 20px">Stubborn</button>`);
    const never = () => act.again("it stayed as it was");
    await assert.rejects(act(driver, "#b", "the stubborn button", never, LIMIT), {
      message: "the stubborn button: never done within 1500 ms: it stayed as it was",
    });
  });
});
