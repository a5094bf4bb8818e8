"""A backtest's result for people: the summary and the fills as aligned tables, the summary
as JSON, and a plot.

The plot has three panels over clock time, the market's bid-ask band (own orders left out)
with its mid, the strategy's resting quotes and fills (buys and sells, sized by lots), the
position, and profit before and after fees, and a fourth of average markouts by horizon. What
the time panels show comes from panels.py, which the HTML report draws from too. It needs
matplotlib, which is imported only when a plot is asked for, with the Agg backend.
"""

from __future__ import annotations

import json
import math
import os
from collections.abc import Sequence
from dataclasses import replace
from typing import Any

import numpy as np

from matching_engine.run.accounting import MARKOUT_NAMES as HORIZON_NAMES
from matching_engine.results.clock import Clock
from matching_engine.results.panels import (BAND_BINS, PricePanel, Steps, TimeAxis, currency,
                                            fill_marker_scale, position_steps, price_panel,
                                            result_clock, tick_decimals, time_axis)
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
    "timer_ticks_merged": ("quiet timer ticks merged", "{:,}"),
    "data_latency_median_ns": ("receive less venue time, median", "{:,.0f} ns"),
    "data_latency_p99_ns": ("  99th percentile", "{:,.0f} ns"),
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
    if isinstance(value, float):
        if math.isnan(value):
            return "-"
        value += 0.0  # a negative zero (a sell's markout of nothing) reads as +0.00
    return form.format(value)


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
    """The fills as text cells, a header row first: clock time, side, price in ticks and, when
    the tick size is known, in currency, lots, maker or taker, queue ahead at arrival and
    before the fill, wait, fee, position, and markouts in ticks. limit keeps the first that
    many fills."""
    clock, fills = result_clock(result), result.fills[:limit]
    tick = result.config.get("tick_size") or None
    header = ["time", "side", "price (ticks)", *(["price (currency)"] if tick else []), "lots",
              "role", "ahead@arrival", "ahead@fill", "wait (s)", "fee", "position",
              *(f"+{h}" for h in HORIZON_NAMES)]
    rows = [header]
    for fill in fills:
        ticks = int(fill["price_ticks"])
        rows.append([
            clock.time_text(int(fill["ts_ns"]), 6), str(fill["side"]), f"{ticks:,}",
            *([currency(ticks, tick)] if tick else []), f"{int(fill['size']):,}",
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


def merged_ticks_warning(summary: dict[str, Any]) -> str | None:
    """One warning line when quiet timer ticks past the run's budget were merged; None
    otherwise."""
    merged = summary.get("timer_ticks_merged", 0)
    if not merged:
        return None
    return (f"warning: {merged:,} quiet timer ticks past the run's budget were merged into the "
            f"last tick before the next feed event (timer_ticks_merged); on_timer did not see "
            f"them")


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


# Marker area (points squared) of the largest fill when few fills are drawn; smaller fills get
# a share of it by their lots, but never less than the smallest area a marker is seen at.
FILL_AREA = 60.0
LEAST_FILL_AREA = 2.0


def plot(result: BacktestResult, path: str | os.PathLike[str], title: str = "",
         crossed: Sequence[tuple[int, int]] | None = None) -> None:
    """Draws plot_figure(result, title, crossed) into a PNG at path."""
    figure = plot_figure(result, title, crossed)
    figure.savefig(path, dpi=100 if figure.axes else 110)
    import matplotlib.pyplot as plt  # after plot_figure has chosen the Agg backend

    plt.close(figure)


def plot_figure(result: BacktestResult, title: str = "",
                crossed: Sequence[tuple[int, int]] | None = None) -> Any:
    """A matplotlib Figure of the market's bid/ask band with its mid, the strategy's quotes
    and fills, its position, its PnL before and after fees over clock time, and its average
    markouts by horizon (or only a title saying why there is nothing to plot). Prices are in
    ticks on the left and in currency on the right; the price axis spans what the shown time
    holds. crossed: (start, end) feed times of stretches where the book was crossed, shaded
    on the price panel (default: the result's). The caller closes the figure."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    summary = result.summary
    heading = title or result.config.get("instrument") or "backtest"
    reason = unplottable(result)
    if reason:
        figure = plt.figure(figsize=(11, 2))
        figure.suptitle(f"{heading}: nothing to plot: {reason} "
                        f"({summary['events']:,} events, {summary['fills']:,} fills)",
                        fontsize="medium")
        return figure

    axis = time_axis(result)
    panel = price_panel(result, axis, BAND_BINS)
    if crossed is not None:
        panel = replace(panel, crossed=[(int(start), int(end)) for start, end in crossed])
    figure = plt.figure(figsize=(13, 10), layout="constrained")
    grid = figure.add_gridspec(4, 1, height_ratios=(3, 1.1, 1.8, 1.6))
    price = figure.add_subplot(grid[0])
    position = figure.add_subplot(grid[1], sharex=price)
    pnl = figure.add_subplot(grid[2], sharex=price)
    markouts = figure.add_subplot(grid[3])
    draw_prices(price, panel, axis)
    _draw_position(position, position_steps(result, axis), axis)
    _draw_pnl(pnl, result, axis)
    _draw_markouts(markouts, summary)
    _time_ticks(pnl, axis)
    for upper in (price, position):
        plt.setp(upper.get_xticklabels(), visible=False)
        upper.xaxis.get_offset_text().set_visible(False)
    date = summary.get("date", "-")
    label = axis.title("" if date in ("", "-") else date)
    if axis.start_ns > axis.first_ns:
        pad = (axis.last_ns - axis.start_ns) // 50
        pnl.set_xlim(*axis.x([axis.start_ns - pad, axis.last_ns + pad]))
        label += (f"; from the first move after the opening snapshot, "
                  f"{axis.clock.time_text(axis.start_ns)}")
    pnl.set_xlabel(label)
    figure.suptitle(f"{heading} {'' if date in ('', '-') else date + ' '}"
                    f"{summary.get('start', '')}-{summary.get('end', '')}: "
                    f"{summary['fills']:,} fills, {summary['volume']:,} lots, final position "
                    f"{summary['position']:,}, PnL {summary['pnl_gross']:,.2f} before fees, "
                    f"{summary['pnl_net']:,.2f} after", fontsize="medium")
    return figure


def _time_ticks(axes: Any, axis: TimeAxis) -> None:
    """Clock-time tick labels, concise; undated times show no year, month or day of 1970 (a
    feed that runs past midnight numbers its days instead)."""
    import matplotlib.dates as mdates

    locator = mdates.AutoDateLocator()  # type: ignore[no-untyped-call]
    axes.xaxis.set_major_locator(locator)
    if axis.dated:
        formatter = mdates.ConciseDateFormatter(locator)  # type: ignore[no-untyped-call]
    else:
        day = "day %d" if axis.days > 1 else ""
        formatter = mdates.ConciseDateFormatter(  # type: ignore[no-untyped-call]
            locator, formats=["", "", "day %d", "%H:%M", "%H:%M", "%S.%f"],
            zero_formats=["", "", "day %d", day or "%H:%M", "%H:%M", "%H:%M"],
            offset_formats=["", "", "", day, day, f"{day} %H:%M".strip()])
    axes.xaxis.set_major_formatter(formatter)


def _legend_outside(axes: Any) -> None:
    axes.legend(loc="upper left", bbox_to_anchor=(1.005, 1.0), fontsize="small",
                borderaxespad=0.0)


def draw_prices(axes: Any, panel: PricePanel, axis: TimeAxis) -> None:
    """The price panel on matplotlib axes: the market band with its mid as steps over its
    stretches, the own resting quotes, the fills (area ~ lots, smaller and fainter the more
    there are), crossed stretches shaded; the price axis fitted to the shown time and in
    currency on the right when the tick size is known."""
    band = panel.band
    if len(band.times_ns):
        x = axis.x(np.append(band.times_ns, axis.last_ns))
        axes.fill_between(x, _last_again(band.low_bid), _last_again(band.high_ask),
                          step="post", color="tab:blue", alpha=0.18, linewidth=0,
                          label="market bid-ask")
        axes.step(x, _last_again(band.mid), where="post", color="0.25", linewidth=0.6,
                  label="market mid")
    for steps, colour, name in ((panel.own_bid, "tab:green", "own bid"),
                                (panel.own_ask, "tab:red", "own ask")):
        if np.any(~np.isnan(steps.values)):
            axes.step(axis.x(steps.times_ns), steps.values, where="post", color=colour,
                      linewidth=0.7, alpha=0.6, label=f"{name} (resting)")
    _draw_fills(axes, panel.fills, axis)
    for start, end in panel.crossed:
        axes.axvspan(*axis.x([start, end]), color="tab:purple", alpha=0.15, linewidth=0)
    if panel.crossed:
        axes.axvspan(np.nan, np.nan, color="tab:purple", alpha=0.15, label="crossed book")
    shown = panel.y_range(axis.start_ns, axis.last_ns)
    if shown is not None:
        axes.set_ylim(*shown)
    axes.set_ylabel("price (ticks)")
    axes.ticklabel_format(axis="y", useOffset=False, style="plain")
    axes.grid(alpha=0.3)
    tick = panel.tick_size
    if tick is not None:
        money = axes.secondary_yaxis("right", functions=(lambda t: t * tick, lambda p: p / tick))
        money.set_ylabel(f"price (currency, tick {tick:g})")
        money.yaxis.set_major_formatter(f"{{x:,.{tick_decimals(tick)}f}}")
    # Above the panel, since the currency axis takes its right side.
    legend = axes.legend(loc="lower left", bbox_to_anchor=(0.0, 1.0), ncol=4,
                         fontsize="small", borderaxespad=0.3, frameon=False)
    for handle, text in zip(legend.legend_handles, legend.get_texts()):
        if handle is not None and text.get_text().startswith(("buys", "sells")):
            handle.set_alpha(1.0)  # the small, faint markers of many fills, full in the key
            handle.set_sizes([FILL_AREA / 2])


def _last_again(values: np.ndarray) -> np.ndarray:
    """values with the last repeated: the value of a step line's final stretch at its end."""
    return np.append(values, values[-1:])


def _draw_fills(axes: Any, fills: np.ndarray, axis: TimeAxis) -> None:
    """Buys and sells as triangles, area ~ lots; many fills shrink and fade together
    (fill_marker_scale) so the band stays visible under them."""
    if len(fills) == 0:
        return
    share, opacity = fill_marker_scale(len(fills))
    largest = float(fills["size"].max())
    for side, marker, colour, name in (("B", "^", "tab:green", "buys"),
                                       ("A", "v", "tab:red", "sells")):
        mine = fills[fills["side"] == side]
        if len(mine):
            areas = np.maximum(LEAST_FILL_AREA, FILL_AREA * share * mine["size"] / largest)
            axes.scatter(axis.x(mine["ts_ns"]), mine["price_ticks"], s=areas, marker=marker,
                         color=colour, alpha=opacity, edgecolors="black",
                         linewidths=0.4 if share == 1.0 else 0, zorder=3,
                         label=f"{name} ({len(mine):,} fills, {int(mine['size'].sum()):,} "
                               f"lots; area ~ lots)")


def _draw_position(axes: Any, steps: Steps, axis: TimeAxis) -> None:
    axes.step(axis.x(steps.times_ns), steps.values, where="post", color="tab:blue",
              linewidth=1, label="position")
    axes.axhline(0, color="0.5", linewidth=0.6)
    axes.set_ylabel("position (lots)")
    axes.grid(alpha=0.3)
    _legend_outside(axes)


def _draw_pnl(axes: Any, result: BacktestResult, axis: TimeAxis) -> None:
    equity = result.equity
    x = axis.x(equity["ts_ns"])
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
