"""The interactive report: one self-contained HTML file of a backtest's result.

The same panels as the plot (the market's bid-ask band with the strategy's quotes and fills,
its position, PnL before and after fees over clock time, and average markouts by horizon),
zoomable down to a single second, with the summary and the load report as tables. Hovering a
fill shows its time, price, lots, queue ahead and markouts. plotly's script is written into the
file, so it opens without a server or a network. Needs the `report` extra (plotly).
"""

from __future__ import annotations

import html
import math
import os
from typing import Any

import numpy as np

from matching_engine.run.accounting import MARKOUT_NAMES
from matching_engine.results.panels import (band_edges, market_band, quiet_start, result_clock,
                                            time_axis)
from matching_engine.results.report import fills_rows, summary_rows, unplottable
from matching_engine.results.result import BacktestResult

# Stretches the market band is reduced to: fine enough to zoom to about a second of a
# six-hour day, small enough for a file a browser opens at once.
HTML_BAND_BINS = 20_000
FILLS_SHOWN = 500  # rows of the fills table; the plot shows every fill


def write_report(result: BacktestResult, path: str | os.PathLike[str], title: str = "") -> None:
    """Writes the report of `result` to path as one HTML file."""
    heading = title or result.config.get("instrument") or "backtest"
    reason = unplottable(result)
    body = [_ERROR_WATCH, f"<h1>{html.escape(_heading_text(heading, result.summary))}</h1>"]
    if reason:
        body.append(f"<p class='empty'>Nothing to plot: {html.escape(reason)}.</p>")
        script = ""
    else:
        price_figure, markout_figure = _figures(result)
        script = price_figure.to_html(include_plotlyjs=True, full_html=False,
                                      div_id="panels", config={"scrollZoom": True})
        script += markout_figure.to_html(include_plotlyjs=False, full_html=False,
                                         div_id="markouts")
    body.append(script)
    body.append("<h2>Summary</h2>" + _summary_html(result.summary))
    if len(result.fills):
        shown = min(len(result.fills), FILLS_SHOWN)
        body.append(f"<h2>Fills (the first {shown:,} of {len(result.fills):,})</h2>"
                    + _grid(fills_rows(result, FILLS_SHOWN)))
    load_report = result.config.get("load_report", "")
    if load_report:
        body.append(f"<h2>Load report</h2><pre>{html.escape(load_report)}</pre>")
    body.append("<h2>Set-up</h2>" + _table(
        [(key, value) for key, value in result.config.items() if key != "load_report"]))
    page = (f"<!DOCTYPE html><html><head><meta charset='utf-8'>"
            f"<title>{html.escape(heading)}</title><style>{_STYLE}</style></head>"
            f"<body>{''.join(body)}</body></html>\n")
    with open(path, "w", encoding="utf-8") as out:
        out.write(page)


# Marks the page when a script fails, so that a failure shows in the page itself (and to a
# headless browser's dump of it), not only in a console nobody opened.
_ERROR_WATCH = ("<script>window.addEventListener('error',function(e){document.documentElement"
                ".setAttribute('data-script-error',String(e.message));});</script>")

_STYLE = ("body{font-family:sans-serif;margin:1em 2em;color:#222}"
          "table{border-collapse:collapse;font-size:13px}"
          "td{padding:2px 10px;border-bottom:1px solid #ddd}td.v{text-align:right}"
          "pre{font-size:12px;background:#f6f6f6;padding:8px}h1{font-size:18px}"
          "h2{font-size:15px;margin-top:1.5em}.empty{color:#a00}")


def _grid(rows: list[list[str]]) -> str:
    """A table of a header row and rows of text cells."""
    head = "".join(f"<th>{html.escape(cell)}</th>" for cell in rows[0])
    body = "".join("<tr>" + "".join(f"<td class='v'>{html.escape(cell)}</td>" for cell in row)
                   + "</tr>" for row in rows[1:])
    return f"<table><tr>{head}</tr>{body}</table>"


