// What the page benchmarks share: a probe of a page's main thread, as
// script bodies run in the page through WebDriver (start it; stop it and
// answer its figures), and the median of a few runs.
//
// A probe that hands itself a message over and over: every gap between two
// of its turns is a task the main thread ran instead (script, style, layout,
// paint). Gaps under 1 ms are the probe's own turns and the scheduler's.
export const PROBE_START = `
  const probe = { gaps: [], started: performance.now(), last: performance.now(), on: true, channel: new MessageChannel() };
  probe.channel.port1.onmessage = () => {
    const now = performance.now();
    if (now - probe.last > 1) probe.gaps.push(now - probe.last);
    probe.last = now;
    if (probe.on) probe.channel.port2.postMessage(0);
  };
  window.__benchProbe = probe;
  probe.channel.port2.postMessage(0);
  return null;`;
export const PROBE_STOP = `
  const probe = window.__benchProbe; probe.on = false;
  return { busy: probe.gaps.reduce((a, b) => a + b, 0), longest: Math.max(0, ...probe.gaps), tasks: probe.gaps.length, wall: performance.now() - probe.started };`;

export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}
