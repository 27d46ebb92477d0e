"""Prints the office load curve of run.sh: for each number of workers, one
row per server with the min / median / max of its rounds, the ratio of
requests per second (ours over nginx, per round), and how many times its
one-worker figure our server does there.

Input lines: "<workers> <who> <requests per second> <p99 ms> <load average>",
the two servers alternating, ours first in each round.
Arguments: the figures file, then the server's cores and wrk's threads and
cores, for the heading."""
import statistics
import sys


def spread(values, form):
    values = sorted(values)
    return " / ".join(form.format(v) for v in (values[0], statistics.median(values), values[-1]))


points = {}
for line in open(sys.argv[1]):
    workers, who, rps, p99, load = line.split()
    points.setdefault(int(workers), {}).setdefault(who, []).append((float(rps), float(p99), float(load)))

server_cpus, threads, client_cpus = (sys.argv[2:5] + ["?"] * 3)[:3]
print("office GET /status (min / median / max of the rounds): each server with one worker per core on the first "
      "cores of {}, wrk 64 connections {} threads on cores {}".format(server_cpus, threads, client_cpus))
if not points:
    print("  no point measured")
    sys.exit(0)

one_worker = None
curve = []
for workers in sorted(points):
    ours, nginx = points[workers].get("ours", []), points[workers].get("nginx", [])
    print("  {} worker{}, {} rounds".format(workers, "" if workers == 1 else "s", len(ours)))
    for who, runs in (("office server", ours), ("nginx static file", nginx)):
        if runs:
            print("    {:<18} {:>30} req/s   p99 {:>24} ms   load {}".format(
                who, spread([r[0] for r in runs], "{:.0f}"), spread([r[1] for r in runs], "{:.2f}"),
                spread([r[2] for r in runs], "{:.1f}")))
    ratios = [o[0] / n[0] for o, n in zip(ours, nginx) if n[0] > 0]
    if ratios:
        print("    ratio (ours / nginx, per round) {}".format(spread(ratios, "{:.2f}x")))
    median = statistics.median(r[0] for r in ours) if ours else None
    if workers == 1:
        one_worker = median
    curve.append((workers, median, statistics.median(n[0] for n in nginx) if nginx else None,
                  statistics.median(ratios) if ratios else None,
                  max(r[1] for r in ours) if ours else None))

print("  curve (medians)   aim: >= 1.0x nginx at every point, p99 <= 2 ms, 4 workers >= 3x one worker")
print("    {:>7} {:>12} {:>12} {:>7} {:>13} {:>12}".format("workers", "ours req/s", "nginx req/s", "ratio",
                                                           "ours p99 max", "x 1 worker"))
for workers, ours, nginx, ratio, p99 in curve:
    def shown(value, form):
        return form.format(value) if value is not None else "-"
    scale = ours / one_worker if ours is not None and one_worker else None
    print("    {:>7} {:>12} {:>12} {:>7} {:>13} {:>12}".format(
        workers, shown(ours, "{:.0f}"), shown(nginx, "{:.0f}"), shown(ratio, "{:.2f}x"), shown(p99, "{:.2f} ms"),
        shown(scale, "{:.2f}x")))