def _heading_text(heading: str, summary: dict[str, Any]) -> str:
    date = summary.get("date", "-")
    return (f"{heading} {'' if date == '-' else date} {summary.get('start', '')}-"
            f"{summary.get('end', '')} ({summary.get('time_zone', '')}): "
            f"{summary['fills']:,} fills, PnL {summary['pnl_gross']:,.2f} before fees, "
            f"{summary['pnl_net']:,.2f} after")


def _table(rows: list[tuple[str, Any]]) -> str:
    cells = "".join(f"<tr><td>{html.escape(str(key))}</td><td class='v'>"
                    f"{html.escape(str(value))}</td></tr>" for key, value in rows)
    return f"<table>{cells}</table>"


def _summary_html(summary: dict[str, Any]) -> str:
    """The summary's figures, its markouts by horizon and its notes as the command shows them."""
    rows, markouts = summary_rows(summary)
    text = _table(rows)
    if markouts:
        horizons = list(markouts[0][1])
        head = "".join(f"<th>+{html.escape(h)}</th>" for h in horizons)
        body = "".join(
            f"<tr><td>{html.escape(name)}</td>"
            + "".join(f"<td class='v'>{_markout_text(values.get(h))}</td>" for h in horizons)
            + "</tr>" for name, values in markouts)
        text += (f"<h2>Average markout (ticks, lot-weighted)</h2><table><tr><th></th>{head}"
                 f"</tr>{body}</table>")
    notes = summary.get("notes", [])
    if notes:
        text += "<ul>" + "".join(f"<li>{html.escape(str(n))}</li>" for n in notes) + "</ul>"
    return text


def _markout_text(value: float | None) -> str:
    return "-" if value is None or math.isnan(value) else f"{value:+.2f}"


def _fill_hover(result: BacktestResult) -> tuple[np.ndarray, str]:
    """customdata rows and the hover template of the fills."""
    clock, fills = result_clock(result), result.fills
    times = [clock.time_text(int(ts), 6) for ts in fills["ts_ns"]]
    columns: list[Any] = [times, fills["size"], fills["queue_ahead_arrival"],
                          fills["queue_ahead_fill"], np.where(fills["taker"], "taker", "maker")]
    columns += [np.round(fills[f"markout_ticks_{name}"], 2) for name in MARKOUT_NAMES]
    data = np.array(columns, dtype=object).T
    markouts = " ".join(f"{name} %{{customdata[{5 + i}]}}" for i, name in enumerate(MARKOUT_NAMES))
    template = ("%{customdata[0]}<br>price %{y} ticks, %{customdata[1]} lots (%{customdata[4]})"
                "<br>queue ahead: %{customdata[2]} at arrival, %{customdata[3]} before the fill"
                f"<br>markouts (ticks): {markouts}<extra>%{{fullData.name}}</extra>")
    return data, template


