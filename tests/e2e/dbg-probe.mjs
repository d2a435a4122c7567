// scratch: not committed
import { DevService, Harness, closeOnboarding, seedIds, navigate, screenshot } from "./support.mjs";
const service = await DevService.start({ name: "dbg-devservice" });
const home = await Harness.start({ service });
try {
  const driver = await home.signedInSession();
  await closeOnboarding(driver, [seedIds.accounts.A.id, seedIds.accounts.B.id]);
  for (const screen of ["ai-chat", "team-chat", "projects", "mcp-tools", "settings"]) {
    await navigate(driver, screen);
    for (let i = 0; i < 3; i++) {
      console.log(screen, JSON.stringify(await driver.executeScript(`return document.getAnimations().map(a => [a.playState, a.effect?.target?.tagName, a.effect?.target?.className?.baseVal ?? a.effect?.target?.className, String(a.transitionProperty ?? a.animationName), a.effect?.getComputedTiming().iterations])`)));
      await new Promise((r) => setTimeout(r, 700));
    }
    const t = Date.now();
    await screenshot(driver, "dbg-" + screen);
    console.log("shot took", Date.now() - t);
  }
  await home.endSession(driver);
} finally {
  await home.stop();
  await service.stop();
}
