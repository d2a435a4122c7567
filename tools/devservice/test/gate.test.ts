// The gate between the database's work and a reset: a reset starts once the
// work in flight has ended, work that arrives while a reset waits or runs
// starts after it, and work inside admitted work is not held.
import { describe, expect, it } from "vitest";
import { ResetGate } from "../src/db/db.js";

function later() {
  let done!: () => void;
  const promise = new Promise<void>((r) => (done = r));
  return { promise, done };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the reset gate", () => {
  it("runs a reset alone, between the work before it and the work after it", async () => {
    const gate = new ResetGate();
    const order: string[] = [];
    const first = later();
    const a = gate.work(async () => {
      order.push("a starts");
      await first.promise;
      // nested work (a procedure reading as the service) is not held by the waiting reset
      await gate.work(async () => order.push("a's inner work"));
      order.push("a ends");
    });
    const reset = gate.reset(async () => {
      order.push("reset starts");
      await settle();
      order.push("reset ends");
    });
    const b = gate.work(async () => order.push("b"));
    await settle();
    expect(order).toEqual(["a starts"]);
    first.done();
    await Promise.all([a, reset, b]);
    expect(order).toEqual(["a starts", "a's inner work", "a ends", "reset starts", "reset ends", "b"]);
  });

  it("lets work overlap freely, and a failure frees the gate", async () => {
    const gate = new ResetGate();
    const open = later();
    let running = 0;
    let most = 0;
    const work = Array.from({ length: 3 }, () =>
      gate.work(async () => {
        most = Math.max(most, ++running);
        await open.promise;
        running--;
      }),
    );
    await settle();
    open.done();
    await Promise.all(work);
    expect(most).toBe(3);
    await expect(gate.reset(async () => Promise.reject(new Error("reset failed")))).rejects.toThrow("reset failed");
    await expect(gate.work(async () => "served")).resolves.toBe("served");
  });
});
