// The few statistics and number formats the figures use.

// Nearest-rank percentile of `values` (p in 0..100).
export function percentile(values, p) {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  const rank = Math.max(1, Math.ceil((p / 100) * sorted.length));
  return sorted[rank - 1];
}

export const median = (values) => percentile(values, 50);

export const ratio = (ours, reference) => (reference > 0 ? (ours / reference).toFixed(2) : "n/a");

export const ms = (value, digits = 3) => `${value.toFixed(digits)} ms`;

export const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
