"""What the time panels of a backtest show, apart from how they are drawn.

A result becomes a TimeAxis, the clock and the stretch of feed time that the panels share,
and a PricePanel of its instrument: the market's bid-ask band with the mid inside it, the
strategy's resting quotes as steps, its fills and the stretches in which the book was crossed.
Both the PNG (report.plot) and the HTML page (html_report) draw from these, so what one shows
the other shows too; panels of several instruments over one clock are a list of PricePanels
over one TimeAxis. Prices are in ticks; `currency` turns them into the instrument's money.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

from matching_engine.results.clock import Clock
from matching_engine.results.result import BacktestResult

# Stretches of the shown time the market band is reduced to in the PNG: each keeps its lowest
# bid and highest ask, so no spike is lost at the width of a page.
BAND_BINS = 2_000

# Fill markers: up to this many fills are drawn at full size and opacity; beyond, they shrink
# and then fade so that together they cover no more of the panel than this many do.
FEW_FILLS = 300
SMALLEST_MARKER = 0.15  # the least share of the full marker area, before markers fade
FAINTEST_MARKER = 0.15  # the least opacity: past it, very many fills do cover more


def result_clock(result: BacktestResult) -> Clock:
    """The clock a result's times are shown in (UTC for a result that does not say)."""
    config = result.config
    return Clock(config.get("time_zone", "UTC"), bool(config.get("epoch_times", True)))


@dataclass(frozen=True)
class TimeAxis:
    """The clock axis the time panels share: the clock, the feed's first and last times, and
    the time the panels start at (the feed's first, or the market's first move after an
    opening snapshot). Every position on the axis comes from `x`, so a later axis that cuts
    out the gaps between days changes this class, not the panels."""

    clock: Clock
    first_ns: int
    last_ns: int
    start_ns: int

    @property
    def dated(self) -> bool:
        """Whether the times have a date (undated times of day must not be shown as 1970)."""
        return self.clock.epoch

    @property
    def days(self) -> int:
        """Calendar days the shown times reach into (in the clock's zone)."""
        first, last = self.clock.local([self.start_ns, self.last_ns]).astype("datetime64[D]")
        return int((last - first).astype(np.int64)) + 1

    def x(self, ts_ns: object) -> np.ndarray:
        """Axis positions of feed times: naive datetime64[ns] on the clock."""
        return self.clock.local(ts_ns)

    def x_ms(self, ts_ns: object) -> np.ndarray:
        """Axis positions as float milliseconds since 1970 on the clock (what a browser's
        date axis takes without a text date per point)."""
        return self.x(ts_ns).astype(np.int64) / 1e6

    def title(self, date: str) -> str:
        """The axis label: the zone, and the date of dated times."""
        return f"clock time ({self.clock.label}{', ' + date if self.dated and date else ''})"


def time_axis(result: BacktestResult) -> TimeAxis:
    """The shared clock axis of a result's panels."""
    summary = result.summary
    first, last = int(summary["first_ts_ns"]), int(summary["last_ts_ns"])
    start = quiet_start(result)
    return TimeAxis(result_clock(result), first, last, first if start is None else start)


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


def band_edges(axis: TimeAxis, bins: int) -> np.ndarray:
    """Edges of `bins` equal stretches of the shown time, after one stretch for a quiet
    opening before it (so the stretches are spent where the panels look)."""
    shown = np.linspace(axis.start_ns, axis.last_ns, bins + 1).astype(np.int64)
    if axis.start_ns > axis.first_ns:
        return np.concatenate([[axis.first_ns], shown])
    return shown


def change_edges(market: np.ndarray, axis: TimeAxis) -> np.ndarray:
    """Edges at every change of the market's top: a band over them is the top itself."""
    inside = market["ts_ns"][(market["ts_ns"] > axis.first_ns) & (market["ts_ns"] < axis.last_ns)]
    return np.concatenate([[axis.first_ns], inside, [axis.last_ns]]).astype(np.int64)


@dataclass(frozen=True)
class Band:
    """The market's top reduced to stretches of time: from times_ns[i] to the next, the
    lowest bid, the highest ask and the mid in force at the stretch's start, which lies
    between that stretch's bid and ask. NaN where the book had no two sides."""

    times_ns: np.ndarray
    low_bid: np.ndarray
    high_ask: np.ndarray
    mid: np.ndarray


def market_band(market: np.ndarray, edges: np.ndarray) -> Band:
    """The Band of the market's top (quality.MARKET_DTYPE rows) over the stretches between
    consecutive edges: the state in force at each stretch's start and every change inside it,
    so no spike is lost however coarse the stretches."""
    both = market[(market["bid_ticks"] >= 0) & (market["ask_ticks"] >= 0)]
    edges = np.asarray(edges, np.int64)
    if len(both) == 0 or len(edges) < 2 or edges[-1] <= edges[0]:
        empty = np.empty(0)
        return Band(empty.astype(np.int64), empty, empty, empty)
    bins = len(edges) - 1
    before = np.searchsorted(both["ts_ns"], edges[:-1], side="right") - 1
    # The state at each stretch's start: the one in force there, else the first inside it.
    state = np.where(before >= 0, before, np.where(both["ts_ns"][0] < edges[1:], 0, -1))
    known = state >= 0
    bid_of, ask_of = (both[column][np.maximum(state, 0)].astype(float)
                      for column in ("bid_ticks", "ask_ticks"))
    bid = np.where(known, bid_of, np.nan)
    ask = np.where(known, ask_of, np.nan)
    mid = (bid + ask) / 2
    stretch = np.searchsorted(edges, both["ts_ns"], side="right") - 1
    inside = (stretch >= 0) & (stretch < bins)
    np.fmin.at(bid, stretch[inside], both["bid_ticks"][inside].astype(float))
    np.fmax.at(ask, stretch[inside], both["ask_ticks"][inside].astype(float))
    return Band(edges[:-1], bid, ask, mid)


