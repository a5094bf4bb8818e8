"""A backtest's result for people: the summary as an aligned table, as JSON, and as a plot.

The plot has three panels over clock time, the market's bid-ask band (own orders left out)
with the strategy's resting quotes and fills (buys and sells, sized by lots), the position, and
profit before and after fees, and a fourth of average markouts by horizon. It needs
matplotlib, which is imported only when a plot is asked for, with the Agg backend.
"""

from __future__ import annotations

import json
import math
import os
from collections.abc import Sequence
from typing import Any

import numpy as np

from matching_engine.run.accounting import MARKOUT_NAMES as HORIZON_NAMES
from matching_engine.results.clock import Clock
from matching_engine.results.result import BacktestResult

# How each summary figure is shown: label and format. Figures not listed are shown as they are.
_ROWS: dict[str, tuple[str, str]] = {
    "instrument": ("instrument", "{}"),
    "date": ("date", "{}"),
    "time_zone": ("time zone", "{}"),
    "start": ("first event", "{}"),
    "end": ("last event", "{}"),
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
    "crossed_rows": ("rows with a crossed book", "{:,}"),
    "crossed_seconds": ("feed time crossed", "{:,.3f} s"),
    "crossed_share": ("  share of feed time", "{:.2%}"),
    "markouts_ticks": ("all fills", ""),
    "markouts_ticks_buy": ("buys", ""),
    "markouts_ticks_sell": ("sells", ""),
    "markouts_ticks_maker": ("maker fills", ""),
    "markouts_ticks_taker": ("taker fills", ""),
    "lots_sent": ("lots sent", "{:,}"),
    "fill_ratio": ("fill ratio (lots filled/sent)", "{:.3f}"),
    "cancels_per_fill": ("cancels per fill", "{:.2f}"),
    "maker_share": ("maker share (lots)", "{:.1%}"),
    "turnover_lots": ("turnover (lots)", "{:,}"),
    "turnover_notional": ("turnover (notional)", "{:,.2f}"),
    "pnl_per_lot": ("PnL per lot", "{:,.4f}"),
    "sharpe": ("Sharpe (annualised)", "{:.2f}"),
    "sortino": ("Sortino (annualised)", "{:.2f}"),
    "ratio_interval": ("  of", "{}"),
    "max_drawdown_from": ("max drawdown from", "{}"),
    "max_drawdown_to": ("  to", "{}"),
}
# Above this share of feed time crossed, the command warns that the book was not the market's.
CROSSED_WARNING_SHARE = 0.001
_HIDDEN = ("first_ts_ns", "last_ts_ns", "first_crossed_ts_ns", "notes")


def _number(value: float, form: str) -> str:
    return "-" if isinstance(value, float) and math.isnan(value) else form.format(value)


def summary_rows(summary: dict[str, Any]) -> tuple[list[tuple[str, str]],
                                                   list[tuple[str, dict[str, float]]]]:
    """(label, figure text) of each summary figure, and (group, markouts by horizon) of each
    group of fills, in the summary's order."""
    rows, markouts = [], []
    for key, value in summary.items():
        if key in _HIDDEN:
            continue
        label, form = _ROWS.get(key, (key, "{}"))
        if isinstance(value, dict):
            markouts.append((label, value))
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            rows.append((label, _number(value, form)))
        else:
            rows.append((label, str(value) if value != "" else "-"))
    return rows, markouts


def summary_table(summary: dict[str, Any]) -> str:
    """The summary as two aligned columns, labels left and figures right; then the average
    markouts as a table of horizons by group of fills, and the notes."""
    lines, markouts = summary_rows(summary)
    width = max(len(label) for label, _ in lines)
    figures = max(len(text) for _, text in lines)
    table = [f"{label:<{width}}  {text:>{figures}}" for label, text in lines]
    if markouts:
        table += ["", *_markout_table(markouts)]
    table += [f"note: {note}" for note in summary.get("notes", [])]
    return "\n".join(table)


