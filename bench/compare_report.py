#!/usr/bin/env python3
"""Markdown tables for bench/compare.sh from the wrk runs it recorded.

  compare_report.py RUNS SCENARIOS PART --servers "ours nginx h2o lighttpd"
                    --clk-tck N [--bare BARE] [--allocs ALLOCS]
                    [--chart SVG --title TEXT]

RUNS has one tab-separated line per wrk run: part, round, scenario index,
server, then requests, duration (µs), bytes, p50 and p99 latency (µs), wrk's
connect/read/write/status/timeout error counts, the server's utime+stime ticks
(all its processes) and the busy loop's ticks. SCENARIOS has
one line per scenario: index, name, connections, expected status and the
unit of its throughput ("req" or "MiB"). Prints one table with a row per
scenario that PART measured. Runs of the server "floor" (a canned-reply loop,
not a peer) get columns of their own and the ratio ours ÷ floor. ALLOCS has
one line per scenario: index, requests and our heap allocations in a counted
run. --chart draws the table's CPU per request as an SVG (needs matplotlib).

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
    ap.add_argument("--allocs", help="counted runs of ours: scenario, requests, allocations")
    ap.add_argument("--chart", help="where to write the SVG chart of CPU per request")
    ap.add_argument("--title", default="", help="the chart's second title line")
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

    has_floor = any(server == "floor" for _, server in runs)
    shown = servers + (["floor"] if has_floor else [])
    allocs = {}  # scenario -> (requests, allocations)
    if args.allocs:
        for line in open(args.allocs):
            idx, req, count = map(int, line.split("\t"))
            allocs[idx] = (req, count)

    def paired(idx, key, pick):
        """Per-round ratios of ours to nginx, to the best peer of the round and
        to the floor."""
        ours = runs.get((idx, "ours"), {})
        ratios = {"nginx": [], "best": [], "floor": []}
        for rnd, mine in ours.items():
            theirs = {p: runs[(idx, p)][rnd] for p in peers if rnd in runs.get((idx, p), {})}
            if "nginx" in theirs and theirs["nginx"][key] > 0:
                ratios["nginx"].append(mine[key] / theirs["nginx"][key])
            values = [r[key] for r in theirs.values() if r[key] > 0]
            if values:
                ratios["best"].append(mine[key] / pick(values))
            floor = runs.get((idx, "floor"), {}).get(rnd)
            if floor and floor[key] > 0:
                ratios["floor"].append(mine[key] / floor[key])
        return [ratios[k] for k in ratio_keys]

    ratio_keys = (["nginx"] if "nginx" in peers else []) + (["best"] if peers else []) + (
        ["floor"] if has_floor else [])
    ratio_heads = [{"nginx": "÷ nginx", "best": "÷ best peer", "floor": "÷ floor"}[k]
                   for k in ratio_keys]
    head = ["Scenario", "Conns"]
    head += [f"{s} req/s" for s in shown]
    head += [f"req/s {h}" for h in ratio_heads]
    head += [f"{s} p50 / p99 ms" for s in shown]
    head += [f"{s} CPU µs/req" for s in shown]
    head += [f"CPU {h}" for h in ratio_heads]
    if allocs:
        head += ["ours allocs/req"]
    print("| " + " | ".join(head) + " |")
    print("|---|" + "---:|" * (len(head) - 1))

    notes = []
    for idx, sc in sorted(scenarios.items()):
        if not any((idx, s) in runs for s in servers):
            continue
        label = sc["name"] + (" (MiB/s)" if sc["unit"] == "MiB" else "")
        cells = [label, sc["conns"]]
        per = {s: runs.get((idx, s), {}) for s in shown}

        def median_of(s, key, fmt):
            xs = [r[key] for r in per[s].values()]
            return fmt.format(med(xs)) if xs else "—"

        cells += [median_of(s, "rate", "{:.0f}") for s in shown]
        cells += [ratio_cell(xs) for xs in paired(idx, "rate", max)]
        for s in shown:
            if per[s]:
                cells.append(f"{median_of(s, 'p50', '{:.2f}')} / {median_of(s, 'p99', '{:.2f}')}")
            else:
                cells.append("—")
        cells += [median_of(s, "cpu", "{:.1f}") for s in shown]
        cells += [ratio_cell(xs) for xs in paired(idx, "cpu", min)]
        if allocs:
            req, count = allocs.get(idx, (0, 0))
            cells.append(f"{count / req:.2f}" if req else "—")
        print("| " + " | ".join(cells) + " |")

        for s in shown:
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
    if allocs:
        print()
        print(allocation_note(scenarios, allocs))
    if notes:
        print()
        for n in notes:
            print(f"- {n}")
    if args.chart:
        draw_chart(args.chart, args.title, scenarios, runs, shown)


def allocation_note(scenarios, allocs):
    """What the allocation column counts, and the cost of a new connection:
    a connect-per-request request's allocations less a kept-alive one's."""
    by_name = {sc["name"]: idx for idx, sc in scenarios.items()}
    text = ("ours allocs/req: heap allocations (malloc, calloc, realloc, aligned; operator "
            "new among them) counted by bench/alloc_count.cpp preloaded into a separate pinned "
            "run of ours, one wrk run per scenario after a 1 s warm-up, divided by its "
            "requests.")
    kept, fresh = by_name.get("small keep-alive"), by_name.get("small Connection: close")
    if kept in allocs and fresh in allocs and allocs[kept][0] and allocs[fresh][0]:
        a = allocs[kept][1] / allocs[kept][0]
        b = allocs[fresh][1] / allocs[fresh][0]
        text += (f" A kept-alive small request costs {a:.2f}; a request on a connection of its "
                 f"own costs {b:.2f}, so accepting, holding and closing a connection costs "
                 f"{b - a:.2f} more (the Connection: close request and reply differ by that "
                 f"one field).")
    return text


def draw_chart(path, title, scenarios, runs, shown):
    """One panel per scenario: each server's median CPU per request with its
    range over rounds, and the floor as a dashed line where it ran."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # Stable element ids and no creation date, so a rerun only changes figures.
    plt.rcParams["svg.hashsalt"] = "compare"
    # Text stays text: a tenth of the size of glyphs drawn as paths.
    plt.rcParams["svg.fonttype"] = "none"
    colors = {"ours": "#d62728", "nginx": "#1f77b4", "h2o": "#2ca02c", "lighttpd": "#9467bd"}
    servers = [s for s in shown if s != "floor"]
    measured = [(idx, sc) for idx, sc in sorted(scenarios.items())
                if any((idx, s) in runs for s in servers)]
    cols = 4
    rows = (len(measured) + 1 + cols - 1) // cols  # one spare panel for the legend
    fig, axes = plt.subplots(rows, cols, figsize=(3.2 * cols, 3.0 * rows), squeeze=False)
    flat = [ax for row in axes for ax in row]
    for n, (ax, (idx, sc)) in enumerate(zip(flat, measured)):
        names, mids, lows, highs = [], [], [], []
        for s in servers:
            xs = [r["cpu"] for r in runs.get((idx, s), {}).values()]
            if xs:
                names.append(s)
                mids.append(med(xs))
                lows.append(med(xs) - min(xs))
                highs.append(max(xs) - med(xs))
        bars = ax.bar(range(len(names)), mids, yerr=[lows, highs], capsize=3,
                      color=[colors.get(n, "#7f7f7f") for n in names])
        ax.bar_label(bars, labels=[f"{m:.1f}" if m < 100 else f"{m:.0f}" for m in mids],
                     fontsize=7, padding=2)
        floor = runs.get((idx, "floor"), {})
        heading = sc["name"]
        if floor:
            level = med([r["cpu"] for r in floor.values()])
            ax.axhline(level, color="black", linestyle="--", linewidth=1)
            ax.annotate(f"floor {level:.1f}", (-0.45, level), xytext=(0, 2),
                        textcoords="offset points", fontsize=7,
                        bbox=dict(boxstyle="square,pad=0.1", fc="white", ec="none"))
            ours = runs.get((idx, "ours"), {})
            ratios = [ours[r]["cpu"] / f["cpu"] for r, f in floor.items()
                      if r in ours and f["cpu"] > 0]
            if ratios:
                heading += f"\nours ÷ floor {med(ratios):.2f}"
        ax.set_xticks(range(len(names)), names, fontsize=8, rotation=20)
        ax.set_title(heading, fontsize=9)
        if n % cols == 0:
            ax.set_ylabel("server CPU µs per request", fontsize=8)
        ax.tick_params(axis="y", labelsize=7)
        ax.margins(y=0.15)
    legend = flat[len(measured)]
    legend.axis("off")
    legend.text(0, 0.95, "Bars: median over rounds,\nwhiskers: min–max over rounds.\n"
                "Dashed: the floor, a loop that\nanswers each request head with\n"
                "our reply's bytes (one read,\none send per request).",
                va="top", fontsize=8)
    for ax in flat[len(measured) + 1:]:
        ax.axis("off")
    fig.suptitle("Server CPU per request on loopback, every server pinned to one core"
                 + (f"\n{title}" if title else ""), fontsize=10)
    fig.tight_layout()
    fig.savefig(path, format="svg", metadata={"Date": None})


if __name__ == "__main__":
    main()
