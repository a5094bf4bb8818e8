"""A backtest's result for people: the summary as an aligned table, as JSON, and as a plot.

The plot has three panels over feed time: the mid price with the strategy's fills (buys and
sells marked), the position, and profit before and after fees. It needs matplotlib, which is
imported only when a plot is asked for, with the Agg backend (no display needed).
"""

from __future__ import annotations

import json
import math
import os
from typing import Any

import numpy as np

from matching_engine.results import BacktestResult

# How each summary figure is shown: label and format. Figures not listed are shown as they are.
_ROWS: dict[str, tuple[str, str]] = {
    "events": ("feed events", "{:,}"),
    "feed_seconds": ("feed time span", "{:,.3f} s"),
    "wall_seconds": ("wall time", "{:,.3f} s"),
    "events_per_second": ("events per second", "{:,.0f}"),
    "orders": ("orders sent", "{:,}"),
    "cancels": ("cancels sent", "{:,}"),
    "fills": ("fills", "{:,}"),
    "maker_fills": ("  maker", "{:,}"),
    "taker_fills": ("  taker", "{:,}"),
    "volume": ("volume (lots)", "{:,}"),
    "position": ("final position (lots)", "{:,}"),
    "cash": ("cash", "{:,.2f}"),
    "mid_ticks": ("final mid (ticks)", "{:,.1f}"),
    "pnl_realised": ("realised PnL", "{:,.2f}"),
    "pnl_gross": ("PnL before fees", "{:,.2f}"),
    "fees": ("fees", "{:,.2f}"),
    "pnl_net": ("PnL after fees", "{:,.2f}"),
    "max_drawdown": ("max drawdown", "{:,.2f}"),
    "tick_value": ("tick value (per lot)", "{:g}"),
    "crossed_rows": ("rows with a crossed book", "{:,}"),
    "crossed_seconds": ("feed time crossed", "{:,.3f} s"),
    "crossed_share": ("  share of feed time", "{:.2%}"),
}
# Above this share of feed time crossed, the command warns that the book was not the market's.
CROSSED_WARNING_SHARE = 0.001
_HIDDEN = ("first_ts_ns", "last_ts_ns", "first_crossed_ts_ns")


def summary_table(summary: dict[str, Any]) -> str:
    """The summary as two aligned columns, labels left and figures right."""
    lines = []
    for key, value in summary.items():
        if key in _HIDDEN:
            continue
        label, form = _ROWS.get(key, (key, "{}"))
        is_number = isinstance(value, (int, float)) and not isinstance(value, bool)
        if is_number and isinstance(value, float) and math.isnan(value):
            text = "-"
        else:
            text = form.format(value) if is_number else str(value)
        lines.append((label, text))
    width = max(len(label) for label, _ in lines)
    figures = max(len(text) for _, text in lines)
    return "\n".join(f"{label:<{width}}  {text:>{figures}}" for label, text in lines)


def crossed_warning(summary: dict[str, Any], time_zone: str = "UTC") -> str | None:
    """One warning line when the market's book was crossed for more than 0.1% of the feed
    time, with the clock time it first crossed; None otherwise."""
    if summary.get("crossed_share", 0.0) <= CROSSED_WARNING_SHARE:
        return None
    first = summary.get("first_crossed_ts_ns", -1)
    when = "" if first is None or first < 0 else f", first at {clock_time(first, time_zone)}"
    return (f"warning: the book was crossed for {summary['crossed_share']:.1%} of the feed "
            f"time ({summary['crossed_rows']:,} rows{when}); prices and fills there are not "
            f"the market's")