def fills_rows(result: BacktestResult, limit: int | None = None) -> list[list[str]]:
    """The fills as text cells, a header row first: clock time, side, price, lots, maker or
    taker, queue ahead at arrival and before the fill, wait, fee, position, and markouts in
    ticks. limit keeps the first that many fills."""
    clock, fills = result_clock(result), result.fills[:limit]
    header = ["time", "side", "price", "lots", "role", "ahead@arrival", "ahead@fill",
              "wait (s)", "fee", "position", *(f"+{h}" for h in HORIZON_NAMES)]
    rows = [header]
    for fill in fills:
        rows.append([
            clock.time_text(int(fill["ts_ns"]), 6), str(fill["side"]),
            f"{int(fill['price_ticks']):,}", f"{int(fill['size']):,}",
            "taker" if fill["taker"] else "maker",
            *(str(int(fill[k])) if fill[k] >= 0 else "-"
              for k in ("queue_ahead_arrival", "queue_ahead_fill")),
            f"{int(fill['wait_ns']) / 1e9:.6f}", f"{float(fill['fee']):,.4g}",
            f"{int(fill['position']):,}",
            *(_number(float(fill[f"markout_ticks_{h}"]), "{:+.2f}") for h in HORIZON_NAMES)])
    return rows


def fills_table(result: BacktestResult, limit: int | None = None) -> str:
    """The fills as an aligned text table in clock time (see fills_rows)."""
    rows = fills_rows(result, limit)
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return "\n".join("  ".join(cell.rjust(width) for cell, width in zip(row, widths))
                     for row in rows)


def _markout_table(groups: list[tuple[str, dict[str, float]]]) -> list[str]:
    """Average markouts in ticks: one row per group of fills, one column per horizon."""
    horizons = list(groups[0][1])
    width = max(len("markout (ticks)"), *(len(name) for name, _ in groups))
    cells = [[_number(values.get(h, math.nan), "{:+.2f}") for h in horizons]
             for _, values in groups]
    column = max(8, *(len(text) for row in cells for text in row))
    lines = [f"{'markout (ticks)':<{width}}" + "".join(f"{'+' + h:>{column}}" for h in horizons)]
    lines += [f"{name:<{width}}" + "".join(f"{text:>{column}}" for text in row)
              for (name, _), row in zip(groups, cells)]
    return lines


def crossed_warning(summary: dict[str, Any], clock: Clock) -> str | None:
    """One warning line when the market's book was crossed for more than 0.1% of the feed
    time, with the clock time it first crossed; None otherwise."""
    if summary.get("crossed_share", 0.0) <= CROSSED_WARNING_SHARE:
        return None
    first = summary.get("first_crossed_ts_ns")
    when = ""
    if first is not None and first >= 0:
        date = clock.date_text(first)
        when = f", first at {date + ' ' if date else ''}{clock.time_text(first, 6)} {clock.label}"
    return (f"warning: the book was crossed for {summary['crossed_share']:.1%} of the feed "
            f"time ({summary['crossed_rows']:,} rows{when}); prices and fills there are not "
            f"the market's")


def write_json(result: BacktestResult, path: str | os.PathLike[str]) -> None:
    """Writes the summary and the set-up as one JSON object (NaN as null)."""
    def plain(value: Any) -> Any:
        if isinstance(value, float) and math.isnan(value):
            return None
        if isinstance(value, np.generic):
            return plain(value.item())
        if isinstance(value, dict):
            return {key: plain(item) for key, item in value.items()}
        if isinstance(value, (list, tuple)):
            return [plain(item) for item in value]
        return value

    with open(path, "w") as out:
        json.dump(plain({"summary": result.summary, "config": result.config}), out, indent=2)
        out.write("\n")


# Columns of pixels the market band is reduced to: each keeps its lowest bid and highest ask.
BAND_BINS = 2_000


def result_clock(result: BacktestResult) -> Clock:
    """The clock a result's times are shown in (UTC for a result that does not say)."""
    config = result.config
    return Clock(config.get("time_zone", "UTC"), bool(config.get("epoch_times", True)))


