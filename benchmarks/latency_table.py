"""The README's table of the default quoter on the sample days at several market-data
latencies, side by side: no latency, 1 ns, 20 us, and the DBN file's own receive times
("data"; LOBSTER files carry one clock, so their row is left out). Run from the repository's
root with the sample data beside it (../shared/data, or --data-dir):

    .venv/bin/python benchmarks/latency_table.py

Every other latency is zero unless the row says; no fees. Prints a Markdown table."""

from __future__ import annotations

import argparse
from pathlib import Path

from matching_engine.files import backtest_file

ROOT = Path(__file__).resolve().parent.parent
DAYS = (
    ("GOOG day", "lobster/GOOG_2012-06-21_34200000_57600000_message_1.csv",
     {"tick_size": 0.01}),
    ("ES day", "dbn/esh4-glbx-mdp3-20231225.mbo.dbn.zst", {"multiplier": 50.0}),
)
# (label, market-data latency, response latency), microseconds or "data".
LATENCIES = (("none", 0.0, 0.0), ("1 ns", 0.001, 0.0), ("1 ns, responses 1 ns", 0.001, 0.001),
             ("20 us", 20.0, 0.0), ("data", "data", 0.0))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", default=str(ROOT.parent / "shared" / "data"))
    args = parser.parse_args()
    print("| feed, market data | fills | orders | modifies | position | PnL (mid) | "
          "receive - venue, median / p99 |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, path, options in DAYS:
        file = Path(args.data_dir) / path
        if not file.exists():
            print(f"| {name}: {file} not found | | | | | | |")
            continue
        for label, latency, response in LATENCIES:
            if latency == "data" and path.startswith("lobster/"):
                continue
            summary = backtest_file(file, feed_latency_us=latency,
                                    response_latency_us=response, **options).summary
            delay = ("" if latency != "data" else
                     f"{summary['data_latency_median_ns'] / 1e3:,.1f} / "
                     f"{summary['data_latency_p99_ns'] / 1e3:,.1f} us")
            print(f"| {name}, {label} | {summary['fills']:,} | {summary['orders']:,} | "
                  f"{summary['modifies']:,} | {summary['position']} | "
                  f"{summary['pnl_net']:,.2f} | {delay} |")


if __name__ == "__main__":
    main()
