"""The interactive report: an HTML page of a backtest's result.

The same panels as the plot (the market's bid-ask band with its mid, the strategy's quotes
and fills, its position, PnL before and after fees over clock time, and average markouts by
horizon), zoomable down to about a second; the price axis follows what a zoom shows, in ticks
on the left and in currency on the right. Hovering a fill shows its time, price, lots, queue
ahead and markouts. Below, the summary, every fill in a paged table, the load report and the
set-up. Needs the `report` extra (plotly).

The page opens without a server or a network. Its plotting script (plotly's, 4.6 MB) is by
default one file beside the page, `plotly-<version>.min.js`, which every page written to that
folder shares; standalone=True writes it into the page instead, for a page that travels alone.
The page's data (the figures with their arrays in base64, the fills as text rows) is written
into it as JSON and drawn by report_page.js, which is inlined.
"""

from __future__ import annotations

import html
import json
import math
import os
from pathlib import Path
from typing import Any

import numpy as np

from matching_engine.run.accounting import MARKOUT_NAMES
from matching_engine.results.panels import (FAINTEST_MARKER, FEW_FILLS, SMALLEST_MARKER,
                                            PricePanel, Steps, TimeAxis, fill_marker_scale,
                                            position_steps, price_panel, tick_decimals,
                                            time_axis)
from matching_engine.results.report import fills_rows, summary_rows, unplottable
from matching_engine.results.result import BacktestResult

# The market band is the top itself, every change, when it changed at most EXACT_BAND times;
# else it is reduced to HTML_BAND_BINS stretches: fine enough to zoom to about a second of a
# six-hour day, small enough for a page a browser opens at once.
EXACT_BAND = 30_000
HTML_BAND_BINS = 20_000
FILLS_PAGE_ROWS = 100  # rows of the fills table on one page
# Fill markers' diameter in pixels when few fills are drawn (the largest fill), and the least.
FILL_MARKER_PX = 12.0
LEAST_MARKER_PX = 3.0
# Crossed stretches closer than this share of the shown time are shaded as one.
CROSSED_MERGE_SHARE = 1 / 5_000

_SCRIPT = Path(__file__).with_name("report_page.js")


def plotly_script_name() -> str:
    """The file name of the plotting script a page loads from beside itself."""
    from plotly.offline import get_plotlyjs_version

    return f"plotly-{get_plotlyjs_version()}.min.js"


def write_report(result: BacktestResult, path: str | os.PathLike[str], title: str = "",
                 standalone: bool = False) -> Path | None:
    """Writes the report of `result` to path as an HTML page. Its plotting script is written
    beside it as plotly_script_name() (once: pages in one folder share it), or into the page
    when standalone. Returns the script's path beside the page (None: the page carries its
    own, or has nothing to plot)."""
    heading = title or result.config.get("instrument") or "backtest"
    reason = unplottable(result)
    rows = fills_rows(result)
    # Every fill as the text table shows it, one tab-joined row a fill.
    data: dict[str, Any] = {"fills": {"header": rows[0],
                                      "rows": ["\t".join(row) for row in rows[1:]]},
                            "page_rows": FILLS_PAGE_ROWS}
    body = [f"<h1>{html.escape(_heading_text(heading, result.summary))}</h1>"]
    if reason:
        body.append(f"<p class='empty'>Nothing to plot: {html.escape(reason)}.</p>")
    else:
        data.update(_figures(result, rows[0]))
        body.append("<div id='panels'></div><div id='markouts'></div>")
    body.append("<h2>Summary</h2>" + _summary_html(result.summary))
    if len(result.fills):
        body.append(f"<h2>Fills ({len(result.fills):,}; a header sorts by its column)</h2>"
                    "<div id='fills'></div>")
    load_report = result.config.get("load_report", "")
    if load_report:
        body.append(f"<h2>Load report</h2><pre>{html.escape(load_report)}</pre>")
    body.append("<h2>Set-up</h2>" + _table(
        [(key, value) for key, value in result.config.items() if key != "load_report"]))
    body.append(f"<script type='application/json' id='report-data'>{_json(data)}</script>"
                f"<script>{_SCRIPT.read_text(encoding='utf-8')}</script>")
    beside = None if reason or standalone else _script_beside(Path(path).parent)
    if beside is not None:
        plotting = f"<script src='{html.escape(beside.name)}'></script>"
    else:
        plotting = "" if reason else f"<script>{_plotly_bundle()}</script>"
    page = (f"<!DOCTYPE html><html><head><meta charset='utf-8'>"
            f"<title>{html.escape(heading)}</title><style>{_STYLE}</style>{_ERROR_WATCH}"
            f"{plotting}</head><body>{''.join(body)}</body></html>\n")
    with open(path, "w", encoding="utf-8") as out:
        out.write(page)
    return beside