def market_band(market: np.ndarray, first_ts: int, last_ts: int,
                bins: int = BAND_BINS) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(times, lowest bid, highest ask) of the market's top in up to `bins` equal stretches of
    [first_ts, last_ts]: the band a plot can draw without losing a spike. Stretches with no
    two-sided book are NaN."""
    both = market[(market["bid_ticks"] >= 0) & (market["ask_ticks"] >= 0)]
    if len(both) == 0 or last_ts <= first_ts:
        empty = np.empty(0)
        return empty.astype(np.int64), empty, empty
    # The state in force at each stretch's start, plus every change inside it.
    edges = np.linspace(first_ts, last_ts, bins + 1).astype(np.int64)
    index = np.searchsorted(both["ts_ns"], edges[:-1], side="right") - 1
    bid = np.where(index >= 0, both["bid_ticks"][np.maximum(index, 0)], np.nan).astype(float)
    ask = np.where(index >= 0, both["ask_ticks"][np.maximum(index, 0)], np.nan).astype(float)
    stretch = np.searchsorted(edges, both["ts_ns"], side="right") - 1
    inside = (stretch >= 0) & (stretch < bins)
    np.fmin.at(bid, stretch[inside], both["bid_ticks"][inside].astype(float))
    np.fmax.at(ask, stretch[inside], both["ask_ticks"][inside].astype(float))
    return edges[:-1], bid, ask


def quiet_start(result: BacktestResult) -> int | None:
    """The time the market first moves after the feed's first instant, when the feed opens
    with a snapshot and a long quiet stretch (over a tenth of its span) before that; None
    otherwise. Plots start there, so the session is not squeezed into a corner."""
    summary, market = result.summary, result.market
    first, last = summary["first_ts_ns"], summary["last_ts_ns"]
    later = market["ts_ns"][market["ts_ns"] > first]
    if len(later) == 0 or (int(later[0]) - first) * 10 <= last - first:
        return None
    return int(later[0])


def unplottable(result: BacktestResult) -> str:
    """Why a result has nothing to plot ("" when it has)."""
    summary, equity = result.summary, result.equity
    if summary["last_ts_ns"] <= summary["first_ts_ns"]:
        return "the feed spans no time"
    mids = equity["mid_ticks"][~np.isnan(equity["mid_ticks"])] if len(equity) else equity
    if len(mids) == 0:
        return "the book never had both sides"
    if len(result.fills) == 0 and np.ptp(mids) == 0:
        return "the mid never moved and nothing traded"
    return ""


def plot(result: BacktestResult, path: str | os.PathLike[str], title: str = "",
         crossed: Sequence[tuple[int, int]] | None = None) -> None:
    """Draws the market's bid/ask band with the strategy's quotes and fills, its position, its
    PnL before and after fees over clock time, and its average markouts by horizon, into a PNG
    at path. crossed: (start, end) feed times of stretches where the book was crossed, shaded
    on the price panel."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    summary = result.summary
    heading = title or result.config.get("instrument") or "backtest"
    reason = unplottable(result)
    if reason:
        figure = plt.figure(figsize=(11, 2))
        figure.suptitle(f"{heading}: nothing to plot: {reason} "
                        f"({summary['events']:,} events, {summary['fills']:,} fills)",
                        fontsize="medium")
        figure.savefig(path, dpi=110)
        plt.close(figure)
        return

    clock = result_clock(result)
    figure = plt.figure(figsize=(13, 10), layout="constrained")
    grid = figure.add_gridspec(4, 1, height_ratios=(3, 1.1, 1.8, 1.6))
    price = figure.add_subplot(grid[0])
    position = figure.add_subplot(grid[1], sharex=price)
    pnl = figure.add_subplot(grid[2], sharex=price)
    markouts = figure.add_subplot(grid[3])
    if crossed is None:
        crossed = [(int(start), int(end)) for start, end in result.crossed_spans]
    _draw_prices(price, result, clock, crossed)
    _draw_position(position, result, clock)
    _draw_pnl(pnl, result, clock)
    _draw_markouts(markouts, summary)

    locator = mdates.AutoDateLocator()  # type: ignore[no-untyped-call]
    pnl.xaxis.set_major_locator(locator)
    pnl.xaxis.set_major_formatter(
        mdates.ConciseDateFormatter(locator))  # type: ignore[no-untyped-call]
    for upper in (price, position):
        plt.setp(upper.get_xticklabels(), visible=False)
        upper.xaxis.get_offset_text().set_visible(False)
    date = summary.get("date", "-")
    label = f"clock time ({clock.label}{'' if date in ('', '-') else ', ' + date})"
    start = quiet_start(result)
    if start is not None:
        pad = (summary["last_ts_ns"] - start) // 50
        pnl.set_xlim(*clock.local([start - pad, summary["last_ts_ns"] + pad]))
        label += (f"; from the market's first move after the opening instant, "
                  f"{clock.time_text(start)}")
    pnl.set_xlabel(label)
    figure.suptitle(f"{heading} {'' if date in ('', '-') else date} "
                    f"{summary.get('start', '')}-{summary.get('end', '')}: "
                    f"{summary['fills']:,} fills, {summary['volume']:,} lots, final position "
                    f"{summary['position']:,}, PnL {summary['pnl_gross']:,.2f} before fees, "
                    f"{summary['pnl_net']:,.2f} after", fontsize="medium")
    figure.savefig(path, dpi=100)
    plt.close(figure)


def _legend_outside(axes: Any) -> None:
    axes.legend(loc="upper left", bbox_to_anchor=(1.005, 1.0), fontsize="small",
                borderaxespad=0.0)


