#!/usr/bin/env python3
"""Builds the bench table from the raw results that bench/run writes.

    table.py RAW [--out PATH]

Raw lines (one per measurement):
    tput RUN TARGET PROTOCOL FIGURE VALUE UNIT [p50 V us p99 V us errors N]
        (FIGURE setup_N and get_N, plain HTTP GETs of a 1 KiB file, carry the latencies)
    fail RUN TARGET
    mem RUN TARGET N ok K base RSS_KIB THREADS PROCS held RSS_KIB THREADS PROCS
    cpu RUN TARGET TICKS TICKS_PER_S SETUPS_PER_S SECONDS

Every figure is the median over the runs. Rows are figures, columns are targets; under each figure
come its ratio to direct loopback and, for the engine, its ratio to the best peer for the same
protocol (the higher rate, or the lower latency, memory or thread count); for the engine in route
mode ("routed ..."), its ratio to the node it goes through, used directly to the same destination
on the far side of a veth pair ("... far").
"""

import statistics
import sys
from collections import defaultdict

TARGETS = ["direct", "engine-http", "tinyproxy-http", "engine-socks5", "microsocks-socks5",
           "dante-socks5", "engine-socks4", "dante-socks4", "far-tinyproxy-http", "routed-http",
           "far-microsocks-socks5", "routed-socks5"]
# Route mode: the engine's tunnels through a node, set against that node used directly; both to
# the destination on the far side.
NODE_ALONE = {"routed-http": "far-tinyproxy-http", "routed-socks5": "far-microsocks-socks5"}
PEERS = {"http": ["tinyproxy-http"], "socks5": ["microsocks-socks5", "dante-socks5"],
         "socks4": ["dante-socks4"]}
HEADERS = {"direct": "direct", "engine-http": "engine http", "tinyproxy-http": "tinyproxy",
           "engine-socks5": "engine socks5", "microsocks-socks5": "microsocks",
           "dante-socks5": "dante socks5", "engine-socks4": "engine socks4",
           "dante-socks4": "dante socks4", "far-tinyproxy-http": "tinyproxy far",
           "routed-http": "routed http", "far-microsocks-socks5": "microsocks far",
           "routed-socks5": "routed socks5"}


def load(path):
    """Returns {(figure, target): [values per run]}, the row order, and failure notes."""
    values = defaultdict(list)
    rows = []
    notes = []

    runs = set()

    # higher_is_better: True or False picks the best peer for the ratio; None: no ratios.
    def add(figure, target, value, higher_is_better, vs_direct=True):
        if figure not in [r[0] for r in rows]:
            rows.append((figure, higher_is_better, vs_direct))
        values[figure, target].append(value)

    for line in open(path):
        f = line.split()
        if not f or f[0] == "#":
            continue
        runs.add(f[1])
        if f[0] == "fail":
            notes.append(f"run {f[1]}: {f[2]} failed")
        elif f[0] == "tput":
            run, target, figure = f[1], f[2], f[4]
            value = float(f[5])
            if figure.startswith(("setup_", "get_")):
                add(f"{figure} (/s)", target, value, True)
                add(f"{figure} p50 (us)", target, float(f[8]), False)
                add(f"{figure} p99 (us)", target, float(f[11]), False)
                if int(f[14]):
                    what = "requests" if figure.startswith("get_") else "set-ups"
                    notes.append(f"run {run}: {target} {figure}: {f[14]} {what} failed")
            else:
                add(f"{figure} (MB/s)", target, value, True)
        elif f[0] == "cpu":
            target, ticks, hz, rate, secs = f[2], int(f[3]), int(f[4]), float(f[5]), float(f[6])
            if rate > 0:
                add("setup_1 CPU (us)", target, ticks / hz * 1e6 / (rate * secs), False)
        elif f[0] == "mem":
            run, target, n, ok = f[1], f[2], int(f[3]), int(f[5])
            base_rss, base_threads, base_procs = map(int, f[7:10])
            rss, threads, procs = map(int, f[11:14])
            if ok < n:
                notes.append(f"run {run}: {target} held {ok} of {n} tunnels")
            if ok > 0:
                add(f"RSS/tunnel @{n} (KiB)", target, (rss - base_rss) / ok, False, False)
            add("threads idle", target, base_threads, None, False)
            add(f"threads @{n}", target, threads, None, False)
            if procs > 1 or base_procs > 1:
                add(f"processes @{n}", target, procs, None, False)
    return values, rows, notes, len(runs)