def _plotly_bundle() -> str:
    from plotly.offline import get_plotlyjs

    bundle: str = get_plotlyjs()
    return bundle


def _script_beside(folder: Path) -> Path:
    """The shared plotting script in folder, written there unless it already holds this
    version."""
    bundle = _plotly_bundle()
    beside = folder / plotly_script_name()
    if not (beside.is_file() and beside.read_text(encoding="utf-8") == bundle):
        # Written whole under another name first, so a page opened meanwhile, or another
        # report written beside at the same time, never reads half a script.
        partial = folder / f".{beside.name}.{os.getpid()}.partial"
        partial.write_text(bundle, encoding="utf-8")
        os.replace(partial, beside)
    return beside


# Marks the page when a script fails, so that a failure shows in the page itself (and to a
# headless browser's dump of it), not only in a console nobody opened.
_ERROR_WATCH = ("<script>window.addEventListener('error',function(e){document.documentElement"
                ".setAttribute('data-script-error',String(e.message));});</script>")

_STYLE = ("body{font-family:sans-serif;margin:1em 2em;color:#222}"
          "table{border-collapse:collapse;font-size:13px}"
          "td,th{padding:2px 10px;border-bottom:1px solid #ddd}td.v{text-align:right}"
          "th[data-column]{cursor:pointer;white-space:nowrap}"
          "pre{font-size:12px;background:#f6f6f6;padding:8px}h1{font-size:18px}"
          "h2{font-size:15px;margin-top:1.5em}.empty{color:#a00}"
          ".pager{margin:6px 0;font-size:13px}.pager button{margin-right:4px}"
          ".pager input{width:5em}")


def _json(value: Any) -> str:
    """JSON safe inside a script element: '<' only ever appears escaped."""
    from plotly.io.json import to_json_plotly

    text: str = to_json_plotly(value)
    return text.replace("<", "\\u003c")


