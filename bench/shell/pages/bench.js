// What every benchmark page shares. The harness writes bench_settings.js next
// to this file for each run:
//   window.KESTRO_BENCH_SETTINGS = {port, mode, calls, warmup, settleMs}
// mode: "ipc" (round trips), "start" (first load), "memory" (open the windows).
"use strict";

const KestroBench = (() => {
  const settings = window.KESTRO_BENCH_SETTINGS;

  // A simple no-cors POST to the harness's listener on 127.0.0.1: its arrival
  // is the signal, so the page never needs to read the answer.
  function report(what, data) {
    return fetch(`http://127.0.0.1:${settings.port}/${what}`, {
      method: "POST",
      mode: "no-cors",
      body: JSON.stringify(data === undefined ? {} : data),
    }).catch(() => {});
  }

  function whenLoaded(fn) {
    if (document.readyState === "complete") fn();
    else window.addEventListener("load", fn, { once: true });
  }

  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // WebKit coarsens performance.now() to whole milliseconds, too coarse for a
  // call that takes a fraction of one. Each call therefore starts right after
  // the clock ticks, and once it has returned the page spins until the next
  // tick: the spins left, at a rate measured beforehand, are the part of the
  // last tick the call did not use.
  function nextTick() {
    const last = performance.now();
    let spins = 0;
    let now;
    while ((now = performance.now()) === last) spins++;
    return { now, spins };
  }

  function measureTicks() {
    const ticks = 50;
    const first = nextTick().now;
    const counts = [];
    let now = first;
    for (let i = 0; i < ticks; i++) {
      const tick = nextTick();
      counts.push(tick.spins);
      now = tick.now;
    }
    counts.sort((a, b) => a - b);
    return { tickMs: (now - first) / ticks, spinsPerTick: Math.max(1, counts[counts.length >> 1]) };
  }

  async function timedCall(call, clock) {
    const start = nextTick().now;
    await call();
    const end = nextTick();
    return end.now - start - (end.spins / clock.spinsPerTick) * clock.tickMs;
  }

  // Sequential calls after a warm-up that lets the JIT and both ends of the
  // channel settle. `samples`: each call timed alone; `meanMs`: a second run
  // of back-to-back calls timed as a whole, with no spinning in between.
  async function roundTrips(call) {
    for (let i = 0; i < settings.warmup; i++) await call();
    measureTicks();
    const clock = measureTicks();
    const samples = new Array(settings.calls);
    for (let i = 0; i < settings.calls; i++) samples[i] = await timedCall(call, clock);
    const start = performance.now();
    for (let i = 0; i < settings.calls; i++) await call();
    return { samples, meanMs: (performance.now() - start) / settings.calls };
  }

  // The round-trip figure, reported once; a failing call ends the run with its
  // error text instead of figures.
  async function measureRoundTrips(call) {
    await pause(settings.settleMs);
    try {
      report("ipc", await roundTrips(call));
    } catch (e) {
      report("failed", { error: String(e && e.message ? e.message : e) });
    }
  }

  return { settings, report, whenLoaded, pause, measureRoundTrips };
})();
