#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Draws a soak run's summary JSON: calls per second, failures per second and
the p99 latency over time, with the schedule's changes marked on the time
axis.

    soak_plot.py SUMMARY.json PICTURE.svg
"""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402 (the backend comes first)

COLOURS = {"dns": "tab:purple"}
SERVER_COLOURS = ["tab:blue", "tab:orange", "tab:green", "tab:red", "tab:brown",
                  "tab:pink", "tab:gray", "tab:olive", "tab:cyan"]


def colour(target):
    if target in COLOURS:
        return COLOURS[target]
    index = int(target.split()[-1])
    return SERVER_COLOURS[index % len(SERVER_COLOURS)]


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        run = json.load(f)
    timeline = run["timeline"]
    t = [b["t"] for b in timeline]
    fig, axes = plt.subplots(3, 1, sharex=True, figsize=(12, 8))
    axes[0].plot(t, [b["calls"] for b in timeline], color="tab:blue")
    axes[0].set_ylabel("calls / s")
    axes[1].plot(t, [b["failures"] for b in timeline], color="tab:red")
    axes[1].set_ylabel("failures / s")
    axes[2].plot(t, [b["p99_ms"] for b in timeline], color="tab:green")
    axes[2].set_ylabel("p99 latency (ms)")
    axes[2].set_xlabel("time (s)")
    # The changes: a tick per change along the bottom axis, coloured by its
    # target, and a faint line through the panels.
    # A long run has thousands of changes: the lines through the panels are
    # left out there, the ticks stay.
    through = len(run["changes"]) <= 400
    for change in run["changes"]:
        c = colour(change["target"])
        axes[2].plot([change["t"]], [0], marker="|", markersize=12, color=c,
                     transform=axes[2].get_xaxis_transform(), clip_on=False)
        if through:
            for ax in axes:
                ax.axvline(change["t"], color=c, alpha=0.12, linewidth=0.8)
    handles = [plt.Line2D([], [], color=colour(k), marker="|", linestyle="", markersize=10)
               for k in ["dns"] + ["server %d" % i for i in range(run["servers"])]]
    axes[0].legend(handles, ["dns"] + ["server %d" % i for i in range(run["servers"])],
                   title="changes", loc="upper right", fontsize="small", ncol=2)
    lat = run["latency_ms"]
    fig.suptitle("soak, seed %d: %d calls, %d failures, p50 %.1f ms, p99 %.1f ms, max %.1f ms"
                 % (run["seed"], run["calls"], run["failures"], lat["p50"], lat["p99"],
                    lat["max"]))
    fig.tight_layout()
    fig.savefig(sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
