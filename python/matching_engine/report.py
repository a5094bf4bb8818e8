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
    "modifies": ("modifies sent", "{:,}"),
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
    "pnl_liquidation": ("PnL closed against the book", "{:,.2f}"),
    "max_drawdown": ("max drawdown", "{:,.2f}"),
    "tick_value": ("tick value (per lot)", "{:g}"),
}
_HIDDEN = ("first_ts_ns", "last_ts_ns")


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