def _draw_prices(axes: Any, result: BacktestResult, clock: Clock,
                 crossed: Sequence[tuple[int, int]] | None) -> None:
    summary, equity, fills = result.summary, result.equity, result.fills
    times, low_bid, high_ask = market_band(result.market, summary["first_ts_ns"],
                                           summary["last_ts_ns"])
    if len(times):
        x = clock.local(times)
        axes.fill_between(x, low_bid, high_ask, step="post", color="tab:blue", alpha=0.18,
                          linewidth=0, label="market bid-ask")
    axes.plot(clock.local(equity["ts_ns"]), equity["mid_ticks"], color="0.25", linewidth=0.6,
              label="market mid")
    for column, colour, name in (("quote_bid_ticks", "tab:green", "own bid"),
                                 ("quote_ask_ticks", "tab:red", "own ask")):
        if np.any(~np.isnan(equity[column])):
            axes.step(clock.local(equity["ts_ns"]), equity[column], where="post", color=colour,
                      linewidth=0.7, alpha=0.6, label=f"{name} (resting)")
    if len(fills):
        scale = 60.0 / max(1.0, float(np.sqrt(fills["size"].max())))
        crowded = len(fills) > 300
        for side, marker, colour, name in (("B", "^", "tab:green", "buys"),
                                           ("A", "v", "tab:red", "sells")):
            mine = fills[fills["side"] == side]
            if len(mine):
                sizes = np.sqrt(mine["size"]) * scale * (0.3 if crowded else 1.0)
                axes.scatter(clock.local(mine["ts_ns"]), mine["price_ticks"], s=sizes,
                             marker=marker, color=colour, edgecolors="black",
                             linewidths=0 if crowded else 0.4, zorder=3,
                             label=f"{name} ({len(mine):,} fills, {int(mine['size'].sum()):,} "
                                   f"lots; area ~ lots)")
    for start, end in crossed or ():
        axes.axvspan(clock.local([start])[0], clock.local([end])[0], color="tab:purple",
                     alpha=0.15, linewidth=0)
    if crossed:
        axes.axvspan(np.nan, np.nan, color="tab:purple", alpha=0.15, label="crossed book")
    axes.set_ylabel("price (ticks)")
    axes.ticklabel_format(axis="y", useOffset=False, style="plain")
    axes.grid(alpha=0.3)
    _legend_outside(axes)


def _draw_position(axes: Any, result: BacktestResult, clock: Clock) -> None:
    equity = result.equity
    axes.step(clock.local(equity["ts_ns"]), equity["position"], where="post",
              color="tab:blue", linewidth=1, label="position")
    axes.axhline(0, color="0.5", linewidth=0.6)
    axes.set_ylabel("position (lots)")
    axes.grid(alpha=0.3)
    _legend_outside(axes)


def _draw_pnl(axes: Any, result: BacktestResult, clock: Clock) -> None:
    equity = result.equity
    x = clock.local(equity["ts_ns"])
    axes.plot(x, equity["pnl_gross"], color="tab:blue", linewidth=1.2, label="before fees")
    axes.plot(x, equity["pnl_net"], color="tab:orange", linewidth=1.0, linestyle="--",
              label="after fees")
    axes.fill_between(x, equity["pnl_net"], equity["pnl_gross"], color="tab:orange",
                      alpha=0.25, linewidth=0, label="fees (net of rebates)")
    axes.axhline(0, color="0.5", linewidth=0.6)
    axes.set_ylabel("PnL (currency)")
    axes.grid(alpha=0.3)
    _legend_outside(axes)


def _draw_markouts(axes: Any, summary: dict[str, Any]) -> None:
    names = list(HORIZON_NAMES)
    groups = (("markouts_ticks", "all fills", "0.4"), ("markouts_ticks_buy", "buys", "tab:green"),
              ("markouts_ticks_sell", "sells", "tab:red"))
    width = 0.8 / len(groups)
    for number, (key, label, colour) in enumerate(groups):
        values = summary.get(key, {})
        heights = [values.get(name, math.nan) for name in names]
        offsets = np.arange(len(names)) + (number - (len(groups) - 1) / 2) * width
        axes.bar(offsets, np.nan_to_num(heights), width=width, color=colour, label=label)
    axes.set_xticks(np.arange(len(names)), [f"+{name}" for name in names])
    axes.axhline(0, color="0.5", linewidth=0.6)
    axes.set_ylabel("markout (ticks)")
    axes.set_xlabel("feed time after the fill (lot-weighted average; positive: good for the "
                    "strategy)")
    axes.grid(alpha=0.3, axis="y")
    _legend_outside(axes)