def _heading_text(heading: str, summary: dict[str, Any]) -> str:
    date = summary.get("date", "-")
    return (f"{heading} {'' if date in ('', '-') else date} {summary.get('start', '')}-"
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


def _compact(values: Any) -> np.ndarray:
    """A float column as float32 when that keeps every value (prices in ticks, lots), else as
    float64: half the bytes in the page for most columns."""
    wide: np.ndarray = np.asarray(values, np.float64)
    narrow = wide.astype(np.float32)
    same = (narrow == wide) | np.isnan(wide)
    return narrow if bool(same.all()) else wide


def _figures(result: BacktestResult, header: list[str]) -> dict[str, Any]:
    """The time panels' and the markouts' figures as plotly JSON, and what the page's script
    needs to keep the price axis fitted to a zoom. header: the fills table's."""
    axis = time_axis(result)
    panel = price_panel(result, axis, HTML_BAND_BINS, EXACT_BAND)
    panels = _time_panels(result, axis, panel, header)
    # What the page's script needs to follow a zoom: the least margin of each value axis in
    # its unit, the currency axis, and the rule of fill_marker_scale with the marker sizes.
    rescale: dict[str, Any] = {"axes": {"y": 1.0, "y2": 1.0, "y3": 0.0}}
    if panel.tick_size is not None:
        rescale["currency"] = {"axis": "yaxis4", "of": "yaxis", "tick_size": panel.tick_size}
    if len(panel.fills):
        rescale["markers"] = {
            "few": FEW_FILLS, "smallest": SMALLEST_MARKER, "faintest": FAINTEST_MARKER,
            "full_px": FILL_MARKER_PX, "least_px": LEAST_MARKER_PX,
            "largest": int(panel.fills["size"].max()), "lots_column": header.index("lots")}
    return {"panels": panels.to_plotly_json(), "markouts": _markouts(result).to_plotly_json(),
            "rescale": rescale}


def _time_panels(result: BacktestResult, axis: TimeAxis, panel: PricePanel,
                 header: list[str]) -> Any:
    """The figure of the three time panels over one clock axis."""
    from plotly.subplots import make_subplots

    figure = make_subplots(rows=3, cols=1, shared_xaxes=True, vertical_spacing=0.045,
                           row_heights=(0.55, 0.17, 0.28),
                           subplot_titles=("market bid-ask (own orders left out) with its mid, "
                                           "own quotes and fills", "position (lots)",
                                           "PnL (currency)"))
    for trace in _price_traces(panel, axis, header):
        figure.add_trace(trace, 1, 1)
    figure.add_trace(_steps_trace(position_steps(result, axis), axis, "position", "#1f77b4"),
                     2, 1)
    for trace in _pnl_traces(result, axis):
        figure.add_trace(trace, 3, 1)
    _layout_time_axes(figure, axis, result.summary.get("date", "-"))
    _layout_price_axes(figure, panel, axis)
    figure.update_layout(height=860, hovermode="closest",
                         legend={"orientation": "h", "x": 0, "y": 1.04, "yanchor": "bottom"},
                         margin={"l": 70, "r": 90, "t": 100, "b": 40})
    return figure


def _price_traces(panel: PricePanel, axis: TimeAxis, header: list[str]) -> list[Any]:
    """The band (bid and ask lines filled between), its mid, the own quotes and the fills.
    The band's three traces share their times: the page's script gives those of "market bid"
    to the others (meta x_of names it), so they are written once."""
    import plotly.graph_objects as go

    band = panel.band
    x = axis.x_ms(np.append(band.times_ns, axis.last_ns))
    low, high, mid = (_compact(np.append(column, column[-1:]))
                      for column in (band.low_bid, band.high_ask, band.mid))
    line = {"width": 0, "color": "rgba(31,119,180,0.4)"}
    traces = [
        go.Scatter(x=x, y=low, mode="lines", line_shape="hv", line=line, name="market bid",
                   hoverinfo="skip", showlegend=False, legendgroup="band"),
        go.Scatter(y=high, mode="lines", line_shape="hv", fill="tonexty",
                   fillcolor="rgba(31,119,180,0.2)", line=line, name="market bid-ask",
                   hoverinfo="skip", legendgroup="band", meta={"x_of": "market bid"}),
        go.Scatter(y=mid, mode="lines", line_shape="hv", name="market mid",
                   line={"width": 1, "color": "#444"}, meta={"x_of": "market bid"})]
    for steps, colour, name in ((panel.own_bid, "green", "own bid (resting)"),
                                (panel.own_ask, "red", "own ask (resting)")):
        traces.append(_steps_trace(steps, axis, name, colour, opacity=0.6))
    traces += _fill_traces(panel, axis, header)
    return traces


def _steps_trace(steps: Steps, axis: TimeAxis, name: str, colour: str,
                 opacity: float = 1.0) -> Any:
    import plotly.graph_objects as go

    return go.Scatter(x=axis.x_ms(steps.times_ns), y=_compact(steps.values), mode="lines",
                      line_shape="hv", name=name, line={"width": 1, "color": colour},
                      opacity=opacity)


def _fill_traces(panel: PricePanel, axis: TimeAxis, header: list[str]) -> list[Any]:
    """Buys and sells as triangles, area ~ lots, smaller and fainter the more fills there are.
    Each point's customdata is its row of the fills table (the page's script puts the row's
    cells there), so the hover shows the table's time, price, lots, role, queue ahead and
    markouts without writing them twice."""
    import plotly.graph_objects as go

    fills = panel.fills
    if len(fills) == 0:
        return []
    share, opacity = fill_marker_scale(len(fills))
    largest = float(fills["size"].max())
    cell = {name: f"%{{customdata[{i}]}}" for i, name in enumerate(header)}
    price = cell["price (ticks)"] + " ticks" + (
        f" ({cell['price (currency)']})" if "price (currency)" in cell else "")
    markouts = " ".join(f"{name} {cell['+' + name]}" for name in MARKOUT_NAMES)
    template = (f"{cell['time']}<br>price {price}, {cell['lots']} lots ({cell['role']})"
                f"<br>queue ahead: {cell['ahead@arrival']} at arrival, {cell['ahead@fill']} "
                f"before the fill<br>markouts (ticks): {markouts}<extra>%{{fullData.name}}</extra>")
    traces = []
    for side, symbol, colour, name in (("B", "triangle-up", "green", "buys"),
                                       ("A", "triangle-down", "red", "sells")):
        rows = np.flatnonzero(fills["side"] == side)
        mine = fills[rows]
        sizes = np.maximum(LEAST_MARKER_PX,
                           FILL_MARKER_PX * np.sqrt(share * mine["size"] / largest))
        same = len(sizes) > 0 and bool((sizes == sizes[0]).all())
        traces.append(go.Scatter(
            x=axis.x_ms(mine["ts_ns"]), y=_compact(mine["price_ticks"]), mode="markers",
            name=f"{name} ({len(mine):,})", opacity=opacity,
            marker={"symbol": symbol, "color": colour,
                    "size": float(sizes[0]) if same else _compact(np.round(sizes, 1)),
                    "line": {"width": 0.5 if share == 1.0 else 0}},
            customdata=rows.astype(np.int32), meta={"fill_rows": True},
            hovertemplate=template))
    return traces


def _pnl_traces(result: BacktestResult, axis: TimeAxis) -> list[Any]:
    import plotly.graph_objects as go

    equity = result.equity
    x = axis.x_ms(equity["ts_ns"])
    return [go.Scatter(x=x, y=equity["pnl_gross"], mode="lines", name="PnL before fees",
                       line={"color": "#1f77b4"}),
            go.Scatter(y=equity["pnl_net"], mode="lines", name="PnL after fees",
                       meta={"x_of": "PnL before fees"},
                       fill="tonexty", fillcolor="rgba(255,127,14,0.25)",
                       line={"color": "#ff7f0e", "dash": "dash"})]


def _layout_time_axes(figure: Any, axis: TimeAxis, date: str) -> None:
    """Date axes over the shown time; undated times show no 1970 (days are numbered when
    they run past midnight)."""
    start, end = axis.x_ms([axis.start_ns, axis.last_ns])
    pad = (end - start) / 100
    figure.update_xaxes(type="date", range=[start - pad, end + pad])
    if not axis.dated:
        day = "day %-d " if axis.days > 1 else ""
        figure.update_xaxes(
            hoverformat=f"{day}%H:%M:%S.%6f",
            tickformatstops=[{"dtickrange": [None, 1_000], "value": f"{day}%H:%M:%S.%L"},
                             {"dtickrange": [1_000, 60_000], "value": f"{day}%H:%M:%S"},
                             {"dtickrange": [60_000, 86_400_000], "value": f"{day}%H:%M"},
                             {"dtickrange": [86_400_000, None], "value": "day %-d"}])
    else:
        figure.update_xaxes(hoverformat="%Y-%m-%d %H:%M:%S.%6f")
    figure.update_xaxes(title_text=axis.title("" if date in ("", "-") else date), row=3, col=1)


def _layout_price_axes(figure: Any, panel: PricePanel, axis: TimeAxis) -> None:
    """The price axis fitted to the shown time, in currency on the right when the tick size
    is known, and crossed stretches shaded."""
    import plotly.graph_objects as go

    shown = panel.y_range(axis.start_ns, axis.last_ns)
    figure.update_yaxes(tickformat=",~f", row=1, col=1)
    if shown is not None:
        figure.update_yaxes(range=list(shown), row=1, col=1)
    figure.update_yaxes(title_text="price (ticks)", row=1, col=1)
    tick = panel.tick_size
    if tick is not None and shown is not None:
        # An axis is drawn only with a trace on it: an invisible one holds the currency axis.
        figure.add_trace(go.Scatter(x=axis.x_ms([axis.start_ns]), y=[shown[0] * tick],
                                    yaxis="y4", mode="markers", marker={"opacity": 0},
                                    hoverinfo="skip", showlegend=False, name="currency"))
        figure.update_layout(yaxis4={
            "overlaying": "y", "side": "right", "anchor": "x", "showgrid": False,
            "zeroline": False, "tickformat": f",.{tick_decimals(tick)}f",
            "title": {"text": f"currency (tick {tick:g})"},
            "range": [shown[0] * tick, shown[1] * tick]})
    span = max(1, axis.last_ns - axis.start_ns)
    for start, end in merged_spans(panel.crossed, int(span * CROSSED_MERGE_SHARE)):
        x0, x1 = axis.x_ms([start, end])
        figure.add_vrect(x0=x0, x1=x1, fillcolor="purple", opacity=0.12, line_width=0,
                         row=1, col=1)


def merged_spans(spans: list[tuple[int, int]], gap_ns: int) -> list[tuple[int, int]]:
    """(start, end) spans in time order with those less than gap_ns apart joined into one."""
    merged: list[tuple[int, int]] = []
    for start, end in sorted(spans):
        if merged and start - merged[-1][1] < gap_ns:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        else:
            merged.append((start, end))
    return merged


def _markouts(result: BacktestResult) -> Any:
    import plotly.graph_objects as go

    summary = result.summary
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
                           margin={"l": 70, "r": 20, "t": 50, "b": 40})
    return markouts


def _or_none(value: float | None) -> float | None:
    return None if value is None or math.isnan(value) else float(value)