def _figures(result: BacktestResult) -> tuple[Any, Any]:
    from plotly.subplots import make_subplots
    import plotly.graph_objects as go

    clock, summary, equity, fills = (result_clock(result), result.summary, result.equity,
                                     result.fills)
    figure = make_subplots(rows=3, cols=1, shared_xaxes=True, vertical_spacing=0.04,
                           row_heights=(0.55, 0.17, 0.28),
                           subplot_titles=("market bid-ask (own orders left out), own quotes "
                                           "and fills", "position (lots)", "PnL (currency)"))
    band = market_band(result.market, band_edges(time_axis(result), HTML_BAND_BINS))
    low_bid, high_ask = band.low_bid, band.high_ask
    x_band = clock.local(band.times_ns)
    figure.add_trace(go.Scatter(x=x_band, y=low_bid, mode="lines", line_shape="hv",
                                line={"width": 0, "color": "rgba(31,119,180,0.4)"},
                                name="market bid", hoverinfo="skip", showlegend=False), 1, 1)
    figure.add_trace(go.Scatter(x=x_band, y=high_ask, mode="lines", line_shape="hv",
                                fill="tonexty", fillcolor="rgba(31,119,180,0.2)",
                                line={"width": 0, "color": "rgba(31,119,180,0.4)"},
                                name="market bid-ask", hoverinfo="skip"), 1, 1)
    x = clock.local(equity["ts_ns"])
    figure.add_trace(go.Scatter(x=x, y=equity["mid_ticks"], mode="lines", name="market mid",
                                line={"width": 1, "color": "#444"}), 1, 1)
    for column, colour, name in (("quote_bid_ticks", "green", "own bid (resting)"),
                                 ("quote_ask_ticks", "red", "own ask (resting)")):
        figure.add_trace(go.Scatter(x=x, y=equity[column], mode="lines", line_shape="hv",
                                    name=name, line={"width": 1, "color": colour},
                                    opacity=0.6), 1, 1)
    if len(fills):
        data, template = _fill_hover(result)
        # Marker area ~ lots; smaller when thousands of fills would hide the prices.
        most = max(1.0, math.sqrt(float(fills["size"].max())))
        scale = (5.0 if len(fills) > 300 else 12.0) / most
        for side, symbol, colour, name in (("B", "triangle-up", "green", "buys"),
                                           ("A", "triangle-down", "red", "sells")):
            mine = fills["side"] == side
            figure.add_trace(go.Scatter(
                x=clock.local(fills["ts_ns"][mine]), y=fills["price_ticks"][mine],
                mode="markers", name=f"{name} ({int(mine.sum()):,})",
                marker={"symbol": symbol, "color": colour, "line": {"width": 0.5},
                        "size": np.sqrt(fills["size"][mine]) * scale + 3},
                customdata=data[mine], hovertemplate=template), 1, 1)
    figure.add_trace(go.Scatter(x=x, y=equity["position"], mode="lines", line_shape="hv",
                                name="position", line={"color": "#1f77b4"}), 2, 1)
    figure.add_trace(go.Scatter(x=x, y=equity["pnl_gross"], mode="lines", name="PnL before fees",
                                line={"color": "#1f77b4"}), 3, 1)
    figure.add_trace(go.Scatter(x=x, y=equity["pnl_net"], mode="lines", name="PnL after fees",
                                fill="tonexty", fillcolor="rgba(255,127,14,0.25)",
                                line={"color": "#ff7f0e", "dash": "dash"}), 3, 1)
    date = summary.get("date", "-")
    figure.update_xaxes(title_text=f"clock time ({clock.label}"
                                   f"{'' if date == '-' else ', ' + date})", row=3, col=1)
    start = quiet_start(result)
    if start is not None:  # the session, not a quiet stretch after an opening snapshot
        figure.update_xaxes(range=[clock.local([start])[0], x[-1]] if len(x) else None)
    figure.update_layout(height=820, hovermode="closest",
                         legend={"x": 1.01, "y": 1, "traceorder": "normal"},
                         margin={"l": 60, "r": 20, "t": 40, "b": 40})

    markouts = go.Figure()
    labels = [f"+{name}" for name in MARKOUT_NAMES]
    for key, name, colour in (("markouts_ticks", "all fills", "#666"),
                              ("markouts_ticks_buy", "buys", "green"),
                              ("markouts_ticks_sell", "sells", "red"),
                              ("markouts_ticks_maker", "maker", "#1f77b4"),
                              ("markouts_ticks_taker", "taker", "#9467bd")):
        values = summary.get(key, {})
        markouts.add_trace(go.Bar(x=labels, y=[_or_none(values.get(h)) for h in MARKOUT_NAMES],
                                  name=name, marker_color=colour))
    markouts.update_layout(height=320, barmode="group", legend={"x": 1.01, "y": 1},
                           title="average markout (ticks, lot-weighted; positive: good for "
                                 "the strategy) by feed time after the fill",
                           margin={"l": 60, "r": 20, "t": 50, "b": 40})
    return figure, markouts


def _or_none(value: float | None) -> float | None:
    return None if value is None or math.isnan(value) else float(value)
