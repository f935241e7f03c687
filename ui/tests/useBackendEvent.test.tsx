import { act, render } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { useBackendEvent } from "../shared/useBackendEvent";
import { installFakeBridge } from "./fakeBridge";

afterEach(() => {
  delete window.__KELVARO__;
});

const flush = () => act(async () => {});

describe("useBackendEvent", () => {
  it("delivers each event once to the latest handler and subscribes only once", async () => {
    const fake = installFakeBridge({ autoResolve: true });
    const seen: string[] = [];
    function Probe() {
      const [count, setCount] = useState(0);
      // A new handler on every render, closing over the current count.
      useBackendEvent<string>("timer-tick", (e) => {
        seen.push(`${e.event}:${String(e.payload)}@${count}`);
        setCount((c) => c + 1);
      });
      return <span>{count}</span>;
    }
    render(<Probe />);
    await flush();
    act(() => fake.emit("timer-tick", "a"));
    act(() => fake.emit("timer-tick", "b"));
    act(() => fake.emit("other-event", "x"));
    expect(seen).toEqual(["timer-tick:a@0", "timer-tick:b@1"]);
    expect(fake.subscriptions.filter((s) => s.unlistened === 0)).toHaveLength(1);
  });

  it("cancels a subscription that resolves after the component went away", async () => {
    const fake = installFakeBridge();
    const seen: unknown[] = [];
    function Probe() {
      useBackendEvent("sync-completed", (e) => seen.push(e.payload));
      return null;
    }
    const view = render(<Probe />);
    view.unmount();
    const [sub] = fake.subscriptions;
    // The native side may still deliver to a handler it has not yet been told to drop.
    sub.handler({ event: "sync-completed", payload: "early" });
    sub.resolve();
    await flush();
    expect(sub.unlistened).toBe(1);
    sub.handler({ event: "sync-completed", payload: "late" });
    expect(seen).toEqual([]);
  });

  it("moves the subscription when the name changes and releases it on unmount", async () => {
    const fake = installFakeBridge({ autoResolve: true });
    const seen: string[] = [];
    function Probe({ name }: { name: string }) {
      useBackendEvent(name, (e) => seen.push(e.event));
      return null;
    }
    const view = render(<Probe name="first" />);
    await flush();
    view.rerender(<Probe name="second" />);
    await flush();
    const [first, second] = fake.subscriptions;
    expect([first.event, first.unlistened, second.event, second.unlistened]).toEqual(["first", 1, "second", 0]);
    act(() => fake.emit("first", null));
    act(() => fake.emit("second", null));
    expect(seen).toEqual(["second"]);
    view.unmount();
    expect(second.unlistened).toBe(1);
  });

  it("keeps one live subscription when a mount went away before its subscription stood", async () => {
    const fake = installFakeBridge();
    const seen: unknown[] = [];
    function Probe() {
      useBackendEvent("day-rollover", () => seen.push(1));
      return null;
    }
    render(<Probe />).unmount();
    render(<Probe />);
    fake.subscriptions.forEach((s) => s.resolve());
    await flush();
    expect(fake.subscriptions.map((s) => s.unlistened)).toEqual([1, 0]);
    act(() => fake.emit("day-rollover", null));
    expect(seen).toEqual([1]);
  });

  it("runs onSubscribed once the subscription stands, and never for one that resolved too late or failed", async () => {
    const fake = installFakeBridge();
    const asked: string[] = [];
    function Probe({ name }: { name: string }) {
      useBackendEvent(
        name,
        () => {},
        () => asked.push(name),
      );
      return null;
    }
    const view = render(<Probe name="connectivity-changed" />);
    expect(asked).toEqual([]);
    fake.subscriptions[0].resolve();
    await flush();
    expect(asked).toEqual(["connectivity-changed"]);
    view.rerender(<Probe name="second" />);
    view.unmount();
    fake.subscriptions[1].resolve();
    await flush();
    const failing = render(<Probe name="third" />);
    fake.subscriptions[2].fail();
    await flush();
    failing.unmount();
    expect(asked).toEqual(["connectivity-changed"]);
  });

  it("neither retries nor throws when the subscription fails", async () => {
    const fake = installFakeBridge();
    function Probe() {
      useBackendEvent("listener-died", () => {});
      return <span>alive</span>;
    }
    const view = render(<Probe />);
    fake.subscriptions[0].fail();
    await flush();
    expect(view.getByText("alive")).toBeTruthy();
    expect(fake.subscriptions).toHaveLength(1);
    view.unmount();
  });
});
