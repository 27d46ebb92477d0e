"""Prints the office load figures of run.sh: one row per server with the
min / median / max of its rounds, and the ratio of requests per second.

Input lines: "<who> <requests per second> <p99 ms> <load average>", the two
servers alternating, ours first in each round.
Arguments: the figures file, then the server's workers and cores and wrk's
threads and cores, for the heading."""
import statistics
import sys


def spread(values, form):
    values = sorted(values)
    return " / ".join(form.format(v) for v in (values[0], statistics.median(values), values[-1]))


rows = {}
for line in open(sys.argv[1]):
    who, rps, p99, load = line.split()
    rows.setdefault(who, []).append((float(rps), float(p99), float(load)))

ours, nginx = rows.get("ours", []), rows.get("nginx", [])
workers, server_cpus, threads, client_cpus = (sys.argv[2:6] + ["?"] * 4)[:4]
print("office GET /status, {} rounds (min / median / max): both servers {} workers on cores {}, "
      "wrk 64 connections {} threads on cores {}".format(len(ours), workers, server_cpus, threads, client_cpus))
for who, runs in (("office server", ours), ("nginx static file", nginx)):
    print("  {:<18} {:>30} req/s   p99 {:>24} ms   load {}".format(
        who, spread([r[0] for r in runs], "{:.0f}"), spread([r[1] for r in runs], "{:.2f}"),
        spread([r[2] for r in runs], "{:.1f}")))
ratios = [o[0] / n[0] for o, n in zip(ours, nginx) if n[0] > 0]
if ratios:
    print("  ratio (ours / nginx, per round) {}   aim >= 0.8, p99 <= 2 ms".format(spread(ratios, "{:.2f}x")))
