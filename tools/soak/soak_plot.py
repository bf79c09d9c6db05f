#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Draws a soak run's summary JSON, one panel under another on one time axis:

  - the schedule: each target's state (the DNS server, each simulator) as a
    coloured bar, one colour per kind of change;
  - calls per second (a line) and failures per second (bars), on a scale
    that is linear up to 10 and logarithmic above, so that 267 calls/s and
    30,000 calls/s both show;
  - where the calls' time went each second, from the library's trace: the
    look-up waits, the connection attempts, the sends, the receives and the
    rest of the calls, in seconds of call time per second (the calling
    threads' count is the most it can be);
  - the p99 latency, on a logarithmic scale.

Every panel shades the phases; the top one names each phase's settings
(TTL, socket time-out, deadline, stagger, resend) when there is room. The
legends sit to the right of the panels.

    soak_plot.py SUMMARY.json PICTURE.svg|PICTURE.png
"""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402 (the backend comes first)
from matplotlib.patches import Patch  # noqa: E402
from matplotlib.ticker import FuncFormatter, NullFormatter  # noqa: E402

PLAIN = FuncFormatter(lambda v, _: "%g" % v)

# One colour per kind of change: healthy states green, the faults by how
# they show to a caller.
MODE_COLOURS = {
    "healthy": "#8fd18f", "answer": "#8fd18f",
    "refusing": "#d62728", "unanswered": "#8c1c13", "hung": "#ff7f0e",
    "close-after-request": "#9467bd", "dripping": "#e6c200", "wrong-key": "#1f77b4",
    "bad-version": "#17becf", "reset": "#e377c2",
    "silent": "#7f7f7f", "servfail": "#444444", "other-address": "#bcbd22",
}
STAGES = [("lookup_s", "look-up wait", "#9467bd"),
          ("connect_s", "connection", "#ff7f0e"),
          ("send_s", "send", "#2ca02c"),
          ("recv_s", "receive", "#1f77b4")]
LEGEND = {"loc": "upper left", "bbox_to_anchor": (1.01, 1.0), "fontsize": "small",
          "borderaxespad": 0.0}
MAX_LABELLED_PHASES = 12


def setting(value, unit="", unset="unset", zero=None):
    if value is None:
        return unset
    if value == 0 and zero is not None:
        return zero
    return "%d%s" % (value, unit)


def phase_label(i, ph):
    what = ["%d" % (i + 1)]
    if ph["load"]:
        what.append("load")
    if ph["fork"]:
        what.append("fork")
    if ph["cancel"]:
        what.append("cancel")
    return "\n".join([
        " ".join(what),
        "TTL " + setting(ph["lookup_ttl"], " s", unset="30 s"),
        "time-out " + setting(ph["socket_timeout"], " s", unset="5 s"),
        "deadline " + setting(ph["call_timeout_ms"], " ms", zero="none"),
        "stagger " + setting(ph["stagger_ms"], " ms", zero="none"),
        "resend " + setting(ph["resend_unanswered"], "", unset="off", zero="off")
        .replace("1", "on"),
    ])


def schedule(run):
    """Each target's states as (start, length, mode) spans."""
    targets = ["dns"] + ["server %d" % i for i in range(run["servers"])]
    end = float(run["seconds"])
    state = {t: ("answer" if t == "dns" else "healthy", 0.0) for t in targets}
    spans = {t: [] for t in targets}
    for change in sorted(run["changes"], key=lambda c: c["t"]):
        mode, since = state[change["target"]]
        spans[change["target"]].append((since, change["t"] - since, mode))
        state[change["target"]] = (change["mode"], change["t"])
    for t, (mode, since) in state.items():
        spans[t].append((since, end - since, mode))
    return targets, spans


def shade_phases(axes, phases, lines):
    for i, ph in enumerate(phases):
        if i % 2 == 0:
            for ax in axes:
                ax.axvspan(ph["start"], ph["end"], color="#000000", alpha=0.06, linewidth=0)
        if lines:
            for ax in axes:
                ax.axvline(ph["start"], color="#555555", linewidth=0.6, alpha=0.5)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        run = json.load(f)
    timeline = run["timeline"]
    phases = run.get("phase_plans", [])
    labelled = 0 < len(phases) <= MAX_LABELLED_PHASES
    t = [b["t"] + 0.5 for b in timeline]  # each bin drawn at its middle

    fig, axes = plt.subplots(
        4, 1, sharex=True, figsize=(15, 11),
        gridspec_kw={"height_ratios": [1.1 if labelled else 0.8, 2, 2, 1.4]})
    strip, rate, stages, lat = axes

    # The schedule.
    targets, spans = schedule(run)
    for row, target in enumerate(targets):
        bars = [(s, w) for s, w, _ in spans[target]]
        colours = [MODE_COLOURS.get(m, "#000000") for _, _, m in spans[target]]
        strip.broken_barh(bars, (row - 0.4, 0.8), facecolors=colours, linewidth=0)
    strip.set_yticks(range(len(targets)))
    strip.set_yticklabels(targets, fontsize="small")
    strip.set_ylim(len(targets) - 0.5, -0.5)
    strip.set_ylabel("schedule")
    seen = []
    for target in targets:
        for _, _, m in spans[target]:
            if m not in seen:
                seen.append(m)
    names = {"healthy": "healthy", "answer": "DNS answers"}
    strip.legend([Patch(color=MODE_COLOURS.get(m, "#000000")) for m in seen],
                 [names.get(m, m) for m in seen], title="state", ncol=2,
                 columnspacing=0.8, handlelength=1.2,
                 **dict(LEGEND, fontsize="x-small"))
    if labelled:
        for i, ph in enumerate(phases):
            strip.text((ph["start"] + ph["end"]) / 2, -0.6, phase_label(i, ph),
                       ha="center", va="bottom", fontsize=7.5, linespacing=1.1,
                       transform=strip.transData, clip_on=False)

    # Calls and failures per second.
    width = 0.9
    rate.bar([b["t"] + 0.5 for b in timeline], [b["failures"] for b in timeline], width=width,
             color="#d62728", alpha=0.75, label="failures / s")
    rate.plot(t, [b["calls"] for b in timeline], color="#1f77b4", linewidth=1.4,
              label="calls / s")
    rate.set_yscale("symlog", linthresh=10)
    rate.set_ylim(bottom=0)
    rate.yaxis.set_major_formatter(PLAIN)
    rate.set_ylabel("per second\n(linear to 10, log above)")
    rate.grid(True, which="major", axis="y", alpha=0.3)
    rate.legend(**LEGEND)

    # Where the calls' time went.
    if timeline and "call_s" in timeline[0]:
        layers, names, colours = [], [], []
        accounted = [0.0] * len(timeline)
        for key, name, colour in STAGES:
            values = [b[key] for b in timeline]
            accounted = [a + v for a, v in zip(accounted, values)]
            layers.append(values)
            names.append(name)
            colours.append(colour)
        # The rest of the calls: argument tests, the cipher, the bookkeeping.
        # Staggered attempts side by side may add up to more than the call.
        layers.append([max(0.0, b["call_s"] - a) for b, a in zip(timeline, accounted)])
        names.append("rest of the call")
        colours.append("#c7c7c7")
        edges = [b["t"] for b in timeline] + [timeline[-1]["t"] + 1]
        stages.stackplot(edges, *[v + v[-1:] for v in layers], labels=names, colors=colours,
                         step="post", linewidth=0)
        stages.set_ylabel("call time (s), by the second\neach step ended (%d threads)"
                          % run["threads"])
        # Calls that end together (a deadline, a reload) pile up in one
        # second; the scale follows the ordinary seconds, and says when a
        # few went above it.
        totals = sorted(sum(v[i] for v in layers) for i in range(len(timeline)))
        ordinary = totals[int(0.99 * (len(totals) - 1))] if totals else 0
        top = max(run["threads"] * 1.5, ordinary * 1.1)
        stages.set_ylim(0, top)
        above = sum(1 for v in totals if v > top)
        if above:
            stages.text(0.995, 0.97, "%d second%s above the scale" % (above, "" if above == 1
                                                                      else "s"),
                        ha="right", va="top", fontsize="small", transform=stages.transAxes)
        stages.legend(**LEGEND)
    else:
        stages.text(0.5, 0.5, "no stage timings in this summary", ha="center", va="center",
                    transform=stages.transAxes)
    stages.grid(True, axis="y", alpha=0.3)

    # The p99 latency.
    # A second in which no call ended has no latency: a gap, not a drop.
    lat.plot(t, [b["p99_ms"] if b["calls"] > 0 and b["p99_ms"] > 0 else float("nan")
                 for b in timeline], color="#2ca02c", linewidth=1.2, label="p99 latency")
    lat.set_yscale("log")
    lat.yaxis.set_major_formatter(PLAIN)
    # Within one decade there is no major tick to read: label the minor ones.
    low, high = lat.get_ylim()
    lat.yaxis.set_minor_formatter(PLAIN if low > 0 and high / low < 10 else NullFormatter())
    lat.set_ylabel("p99 latency (ms)")
    lat.set_xlabel("time (s)")
    lat.grid(True, which="major", axis="y", alpha=0.3)
    lat.legend(**LEGEND)
    lat.set_xlim(0, max(run["seconds"], 1))

    shade_phases([rate, stages, lat, strip], phases, labelled)

    lat_all = run["latency_ms"]
    title = ("soak, seed %d, %d s, %d threads, %d servers: %d calls, %d failures; "
             "p50 %.2f ms, p99 %.2f ms, max %.1f ms"
             % (run["seed"], run["seconds"], run["threads"], run["servers"], run["calls"],
                run["failures"], lat_all["p50"], lat_all["p99"], lat_all["max"]))
    if phases and not labelled:
        title += "\nphases shaded (%d of %.0f s; their settings are in the summary)" % (
            len(phases), phases[0]["end"] - phases[0]["start"])
    fig.suptitle(title, fontsize="medium")
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.subplots_adjust(right=0.84, hspace=0.12,
                        top=0.86 if labelled else 0.93)
    fig.savefig(sys.argv[2], dpi=110)
    return 0


if __name__ == "__main__":
    sys.exit(main())