def clock_time(ts_ns: int, time_zone: str) -> str:
    """A feed time as a clock time: of the day in time_zone when ts_ns counts from the epoch
    ("UTC" or a zone name), else the time after midnight that ts_ns counts itself."""
    import datetime as dt

    seconds, nanos = divmod(int(ts_ns), 1_000_000_000)
    if time_zone == "UTC":
        stamp = dt.datetime.fromtimestamp(seconds, dt.timezone.utc)
        return f"{stamp:%Y-%m-%d %H:%M:%S}.{nanos // 1000:06d} UTC"
    hours, rest = divmod(seconds, 3600)
    return f"{hours:02d}:{rest // 60:02d}:{rest % 60:02d}.{nanos // 1000:06d}"


def write_json(result: BacktestResult, path: str | os.PathLike[str]) -> None:
    """Writes the summary and the set-up as one JSON object (NaN as null)."""
    def plain(value: Any) -> Any:
        if isinstance(value, float) and math.isnan(value):
            return None
        if isinstance(value, np.generic):
            return plain(value.item())
        if isinstance(value, dict):
            return {key: plain(item) for key, item in value.items()}
        return value

    with open(path, "w") as out:
        json.dump(plain({"summary": result.summary, "config": result.config}), out, indent=2)
        out.write("\n")


def plot(result: BacktestResult, path: str | os.PathLike[str], title: str = "") -> None:
    """Draws mid price with fills, position and PnL over feed time into a PNG at path."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    equity, fills = result.equity, result.fills
    origin = result.summary["first_ts_ns"]
    seconds = (equity["ts_ns"] - origin) / 1e9
    figure, (price, position, pnl) = plt.subplots(
        3, 1, sharex=True, figsize=(11, 8), height_ratios=(3, 1.3, 2), layout="constrained")

    # Thousands of fills over a session would bury the mid: they shrink and it stays on top.
    crowded = len(fills) > 300
    price.plot(seconds, equity["mid_ticks"], color="0.2" if crowded else "0.35", linewidth=0.8,
               label="mid", zorder=4 if crowded else 2)
    for side, marker, colour, name in ((b"B", "^", "tab:green", "buy"),
                                       (b"A", "v", "tab:red", "sell")):
        mine = fills[fills["side"] == side]
        if len(mine):
            price.scatter((mine["ts_ns"] - origin) / 1e9, mine["price_ticks"], marker=marker,
                          s=10 if crowded else 28, color=colour, edgecolors="black",
                          linewidths=0 if crowded else 0.4, zorder=3,
                          label=f"{name} fills ({len(mine)})")
    # Stretches where the market's book was crossed: its mid there is the last uncrossed one.
    spans = getattr(result, "crossed_spans", np.zeros((0, 2), np.int64))
    for number, (start, stop) in enumerate(spans):
        price.axvspan((start - origin) / 1e9, (stop - origin) / 1e9, color="tab:red",
                      alpha=0.12, linewidth=0, label="book crossed" if number == 0 else None)
    price.set_ylabel("price (ticks)")
    price.legend(loc="upper left", fontsize="small", ncols=3)
    price.ticklabel_format(axis="y", useOffset=False, style="plain")
    price.grid(alpha=0.3)

    position.step(seconds, equity["position"], where="post", color="tab:blue", linewidth=1)
    position.axhline(0, color="0.5", linewidth=0.6)
    position.set_ylabel("position (lots)")
    position.grid(alpha=0.3)

    pnl.plot(seconds, equity["pnl_gross"], color="tab:blue", linewidth=1, label="before fees")
    pnl.plot(seconds, equity["pnl_net"], color="tab:orange", linewidth=1, label="after fees")
    pnl.axhline(0, color="0.5", linewidth=0.6)
    pnl.set_ylabel("PnL (currency)")
    pnl.set_xlabel("feed time since the first event (s)")
    pnl.legend(loc="upper left", fontsize="small")
    pnl.grid(alpha=0.3)

    summary = result.summary
    heading = title or result.config.get("instrument") or "backtest"
    figure.suptitle(f"{heading}: {summary['fills']:,} fills, final position "
                    f"{summary['position']:,}, PnL after fees {summary['pnl_net']:,.2f}",
                    fontsize="medium")
    figure.savefig(path, dpi=110)
    plt.close(figure)