def fmt(v, whole=False):
    if v is None:
        return "-"
    if abs(v) >= 100 or whole:
        return f"{v:.0f}"
    return f"{v:.1f}"


def build(path):
    values, rows, notes, runs = load(path)
    kinds = ["RSS/", "threads", "processes"]
    rows.sort(key=lambda r: [r[0].startswith(k) for k in reversed(kinds)])
    med = {k: statistics.median(v) for k, v in values.items()}
    width = 15
    label = 24
    out = []
    out.append("".ljust(label) + "".join(HEADERS[t].rjust(width) for t in TARGETS))
    for figure, higher, vs_direct in rows:
        cells = [med.get((figure, t)) for t in TARGETS]
        out.append(figure.ljust(label) +
                   "".join(fmt(c, higher is None).rjust(width) for c in cells))
        direct = med.get((figure, "direct"))
        if vs_direct and direct:
            ratios = ["" if c is None or t == "direct" else f"{c / direct:.2f}x"
                      for t, c in zip(TARGETS, cells)]
            out.append("  x direct".ljust(label) + "".join(r.rjust(width) for r in ratios))
        best = []
        for t, c in zip(TARGETS, cells):
            peers = [med.get((figure, p)) for p in PEERS.get(t.split("-")[-1], [])]
            peers = [p for p in peers if p]
            if higher is None or not t.startswith("engine-") or c is None or not peers:
                best.append("")
                continue
            peer = max(peers) if higher else min(peers)
            best.append(f"{c / peer:.2f}x")
        if any(best):
            out.append("  x best peer".ljust(label) + "".join(r.rjust(width) for r in best))
        alone = []
        for t, c in zip(TARGETS, cells):
            node = med.get((figure, NODE_ALONE.get(t)))
            alone.append("" if higher is None or c is None or not node else f"{c / node:.2f}x")
        if any(alone):
            out.append("  x node alone".ljust(label) + "".join(r.rjust(width) for r in alone))
    out.append("")
    out.append(f"Medians of {runs} runs. Ratios are value / value: above 1 is better for rates, "
               "below 1 for latency and memory.")
    out.append("RSS and threads are summed over each proxy's process tree (dante forks "
               "children); RSS/tunnel is the growth from the settled proxy to N idle tunnels, "
               "each with one round trip done. A proxy holds two descriptors per tunnel and the "
               "descriptor hard limit here is 20,000 per process, so no proxy can hold 10,000.")
    if any(r[0].startswith("get_") for r in rows):
        out.append("get_N is plain HTTP: GETs of a 1 KiB file by N clients, each keeping its "
                   "connection open, straight to the origin (direct), through the engine with "
                   "--forward-http (engine http) and through tinyproxy.")
    if any(r[0] == "setup_1 CPU (us)" for r in rows):
        out.append("setup_1 CPU is the CPU time the proxy's process tree used per set-up in a "
                   "1-client run of its own; under direct it is the destination server's, the "
                   "work of one plain server end.")
    out.extend(notes)
    return "\n".join(out) + "\n"


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit("usage: table.py RAW [--out PATH]")
    table = build(args[0])
    sys.stdout.write(table)
    if "--out" in args:
        with open(args[args.index("--out") + 1], "w") as f:
            f.write(table)


if __name__ == "__main__":
    main()
