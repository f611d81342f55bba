#!/usr/bin/env python3
"""Markdown tables for bench/compare.sh from the wrk runs it recorded.

  compare_report.py RUNS SCENARIOS PART --servers "ours nginx h2o lighttpd"
                    --clk-tck N [--bare BARE]

RUNS has one tab-separated line per wrk run: part, round, scenario index,
server, then requests, duration (µs), bytes, p50 and p99 latency (µs), wrk's
connect/read/write/status/timeout error counts, the server's utime+stime ticks
(all its processes) and the busy loop's ticks. SCENARIOS has
one line per scenario: index, name, connections, expected status and the
unit of its throughput ("req" or "MiB"). Prints one table with a row per
scenario that PART measured.

Every ratio is ours ÷ the other, taken within each round and then the median
over rounds, because this machine drifts between fast and slow phases. The
best peer is chosen per round: the one with the most requests/s for the
throughput ratio and the least CPU per request for the CPU ratio.
"""

import argparse
import statistics as st


def med(xs):
    return st.median(xs) if xs else float("nan")


def ratio_cell(xs):
    if not xs:
        return "—"
    if len(xs) == 1:
        return f"{xs[0]:.2f}"
    return f"{med(xs):.2f} ({min(xs):.2f}–{max(xs):.2f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("runs")
    ap.add_argument("scenarios")
    ap.add_argument("part")
    ap.add_argument("--servers", required=True)
    ap.add_argument("--clk-tck", type=int, required=True)
    ap.add_argument("--bare", help="rounds of the bare loops: round, sendfile, pread+write MiB/s")
    args = ap.parse_args()
    servers = args.servers.split()
    peers = [s for s in servers if s != "ours"]
    tick_us = 1e6 / args.clk_tck

    scenarios = {}
    for line in open(args.scenarios):
        idx, name, conns, status, unit = line.rstrip("\n").split("\t")
        scenarios[int(idx)] = dict(name=name, conns=conns, status=int(status), unit=unit)

    runs = {}  # (scenario, server) -> {round: record}
    for line in open(args.runs):
        f = line.rstrip("\n").split("\t")
        if f[0] != args.part:
            continue
        rnd, idx, server = int(f[1]), int(f[2]), f[3]
        (req, dur_us, nbytes, p50, p99, econn, eread, ewrite, estatus, etimeout, proc,
         busy) = map(int, f[4:16])
        secs = dur_us / 1e6
        mib = scenarios[idx]["unit"] == "MiB"
        runs.setdefault((idx, server), {})[rnd] = dict(
            rate=(nbytes / 1048576 if mib else req) / secs,
            p50=p50 / 1000, p99=p99 / 1000,
            cpu=proc * tick_us / max(req, 1),
            busy_share=busy / args.clk_tck / secs,
            req=req, errors=econn + eread + ewrite + etimeout, status_errors=estatus)

    def paired(idx, key, pick):
        """Per-round ratios of ours to nginx and to the best peer of the round."""
        ours = runs.get((idx, "ours"), {})
        to_nginx, to_best = [], []
        for rnd, mine in ours.items():
            theirs = {p: runs[(idx, p)][rnd] for p in peers if rnd in runs.get((idx, p), {})}
            if "nginx" in theirs and theirs["nginx"][key] > 0:
                to_nginx.append(mine[key] / theirs["nginx"][key])
            values = [r[key] for r in theirs.values() if r[key] > 0]
            if values:
                to_best.append(mine[key] / pick(values))
        return to_nginx, to_best

    head = ["Scenario", "Conns"]
    head += [f"{s} req/s" for s in servers]
    ratio_heads = (["÷ nginx"] if "nginx" in peers else []) + (["÷ best peer"] if peers else [])
    head += [f"req/s {h}" for h in ratio_heads]
    head += [f"{s} p50 / p99 ms" for s in servers]
    head += [f"{s} CPU µs/req" for s in servers]
    head += [f"CPU {h}" for h in ratio_heads]
    print("| " + " | ".join(head) + " |")
    print("|---|" + "---:|" * (len(head) - 1))

    notes = []
    for idx, sc in sorted(scenarios.items()):
        if not any((idx, s) in runs for s in servers):
            continue
        label = sc["name"] + (" (MiB/s)" if sc["unit"] == "MiB" else "")
        cells = [label, sc["conns"]]
        per = {s: runs.get((idx, s), {}) for s in servers}

        def median_of(s, key, fmt):
            xs = [r[key] for r in per[s].values()]
            return fmt.format(med(xs)) if xs else "—"

        cells += [median_of(s, "rate", "{:.0f}") for s in servers]
        to_nginx, to_best = paired(idx, "rate", max)
        cells += ([ratio_cell(to_nginx)] if "nginx" in peers else []) + (
            [ratio_cell(to_best)] if peers else [])
        for s in servers:
            cells.append(f"{median_of(s, 'p50', '{:.2f}')} / {median_of(s, 'p99', '{:.2f}')}")
        cells += [median_of(s, "cpu", "{:.1f}") for s in servers]
        to_nginx, to_best = paired(idx, "cpu", min)
        cells += ([ratio_cell(to_nginx)] if "nginx" in peers else []) + (
            [ratio_cell(to_best)] if peers else [])
        print("| " + " | ".join(cells) + " |")

        for s in servers:
            rs = per[s].values()
            errors = sum(r["errors"] for r in rs)
            if errors:
                notes.append(f"{sc['name']}, {s}: {errors} connect/read/write/timeout errors "
                             "in wrk")
            # wrk counts every reply of 400 or above as an error.
            bad = sum(r["req"] - r["status_errors"] if sc["status"] >= 400 else r["status_errors"]
                      for r in rs)
            if bad:
                notes.append(f"{sc['name']}, {s}: {bad} replies with an unexpected status class")
        if any(r["busy_share"] > 0 for s in servers for r in per[s].values()):
            shares = ", ".join(f"{s} {med([r['busy_share'] for r in per[s].values()]):.0%}"
                               for s in servers if per[s])
            notes.append(f"{sc['name']}: the busy loop's share of CPU 0 (median): {shares}")

    if args.bare:
        bare = {}
        for line in open(args.bare):
            rnd, sendfile, copy = line.split("\t")
            bare[int(rnd)] = (float(sendfile), float(copy))
        large = [i for i, sc in scenarios.items() if sc["unit"] == "MiB"]
        ours = runs.get((large[0], "ours"), {}) if large else {}
        if bare and ours:
            best = {r: max(v) for r, v in bare.items()}
            ratios = [ours[r]["rate"] / best[r] for r in ours if r in best and best[r] > 0]
            sf = [v[0] for v in bare.values()]
            cp = [v[1] for v in bare.values()]
            print()
            print(f"Bare loops, large file, 4 streams, 8 KiB reads (MiB/s, median (min–max)): "
                  f"sendfile {med(sf):.0f} ({min(sf):.0f}–{max(sf):.0f}), pread + write 64 KiB "
                  f"{med(cp):.0f} ({min(cp):.0f}–{max(cp):.0f}); ours ÷ the faster loop: "
                  f"{ratio_cell(ratios)} (paired).")
    if notes:
        print()
        for n in notes:
            print(f"- {n}")


if __name__ == "__main__":
    main()