@dataclass(frozen=True)
class Steps:
    """A value that holds from each time to the next: the changes only, and the last time
    shown again so that a step line reaches it."""

    times_ns: np.ndarray
    values: np.ndarray

    @classmethod
    def of(cls, times_ns: np.ndarray, values: np.ndarray, end_ns: int | None = None) -> Steps:
        """The steps of a series sampled at times_ns (NaN: no value), drawn to end_ns."""
        times_ns, values = np.asarray(times_ns, np.int64), np.asarray(values, float)
        if len(values) == 0:
            return cls(times_ns, values)
        before = np.concatenate([[np.nan], values[:-1]])
        same = (values == before) | (np.isnan(values) & np.isnan(before))
        times, kept = times_ns[~same], values[~same]
        end = int(times_ns[-1]) if end_ns is None else max(int(end_ns), int(times_ns[-1]))
        if len(times) == 0 or end > times[-1]:
            times, kept = np.append(times, end), np.append(kept, values[-1])
        return cls(times, kept)


@dataclass(frozen=True)
class PricePanel:
    """What the price panel of one instrument shows: the market band with its mid, the own
    best resting bid and ask, the fills (the result's fills rows) and the crossed stretches
    ((start, end) feed times). tick_size is the currency value of a tick (None: unknown)."""

    instrument: str
    tick_size: float | None
    band: Band
    own_bid: Steps
    own_ask: Steps
    fills: np.ndarray
    crossed: list[tuple[int, int]] = field(default_factory=list)

    def y_range(self, start_ns: int, end_ns: int) -> tuple[float, float] | None:
        """Lowest and highest price (ticks) drawn between two feed times, with a margin of a
        twentieth of the span (at least a tick); None when nothing is drawn there."""
        drawn = ((self.band.times_ns, self.band.low_bid), (self.band.times_ns, self.band.high_ask),
                 (self.own_bid.times_ns, self.own_bid.values),
                 (self.own_ask.times_ns, self.own_ask.values),
                 (self.fills["ts_ns"], self.fills["price_ticks"]))
        values = np.concatenate([np.asarray(column, float)[_shown(times, start_ns, end_ns)]
                                 for times, column in drawn])
        values = values[~np.isnan(values)]
        if len(values) == 0:
            return None
        low, high = float(values.min()), float(values.max())
        margin = max(1.0, (high - low) / 20)
        return low - margin, high + margin


def _shown(times: np.ndarray, start_ns: int, end_ns: int) -> np.ndarray:
    """Which points a window shows: those inside it and the one in force at its start."""
    shown = (times >= start_ns) & (times <= end_ns)
    before = int(np.searchsorted(times, start_ns, side="right")) - 1
    if before >= 0:
        shown[before] = True
    return shown


def price_panel(result: BacktestResult, axis: TimeAxis, bins: int,
                exact_up_to: int = 0) -> PricePanel:
    """The price panel of a result with its band in `bins` stretches of the shown time, or
    exactly, a stretch per change, when the market's top changed at most exact_up_to times."""
    equity = result.equity
    exact = len(result.market) <= exact_up_to and axis.last_ns > axis.first_ns
    edges = change_edges(result.market, axis) if exact else band_edges(axis, bins)
    crossed = [(int(start), int(end)) for start, end in result.crossed_spans]
    tick_size = result.config.get("tick_size")
    return PricePanel(
        str(result.config.get("instrument") or ""),
        float(tick_size) if tick_size else None,
        market_band(result.market, edges),
        Steps.of(equity["ts_ns"], equity["quote_bid_ticks"], axis.last_ns),
        Steps.of(equity["ts_ns"], equity["quote_ask_ticks"], axis.last_ns),
        result.fills, crossed)


def position_steps(result: BacktestResult, axis: TimeAxis) -> Steps:
    """The position over time, exactly: it changes only by fills, each of which carries the
    position after it."""
    fills = result.fills
    times = np.concatenate([[axis.first_ns], fills["ts_ns"]])
    return Steps.of(times, np.concatenate([[0.0], fills["position"]]), axis.last_ns)


def fill_marker_scale(count: int) -> tuple[float, float]:
    """(share of the full marker area, opacity) for `count` fills: full for a few hundred;
    beyond, the area shrinks as 1/count to SMALLEST_MARKER and then the opacity as 1/count
    to FAINTEST_MARKER, so many fills together cover the band no more than a few hundred do."""
    crowd = max(1.0, count / FEW_FILLS)
    area = max(SMALLEST_MARKER, 1.0 / crowd)
    opacity = min(1.0, max(FAINTEST_MARKER, 1.0 / (crowd * area)))
    return area, opacity


def currency(ticks: float, tick_size: float | None) -> str:
    """A price in ticks as the instrument's money, to the tick's decimals ("" when the tick
    size is unknown)."""
    if tick_size is None or math.isnan(ticks):
        return ""
    return f"{ticks * tick_size:,.{tick_decimals(tick_size)}f}"


def tick_decimals(tick_size: float) -> int:
    """Decimals that show every multiple of the tick exactly (2 for 0.01 and 0.25)."""
    for decimals in range(12):
        scaled = tick_size * 10**decimals
        if round(scaled) >= 1 and abs(scaled - round(scaled)) < 1e-6 * scaled:
            return decimals
    return 12
